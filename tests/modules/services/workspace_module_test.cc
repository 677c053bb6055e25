/*
 * Runs a QuickJS engine with the plim:workspace module installed and checks what a script sees:
 * strict argument conversion, error codes and messages, result shapes, and release of descriptors.
 * Most cases go through a fixture that opens one root in a temporary folder and keeps its handle
 * in the global h, so that short expressions can be evaluated one after another. A script's
 * failure comes back as the code of the thrown error, which the cases compare as text. The last
 * case runs the module inside the script host instead, where the entry script supplies it under
 * the name workspace.
 */
#include "modules/services/workspace_module.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "platform/files/file_handle.h"
#include "quickjs_mgr_fixture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// How many descriptors of this process refer to `dir`.
int descriptors_on(const fs::path& dir) {
  int count = 0;
  // The entries are links to what each descriptor has open. The comparison is with the folder
  // itself, so a file open below it is not counted, and a link that cannot be read gives an empty
  // path, which matches nothing.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == dir) ++count;
  }
  return count;
}

// Member order matters: the destructor body tears the module down while the context still exists,
// then engine goes, and dir is removed last, after whatever held it open.
class WorkspaceModule : public ::testing::Test {
 protected:
  WorkspaceModule() {
    dir.write("hello.txt", "hello");
    // Installing comes before the import, which needs the name plim:workspace to resolve. The
    // namespace is then put on globalThis because an import binding is local to its module and
    // later run() calls could not see it.
    install_workspace_module(engine.context);
    EXPECT_EQ(engine.run_module("import * as w from 'plim:workspace'; globalThis.w = w;"), "ok");
    EXPECT_EQ(engine.run("globalThis.h = w.openRoot('" + dir.path().string() + "').handle; typeof h"), "number");
  }
  // This also runs after the case that has already torn the module down itself, so
  // teardown_workspace_module has to accept a second call on the same context.
  ~WorkspaceModule() override { teardown_workspace_module(engine.context->ctx); }

  // The code of what `expr` throws, "-" when it throws something without one, or the
  // value's text when it throws nothing.
  std::string outcome(const std::string& expr) {
    // The text is pasted inside String(...), so it must be one expression, not a statement. A call
    // that returns nothing yields "undefined", as closeRoot does on success.
    return engine.run("(() => { try { return String(" + expr + "); } catch (e) { return e.code ?? '-'; } })()");
  }

  TempDir dir;
  engine_testing::Engine engine;
};

// A refused argument: the message is the code, then which argument and what it must be.
TEST_F(WorkspaceModule, ARefusedCallNamesTheArgumentAndItsShape) {
  // The texts are compared whole, so rewording a message means changing it here too. 33554433 is
  // one more than 32 * 1024 * 1024 = 33554432, the largest maxBytes accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"w.openRoot('/', 1)", "WORKSPACE_INVALID_ARGUMENT: openRoot(path) takes 1 argument, was given 2"},
      {"w.read(h, 'hello.txt')", "WORKSPACE_INVALID_ARGUMENT: read(handle, path, maxBytes) takes 3 arguments, was given 2"},
      {"w.read(h, 'hello.txt', 33554433)",
       "WORKSPACE_INVALID_ARGUMENT: read: maxBytes (3rd argument) must be a whole number from 0 to 33554432"},
      {"w.list(h, 1, 10)", "WORKSPACE_INVALID_ARGUMENT: list: the path (2nd argument), relative to the root with / "
                           "between its names, must be a string"},
      {"w.writeAtomic(h, 'a.txt', 'text', {expectedDigest: null})",
       "WORKSPACE_INVALID_ARGUMENT: writeAtomic: the data (3rd argument) must be a Uint8Array of at most 32 MiB"},
      {"w.writeAtomic(h, 'a.txt', new Uint8Array(1), undefined)",
       "WORKSPACE_INVALID_ARGUMENT: writeAtomic: the options (4th argument) must be { expectedDigest: <the digest "
       "read> } or { expectedDigest: null } for a new file"},
  };
  for (const auto& [expr, message] : cases)
    EXPECT_EQ(engine.run(std::string("(() => { try { ") + expr + "; } catch (e) { return e.message; } })()"), message)
        << expr;
}

