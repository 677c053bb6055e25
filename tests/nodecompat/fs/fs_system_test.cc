// The fs module through the script runner, checked against what the system reports:
// status fields, creation modes, copied trees, /proc files, concurrent appenders and a
// busy executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ProcessResult;
using testing_support::run_process;
using testing_support::TempDir;

// Runs scripts through the script runner and compares their effects with what standard system
// tools report. run_script returns a script's output and sh returns a shell command's; both record
// a failure on a nonzero exit code, so tests mostly compare strings. Two tests also fork a helper
// process to create a race or a busy file, then kill and reap it.
std::string runner() { return testing_support::build_path("tests/runner/script-runner"); }

// Runs the script (with ROOT defined as the folder) under umask 022; its standard output.
std::string run_script(const TempDir& dir, const std::string& source) {
  const auto file = dir.write("script.js", "const fs = require('fs');\nconst ROOT = " + std::string("'") +
                                               dir.path().string() + "';\n" + source);
  // The shell receives the runner as $0 and the script as $1, which avoids quoting them in the
  // command. The fixed umask makes the creation modes the same whatever the caller's umask is.
  const ProcessResult result = run_process({"/bin/sh", "-c", "umask 022; exec \"$0\" \"$1\"", runner(), file.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

std::string sh(const std::string& command) {
  const ProcessResult result = run_process({"/bin/sh", "-c", command});
  EXPECT_EQ(result.exit_code, 0) << command << ": " << result.err;
  return result.out;
}

TEST(FsAgainstSystem, StatsMatchStat) {
  TempDir dir;
  dir.write("file", "12345");
  // The link points at nothing, so only lstat can describe it, and the whole-second timestamp lets
  // the bigint milliseconds be compared exactly.
  sh("cd '" + dir.path().string() + "' && mkdir sub && ln -s nowhere dangling && touch -d @1700000000 file");
  const std::string ours = run_script(dir, R"(
    const show = (s) => [s.mode.toString(16), s.uid, s.gid, s.ino, s.size, s.nlink, Math.trunc(s.mtimeMs / 1000)].join(' ');
    for (const name of ['file', 'sub']) console.log(show(fs.statSync(ROOT + '/' + name)));
    console.log(show(fs.lstatSync(ROOT + '/dangling')), fs.lstatSync(ROOT + '/dangling').isSymbolicLink());
    const big = fs.statSync(ROOT + '/file', { bigint: true });
    console.log(big.mtimeMs === 1700000000000n, big.ino === BigInt(fs.statSync(ROOT + '/file').ino));
  )");
  const std::string format = "stat -c '%f %u %g %i %s %h %Y' ";
  // The tr turns the newline after the link's fields into a space, so "true" lands on the same
  // line, as console.log prints it.
  const std::string expected = sh("cd '" + dir.path().string() + "' && " + format + "file sub && " + format +
                                  "dangling | tr '\\n' ' ' && echo true && echo true true");
  EXPECT_EQ(ours, expected);
}

TEST(FsAgainstSystem, ModesGivenAtCreationApply) {
  TempDir dir;
  run_script(dir, R"(
    fs.writeFileSync(ROOT + '/key', 'k', { mode: 0o600 });
    fs.appendFileSync(ROOT + '/log', 'l', { mode: '640' });
    fs.closeSync(fs.openSync(ROOT + '/opened', 'w', 0o604));
    fs.mkdirSync(ROOT + '/private', 0o700);
    fs.mkdirSync(ROOT + '/deep/er', { recursive: true, mode: 0o710 });
    fs.renameSync(fs.mkdtempSync(ROOT + '/tmp-'), ROOT + '/temp');
    fs.writeFileSync(ROOT + '/plain', '');
    fs.writeFileSync(ROOT + '/wide', '', { mode: 0o777 });
  )");
  // Umask 022 clears the write bits of group and others: 0777 becomes 755 and the default 0666
  // becomes 644. The other modes have neither bit, so they come through unchanged.
  EXPECT_EQ(sh("cd '" + dir.path().string() + "' && stat -c '%n %a' key log opened private deep deep/er temp plain wide"),
            "key 600\nlog 640\nopened 604\nprivate 700\ndeep 710\ndeep/er 710\ntemp 700\nplain 644\nwide 755\n");
}

TEST(FsAgainstSystem, CopiedTreeKeepsLinksAndBits) {
  TempDir dir;
  sh("cd '" + dir.path().string() +
     "' && mkdir -p src/sub && printf data > src/sub/f && chmod 750 src/sub/f && ln -s sub/f src/rel && "
     "ln -s /etc/hostname src/abs && mkdir dst-flat");
  run_script(dir, R"(
    fs.cpSync(ROOT + '/src', ROOT + '/dst', { recursive: true });
    fs.cpSync(ROOT + '/src', ROOT + '/dst-flat');
    fs.symlinkSync('src/sub', ROOT + '/junction', 'junction');
  )");
  const std::string listing = "find . -printf '%y %m %l\\n' | sort";
  // Compares type, mode and link target of each entry. The sort is needed because find lists
  // entries in directory order, which may differ between the trees.
  EXPECT_EQ(sh("cd '" + dir.path().string() + "/dst' && " + listing),
            sh("cd '" + dir.path().string() + "/src' && " + listing));
  // Without recursive, the links are copied and the folder sub is left out. Reading dst/rel gives
  // "data" because its relative target, sub/f, resolves inside the copy.
  EXPECT_EQ(sh("cd '" + dir.path().string() + "' && ls dst-flat && cat dst/rel"), "abs\nrel\ndata");
  // The target was given as a relative path, but the junction stores it as an absolute one.
  EXPECT_EQ(sh("readlink '" + dir.path().string() + "/junction'"), dir.path().string() + "/src/sub\n");
}

TEST(FsAgainstSystem, ProcFilesReadWhole) {
  TempDir dir;
  // Such /proc files report size 0, so the content has to be read until the end and not by the
  // reported size. Splitting at newlines gives one piece more than there are newlines, hence the -
  // 1.
  EXPECT_EQ(run_script(dir, "console.log(fs.readFileSync('/proc/cpuinfo', 'latin1').split('\\n').length - 1);"),
            sh("wc -l < /proc/cpuinfo"));
  EXPECT_EQ(run_script(dir, "console.log(fs.readFileSync('/proc/self/cmdline').length > 0);"), "true\n");
}

TEST(FsAgainstSystem, ConcurrentAppendersLoseNothing) {
  TempDir dir;
  // Each process alternates between appending by path and writing through its own append
  // descriptor, so both ways compete with each other and with the other process.
  const auto script = dir.write("append.js", R"(
    const fs = require('fs');
    const [file, tag] = process.argv.slice(2);
    const fd = fs.openSync(file, 'a');
    for (let i = 0; i < 1500; i++) {
      const line = `${tag} ${String(i).padStart(6, '0')} ${'x'.repeat(80)}\n`;
      if (i % 2) fs.appendFileSync(file, line); else fs.writeSync(fd, line);
    }
    fs.closeSync(fd);
  )");
  const std::string log = (dir / "shared.log").string();
  const std::string run = "'" + runner() + "' '" + script.string() + "' '" + log + "' ";
  sh(run + "A & " + run + "B & wait");
  EXPECT_EQ(sh("wc -l < '" + log + "'"), "3000\n");
  // The pattern covers a whole line, so a line broken up by the other writer would not match and
  // the count would fall below 3000.
  EXPECT_EQ(sh("grep -cE '^[AB] [0-9]{6} x{80}$' '" + log + "'"), "3000\n");
  EXPECT_EQ(sh("grep -c '^A ' '" + log + "'"), "1500\n");
}

TEST(FsAgainstSystem, RmOfAVanishingPathIsNotFound) {
  TempDir dir;
  // Another process creates and removes the file all the time, so some removals find it
  // gone between taking its status and removing it.
  const std::string file = (dir / "flicker").string();
  const pid_t churn = fork();
  ASSERT_GE(churn, 0);
  if (churn == 0) {
    const std::string loop = "import os\nwhile True:\n  os.close(os.open('" + file +
                             "', os.O_CREAT | os.O_WRONLY))\n  try: os.unlink('" + file + "')\n  except OSError: pass\n";
    execl("/usr/bin/python3", "python3", "-c", loop.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the test program's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  const std::string out = run_script(dir, R"(
    const codes = new Set();
    let forcedFailures = 0;
    for (let i = 0; i < 3000; i++) {
      try { fs.rmSync(ROOT + '/flicker'); } catch (e) { codes.add(e.code); }
      try { fs.rmSync(ROOT + '/flicker', { force: true }); } catch (e) { forcedFailures++; }
    }
    console.log([...codes].join(), forcedFailures);
  )");
  // The loop never ends by itself. It is stopped before the check below, and waitpid collects it
  // so that no zombie remains.
  kill(churn, SIGKILL);
  waitpid(churn, nullptr, 0);
  // Plain removals may fail only with ENOENT, and at least one has to; removals with force must
  // not fail at all.
  EXPECT_EQ(out, "ENOENT 0\n");
}

TEST(FsAgainstSystem, WritingOverARunningProgramIsBusy) {
  TempDir dir;
  const std::string copy = (dir / "sleeper").string();
  // A private copy is run, so the write attempt below is aimed at a file in the test's own folder.
  sh("cp /bin/sleep '" + copy + "'");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(copy.c_str(), "sleeper", "120", static_cast<char*>(nullptr));  // outlives every wait; killed at the end
    _exit(127);
  }
  // Wait until the copy runs as the child's program.
  EXPECT_TRUE(testing_support::eventually([&] {
    // readlink does not terminate its result, so the buffer is zeroed and its last byte is left
    // out of the size.
    char target[4096] = {};
    // Between fork and exec this link still names the test program, and the copy would not be busy
    // yet.
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    const ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    return n > 0 && copy == target;
  }));
  const std::string out = run_script(dir, R"(
    try { fs.writeFileSync(ROOT + '/sleeper', 'x'); } catch (e) { console.log(e.code, e.errno, e.syscall, e.message); }
  )");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // errno is the negated system error number.
  EXPECT_EQ(out, "ETXTBSY -26 open ETXTBSY: text file is busy, open '" + copy + "'\n");
}

}  // namespace
