// Owned keys in a JSON or YAML file (the first byte picks the format, the
// rest is the file): whenever the owned values can be read, setting them must
// work, read back as wanted and be stable under a second application.
#include <cstddef>
#include <cstdint>

#include "keyed/keyed.hpp"
#include "support/fuzz_support.hpp"

using namespace vessin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::asText(data + 1, size - 1);
  core::Value::Map nested{{"size", core::Value(int64_t{2})}, {"name", core::Value("a: b")}};
  keyed::Ownership o =
      keyed::FromItem((data[0] & 1) ? "yaml" : "json",
                      {{"editor.fontSize", core::Value(int64_t{13})},
                       {"nested", core::Value(nested)},
                       {"list", core::Value(core::Value::List{core::Value(true), core::Value()})}},
                      {"gone", "/deep/er"});
  if (!keyed::HashOf(o, text)) return 0;
  auto after = keyed::Apply(o, text);
  if (!after) fuzz::fail("readable file cannot be edited", after.error().message());
  auto hash = keyed::HashOf(o, *after);
  if (!hash) fuzz::fail("edited file does not read", hash.error().message() + "\n" + *after);
  if (*hash != keyed::DesiredHash(o)) fuzz::fail("edited file lacks the owned values", *after);
  auto again = keyed::Apply(o, *after);
  if (!again || *again != *after) fuzz::fail("second edit changed the file", *after);
  return 0;
}
