#include "core/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace vessin::core {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;
// How far the heap grows in one step, all of it advised.
constexpr std::size_t kReserve = std::size_t{64} << 20;
// Buffers up to this size (a state file, a rendered file) come from the heap
// rather than from a mapping of their own, so they share its large pages.
constexpr std::size_t kMapThreshold = std::size_t{32} << 20;

}  // namespace

bool preferLargeHeapPages() {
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
  bool advised = first < end && end > aligned &&
                 madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE) == 0;
  std::free(block);
  return advised;
}

}  // namespace vessin::core
