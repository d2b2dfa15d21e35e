/*
 * Checks that an applier limited to one root accepts paths inside it and turns down the others
 * before the applier it wraps can act. The tests first ask for the verdict on single paths, then
 * repeat the point with real operations and look at the disk.
 */
#include "fs/confined.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/fsys.hpp"
#include "support/temp_dir.hpp"

namespace vessin::fs {
namespace {

// Paths are judged by where the directories leading to them really are; the
// inner applier is only reached for a path inside.
TEST(ConfinedApplier, RefusesEveryPathThatLeavesTheRoot) {
  testing::TempDir tmp;
  tmp.write("box/keep", "");
  tmp.write("elsewhere/keep", "");
  // Resolved first, so a link above the temporary directory cannot make inside paths look foreign.
  auto root = core::fsys::realPath(tmp / "box");
  ASSERT_TRUE(root);
  // Lies inside by name but leads outside, so comparing path text alone would accept what is below
  // it.
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (*root + "/planted").c_str()), 0);
  ASSERT_EQ(::symlink("../elsewhere/x", (*root + "/dangling").c_str()), 0);
  ConfinedApplier a(std::make_shared<RealApplier>(), *root);
  struct Case {
    std::string Path;
    bool Inside;
  };
  const Case cases[] = {
      {*root + "/file", true},
      {*root + "/new/dirs/file", true},
      {*root + "/dangling", true},  // the link itself is replaced, not followed
      {*root, false},
      {*root + "/../escape", false},
      {tmp / "elsewhere/file", false},
      {*root + "/planted/file", false},
      {*root + "/planted/new/file", false},
      {"relative/file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    core::Status st = a.Check(c.Path);
    EXPECT_EQ(static_cast<bool>(st), c.Inside) << (st ? "" : st.error().message());
    if (!c.Inside) {
      EXPECT_EQ(st.error().message(), "destination " + c.Path + " is outside the sandbox " + *root);
    }
  }
  const core::Context ctx = core::Context::background();
  EXPECT_FALSE(a.WriteRendered(ctx, "copy", *root + "/planted/f", "x", 0644));
  EXPECT_FALSE(a.Symlink(ctx, "/etc/passwd", *root + "/planted/l"));
  EXPECT_FALSE(a.Remove(ctx, tmp / "elsewhere/keep"));
  EXPECT_FALSE(a.MoveAside(ctx, tmp / "elsewhere/keep"));
  EXPECT_TRUE(core::fsys::exists(tmp / "elsewhere/keep"));
  // A write that followed the planted link would have landed here.
  EXPECT_FALSE(core::fsys::exists(tmp / "elsewhere/f"));
  // Shows that a permitted path really reaches the wrapped applier, missing parent included.
  ASSERT_TRUE(a.WriteRendered(ctx, "copy", *root + "/in/f", "x", 0644));
  EXPECT_EQ(tmp.read(*root + "/in/f"), "x");
}

}  // namespace
}  // namespace vessin::fs
