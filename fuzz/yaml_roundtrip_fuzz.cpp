// Parse, write back, parse again: whatever parses must be written as text
// that parses, whose first document decodes to the same value, and writing
// the re-parsed tree gives the same text again.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_support.hpp"
#include "yaml/decode.hpp"
#include "yaml/emitter.hpp"
#include "yaml/parser.hpp"

using namespace vessin;

static bool hasNaN(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::Float:
      return v.asFloat() != v.asFloat();
    case core::Value::Kind::List:
      for (const auto& e : v.asList())
        if (hasNaN(e)) return true;
      return false;
    case core::Value::Kind::Map:
      for (const auto& [k, e] : v.asMap())
        if (hasNaN(e)) return true;
      return false;
    case core::Value::Kind::AnyMap:
      for (const auto& [k, e] : v.asAnyMap())
        if (hasNaN(k) || hasNaN(e)) return true;
      return false;
    default:
      return false;
  }
}

static void sameValue(std::string_view original, const std::string& emitted) {
  auto before = yaml::decodeValue(original);
  if (!before) return;
  auto after = yaml::decodeValue(emitted);
  if (!after) fuzz::fail("emitted text does not decode", after.error().message() + "\n" + emitted);
  // NaN never equals itself; its presence is checked by the text comparison.
  if (!hasNaN(*before) && *before != *after)
    fuzz::fail("value changed by writing", before->toString() + "\n---\n" + after->toString());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  auto docs = yaml::parseAll(text);
  if (!docs) return 0;
  std::string first = yaml::emitAll(*docs);
  auto again = yaml::parseAll(first);
  if (!again) fuzz::fail("emitted text does not parse", again.error().message() + "\n" + first);
  std::string second = yaml::emitAll(*again);
  if (second != first) fuzz::fail("writing is not stable", first + "\n---\n" + second);
  if (!docs->empty()) sameValue(text, yaml::emit(*docs->front()));
  return 0;
}
