// Owned keys in an INI file (the input is the file): the editor's reading of
// the file must agree with inih's wherever inih can read it at all; whenever
// the owned values can be read, setting them must work, read back as wanted,
// leave the keys the item does not own holding what they held, and be stable
// under a second application.
#include <cstddef>
#include <cstdint>

#include "keyed/keyed.hpp"
#include "support/fuzz_support.hpp"

using namespace vessin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  keyed::Ownership o = keyed::FromItem(
      "ini",
      {{"x", core::Value(int64_t{1})},
       {"s.y", core::Value("v w")},
       {"s", core::Value(core::Value::Map{{"z.z", core::Value(true)}, {"x", core::Value(1.5)}})},
       {"new.k", core::Value("=:;#[]")}},
      {"u", "s.w", "/t/x"});
  keyed::Ownership probe = keyed::FromItem("ini",
                                           {{"a", core::Value("")},
                                            {"s.a", core::Value("")},
                                            {"t.b", core::Value("")},
                                            {"b", core::Value("")},
                                            {"t.x.y", core::Value("")}},
                                           {});
  auto before = keyed::HashOf(o, text);
  if (!before) {
    if (before.error().message().find("same way") != std::string::npos)
      fuzz::fail("the editor and inih read the file differently");
    return 0;
  }
  auto others = keyed::HashOf(probe, text);
  if (!others) fuzz::fail("a readable file cannot be read for other keys");
  auto after = keyed::Apply(o, text);
  if (!after) {
    // Lines near inih's length limit may not take a longer value, and a key
    // cannot go right before an indented line (say "  [next]").
    const std::string& why = after.error().message();
    if (why.find("longer than") != std::string::npos ||
        why.find("before an indented line") != std::string::npos)
      return 0;
    fuzz::fail("readable file cannot be edited", after.error().message());
  }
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
