#pragma once

namespace vessin::core {

// Backs the heap with large pages where the kernel offers them on request
// (transparent huge pages in "madvise" or "always" mode): loading a repository
// and its state allocates tens of thousands of small objects, and on a
// virtual machine every first touch of a 4 KiB page is an expensive fault.
// Reserves the heap's next 64 MiB in one step and advises the kernel to back
// it with 2 MiB pages. Memory is still only used as it is touched. Call it
// once, early, from the main thread; it is harmless where the kernel or the
// allocator cannot do it, and it does nothing under a limit on the address
// space or strict memory accounting, where the reserve would count. True
// when the advice was taken.
bool preferLargeHeapPages();

}  // namespace vessin::core
