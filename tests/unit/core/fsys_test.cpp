#include "core/fsys.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace vessin::core::fsys {
namespace {

using testing::TempDir;

// Sizes around the read buffer and the file's own size: every byte comes
// back once, whether the content ends inside or exactly at a read.
TEST(ReadFile, ReturnsEveryByteWhateverTheSize) {
  TempDir tmp;
  for (std::size_t size : {0UL, 1UL, 4096UL, 65535UL, 65536UL, 65537UL, 300UL * 1024 + 7}) {
    SCOPED_TRACE(size);
    std::string content;
    for (std::size_t i = 0; i < size; i++)
      content.push_back(static_cast<char>('a' + i % 26));
    auto got = readFile(tmp.write("f", content));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, content);
  }
}

// Kernel files report a size of zero yet have content.
TEST(ReadFile, ReadsFilesThatReportNoSize) {
  auto got = readFile("/proc/self/status");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->find("Name:"), std::string::npos);
  EXPECT_NE(got->find("VmPeak:"), std::string::npos);
}

TEST(ReadFile, MissingFileIsNotExist) {
  TempDir tmp;
  auto got = readFile(tmp / "absent");
  ASSERT_FALSE(got);
  EXPECT_TRUE(isNotExist(got.error()));
}

}  // namespace
}  // namespace vessin::core::fsys
