// Extracting the bytes as each archive format, with and without stripping a
// leading component. Whatever comes out must be a safe relative path with
// plain permission bits; limits are lowered so that a small bomb stays cheap.
#include <cstddef>
#include <cstdint>

#include "fetch/archive.hpp"
#include "support/fuzz_support.hpp"

using namespace vessin;

static void checkLeaves(const std::vector<fetch::ArchiveLeaf>& leaves,
                        const fetch::ExtractLimits& limits) {
  uint64_t total = 0;
  for (const auto& leaf : leaves) {
    if (auto st = fetch::safeRel(leaf.Path); !st) fuzz::fail("unsafe leaf path", leaf.Path);
    if ((leaf.Mode & ~mode_t{0777}) != 0 || leaf.Mode == 0) fuzz::fail("bad leaf mode", leaf.Path);
    total += leaf.Body.size();
  }
  if (total > limits.MaxTotalBytes) fuzz::fail("extracted bytes beyond the limit");
  if (leaves.size() > limits.MaxEntries) fuzz::fail("entries beyond the limit");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fetch::ExtractLimits limits;
  limits.MaxTotalBytes = uint64_t{16} << 20;
  limits.MaxEntries = 4096;
  for (std::string_view format : {"zip", "tar", "tar.gz"}) {
    for (int strip : {0, 1}) {
      auto leaves = fetch::extractArchive(fuzz::asText(data, size), format, strip, limits);
      if (leaves) checkLeaves(*leaves, limits);
    }
  }
  return 0;
}
