// Workers from embedded entries, end to end: the entry's folder is the base of its own
// imports, and an entry text whose normalised form names an embedded file runs that file.
#include <gtest/gtest.h>

#include <string>

#include "content/vfs.h"
#include "nodecompat/worker/worker_object.h"
#include "worker_fixture.h"

namespace {

// The one message joins a word from the relative import with the type of os.platform, so "helped
// function" can arrive only if both './lib/helper.js' and 'node:os' were resolved.
constexpr unsigned char kMain[] =
    "import { parentPort } from 'worker_threads';\n"
    "import { word } from './lib/helper.js';\n"
    "import os from 'node:os';\n"
    "parentPort.postMessage(word + ' ' + typeof os.platform);\n";
constexpr unsigned char kHelper[] = "export const word = 'helped';\n";

void register_entries() {
  static const vfs::EmbeddedFile files[] = {
      {"app/workers/main.js", kMain, sizeof(kMain) - 1, nullptr, 0},
      {"app/workers/lib/helper.js", kHelper, sizeof(kHelper) - 1, nullptr, 0},
  };
  vfs::Vfs::GetInstance()->register_entries(files, std::size(files));
}

TEST(WorkerObject, EmbeddedEntriesRunWithTheirOwnFolder) {
  register_entries();
  worker_testing::ContextThread owner;
  const char* expected = "helped function";
  // Four spellings of one file: the last drops its "." parts and the "workers/.." pair to become
  // app/workers/main.js.
  for (const char* entry : {"vfs:app/workers/main.js", "vfs://app/workers/main.js", "app/workers/main.js",
                            "./app/./workers/../workers/main.js"}) {
    SCOPED_TRACE(entry);
    // The handlers look up the global got when they run, so a late event of one worker would land
    // in the next one's array; waiting for the exit entry in each round prevents that.
    owner.eval(std::string("globalThis.got = []; globalThis.w = new (require('worker_threads').Worker)('") + entry +
               "'); w.on('message', (m) => got.push(m)); w.on('exit', (c) => got.push('exit ' + c)); 0");
    ASSERT_TRUE(owner.wait_until("got.length === 2")) << owner.eval("JSON.stringify(got)");
    EXPECT_EQ(owner.eval("got[0]"), expected);
    EXPECT_EQ(owner.eval("got[1]"), "exit 0");
  }
}

TEST(WorkerObject, EntryTextRules) {
  register_entries();
  using NodeCompat::Qjs::parse_vfs_worker_spec;
  struct Row {
    const char* entry;
    const char* path;
    const char* base;
  } rows[] = {
      {"vfs:workers/task.js", "vfs://workers/task.js", "vfs://workers"},
      {"vfs:task.js", "vfs://task.js", "vfs://"},
      {"vfs:///a\\b.js", "vfs://a/b.js", "vfs://a"},
  };
  for (const Row& row : rows) {
    auto spec = parse_vfs_worker_spec(row.entry);
    ASSERT_TRUE(spec) << row.entry;
    EXPECT_EQ(spec->path, row.path);
    EXPECT_EQ(spec->base_dir, row.base);
  }
  for (const char* bare : {"vfs:", "vfs://", "vfs:///", "task.js"}) EXPECT_FALSE(parse_vfs_worker_spec(bare)) << bare;
  // A path without the prefix maps only if an embedded file has that name, which is why the
  // entries are registered first.
  EXPECT_EQ(NodeCompat::Qjs::map_worker_spec_to_vfs("/app/workers/main.js").value_or(""), "vfs://app/workers/main.js");
  EXPECT_FALSE(NodeCompat::Qjs::map_worker_spec_to_vfs("/app/none.js"));
  // A relative entry is joined to the base and normalised; an absolute one ignores the base.
  EXPECT_EQ(NodeCompat::Qjs::resolve_worker_disk_path("a/../b.js", "/base/dir").string(), "/base/dir/b.js");
  EXPECT_EQ(NodeCompat::Qjs::resolve_worker_disk_path("/x/./y.js", "/base").string(), "/x/y.js");
}

}  // namespace
