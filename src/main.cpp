/*
 * Sets the heap page preference before handing control to the CLI.
 */
#include "cli/main_entry.hpp"
#include "core/heap.hpp"

int main(int argc, char** argv) {
  vessin::core::preferLargeHeapPages();
  return vessin::cli::Main(argc, argv);
}
