#include "yaml/emitter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include <cctype>

#include "core/unicode.hpp"
#include "yaml/parser.hpp"
#include "yaml/resolve.hpp"

namespace vessin::yaml {

namespace {

// The parser accepts implicit keys of at most this many characters.
constexpr size_t kMaxSimpleKey = 1000;

// --- Characters ------------------------------------------------------------

// Decodes one UTF-8 sequence at s[i]; nothing for invalid bytes (a
// replacement character written as such is three bytes long).
std::optional<char32_t> decodeAt(std::string_view s, size_t& i) {
  core::DecodedRune r = core::decodeRune(s.substr(i));
  if (r.Rune == core::kRuneError && r.Size < 3) return std::nullopt;
  i += r.Size;
  return r.Rune;
}

// What the parser accepts inside a scalar (tab and line feed included).
bool printable(char32_t c) {
  return c == 0x09 || c == 0x0A || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Every character printable and, unless allowed, no line breaks.
bool allPrintable(std::string_view s, bool breaksAllowed) {
  for (size_t i = 0; i < s.size();) {
    auto c = decodeAt(s, i);
    if (!c || !printable(*c)) return false;
    if (!breaksAllowed && (*c == '\n' || *c == 0x85)) return false;
    if (*c == 0x2028 || *c == 0x2029) return false;
  }
  return true;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (!decodeAt(s, i)) return false;
  return true;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The shape rules of plain scalars.
bool plainSyntax(std::string_view v, bool flow) {
  if (v.empty() || !allPrintable(v, false)) return false;
  char c0 = v[0];
  if (std::string_view("#,[]{}&*!|>'\"%@`").find(c0) != std::string_view::npos) return false;
  if (c0 == '-' || c0 == '?' || c0 == ':') {
    if (v.size() == 1 || isSpace(v[1])) return false;
    if (flow && std::string_view(",[]{}").find(v[1]) != std::string_view::npos) return false;
  }
  if (isSpace(v.front()) || isSpace(v.back()) || v.back() == ':') return false;
  if (contains(v, ": ") || contains(v, ":\t") || contains(v, " #") || contains(v, "\t#"))
    return false;
  if (v.substr(0, 3) == "---" || v.substr(0, 3) == "...") return false;
  if (flow && v.find_first_of(",[]{}:") != std::string_view::npos) return false;
  return true;
}

// The tag a plain scalar reads back with: the reader takes "<<" for the merge
// key, wherever it stands.
std::string plainReadTag(std::string_view v) {
  return v == "<<" ? std::string(kMergeTag) : resolvePlain(v).Tag;
}

// Words that older readers take for booleans, and sexagesimal numbers; text
// like this is quoted so that no reader mistakes it.
bool ambiguousText(std::string_view v) {
  static const char* const words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                      "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (const char* w : words)
    if (v == w) return true;
  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
  size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  if (i >= v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) return false;
  while (i < v.size() && (std::isdigit(static_cast<unsigned char>(v[i])) || v[i] == '_'))
    ++i;
  int groups = 0;
  while (i < v.size() && v[i] == ':') {
    ++i;
    size_t start = i;
    while (i < v.size() && i - start < 2 && std::isdigit(static_cast<unsigned char>(v[i])))
      ++i;
    if (i == start || (i - start == 2 && v[start] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && (std::isdigit(static_cast<unsigned char>(v[i])) || v[i] == '_'))
      ++i;
  }
  return i == v.size();
}

std::string doubleQuoted(std::string_view v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    size_t start = i;
    auto c = decodeAt(v, i);
    if (!c) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(v[start]));
      i = start + 1;
      continue;
    }
    switch (*c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0:
        out += "\\0";
        continue;
      case 0x07:
        out += "\\a";
        continue;
      case 0x08:
        out += "\\b";
        continue;
      case 0x09:
        out += "\\t";
        continue;
      case 0x0A:
        out += "\\n";
        continue;
      case 0x0B:
        out += "\\v";
        continue;
      case 0x0C:
        out += "\\f";
        continue;
      case 0x0D:
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (printable(*c)) {
      out.append(v.substr(start, i - start));
    } else if (*c <= 0xFF) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(*c));
    } else if (*c <= 0xFFFF) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(*c));
    } else {
      out += fmt::format("\\U{:08X}", static_cast<unsigned>(*c));
    }
  }
  return out + "\"";
}

