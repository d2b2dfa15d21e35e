// Untyped decoding of the first document, and printing the value it gives.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_support.hpp"
#include "yaml/decode.hpp"

using namespace vessin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = yaml::decodeValue(fuzz::asText(data, size));
  if (value) (void)value->toString();
  return 0;
}
