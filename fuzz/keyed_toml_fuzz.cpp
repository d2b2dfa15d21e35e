// Owned keys in a TOML file (the input is the file): whenever the owned values
// can be read, setting them must work, read back as wanted, leave the keys
// the item does not own holding what they held, and be stable under a second
// application.
#include <cstddef>
#include <cstdint>

#include "keyed/keyed.hpp"
#include "support/fuzz_support.hpp"

using namespace vessin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  core::Value::Map inner{{"k", core::Value(2.5)}, {"s", core::Value("a \"q\"\n")}};
  keyed::Ownership o = keyed::FromItem(
      "toml",
      {{"x", core::Value(int64_t{1})},
       {"t.y", core::Value("s")},
       {"t.u", core::Value(inner)},
       {"v", core::Value(core::Value::List{core::Value(true), core::Value(int64_t{-3})})},
       {"\"q.r\".z", core::Value(core::Value::Map{})}},
      {"w", "t.gone", "/n/m"});
  // Keys the item does not own, some beside owned ones, some deep.
  keyed::Ownership probe = keyed::FromItem("toml",
                                           {{"a", core::Value(int64_t{0})},
                                            {"a.b", core::Value(int64_t{0})},
                                            {"b", core::Value(int64_t{0})},
                                            {"t.a", core::Value(int64_t{0})},
                                            {"c.d.e", core::Value(int64_t{0})},
                                            {"n.o", core::Value(int64_t{0})}},
                                           {});
  auto before = keyed::HashOf(o, text);
  if (!before) return 0;
  auto others = keyed::HashOf(probe, text);
  if (!others) fuzz::fail("a readable file cannot be read for other keys");
  auto after = keyed::Apply(o, text);
  if (!after) fuzz::fail("readable file cannot be edited", after.error().message());
  auto hash = keyed::HashOf(o, *after);
  if (!hash) fuzz::fail("edited file does not read", hash.error().message() + "\n" + *after);
  if (*hash != keyed::DesiredHash(o)) fuzz::fail("edited file lacks the owned values", *after);
  auto kept = keyed::HashOf(probe, *after);
  if (!kept || *kept != *others) fuzz::fail("the edit changed keys it does not own", *after);
  auto again = keyed::Apply(o, *after);
  if (!again || *again != *after) fuzz::fail("second edit changed the file", *after);
  if (*before == *hash && *after != text) fuzz::fail("a file holding the values was changed");
  return 0;
}