std::string singleQuoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string tagText(const std::string& tag) {
  if (tag.rfind("!!", 0) == 0 || tag.rfind('!', 0) == 0) {
    bool plainTag = std::all_of(tag.begin(), tag.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("!-_.:/").find(c) != std::string_view::npos;
    });
    // The part after the handle must be there ("!!" alone does not read back)
    // and hold no further "!".
    size_t suffix = tag.rfind("!!", 0) == 0 ? 2 : 1;
    if (plainTag && tag.size() > suffix && tag.find('!', suffix) == std::string::npos) return tag;
  }
  // Bytes outside the reader's tag characters are written as %XX escapes,
  // which it turns back into the same bytes.
  std::string out = "!<";
  for (unsigned char c : longTag(tag)) {
    if (std::isalnum(c) || std::string_view("-_;/?:@&=+$.!~*'(),[]").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out + ">";
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

bool hasComments(const Node& n) {
  if (!n.HeadComment.empty() || !n.LineComment.empty() || !n.FootComment.empty()) return true;
  if (n.Kind == Kind::Alias) return false;
  return std::any_of(n.Content.begin(), n.Content.end(),
                     [](const auto& c) { return hasComments(*c); });
}

bool sourceUsable(const Node& n) {
  return n.SourceStamp != 0 && n.SourceStamp == scalarStamp(n);
}

// Whether a plain scalar's source text, read wherever it was, still reads as
// the same value when written in block context, possibly at the start of a
// line. Inside a flow collection a lone "-" (or "?", ":") is text, and away
// from the start of a line so are "---", "..." and a leading byte order mark;
// in block context the first starts an entry, at the start of a line the
// markers start or end a document and the reader drops the byte order mark.
bool plainSourceFitsBlock(std::string_view v) {
  auto alone = [&v](size_t len) { return v.size() == len || isSpace(v[len]); };
  if (v.substr(0, 3) == "\xEF\xBB\xBF") return false;
  if ((v.substr(0, 3) == "---" || v.substr(0, 3) == "...") && alone(3)) return false;
  if (v.empty()) return true;
  bool indicator = v[0] == '-' || v[0] == '?' || v[0] == ':';
  return !(indicator && alone(1));
}

bool blockStyle(ScalarStyle s) {
  return s == ScalarStyle::Literal || s == ScalarStyle::Folded;
}

// --- Block scalar bodies ------------------------------------------------------

// The header and body lines of a block scalar, or nothing when the value
// cannot be written in that style.
struct BlockText {
  std::string Header;
  std::vector<std::string> Lines;
};

std::optional<BlockText> fromSource(const Node& n) {
  size_t nl = n.Source.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  BlockText b{n.Source.substr(0, nl), {}};
  std::string_view body = std::string_view(n.Source).substr(nl + 1);
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (nl + 1 < n.Source.size())
    for (std::string_view l : splitLines(body))
      b.Lines.emplace_back(l);
  return b;
}

// Chomping indicator and the value without the final line breaks it implies.
std::pair<std::string, std::string_view> chomp(std::string_view v) {
  size_t trailing = 0;
  while (trailing < v.size() && v[v.size() - 1 - trailing] == '\n')
    ++trailing;
  if (trailing == 0) return {"-", v};
  if (trailing == 1 && trailing < v.size()) return {"", v.substr(0, v.size() - 1)};
  return {"+", v.substr(0, v.size() - 1)};
}

std::vector<std::string> foldedLines(std::string_view v) {
  // Two line breaks stand for one between lines that would otherwise fold
  // into a space; lines starting with a blank keep their breaks.
  std::string text;
  bool breaks = true, leadingSpaces = true;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\n') {
      if (!breaks && !leadingSpaces) {
        size_t k = i;
        while (k < v.size() && v[k] == '\n')
          ++k;
        if (k < v.size() && !isSpace(v[k])) text += '\n';
      }
      text += '\n';
      breaks = true;
    } else {
      if (breaks) leadingSpaces = isSpace(v[i]);
      text += v[i];
      breaks = false;
    }
  }
  std::vector<std::string> lines;
  for (std::string_view l : splitLines(text))
    lines.emplace_back(l);
  return lines;
}

// Whether a value can be written as a block scalar's body at all.
bool blockWritable(const std::string& v) {
  return allPrintable(v, true) && v.find('\r') == std::string::npos;
}

