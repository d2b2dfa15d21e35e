#include "log/status_line.hpp"

#include <gtest/gtest.h>

namespace vessin::log {
namespace {

TEST(StatusLine, FitsTheWidthWithoutSplittingACharacter) {
  struct Case {
    const char* Text;
    std::size_t Width;
    const char* Want;
  };
  for (const Case& c : {
           Case{"apply 3/12  config:zsh[0]", 80, "apply 3/12  config:zsh[0]"},
           Case{"apply 3/12  config:zsh[0]", 10, "apply 3/12"},
           Case{"h\xC3\xA9llo", 2, "h\xC3\xA9"},          // é is one column of two bytes
           Case{"\xE2\x9C\x93 done", 1, "\xE2\x9C\x93"},  // ✓: three bytes
           Case{"abc", 0, ""},
       }) {
    EXPECT_EQ(fitStatus(c.Text, c.Width), c.Want) << c.Text << " in " << c.Width;
  }
}

}  // namespace
}  // namespace vessin::log