TEST_F(WorkspaceModule, ArgumentsAreConvertedStrictly) {
  // The object has a key besides expectedDigest, and its pad alone is 1024 characters long.
  const std::string big_options = "{expectedDigest: null, pad: 'x'.repeat(1024)}";
  // Two neighbours show where a handle's shape ends: 2 ** 53 is refused as an argument, while 2 **
  // 53 - 1 passes conversion and is only then not found. Likewise -0 is taken as a maximum of 0,
  // so reading five bytes fails with WORKSPACE_LIMIT and not as a bad argument. A BigInt as
  // expectedDigest is the one case here that ends in WORKSPACE_IO_FAILED.
  struct Case {
    std::string expr;
    const char* outcome;
  } cases[] = {
      {"w.openRoot()", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.openRoot(1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.openRoot(new String('/'))", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.openRoot('/', 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.openRoot('relative')", "WORKSPACE_INVALID_PATH"},
      {"w.list(0, '', 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list(-1, '', 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list(1.5, '', 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list(NaN, '', 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list(Infinity, '', 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list('1', '', 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list(1n, '', 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list(2 ** 53, '', 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list(2 ** 53 - 1, '', 1)", "WORKSPACE_NOT_FOUND"},
      {"w.list(h * 1.0, '', 5).length", "1"},
      {"w.list(h, '', 0)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list(h, '', 10001)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list(h, '')", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list(h, '', 1, 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.list(h, 1, 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.read(h, 'hello.txt', 33554433)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.read(h, 'hello.txt', 4)", "WORKSPACE_LIMIT"},
      {"w.read(h, 'hello.txt', -0)", "WORKSPACE_LIMIT"},
      {"w.read(h, 'hello.txt')", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.closeRoot(h, 1)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.writeAtomic(h, 'n.txt', new Uint8Array(1))", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.writeAtomic(h, 'n.txt', new ArrayBuffer(1), {expectedDigest: null})", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.writeAtomic(h, 'n.txt', new DataView(new ArrayBuffer(1)), {expectedDigest: null})",
       "WORKSPACE_INVALID_ARGUMENT"},
      {"w.writeAtomic(h, 'n.txt', new Uint8ClampedArray(1), {expectedDigest: null})", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.writeAtomic(h, 'n.txt', new Uint8Array(33554433), {expectedDigest: null})", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.writeAtomic(h, 'n.txt', new Uint8Array(1), undefined)", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.writeAtomic(h, 'n.txt', new Uint8Array(1), {expectedDigest: undefined})", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.writeAtomic(h, 'n.txt', new Uint8Array(1), " + big_options + ")", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.writeAtomic(h, 'n.txt', new Uint8Array(1), {expectedDigest: 1n})", "WORKSPACE_IO_FAILED"},
      {"w.writeAtomic(h, 1, new Uint8Array(1), {expectedDigest: null})", "WORKSPACE_INVALID_ARGUMENT"},
      {"w.writeAtomic(h, 'n.txt', new Uint8Array(1), {expectedDigest: null}, 1)", "WORKSPACE_INVALID_ARGUMENT"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.expr), c.outcome) << c.expr;
  // None of the refused writes may have left a file. The listing below also rules out a leftover
  // under another name, since it must hold hello.txt alone.
  EXPECT_FALSE(fs::exists(dir / "n.txt"));
  EXPECT_EQ(outcome("JSON.stringify(w.list(h, '', 5))"), R"([{"kind":"file","name":"hello.txt","size":5}])");
}

TEST_F(WorkspaceModule, ResultsAndErrorsHaveTheirShape) {
  // Joining the keys checks their order as well as their names, so a reordered result fails here
  // too.
  EXPECT_EQ(outcome("Object.keys(w.openRoot('/')).join()"), "canonicalPath,handle,identity");
  // The maximum of 5 is exactly the length of "hello", so a file that just fits is read whole.
  EXPECT_EQ(engine.run("globalThis.r = w.read(h, 'hello.txt', 5); Object.keys(r).join()"), "digest,identity,bytes");
  EXPECT_EQ(engine.run("Object.keys(r.identity).join()"), "ctimeNs,dev,ino,mtimeNs,size");
  EXPECT_EQ(engine.run("r.bytes instanceof Uint8Array && String.fromCharCode(...r.bytes)"), "hello");
  // The bytes are the script's own copy.
  EXPECT_EQ(engine.run("r.bytes[0] = 0; String.fromCharCode(...w.read(h, 'hello.txt', 5).bytes)"), "hello");
  // Here message equals code, unlike refused arguments, whose message goes on after the code.
  // Object.keys lists only enumerable properties, so message must be one, which it is not on an
  // Error made by the plain constructor.
  EXPECT_EQ(engine.run(R"((() => { try { w.read(h, 'missing', 5); } catch (e) {
      return [e instanceof Error, e.message === e.code, e.code, Object.keys(e).join()].join(); } })())"),
            "true,true,WORKSPACE_NOT_FOUND,message,code");
}

TEST_F(WorkspaceModule, SubViewIsWrittenExactlyAndGuardedByItsDigest) {
  // The view starts at offset 2 and is 3 long, so of "0123456789" only "234" may reach the file.
  // Writing the whole underlying buffer would give ten bytes and make the read with a maximum of 3
  // fail.
  EXPECT_EQ(engine.run(R"(
      const whole = new Uint8Array([...'0123456789'].map((c) => c.charCodeAt(0)));
      const out = w.writeAtomic(h, 'part.txt', new Uint8Array(whole.buffer, 2, 3), {expectedDigest: null});
      const back = w.read(h, 'part.txt', 3);
      [Object.keys(out).join(), out.digest === back.digest,
       JSON.stringify(out.identity) === JSON.stringify(back.identity)].join())"),
            "digest,identity,true,true");
  EXPECT_EQ(testing_support::read_file(dir / "part.txt"), "234");
  // An empty array replaces the content when given the current digest. The object returned by
  // writeAtomic is truthy, so && goes on to the read, whose length of 0 is the outcome.
  EXPECT_EQ(outcome("w.writeAtomic(h, 'part.txt', new Uint8Array(0), {expectedDigest: w.read(h, 'part.txt', 3).digest}) "
                    "&& w.read(h, 'part.txt', -0).bytes.length"),
            "0");
}

TEST_F(WorkspaceModule, ClosedRootsAndTornDownContextsAreGone) {
  EXPECT_EQ(outcome("w.closeRoot(h)"), "undefined");
  for (const char* expr : {"w.closeRoot(h)", "w.list(h, '', 1)", "w.read(h, 'hello.txt', 5)",
                           "w.writeAtomic(h, 'x', new Uint8Array(1), {expectedDigest: null})"}) {
    EXPECT_EQ(outcome(expr), "WORKSPACE_NOT_FOUND") << expr;
  }
  // A second root is opened on the same folder after h was closed. The count of 1 below therefore
  // shows both that h gave its descriptor back and that h2 holds one.
  EXPECT_EQ(engine.run("globalThis.h2 = w.openRoot('" + dir.path().string() + "').handle; 0"), "0");
  EXPECT_EQ(descriptors_on(dir.path()), 1);
  teardown_workspace_module(engine.context->ctx);
  EXPECT_EQ(descriptors_on(dir.path()), 0);
  // Once torn down, the context has no service, and that is reported ahead of anything about the
  // handle or the arguments.
  EXPECT_EQ(outcome("w.list(h2, '', 1)"), "WORKSPACE_WRONG_OWNER");
  EXPECT_EQ(outcome("w.openRoot()"), "WORKSPACE_WRONG_OWNER");  // the service is looked for first
}

// The module as the script host installs it into the main context.
TEST(WorkspaceModuleInHost, ScriptWritesReadsAndListsBelowItsRoot) {
  TempDir dir;
  {
    // The inner block ends the host's life before the final descriptor count and before dir is
    // removed.
    script_testing::World w("workspace_entry.js",
                            {.root = testing_support::source_path("tests/modules/services/js")});
    ASSERT_TRUE(w.ready);
    // The second write moves the file on from first.digest, so the third, which still presents
    // that digest, must fail with WORKSPACE_CONFLICT and leave "final" in place. The parts are
    // joined with | so that one comparison covers the content, the code and the listing.
    EXPECT_EQ(w.eval(R"((() => {
        const root = workspace.openRoot(')" + dir.path().string() + R"(');
        const text = (s) => new Uint8Array([...s].map((c) => c.charCodeAt(0)));
        const first = workspace.writeAtomic(root.handle, 'notes.txt', text('draft'), {expectedDigest: null});
        workspace.writeAtomic(root.handle, 'notes.txt', text('final'), {expectedDigest: first.digest});
        let stale;
        try { workspace.writeAtomic(root.handle, 'notes.txt', text('lost'), {expectedDigest: first.digest}); }
        catch (e) { stale = e.code; }
        const read = workspace.read(root.handle, 'notes.txt', 100);
        return [String.fromCharCode(...read.bytes), stale, JSON.stringify(workspace.list(root.handle, '', 10))].join('|');
      })())"),
              R"(final|WORKSPACE_CONFLICT|[{"kind":"file","name":"notes.txt","size":5}])");
    // The script never closes its root, so one descriptor is still open here; destroying the host
    // has to release it.
    EXPECT_EQ(descriptors_on(dir.path()), 1);
  }
  EXPECT_EQ(descriptors_on(dir.path()), 0);
}

}  // namespace