// `indentHint` is the body's indentation relative to the enclosing block,
// written when the first line starts with a blank and auto-detection would
// misread it.
std::optional<BlockText> regenerate(const Node& n, int indentHint) {
  const std::string& v = n.Value;
  if (!blockWritable(v)) return std::nullopt;
  size_t firstText = v.find_first_not_of('\n');
  bool needsHint = firstText != std::string::npos && isSpace(v[firstText]);
  if (needsHint && (indentHint < 1 || indentHint > 9)) return std::nullopt;
  auto [indicator, body] = chomp(v);
  BlockText b;
  b.Header = n.Style == ScalarStyle::Folded ? ">" : "|";
  if (needsHint) b.Header += std::to_string(indentHint);
  b.Header += indicator;
  if (v.empty() || v == "\n") {
    if (v == "\n") b.Lines.emplace_back();
    return b;
  }
  if (n.Style == ScalarStyle::Folded) {
    b.Lines = foldedLines(body);
  } else {
    for (std::string_view l : splitLines(body))
      b.Lines.emplace_back(l);
  }
  return b;
}

std::optional<BlockText> blockText(const Node& n, int indentHint) {
  if (n.Kind != Kind::Scalar || !blockStyle(n.Style)) return std::nullopt;
  if (sourceUsable(n))
    if (auto b = fromSource(n)) return b;
  return regenerate(n, indentHint);
}

// --- The writer --------------------------------------------------------------

class Writer {
 public:
  explicit Writer(const EmitStyle& style) : step_(std::max(style.Indent, 1)), style_(style) {}
  std::string Out;

  void document(const Node& doc, bool first);
  std::string inlineText(const Node& n, bool flow, bool key) const;

 private:
  void pad(int n) { Out.append(static_cast<size_t>(std::max(n, 0)), ' '); }
  void comment(const std::string& c);
  void commentLines(const std::string& text, int indent);
  void head(const Node& n, int indent);
  void leading(const Node& n, int indent);
  void chain(const Node& n, int indent);
  std::string props(const Node& n) const;
  std::string withProps(const Node& n, const std::string& text) const;

  bool blockCollection(const Node& n) const;
  bool simpleKey(const Node& k) const;
  std::string scalarText(const Node& n, bool flow, bool key) const;
  std::string flowText(const Node& n) const;

  void entries(const Node& m, int indent, bool firstInline);
  void items(const Node& s, int indent, bool firstInline);
  void collection(const Node& n, int indent, bool firstInline);
  void mapValue(const Node& k, const Node& v, int indent);
  void afterIndicator(const Node& n, int indent);
  void ownLine(const Node& n, int indent, int parentIndent);
  void scalarRest(const Node& n, int bodyIndent, int parentIndent, const std::string& extraComment);
  void blockBody(const BlockText& b, int indent);

  const int step_;  // the indentation step
  EmitStyle style_;
  // Where the last block scalar with the "+" indicator ended in Out.
  size_t keptBreaksEnd_ = std::string::npos;
};

void Writer::comment(const std::string& c) {
  if (c.empty()) return;
  Out += ' ';
  if (c[0] != '#') Out += "# ";
  Out += c;
}

void Writer::commentLines(const std::string& text, int indent) {
  if (text.empty()) return;
  for (std::string_view l : splitLines(text)) {
    if (!l.empty()) {
      pad(indent);
      if (l[0] != '#') Out += "# ";
      Out.append(l);
    }
    Out += '\n';
  }
}

void Writer::head(const Node& n, int indent) {
  // Blank lines right after a block scalar that keeps its final line breaks
  // would read back as more of its text.
  if (Out.size() != keptBreaksEnd_)
    Out.append(static_cast<size_t>(std::max(n.BlankLinesBefore, 0)), '\n');
  commentLines(n.HeadComment, indent);
}

// A node's head comment, and for a block collection also its line comment:
// no place on an indicator's line reads back as a collection's comment.
void Writer::leading(const Node& n, int indent) {
  head(n, indent);
  if (blockCollection(n)) commentLines(n.LineComment, indent);
}

