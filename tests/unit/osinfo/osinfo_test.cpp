/*
 * Checks how Detect reads family, version and codename from an os-release file, and what it
 * reports without one. The architecture comes from the build and not from the file, so the table
 * compares it with BuildArch().
 */
#include "osinfo/osinfo.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vessin::osinfo {
namespace {

// ID_LIKE counts when it lists debian or arch, but ubuntu alone there gives unknown. Double quotes
// are stripped, even doubled ones, while single quotes stay. When ID appears twice the last one
// holds.
TEST(Detect, OsReleaseRules) {
  struct Case {
    const char* Name;
    const char* Release;
    const char* Family;
    const char* Version;
    const char* Codename;
  } cases[] = {
      {"debian", "ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n", "debian", "12",
       "bookworm"},
      {"ubuntu quoted", "ID=\"ubuntu\"\nVERSION_ID=\"24.04\"\nVERSION_CODENAME=noble\n", "ubuntu",
       "24.04", "noble"},
      {"mint is debian-like", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "debian", "", ""},
      {"elementary is only ubuntu-like", "ID=elementary\nID_LIKE=ubuntu\n", "unknown", "", ""},
      {"manjaro", "ID=manjaro\nID_LIKE=arch\n", "arch", "", ""},
      {"arch", "ID=arch\n", "arch", "", ""},
      {"fedora", "ID=fedora\nVERSION_ID=40\n", "fedora", "40", ""},
      {"single quotes stay", "ID=debian\nVERSION_CODENAME='trixie'\n", "debian", "", "'trixie'"},
      {"later line wins, junk ignored", "ID=fedora\nnonsense\nID=debian\nX=a=b\n", "debian", "",
       ""},
      {"value with inner quotes", "ID=\"\"debian\"\"\n", "debian", "", ""},
      {"no ID", "NAME=Something\n", "unknown", "", ""},
  };
  vessin::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    OS os = Detect(dir.write("os-release", c.Release));
    EXPECT_EQ(os.Family, c.Family);
    EXPECT_EQ(os.Version, c.Version);
    EXPECT_EQ(os.Codename, c.Codename);
    EXPECT_EQ(os.Arch, BuildArch());
  }
}

// A missing file is no error: the family is unknown and the texts are empty.
TEST(Detect, MissingFileKeepsDefaults) {
  vessin::testing::TempDir dir;
  OS os = Detect(dir / "absent");
  EXPECT_EQ(os.Family, "unknown");
  EXPECT_EQ(os.Version, "");
  EXPECT_EQ(os.Codename, "");
#if defined(__x86_64__)
  // Spelled out here, since the table only compares with BuildArch() itself.
  EXPECT_EQ(os.Arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(os.Arch, "arm64");
#endif
}

}  // namespace
}  // namespace vessin::osinfo
