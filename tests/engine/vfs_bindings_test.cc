#include <gtest/gtest.h>

#include "content/vfs.h"
#include "engine_fixture.h"
#include "engine/vfs_bindings.h"

namespace {

TEST(VfsModule, ReadsTheEmbeddedFiles) {
  engine_testing::Engine e;
  e.ctx().global().set("vfs", NodeCompat::Qjs::install_vfs_bindings(e.context));
  EXPECT_EQ(e.run_file("vfs_module.js"), "");
  const vfs::View page = vfs::Vfs::GetInstance()->read("app/index.html");
  EXPECT_EQ(e.ctx().global()["page"].toString(), page.text()) << "the bytes decoded as UTF-8";

  // The functions hold no reference to their context, so the context (reachable from
  // its own global) is freed with its last owner.
  std::weak_ptr<qjs::Context> weak = e.context;
  e.context.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
