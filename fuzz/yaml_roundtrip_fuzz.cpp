// Parse, write back, parse again: whatever parses must be written as text
// that parses, whose first document decodes to the same value, and writing
// the re-parsed tree gives the same text again. Opened for editing, a file
// written back unedited is byte-identical; an edit made in place reads back
// as the edited tree, changes one line, and undone gives the original bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "support/fuzz_support.hpp"
#include "yaml/decode.hpp"
#include "yaml/edit.hpp"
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

// Line breaks: line feeds, and carriage returns not followed by one.
static size_t lineCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n' || (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) ++n;
  return n;
}

static yaml::EditableFile reopen(const std::string& bytes, const char* what) {
  auto f = yaml::EditableFile::open(bytes);
  if (!f) fuzz::fail(what, f.error().message() + "\n" + bytes);
  return std::move(*f);
}

// A key toggled in and out of the root mapping, and an item appended to and
// removed from its first sequence value.
static void edits(std::string_view text) {
  auto opened = yaml::EditableFile::open(text);
  if (!opened) return;
  if (opened->bytes() != text) fuzz::fail("unedited write-back differs", opened->bytes());
  yaml::Node* root = opened->root();
  if (root == nullptr || root->Kind != yaml::Kind::Mapping) return;

  yaml::EditableFile f = reopen(std::string(text), "reopen");
  yaml::Node& map = *f.root();
  size_t pos = std::min<size_t>(1, map.pairCount());
  f.insertPair(map, pos, yaml::newString("vessin-fuzz"), yaml::newPlainScalar("true"));
  std::string added = f.bytes();
  yaml::EditableFile back = reopen(added, "inserted pair does not parse");
  const yaml::Node* r = back.root();
  if (r == nullptr || r->Kind != yaml::Kind::Mapping || r->pairCount() != map.pairCount() ||
      r->key(pos).Value != "vessin-fuzz" || r->val(pos).Value != "true" ||
      r->val(pos).shortTag() != yaml::kBoolTag)
    fuzz::fail("inserted pair does not read back", added);
  if (!f.rewritten()) {
    bool flow = text.find('{') != std::string_view::npos;
    if (!flow && lineCount(added) != lineCount(text) + 1)
      fuzz::fail("inserting a pair changed more than one line", added);
    f.removePair(map, pos);
    if (!f.rewritten() && f.bytes() != text)
      fuzz::fail("removing the inserted pair does not restore the text", f.bytes());
  }

  yaml::EditableFile g = reopen(std::string(text), "reopen");
  yaml::Node& groot = *g.root();
  for (size_t i = 0; i < groot.pairCount(); ++i) {
    yaml::Node& seq = *groot.Content[2 * i + 1];
    if (seq.Kind != yaml::Kind::Sequence) continue;
    size_t n = seq.Content.size();
    g.appendItem(seq, "0b-1 # item");
    std::string appended = g.bytes();
    yaml::EditableFile again = reopen(appended, "appended item does not parse");
    const yaml::Node& s2 = *again.root()->Content[2 * i + 1];
    if (s2.Kind != yaml::Kind::Sequence || s2.Content.size() != n + 1 ||
        s2.Content.back()->Value != "0b-1 # item" || s2.Content.back()->shortTag() != yaml::kStrTag)
      fuzz::fail("appended item does not read back", appended);
    if (!g.rewritten()) {
      g.removeItem(seq, n);
      if (!g.rewritten() && g.bytes() != text)
        fuzz::fail("removing the appended item does not restore the text", g.bytes());
    }
    break;
  }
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
  edits(text);
  return 0;
}
