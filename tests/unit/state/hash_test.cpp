/*
 * Checks SHA-256 hashing of strings and files: both must give the same hex digest, file errors
 * must name the path and the failing step, and a large file must not be held in memory.
 */
#include "state/hash.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "support/temp_dir.hpp"

namespace vessin::state {
namespace {

using testing::TempDir;

TEST(Hash, BytesAndFilesAgreeOnKnownDigests) {
  struct Case {
    std::string Input;
    std::string Want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read buffer, so the file is streamed in several parts.
      {std::string(std::size_t{300} * 1024, 'a') + "tail",
       "fe73b53a929514f9c4e379de3b26b583fef797585680ea9870a92403c944921f"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Input.size());
    EXPECT_EQ(HashBytes(c.Input), c.Want);
    core::Result<std::string> got = HashFile(tmp.write("f", c.Input));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.Want);
  }
}

TEST(Hash, FileFailuresNameThePath) {
  TempDir tmp;
  std::string missing = tmp / "missing";
  core::Result<std::string> m = HashFile(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "open " + missing + ": open " + missing + ": no such file or directory");
  EXPECT_TRUE(core::isNotExist(m.error()));

  // Opening a directory for reading succeeds and only the read fails, so the message starts with
  // "hash" here and with "open" for the missing file.
  core::Result<std::string> d = HashFile(tmp.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "hash " + tmp.path() + ": read " + tmp.path() + ": is a directory");
  EXPECT_FALSE(core::isNotExist(d.error()));
}

long peakRssKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports this in KiB as a peak that never falls, so growth is measured by sampling before
  // and after the call.
  return ru.ru_maxrss;
}

std::string sha256sumOf(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[65] = {};
  // The digest's 64 hex characters come first in the output, ahead of the file name. If popen
  // fails, the empty result cannot match a digest.
  std::size_t n = fread(buf, 1, 64, p);
  pclose(p);
  return std::string(buf, n);
}

TEST(Hash, LargeFileStreamsInConstantMemory) {
  TempDir tmp;
  std::string path = tmp / "sparse";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  constexpr off_t kSize = 200LL * 1024 * 1024;
  // Extending with ftruncate leaves a hole, so 200 MiB take almost no disk space. The bytes
  // written at the very end change the digest if the last part is skipped.
  ASSERT_EQ(ftruncate(fd, kSize), 0);
  ASSERT_EQ(pwrite(fd, "end", 3, kSize - 3), 3);
  close(fd);

  long before = peakRssKiB();
  core::Result<std::string> got = HashFile(path);
  long grown = peakRssKiB() - before;
  ASSERT_TRUE(got) << got.error().message();
  // The limit is 16 MiB against a 200 MiB file, so loading the file whole would exceed it.
  EXPECT_LT(grown, 16 * 1024) << "peak RSS grew by " << grown << " KiB";
  EXPECT_EQ(*got, sha256sumOf(path));
}

}  // namespace
}  // namespace vessin::state