// Leading lines of a node written after an indicator, including those of
// the first entries that share its line ("- - a", "- k: v"): comments can
// only stand before the indicator, and read back as the outer node's.
void Writer::chain(const Node& n, int indent) {
  leading(n, indent);
  if (!blockCollection(n) || !props(n).empty()) return;
  if (n.Kind == Kind::Sequence) {
    chain(*n.Content[0], indent);
  } else if (simpleKey(n.key(0))) {
    head(n.key(0), indent);
  } else {
    chain(n.key(0), indent);
  }
}

std::string Writer::props(const Node& n) const {
  std::string p;
  if (!n.Anchor.empty()) p += "&" + n.Anchor;
  if (n.ExplicitTag && !n.Tag.empty()) {
    if (!p.empty()) p += ' ';
    p += tagText(n.Tag);
  }
  return p;
}

std::string Writer::withProps(const Node& n, const std::string& text) const {
  std::string p = props(n);
  if (p.empty()) return text;
  return text.empty() ? p : p + " " + text;
}

bool Writer::blockCollection(const Node& n) const {
  if (n.Kind != Kind::Mapping && n.Kind != Kind::Sequence) return false;
  if (n.Content.empty()) return false;
  // A flow collection's own head and line comments fit around it; comments
  // inside it do not.
  return !n.Flow || !n.FootComment.empty() ||
         std::any_of(n.Content.begin(), n.Content.end(),
                     [](const auto& c) { return hasComments(*c); });
}

bool Writer::simpleKey(const Node& k) const {
  if (blockCollection(k)) return false;
  // A key written as a block scalar needs the explicit form; one that cannot
  // be (it falls back to quotes) does not.
  if (k.Kind == Kind::Scalar && blockStyle(k.Style) && k.Value.find('\n') != std::string::npos &&
      (sourceUsable(k) || blockWritable(k.Value)))
    return false;
  std::string t = withProps(k, inlineText(k, false, true));
  return !t.empty() && t.size() <= kMaxSimpleKey;
}

std::string Writer::scalarText(const Node& n, bool flow, bool key) const {
  const std::string& v = n.Value;
  bool sourceFits = n.Style != ScalarStyle::Plain ||
                    (flow ? plainSyntax(v, true) : plainSourceFitsBlock(n.Source));
  if (sourceUsable(n) && !blockStyle(n.Style) && sourceFits) return n.Source;
  std::string tag = n.shortTag();
  // Bytes that are not UTF-8 have no form as YAML text (an escape stands for
  // a character, not a byte); they go as binary data, which reads back as
  // the same bytes.
  if (tag == kStrTag && !n.ExplicitTag && !validUtf8(v)) return "!!binary " + encodeBase64(v);
  if (n.Style == ScalarStyle::Plain) {
    if (v.empty()) {
      // An empty key stays empty ("&a : v", "? : v"): written "null", it
      // would be the same key as a "null" beside it.
      if (key && (tag == kNullTag || !props(n).empty())) return "";
      if (n.ExplicitTag && !(flow || key)) return "";
      if (tag == kNullTag) return flow || key || n.ExplicitTag ? "null" : "";
    }
    if (tag == kMergeTag && v == "<<") return v;
    bool sameTag = n.ExplicitTag || plainReadTag(v) == tag;
    if (plainSyntax(v, flow) && sameTag && !(tag == kStrTag && ambiguousText(v))) return v;
    // A timestamp's colons keep it from being plain inside a flow collection;
    // quoted without its tag it would read back as text.
    if (!n.ExplicitTag && tag == kTimestampTag) return "!!timestamp " + doubleQuoted(v);
  }
  if (n.Style == ScalarStyle::SingleQuoted && allPrintable(v, false)) return singleQuoted(v);
  return doubleQuoted(v);
}

std::string Writer::flowText(const Node& n) const {
  std::string t = n.Kind == Kind::Sequence ? "[" : "{";
  size_t step = n.Kind == Kind::Sequence ? 1 : 2;
  for (size_t i = 0; i < n.Content.size(); i += step) {
    if (i > 0) t += ", ";
    const Node& a = *n.Content[i];
    std::string text = inlineText(a, true, step == 2);
    std::string key = withProps(a, text);
    // A reader gives up on an implicit key that runs too long, and finds no
    // key at all where nothing stands before the colon; such keys take the
    // explicit form here too.
    if (step == 2 && (key.size() > kMaxSimpleKey || key.empty())) t += "? ";
    t += key;
    if (step == 2) {
      const Node& b = *n.Content[i + 1];
      if (a.Kind == Kind::Alias || (text.empty() && !key.empty())) t += ' ';
      t += ":";
      std::string val = withProps(b, inlineText(b, true, false));
      if (!val.empty()) t += " " + val;
    }
  }
  return t + (n.Kind == Kind::Sequence ? "]" : "}");
}

