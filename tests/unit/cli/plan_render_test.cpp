/*
 * Checks the plan's text rendering by comparing whole outputs, so a change in blanks, line breaks
 * or colour codes fails a test. Each test passes rows grouped by level, a node count and a colour
 * flag; together they cover the plain layout, an empty plan, column widths and colour.
 */
#include "cli/plan_render.hpp"

#include <gtest/gtest.h>

namespace vessin::cli {
namespace {

using engine::PlanRow;

// Details start three blanks after the longest name in the level: "config:git[10]" has 14
// characters and gets 3 blanks, "config:git[0]" has 13 and gets 4. Rows with apps show a count and
// the list, the others their path.
TEST(RenderPlan, UncolouredLayout) {
  std::vector<std::vector<PlanRow>> levels = {
      {{"install", "install:apt", {"curl", "git"}, ""}},
      {{"config", "config:git[0]", {}, "/home/u/.gitconfig"},
       {"config", "config:git[10]", {}, "/home/u/.config/git/ignore"}},
  };
  EXPECT_EQ(renderPlan("debian", "amd64", {"apt", "script"}, levels, 3, false),
            "os        debian/amd64\n"
            "pkgmgrs   apt, script\n"
            "plan      2 levels, 3 nodes\n"
            "\n"
            "level 0\n"
            "  install:apt   2 apps  curl, git\n"
            "\n"
            "level 1\n"
            "  config:git[0]    /home/u/.gitconfig\n"
            "  config:git[10]   /home/u/.config/git/ignore\n");
}

TEST(RenderPlan, EmptyPlanAndPerLevelWidths) {
  // With no package managers the label keeps its padding, and with no levels the output ends in
  // the blank line after the header.
  EXPECT_EQ(renderPlan("darwin", "arm64", {}, {}, 0, false),
            "os        darwin/arm64\npkgmgrs   \nplan      0 levels, 0 nodes\n\n");
  // Widths are worked out per level, so the long name in level 1 doesn't move level 0. There
  // "install:script" sets the name column, and "10 apps" (7 characters plus 2 blanks) sets the
  // count column, leaving 3 blanks after "1 apps". A row with neither apps nor path ends right
  // after its name, without trailing blanks.
  std::vector<std::vector<PlanRow>> levels = {
      {{"install", "install:brew", {"a"}, ""},
       {"install", "install:script", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, ""},
       {"kind(7)", "odd", {}, ""}},
      {{"config", "config:a-much-longer-app-name[0]", {}, "/x"}},
  };
  EXPECT_EQ(renderPlan("debian", "amd64", {"script"}, levels, 4, false),
            "os        debian/amd64\n"
            "pkgmgrs   script\n"
            "plan      2 levels, 4 nodes\n"
            "\n"
            "level 0\n"
            "  install:brew     1 apps   a\n"
            "  install:script   10 apps  a, b, c, d, e, f, g, h, i, j\n"
            "  odd\n"
            "\n"
            "level 1\n"
            "  config:a-much-longer-app-name[0]   /x\n");
}

// Escape codes take no room on screen, so padding has to count visible characters only and stand
// outside the codes: "install:apt" is 11 plus 5 blanks, "config:git[0]" 13 plus 3, both reaching
// column 16. The two kinds of row get different name colours.
TEST(RenderPlan, ColourKeepsAlignment) {
  std::vector<std::vector<PlanRow>> levels = {
      {{"install", "install:apt", {"git"}, ""}, {"config", "config:git[0]", {}, "/g"}}};
  std::string out = renderPlan("debian", "amd64", {"apt"}, levels, 2, true);
  EXPECT_EQ(out,
            "\33[2mos\33[0m        debian/amd64\n"
            "\33[2mpkgmgrs\33[0m   apt\n"
            "\33[2mplan\33[0m      1 levels, 2 nodes\n"
            "\n"
            "\33[36mlevel 0\33[0m\n"
            "  \33[33minstall:apt\33[0m     \33[2m1 apps\33[0m  git\n"
            "  \33[36mconfig:git[0]\33[0m   \33[2m/g\33[0m\n");
}

}  // namespace
}  // namespace vessin::cli
