#include "core/heap.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace vessin::core {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;
// How far the heap grows in one step, all of it advised.
constexpr std::size_t kReserve = std::size_t{64} << 20;
// Buffers up to this size (a state file, a rendered file) come from the heap
// rather than from a mapping of their own, so they share its large pages.
constexpr std::size_t kMapThreshold = std::size_t{32} << 20;

// Whether a reserve of kReserve is free of cost: no limit on the address
// space or the data segment, and no strict accounting of committed memory.
// Under any of those the reserve would count, and could fail an allocation
// that would otherwise have fit.
bool reserveIsFree() {
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return false;
  }
  int fd = open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char mode = 0;
  bool read1 = read(fd, &mode, 1) == 1;
  close(fd);
  return read1 && mode != '2';
}

}  // namespace

bool preferLargeHeapPages() {
  if (!reserveIsFree()) return false;
  // Sanitizer runtimes bring allocators of their own, which refuse these.
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThreshold)) == 0) return false;
  if (mallopt(M_TOP_PAD, static_cast<int>(kReserve)) == 0) return false;
  // A block larger than the heap's free top makes it grow now, by the block
  // and the pad, in one contiguous step that can be advised as a whole.
  void* block = std::malloc(kLargePage);
  if (block == nullptr) return false;
  auto first = reinterpret_cast<std::uintptr_t>(block);
  auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::uintptr_t aligned = (first + kLargePage - 1) & ~(kLargePage - 1);
  // The block must lie in the heap that sbrk grows, below its end.
  bool advised =
      first < end && end > aligned &&
      madvise(static_cast<char*>(block) + (aligned - first), end - aligned, MADV_HUGEPAGE) == 0;
  std::free(block);
  return advised;
}

}  // namespace vessin::core