std::string Writer::inlineText(const Node& n, bool flow, bool key) const {
  switch (n.Kind) {
    case Kind::Alias:
      return "*" + n.Value;
    case Kind::Scalar:
      return scalarText(n, flow, key);
    case Kind::Sequence:
    case Kind::Mapping:
      return flowText(n);
    default:
      return {};
  }
}

void Writer::collection(const Node& n, int indent, bool firstInline) {
  if (n.Kind == Kind::Mapping) {
    entries(n, indent, firstInline);
  } else {
    items(n, indent, firstInline);
  }
}

void Writer::entries(const Node& m, int indent, bool firstInline) {
  for (size_t i = 0; i < m.pairCount(); ++i) {
    const Node& k = m.key(i);
    const Node& v = m.val(i);
    bool inlineFirst = i == 0 && firstInline;
    if (simpleKey(k)) {
      if (!inlineFirst) {
        head(k, indent);
        pad(indent);
      }
      std::string text = inlineText(k, false, true);
      Out += withProps(k, text);
      // "*a:" and "!t:" would read the colon as part of the name or tag.
      if (k.Kind == Kind::Alias || text.empty()) Out += ' ';
      Out += ':';
      mapValue(k, v, indent);
      continue;
    }
    if (!inlineFirst) {
      chain(k, indent);
      pad(indent);
    }
    Out += '?';
    afterIndicator(k, indent);
    chain(v, indent);
    pad(indent);
    Out += ':';
    afterIndicator(v, indent);
  }
  commentLines(m.FootComment, indent);
}

void Writer::items(const Node& s, int indent, bool firstInline) {
  for (size_t i = 0; i < s.Content.size(); ++i) {
    const Node& item = *s.Content[i];
    if (i > 0 || !firstInline) {
      chain(item, indent);
      pad(indent);
    }
    Out += '-';
    afterIndicator(item, indent);
  }
  commentLines(s.FootComment, indent);
}

void Writer::mapValue(const Node& k, const Node& v, int indent) {
  if (blockCollection(v)) {
    std::string p = props(v);
    if (!p.empty()) Out += " " + p;
    comment(k.LineComment);
    comment(v.LineComment);
    Out += '\n';
    int inner = v.Kind == Kind::Sequence && !style_.IndentSequences ? indent : indent + step_;
    head(v, inner);
    collection(v, inner, false);
    return;
  }
  bool emptyValue = inlineText(v, false, false).empty() && props(v).empty();
  if (emptyValue && (!v.HeadComment.empty() || v.BlankLinesBefore > 0)) {
    // Comments below an empty value read back as belonging to what follows
    // it; they are written where they will be found again.
    comment(k.LineComment);
    comment(v.LineComment);
    Out += '\n';
    std::string_view lines = v.HeadComment;
    while (!lines.empty() && lines.back() == '\n')
      lines.remove_suffix(1);
    commentLines(std::string(lines), indent);
    return;
  }
  if (!v.HeadComment.empty() || v.BlankLinesBefore > 0 || (!k.LineComment.empty() && !emptyValue)) {
    comment(k.LineComment);
    Out += '\n';
    ownLine(v, indent + step_, indent);
    return;
  }
  scalarRest(v, indent + step_, indent, k.LineComment);
}

// Writes a node that follows an indicator ("-", "?" or ":") on the current
// line, with the entries of a collection indented past the indicator.
void Writer::afterIndicator(const Node& n, int indent) {
  if (!blockCollection(n)) {
    scalarRest(n, indent + step_, indent, "");
    return;
  }
  if (props(n).empty()) {
    Out += ' ';
    collection(n, indent + 2, true);
    return;
  }
  std::string p = props(n);
  if (!p.empty()) Out += " " + p;
  Out += '\n';
  collection(n, indent + 2, false);
}

