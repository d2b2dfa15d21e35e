// Host detection from an arbitrary os-release file: it never fails, and the
// family is always one of the known names.
#include <cstddef>
#include <cstdint>

#include "osinfo/osinfo.hpp"
#include "support/fuzz_support.hpp"

using namespace vessin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  osinfo::OS os = osinfo::Detect(fuzz::writeScratch(fuzz::asText(data, size)));
  for (std::string_view known : {osinfo::kDarwin, osinfo::kDebian, osinfo::kUbuntu, osinfo::kFedora,
                                 osinfo::kArch, osinfo::kUnknown})
    if (os.Family == known) return 0;
  fuzz::fail("unknown family", os.Family);
}
