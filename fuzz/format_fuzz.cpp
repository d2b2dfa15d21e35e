// The message helpers: quoting reads back to the same bytes, shortest float
// text reads back to the same number and fixed-precision text matches the C
// library's correctly rounded output; printing a value of any shape works.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/value.hpp"
#include "support/fuzz_support.hpp"
#include "tmpl/strconv.hpp"

using namespace vessin;

// Turns one fuzz input into a string, a number, a precision, a list and a nested value, and runs
// the formatting helpers on them. Quoting and number formatting are compared with an independent
// reader or printer, and a mismatch goes to fuzz::fail; list and value printing only have to
// complete. All draws come from one provider in sequence, so changing their order changes what a
// saved input means.
static void checkQuote(const std::string& s) {
  std::string q = core::quote(s);
  std::optional<std::string> back = tmpl::unquote(q);
  if (!back || *back != s) fuzz::fail("quote does not read back", q);
}

// Precision -1 asks for the shortest text that still reads back exactly. NaN is handled first
// because it never equals itself, so the comparison below would reject it.
static void checkShortest(double v, char fmt) {
  std::string text = core::formatFloat(v, fmt, -1);
  if (std::isnan(v)) {
    if (text != "NaN") fuzz::fail("NaN text", text);
    return;
  }
  if (std::isinf(v)) {
    if (text != (v > 0 ? "+Inf" : "-Inf")) fuzz::fail("infinity text", text);
    return;
  }
  double back = std::strtod(text.c_str(), nullptr);
  // -0.0 == 0.0 is true, so the sign bit is compared separately to catch a lost minus sign.
  if (back != v || std::signbit(back) != std::signbit(v))
    fuzz::fail("float does not read back", text);
}

static void checkFixed(double v, char fmt, int prec) {
  // The C library spells infinities and NaN differently from the texts checkShortest expects.
  if (!std::isfinite(v)) return;
  // The longest case fits: sign, 309 digits, point and 40 decimals make 351 characters.
  char buf[512];
  // For 'f' this spells "%.*f", where the star takes prec from the argument list.
  const char pattern[] = {'%', '.', '*', fmt, '\0'};
  int n = std::snprintf(buf, sizeof buf, pattern, prec, v);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return;
  std::string text = core::formatFloat(v, fmt, prec);
  if (text != buf) fuzz::fail("fixed precision differs from the C library", text + " vs " + buf);
}

static core::Value scalar(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return nullptr;
    case 1:
      return in.ConsumeBool();
    case 2:
      return in.ConsumeIntegral<int64_t>();
    case 3:
      return in.ConsumeIntegral<uint64_t>();
    case 4:
      return in.ConsumeFloatingPoint<double>();
    default:
      return in.ConsumeRandomLengthString(32);
  }
}

static core::Value value(FuzzedDataProvider& in, int depth) {
  // Beyond depth 4 only scalars are made, so containers nest at most five deep with up to four
  // entries each, and the recursion ends.
  int kind = depth > 4 ? 0 : in.ConsumeIntegralInRange(0, 3);
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 4);
  if (kind == 1) {
    core::Value::List list;
    for (size_t i = 0; i < n; ++i)
      list.push_back(value(in, depth + 1));
    return list;
  }
  if (kind == 2) {
    // A repeated key overwrites the earlier entry, so the map may end up with fewer than n.
    core::Value::Map map;
    for (size_t i = 0; i < n; ++i)
      map[in.ConsumeRandomLengthString(16)] = value(in, depth + 1);
    return map;
  }
  if (kind == 3) {
    // Keys here can be any scalar, null and numbers included, and repeated keys stay in the list
    // handed to anyMap.
    core::Value::AnyMap entries;
    for (size_t i = 0; i < n; ++i)
      entries.emplace_back(scalar(in), value(in, depth + 1));
    return core::Value::anyMap(std::move(entries));
  }
  return scalar(in);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  checkQuote(in.ConsumeRandomLengthString(256));
  double v = in.ConsumeFloatingPoint<double>();
  // Reaches values the plain draw does not give: from exponent 1024 up the factor is infinite, so
  // 5 gives infinity and 0 gives NaN; at -1100 it is zero, so -3 gives -0.0.
  if (in.ConsumeBool())
    v = in.ConsumeIntegral<int64_t>() * std::ldexp(1.0, in.ConsumeIntegralInRange(-1100, 1100));
  for (char fmt : {'e', 'f', 'g', 'E', 'G'})
    checkShortest(v, fmt);
  int prec = in.ConsumeIntegralInRange(0, 40);
  checkFixed(v, 'e', prec);
  checkFixed(v, 'f', prec);
  (void)core::formatFloat(v, in.PickValueInArray({'g', 'G', 'e', 'E', 'f'}), prec);
  std::vector<std::string> items;
  while (items.size() < 8 && in.remaining_bytes() > 0 && in.ConsumeBool())
    items.push_back(in.ConsumeRandomLengthString(16));
  (void)core::formatList(items);
  (void)value(in, 0).toString();
  return 0;
}
