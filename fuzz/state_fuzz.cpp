// Decoding a state document; whatever decodes and encodes must decode again
// to a document that encodes to the same text.
#include <cstddef>
#include <cstdint>

#include "state/codec.hpp"
#include "support/fuzz_support.hpp"

using namespace vessin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  state::State first;
  if (!state::decodeState(fuzz::asText(data, size), first)) return 0;
  auto text = state::encodeState(first);
  if (!text) return 0;  // a time whose year cannot be written
  state::State second;
  if (auto st = state::decodeState(*text, second); !st)
    fuzz::fail("encoded state does not decode", st.error().message() + "\n" + *text);
  auto again = state::encodeState(second);
  if (!again) fuzz::fail("re-decoded state does not encode", again.error().message());
  if (*again != *text) fuzz::fail("state encoding is not stable", *text + "\n---\n" + *again);
  return 0;
}