// The rest of a line holding a scalar, alias or flow collection (after a
// key's colon or an indicator), or a block scalar's header and body (the
// reader measures a body's indentation from the enclosing block collection,
// `parentIndent`, or from zero at the top).
void Writer::scalarRest(const Node& n, int bodyIndent, int parentIndent,
                        const std::string& extraComment) {
  if (auto b = blockText(n, parentIndent < 0 ? bodyIndent : bodyIndent - parentIndent)) {
    std::string p = props(n);
    Out += " " + (p.empty() ? "" : p + " ") + b->Header;
    comment(extraComment);
    comment(n.LineComment);
    Out += '\n';
    blockBody(*b, bodyIndent);
    return;
  }
  std::string text = withProps(n, inlineText(n, false, false));
  if (!text.empty()) Out += " " + text;
  comment(extraComment);
  comment(n.LineComment);
  Out += '\n';
}

void Writer::blockBody(const BlockText& b, int indent) {
  for (const std::string& l : b.Lines) {
    if (!l.empty()) {
      pad(indent);
      Out += l;
    }
    Out += '\n';
  }
  if (b.Header.find('+') != std::string::npos) keptBreaksEnd_ = Out.size();
}

// A node on lines of its own, starting at `indent`.
void Writer::ownLine(const Node& n, int indent, int parentIndent) {
  leading(n, indent);
  if (blockCollection(n)) {
    std::string p = props(n);
    if (!p.empty()) {
      pad(indent);
      Out += p + '\n';
    }
    collection(n, indent, false);
    return;
  }
  pad(indent);
  size_t mark = Out.size();
  scalarRest(n, indent + step_, parentIndent, "");
  // scalarRest writes a separating blank first; at the start of a line it
  // is not wanted. What it recorded past the blank moves back with the text.
  if (Out.size() > mark && Out[mark] == ' ') {
    Out.erase(mark, 1);
    if (keptBreaksEnd_ != std::string::npos && keptBreaksEnd_ > mark) --keptBreaksEnd_;
  }
}

void Writer::document(const Node& doc, bool first) {
  const Node* root =
      doc.Kind == Kind::Document ? (doc.Content.empty() ? nullptr : doc.Content[0].get()) : &doc;
  bool emptyRoot = root == nullptr || (root->Kind == Kind::Scalar && root->Value.empty() &&
                                       root->Style == ScalarStyle::Plain && props(*root).empty());
  if (!first || doc.ExplicitStart || emptyRoot) Out += "---\n";
  size_t start = Out.size();
  if (root != nullptr && !emptyRoot) ownLine(*root, 0, -1);
  // Blank lines at the top of a document are not kept by the reader.
  size_t blanks = 0;
  while (start + blanks < Out.size() && Out[start + blanks] == '\n')
    ++blanks;
  Out.erase(start, blanks);
  if (root != nullptr && emptyRoot) {
    head(*root, 0);
    if (!root->LineComment.empty()) commentLines(root->LineComment, 0);
  }
  if (doc.Kind == Kind::Document) commentLines(doc.FootComment, 0);
}

}  // namespace

bool plainSafe(std::string_view text, bool flow) {
  return plainSyntax(text, flow) && plainReadTag(text) == kStrTag && !ambiguousText(text);
}

std::string textScalar(std::string_view text, bool flow) {
  auto n = newString(std::string(text));
  Writer w{EmitStyle{}};
  std::string out = w.inlineText(*n, flow, false);
  if (out.empty() || out[0] == '"') return out;
  // Read back as an item of a sequence, the text must be that text again.
  auto back = parseFirst(flow ? "[" + out + "]\n" : "- " + out + "\n");
  const Node* item =
      back && *back && !(*back)->Content.empty() ? (*back)->Content[0].get() : nullptr;
  bool same = item != nullptr && item->Kind == Kind::Sequence && item->Content.size() == 1 &&
              item->Content[0]->Kind == Kind::Scalar && item->Content[0]->Value == text &&
              item->Content[0]->shortTag() == kStrTag;
  return same ? out : doubleQuoted(text);
}

std::string emit(const Node& doc, const EmitStyle& style) {
  Writer w(style);
  w.document(doc, true);
  return w.Out;
}

std::string emitAll(const std::vector<std::unique_ptr<Node>>& docs, const EmitStyle& style) {
  Writer w(style);
  for (size_t i = 0; i < docs.size(); ++i)
    w.document(*docs[i], i == 0);
  return w.Out;
}

}  // namespace vessin::yaml
