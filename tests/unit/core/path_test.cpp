/*
 * Checks path functions that work on the text alone, without looking at the file system.
 */
#include "core/path.hpp"

#include <gtest/gtest.h>

namespace vessin::core::path {
namespace {

// Expected values come from the reference toolchain's filepath package.
TEST(Path, LexicalOperationsMatchReference) {
  struct Case {
    std::string In, Clean, Base, Dir, Ext;
  };
  // dir cuts at the last slash before cleaning, while base drops trailing slashes first, so
  // //a//b/ gives /a/b and b.
  const Case cases[] = {
      {"", ".", ".", ".", ""},
      {".", ".", ".", ".", "."},
      {"/", "/", "/", "/", ""},
      {"//a//b/", "/a/b", "b", "/a/b", ""},
      {"a/../..", "..", "..", ".", "."},
      {"/../x", "/x", "x", "/", ""},
      {"a/./b/../c", "a/c", "c", "a", ""},
      {"~/x/", "~/x", "x", "~/x", ""},
      {"../a/b/..", "../a", "..", "../a/b", "."},
      {"files/aliases.zsh.tmpl", "files/aliases.zsh.tmpl", "aliases.zsh.tmpl", "files", ".tmpl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(clean(c.In), c.Clean);
    EXPECT_EQ(base(c.In), c.Base);
    EXPECT_EQ(dir(c.In), c.Dir);
    EXPECT_EQ(ext(c.In), c.Ext);
  }
  // Empty parts are dropped and the rest is cleaned after joining: a/b/../c becomes a/c.
  EXPECT_EQ(join({"a", "", "/b", "../c"}), "a/c");
  EXPECT_EQ(join({"", ""}), "");
}

TEST(Path, Rel) {
  EXPECT_EQ(rel("/a/b", "/a/b/c/d").value(), "c/d");
  EXPECT_EQ(rel("/a/b", "/a/x").value(), "../x");
  EXPECT_EQ(rel("a", "a").value(), ".");
  EXPECT_EQ(rel("a/b", "c").value(), "../../c");
  EXPECT_EQ(rel("/a", "b").error().message(), "Rel: can't make b relative to /a");
  // Climbing out of ../a would need the name of the current directory, which the text does not
  // give.
  EXPECT_FALSE(rel("../a", "b"));
}

}  // namespace
}  // namespace vessin::core::path
