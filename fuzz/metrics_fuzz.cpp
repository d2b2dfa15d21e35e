// Metrics in the textfile-collector format from arbitrary label values and
// sample values: a small reader of the format gets every label value back
// (invalid UTF-8 as U+FFFD), every value exactly, and one line per sample.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "ops/metrics.hpp"
#include "support/fuzz_support.hpp"

using namespace vessin;

namespace {

// What a label value must read back as: the UTF-8 text with every invalid
// byte replaced.
std::string expected(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    core::DecodedRune r = core::decodeRune(s.substr(i));
    // Size tells the two cases apart: a genuine U+FFFD in the input is three bytes long and is
    // copied as it stands, while an invalid byte decodes with size 1. So "a", 0xFF, "b" gives "a",
    // EF BF BD, "b".
    out.append(r.Rune == core::kRuneError && r.Size == 1 ? "\xEF\xBF\xBD" : s.substr(i, r.Size));
    i += r.Size;
  }
  return out;
}

// Labels keep the order of the line because they are compared by index, and Value stays text so
// that the spelling of NaN and the infinities can be checked.
struct Parsed {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Labels;
  std::string Value;
};

// One sample line: name, optional {name="value",...}, a blank, the value.
Parsed parseLine(std::string_view line) {
  Parsed p;
  std::size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ')
    p.Name.push_back(line[i++]);
  if (i < line.size() && line[i] == '{') {
    i++;
    while (i < line.size() && line[i] != '}') {
      std::string name;
      while (i < line.size() && line[i] != '=')
        name.push_back(line[i++]);
      // Here i stands on the '=' or at the end of the line, so this one test also catches a label
      // name with no '=' after it.
      if (i + 1 >= line.size() || line[i + 1] != '"') fuzz::fail("label without quote", line);
      i += 2;
      std::string value;
      // Only an unescaped quote ends the value, so '}', ',' and '=' inside it are plain data. The
      // written a\"b reads back as a"b.
      for (;;) {
        if (i >= line.size()) fuzz::fail("unterminated label value", line);
        char c = line[i++];
        if (c == '"') break;
        if (c != '\\') {
          value.push_back(c);
          continue;
        }
        if (i >= line.size()) fuzz::fail("dangling backslash", line);
        char e = line[i++];
        if (e == '\\' || e == '"') {
          value.push_back(e);
        } else if (e == 'n') {
          value.push_back('\n');
        } else {
          fuzz::fail("unknown escape", line);
        }
      }
      p.Labels.emplace_back(std::move(name), std::move(value));
      if (i < line.size() && line[i] == ',') i++;
    }
    if (i >= line.size()) fuzz::fail("unterminated label set", line);
    i++;
  }
  if (i >= line.size() || line[i] != ' ') fuzz::fail("no blank before the value", line);
  p.Value = std::string(line.substr(i + 1));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  // Up to the first 0x1e: the sample value's bytes; after it, label values
  // separated by 0x1f, spread over samples of up to three labels.
  double value = 0;
  std::size_t sep = in.find('\x1e');
  // Without a separator the head is empty: the value stays 0 and the whole input becomes label
  // values.
  std::string_view head = in.substr(0, sep == std::string_view::npos ? 0 : sep);
  // A head shorter than a double leaves the remaining bytes zero, and a longer one is cut. Any bit
  // pattern can arise, NaN and the infinities included.
  std::memcpy(&value, head.data(), std::min(head.size(), sizeof value));
  std::string_view rest = sep == std::string_view::npos ? in : in.substr(sep + 1);
  std::vector<std::string> values;
  for (std::size_t start = 0;;) {
    std::size_t end = rest.find('\x1f', start);
    // Even an empty input yields one empty value, so the family has at least one sample.
    values.emplace_back(rest.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The help text holds a line feed and a backslash on purpose: a line feed written raw would
  // start a line that is neither a comment nor a sample of this family.
  ops::MetricFamily family{"fuzz_metric", "Fuzzed.\nHelp \\ text.", "gauge", {}};
  // Seven values make samples of 3, 3 and 1 labels, with names restarting at l0 in each.
  for (std::size_t i = 0; i < values.size(); i += 3) {
    ops::MetricSample s;
    s.Value = value;
    for (std::size_t j = i; j < values.size() && j < i + 3; j++)
      s.Labels.emplace_back("l" + std::to_string(j - i), values[j]);
    family.Samples.push_back(std::move(s));
  }
  std::string text = ops::FormatMetrics({family});
  // Valid UTF-8 passes through expected() unchanged, so any difference means an invalid byte.
  if (expected(text) != text) fuzz::fail("output is not valid UTF-8");

  std::size_t sampleIndex = 0;
  std::size_t pos = 0;
  int comments = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) fuzz::fail("last line without a line feed");
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("# ", 0) == 0) {
      comments++;
      continue;
    }
    if (sampleIndex >= family.Samples.size()) fuzz::fail("more lines than samples", line);
    // The index only moves forward, so samples must appear in the order they were given.
    const ops::MetricSample& want = family.Samples[sampleIndex++];
    Parsed got = parseLine(line);
    if (got.Name != family.Name) fuzz::fail("name", got.Name);
    if (got.Labels.size() != want.Labels.size()) fuzz::fail("label count", line);
    for (std::size_t j = 0; j < want.Labels.size(); j++) {
      if (got.Labels[j].first != want.Labels[j].first) fuzz::fail("label name", line);
      if (got.Labels[j].second != expected(want.Labels[j].second)) {
        fuzz::fail("label value changed", want.Labels[j].second);
      }
    }
    // NaN equals nothing, itself included, so its spelling is compared instead. Finite values must
    // survive strtod exactly, though 0 and -0 count as equal.
    if (std::isnan(value)) {
      if (got.Value != "NaN") fuzz::fail("NaN written as", got.Value);
    } else if (std::isinf(value)) {
      if (got.Value != (value > 0 ? "+Inf" : "-Inf")) fuzz::fail("infinity written as", got.Value);
    } else if (std::strtod(got.Value.c_str(), nullptr) != value) {
      fuzz::fail("value changed", got.Value);
    }
  }
  if (comments != 2) fuzz::fail("want one HELP and one TYPE line");
  if (sampleIndex != family.Samples.size()) fuzz::fail("fewer lines than samples");
  return 0;
}
