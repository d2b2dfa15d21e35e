// The writer of the --json documents: any document of strings (arbitrary
// bytes, as paths and file contents are), integers, booleans, nulls, arrays
// and objects is written without failing, reads back as JSON, writes back to
// the same text, and reads back equal when its strings are UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/json_output.hpp"
#include "core/unicode.hpp"
#include "support/fuzz_support.hpp"

using namespace vessin;

namespace {

// Takes the input apart byte by byte; past its end every read is zero.
struct Reader {
  std::string_view In;
  std::size_t Pos = 0;

  uint8_t byte() { return Pos < In.size() ? static_cast<uint8_t>(In[Pos++]) : 0; }
  std::string bytes(std::size_t n) {
    std::string out(In.substr(std::min(Pos, In.size()), n));
    Pos += out.size();
    return out;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
      v = v << 8 | byte();
    return v;
  }
};

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    core::DecodedRune r = core::decodeRune(s.substr(i));
    if (r.Rune == core::kRuneError && r.Size == 1) return false;
    i += r.Size;
  }
  return true;
}

// Keys are field names: ASCII, as every document's are.
std::string key(Reader& r) {
  std::string k;
  for (std::size_t n = r.byte() % 12 + 1; n > 0; n--)
    k.push_back(static_cast<char>('a' + r.byte() % 26));
  return k;
}

cli::Json build(Reader& r, int depth, bool& utf8) {
  uint8_t op = r.byte() % 7;
  if (depth > 6 && op >= 5) op = 0;
  switch (op) {
    case 0: {
      std::string s = r.bytes(r.byte() % 40);
      utf8 = utf8 && validUtf8(s);
      return s;
    }
    case 1:
      return static_cast<int64_t>(r.u64());
    case 2:
      return r.u64();
    case 3:
      return (r.byte() & 1) != 0;
    case 4:
      return nullptr;
    case 5: {
      cli::Json a = cli::Json::array();
      for (int n = r.byte() % 5; n > 0; n--)
        a.push_back(build(r, depth + 1, utf8));
      return a;
    }
    default: {
      cli::Json o = cli::Json::object();
      for (int n = r.byte() % 5; n > 0; n--) {
        std::string k = key(r);
        o[k] = build(r, depth + 1, utf8);
      }
      return o;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{fuzz::asText(data, size)};
  bool utf8 = true;
  cli::Json doc = cli::Json::object();
  while (r.Pos < r.In.size()) {
    std::string k = key(r);
    doc[k] = build(r, 0, utf8);
  }
  std::string text;
  try {
    text = cli::dumpJson(doc);
  } catch (const std::exception& e) {
    fuzz::fail("writer threw", e.what());
  }
  if (text.empty() || text.back() != '\n') fuzz::fail("no final line feed", text);
  cli::Json back = cli::Json::parse(text, nullptr, false);
  if (back.is_discarded()) fuzz::fail("output does not parse", text);
  if (cli::dumpJson(back) != text) fuzz::fail("second write differs", text);
  if (utf8 && back != doc) fuzz::fail("read back differs", text);
  return 0;
}
