#include "core/heap.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/fsys.hpp"

namespace vessin::core {
namespace {

// The kernel's flags of the mapping that holds addr ("hg": advised for huge
// pages), from /proc/self/smaps.
std::string mappingFlags(std::uintptr_t addr) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      inside = from <= addr && addr < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

TEST(Heap, TheHeapsGrowthIsAdvisedForLargePages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators do not use the heap";
#endif
  auto mode = fsys::readFile("/sys/kernel/mm/transparent_hugepage/enabled");
  if (!mode || mode->find("[never]") != std::string::npos) GTEST_SKIP() << "no huge pages here";
  ASSERT_TRUE(preferLargeHeapPages());
  auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  EXPECT_NE(mappingFlags(end - 1).find(" hg"), std::string::npos) << mappingFlags(end - 1);
  // Allocation goes on as before, small and large.
  std::string big(std::size_t{8} << 20, 'x');
  std::string small(100, 'y');
  EXPECT_EQ(big.back(), 'x');
  EXPECT_EQ(small.front(), 'y');
}

// Under a limit on the address space the reserve would count against it and
// could fail allocations that fit before.
TEST(Heap, NothingIsReservedUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers need the whole address space";
#endif
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = std::min<rlim_t>(before.rlim_max, rlim_t{1} << 40);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  bool advised = preferLargeHeapPages();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
  EXPECT_FALSE(advised);
}

}  // namespace
}  // namespace vessin::core
