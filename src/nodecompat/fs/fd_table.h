#pragma once

// Descriptors: numbers from one process-wide counter that starts at 100 and never
// reuses a number, kept per engine context in a thread-local table (a context runs on one
// thread only, so each sees exactly its own descriptors).

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "nodecompat/fs/native_file_ops.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs::fs_internal {

struct NativeFdState {
  std::shared_ptr<NativeFileHandle> handle;
  // Orders positional transfers with the position updates that follow them; taken
  // before the handle's own mutex.
  std::mutex mutex;
  int64_t position = 0;
  bool append = false;  // writes go to the end and ignore positions
};

// The next descriptor number; Error "sync fd token space exhausted" once the counter has
// run past 2147483647.
int32_t next_sync_fd();

// Enters a new open file under a new number of the calling context and returns it. The
// handle is released (and so closed) when no number can be given.
int32_t add_descriptor(JSContext* ctx, std::shared_ptr<NativeFileHandle> handle, bool append);

// The state of an open descriptor of the context; EBADF with the syscall and `fd` when
// the context has no such descriptor or its file is closed.
std::shared_ptr<NativeFdState> lookup_open_fd(qjs::Context& context, int32_t fd, const std::string& syscall);
// The same without the closed check (closeSync reports a closed entry itself).
std::shared_ptr<NativeFdState> lookup_fd(qjs::Context& context, int32_t fd, const std::string& syscall);

// The state of a descriptor of the context, or null when it has none (closed or not).
std::shared_ptr<NativeFdState> find_fd(JSContext* ctx, int32_t fd);

// Removes the number from the context's table (the table goes with its last number).
void remove_descriptor(JSContext* ctx, int32_t fd);
// Drops every descriptor of the context; their files close with their last holder.
void erase_descriptors(JSContext* ctx);

}  // namespace NodeCompat::Qjs::fs_internal
