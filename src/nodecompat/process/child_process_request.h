#pragma once

#include <quickjs.h>

#include <string>
#include <vector>

#include "nodecompat/core/ascii_case.h"
#include "nodecompat/process/child_process_mgr.h"

namespace NodeCompat::Qjs {

// What every child_process function builds from its arguments before a child starts.
struct SpawnRequest {
  std::string file;  // the program, or for exec and execSync the whole command line
  std::vector<std::string> args;
  ChildProcess::SpawnOptions options;
  bool shell = false;
  bool shellCommandLine = false;  // `file` already is the complete shell command
  std::string shellPath;          // empty: /bin/sh
  // How exec, execFile and the synchronous forms hand over the output: empty for UTF-8
  // text, "buffer" (or a name that is no Buffer encoding) for Buffers of the bytes,
  // another Buffer encoding for the text Buffer#toString gives in it.
  std::string encoding;
};

// The shell a "shell" option of true runs.
inline constexpr const char* kDefaultShell = "/bin/sh";

// How a stdio entry given as a descriptor number (other than 0, 1 and 2) becomes the
// host's own copy of that open file: the file system's table knows the script's numbers.
// An invalid handle when the number names no open file of the context.
using StdioDescriptorResolver = platform::FileHandle (*)(JSContext* ctx, int32_t fd);
void set_stdio_descriptor_resolver(StdioDescriptorResolver resolver);

// Reads an options object into `request` (nothing unless `value` is an object). A throwing
// getter leaves as qjs::exception.
void parse_spawn_options(JSContext* ctx, JSValueConst value, SpawnRequest& request, bool allow_shell);
// execSync and execFileSync: the "input" option (a text in the request's encoding, or the
// bytes of a typed array or DataView) into the options, for the child to read on its
// stdin. A value of another type throws ERR_INVALID_ARG_TYPE as qjs::exception.
void read_sync_input(JSContext* ctx, JSValueConst options, SpawnRequest& request);
// spawn and spawnSync: file, optional argument array, optional options. False when there
// are no arguments or the file is empty (the function then returns null).
bool parse_spawn_arguments(JSContext* ctx, int argc, JSValueConst* argv, SpawnRequest& request);
// Which function built the request, for the names its argument errors use.
enum class LauncherForm { Spawn, Exec, Fork };
// A NUL would end the text where the system reads it, so the child would get a shorter
// argument, path or variable than the script gave: such a request is refused with Node's
// TypeError ERR_INVALID_ARG_VALUE (as qjs::exception) before anything runs. Called before
// the shell rewrite, so the error names what the script passed.
void refuse_null_bytes(JSContext* ctx, const SpawnRequest& request, LauncherForm form);
// The texts of an array's elements.
std::vector<std::string> array_to_strings(JSContext* ctx, JSValueConst array);

// True for powershell started with "-command" and a script text (and no "-noexit"): such a
// child must not get a stdin pipe, or it waits for its input before running the command.
// Throws std::runtime_error for a file that is not UTF-8.
bool is_powershell_command_call(const SpawnRequest& request);
// Rewrites the request to run through the shell: the shell program with "-c" and the
// command (the file as it stands, then the arguments, each quoted when it needs it).
void apply_shell(SpawnRequest& request);
std::string join_command_line(const std::string& file, const std::vector<std::string>& args);
// A text holding a space, tab or double quote in POSIX single quotes, so that nothing in
// it is expanded by the shell; any other text unchanged.
std::string quote_command_argument(const std::string& text);

}  // namespace NodeCompat::Qjs
