/*
 * Finds and edits single members of a JSON text by byte offsets, without building a tree of the
 * whole document. Scanner walks the text and records where each member's key and value begin and
 * end; Get parses just the slice it found, while Set and Remove splice the text at those offsets.
 * Offsets hold only for the text they were scanned from, so an edit is followed by a return or by
 * a fresh scan.
 */
#include "keyed/jsonc.hpp"

#include <fmt/format.h>

#include <vector>

namespace vessin::keyed::jsonc {

namespace {

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 512;

// Offsets are bytes into the scanned text: KeyStart is the key's opening quote, ValEnd is one past
// the value. In {"a": 1} they are KeyStart 1, ValStart 6 and ValEnd 7. Key is the decoded name,
// without quotes or escapes.
struct Member {
  std::string Key;
  std::size_t KeyStart = 0;
  std::size_t ValStart = 0;
  std::size_t ValEnd = 0;
};

struct Object {
  std::size_t Open = 0;   // the "{"
  std::size_t Close = 0;  // the "}"
  std::vector<Member> Members;
};

// Holds a view, so the text must outlive the scanner and stay unedited while its offsets are in
// use.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // Past blanks and comments.
  core::Result<std::size_t> skip(std::size_t p) const {
    while (p < t_.size()) {
      char c = t_[p];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++p;
      } else if (c == '/' && p + 1 < t_.size() && t_[p + 1] == '/') {
        while (p < t_.size() && t_[p] != '\n')
          ++p;
      } else if (c == '/' && p + 1 < t_.size() && t_[p + 1] == '*') {
        std::size_t end = t_.find("*/", p + 2);
        if (end == std::string_view::npos) return fail(p, "unterminated comment");
        p = end + 2;
      } else {
        break;
      }
    }
    return p;
  }

  // The end of the value starting at p (after blanks).
  core::Result<std::size_t> value(std::size_t p, int depth) const {
    // The top object has depth 0, and each object or array entered adds one.
    if (depth > kMaxDepth) return fail(p, "nesting too deep");
    if (p >= t_.size()) return fail(p, "unexpected end of input");
    char c = t_[p];
    if (c == '"') return string(p);
    if (c == '{') {
      VESSIN_TRY_ASSIGN(Object o, object(p, depth));
      return o.Close + 1;
    }
    if (c == '[') return array(p, depth);
    // A bare run such as true or -1.5e3 is measured, not checked: nope passes the scan and fails
    // only when Get parses it. The cast keeps isalnum defined for bytes above 127.
    std::size_t e = p;
    while (e < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[e])) || t_[e] == '-' ||
                             t_[e] == '+' || t_[e] == '.')) {
      ++e;
    }
    if (e == p) return fail(p, "unexpected character");
    return e;
  }

  core::Result<Object> object(std::size_t p, int depth) const {
    if (depth > kMaxDepth) return fail(p, "nesting too deep");
    if (p >= t_.size() || t_[p] != '{') return fail(p, "expected an object");
    Object o;
    o.Open = p;
    VESSIN_TRY_ASSIGN(std::size_t q, skip(p + 1));
    while (true) {
      if (q >= t_.size()) return fail(q, "unexpected end of input");
      // Also reached after a comma, which is how a trailing comma is accepted; {,} still fails, as
      // a comma is not a key.
      if (t_[q] == '}') {
        o.Close = q;
        return o;
      }
      if (t_[q] != '"') return fail(q, "expected a key");
      Member m;
      m.KeyStart = q;
      VESSIN_TRY_ASSIGN(std::size_t keyEnd, string(q));
      // Parsed rather than cut out, so that escapes are decoded. With exceptions off, a bad escape
      // gives a discarded value, which is not a string.
      Json key = Json::parse(t_.substr(q, keyEnd - q), nullptr, false);
      if (!key.is_string()) return fail(q, "bad key");
      m.Key = key.get<std::string>();
      VESSIN_TRY_ASSIGN(q, skip(keyEnd));
      if (q >= t_.size() || t_[q] != ':') return fail(q, "expected ':'");
      VESSIN_TRY_ASSIGN(q, skip(q + 1));
      m.ValStart = q;
      VESSIN_TRY_ASSIGN(m.ValEnd, value(q, depth + 1));
      o.Members.push_back(m);
      VESSIN_TRY_ASSIGN(q, skip(m.ValEnd));
      if (q < t_.size() && t_[q] == ',') {
        VESSIN_TRY_ASSIGN(q, skip(q + 1));
      } else if (q >= t_.size() || t_[q] != '}') {
        return fail(q, "expected ',' or '}'");
      }
    }
  }

  // The top object of the document; nothing but blanks and comments around it.
  core::Result<Object> top() const {
    VESSIN_TRY_ASSIGN(std::size_t p, skip(0));
    VESSIN_TRY_ASSIGN(Object o, object(p, 0));
    VESSIN_TRY_ASSIGN(std::size_t end, skip(o.Close + 1));
    if (end != t_.size()) return fail(end, "text after the top object");
    return o;
  }

 private:
  core::Result<std::size_t> string(std::size_t p) const {
    // A backslash skips the byte after it, so an escaped quote does not end the string.
    for (std::size_t q = p + 1; q < t_.size(); ++q) {
      if (t_[q] == '\\') {
        ++q;
      } else if (t_[q] == '"') {
        return q + 1;
      } else if (static_cast<unsigned char>(t_[q]) < 0x20) {
        return fail(q, "control character in string");
      }
    }
    return fail(p, "unterminated string");
  }

  core::Result<std::size_t> array(std::size_t p, int depth) const {
    VESSIN_TRY_ASSIGN(std::size_t q, skip(p + 1));
    while (true) {
      if (q >= t_.size()) return fail(q, "unexpected end of input");
      if (t_[q] == ']') return q + 1;
      VESSIN_TRY_ASSIGN(std::size_t e, value(q, depth + 1));
      VESSIN_TRY_ASSIGN(q, skip(e));
      if (q < t_.size() && t_[q] == ',') {
        VESSIN_TRY_ASSIGN(q, skip(q + 1));
      } else if (q >= t_.size() || t_[q] != ']') {
        return fail(q, "expected ',' or ']'");
      }
    }
  }

  static core::Error fail(std::size_t at, std::string_view what) {
    return core::errorf("json: {} at offset {}", what, at);
  }

  std::string_view t_;
};

const Member* findMember(const Object& o, const std::string& key) {
  const Member* found = nullptr;
  for (const Member& m : o.Members) {
    if (m.Key == key) found = &m;  // the last of duplicate keys wins, as parsers read it
  }
  return found;
}

// The object the first `depth` names of path lead to, or nothing.
core::Result<std::optional<Object>> descend(std::string_view text, const KeyPath& path,
                                            std::size_t depth) {
  Scanner s(text);
  VESSIN_TRY_ASSIGN(Object o, s.top());
  for (std::size_t i = 0; i < depth; ++i) {
    const Member* m = findMember(o, path[i]);
    if (m == nullptr || text[m->ValStart] != '{') return std::optional<Object>();
    // The depth is the one top had when it passed this object, so the nesting limit falls at the
    // same place.
    VESSIN_TRY_ASSIGN(o, s.object(m->ValStart, static_cast<int>(i) + 1));
  }
  return std::optional<Object>(std::move(o));
}

// Gives the blanks that open the line holding pos, cut at pos. With a brace at 0, a newline at 1
// and two spaces before a key at 4, the line starts at 2 and the result is those two spaces.
std::string lineIndent(std::string_view text, std::size_t pos) {
  std::size_t start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::size_t end = start;
  while (end < pos && (text[end] == ' ' || text[end] == '\t'))
    ++end;
  return std::string(text.substr(start, end - start));
}

// The indentation step of the document: that of the top object's first member.
std::string indentStep(std::string_view text) {
  auto o = Scanner(text).top();
  if (o && !o->Members.empty()) {
    std::string s = lineIndent(text, o->Members.front().KeyStart);
    // With no newline before the member, the blanks belong to the opening brace's line and say
    // nothing about the step.
    if (!s.empty() && text.rfind('\n', o->Members.front().KeyStart) != std::string_view::npos)
      return s;
  }
  return "    ";
}

// A value on one line, spaced as people write it: {"a": 1, "b": [1, 2]}.
std::string inlineText(const Json& v) {
  if (v.is_object()) {
    std::string out = "{";
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out += ", ";
      out += Json(it.key()).dump() + ": " + inlineText(it.value());
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
      out += (i ? ", " : "") + inlineText(v[i]);
    return out + "]";
  }
  return v.dump();
}

std::string memberText(const std::string& key, const Json& value) {
  return Json(key).dump() + ": " + inlineText(value);
}

}  // namespace

core::Result<std::optional<Json>> Get(std::string_view text, const KeyPath& path) {
  if (path.empty()) return std::optional<Json>();
  VESSIN_TRY_ASSIGN(std::optional<Object> parent, descend(text, path, path.size() - 1));
  if (!parent) return std::optional<Json>();
  const Member* m = findMember(*parent, path.back());
  if (m == nullptr) return std::optional<Json>();
  // The last argument makes the parser pass over comments, which the slice still contains.
  Json v = Json::parse(text.substr(m->ValStart, m->ValEnd - m->ValStart), nullptr, false, true);
  if (v.is_discarded())
    return core::errorf("json: value of {} does not parse", Json(path.back()).dump());
  return std::optional<Json>(std::move(v));
}

core::Result<std::string> Set(std::string_view input, const KeyPath& path, const Json& value) {
  std::string text(input);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) text = "{}\n";
  if (path.empty()) return text;
  Scanner s(text);
  VESSIN_TRY_ASSIGN(Object o, s.top());
  std::string step = indentStep(text);
  // At the start of each round o is the object the first i names lead to. A round either steps
  // down one name or makes the single edit and returns, since the edit leaves o's offsets stale.
  for (std::size_t i = 0; i < path.size(); ++i) {
    const Member* m = findMember(o, path[i]);
    // What the rest of the path wants at this key.
    Json want = value;
    // Wraps value from the last name outwards: for path a, b, c and value 1, round 0 wants {"b":
    // {"c": 1}} and round 2 wants 1.
    for (std::size_t j = path.size(); j-- > i + 1;)
      want = Json{{path[j], want}};
    if (m != nullptr && (i + 1 == path.size() || text[m->ValStart] != '{')) {
      Json now = Json::parse(std::string_view(text).substr(m->ValStart, m->ValEnd - m->ValStart),
                             nullptr, false, true);
      // Compared as the hash compares them: the library takes 2 and 2.0 for
      // equal, the hash does not.
      if (!now.is_discarded() && now.dump() == want.dump()) return text;  // kept as written
      text.replace(m->ValStart, m->ValEnd - m->ValStart, inlineText(want));
      return text;
    }
    if (m != nullptr) {
      VESSIN_TRY_ASSIGN(o, Scanner(text).object(m->ValStart, static_cast<int>(i) + 1));
      continue;
    }
    std::string indent = lineIndent(text, o.Close);
    if (o.Members.empty()) {
      // The member gets its own line when the braces span lines, a newline comes before the
      // opening brace, or the object starts the text. So a bare {} opens up to three lines, while
      // the inner object of {"a": {}} becomes {"b": 1} in place.
      bool multiline = text.find('\n', o.Open) < o.Close ||
                       text.rfind('\n', o.Open) != std::string::npos || o.Open == 0;
      std::string inner = multiline
                              ? "\n" + indent + step + memberText(path[i], want) + "\n" + indent
                              : memberText(path[i], want);
      text.replace(o.Open + 1, o.Close - o.Open - 1, inner);
      return text;
    }
    // The insertion point is right after the last value, ahead of a trailing comma, so {"a": 1,}
    // becomes {"a": 1, "b": 2,}.
    const Member& last = o.Members.back();
    std::string memberIndent = lineIndent(text, last.KeyStart);
    // True when the last key shares the opening brace's line; otherwise the new member starts a
    // line with the last key's indentation.
    bool sameLine = text.rfind('\n', last.KeyStart) == std::string::npos ||
                    text.rfind('\n', last.KeyStart) < o.Open;
    std::string sep = sameLine ? ", " : ",\n" + memberIndent;
    text.insert(last.ValEnd, sep + memberText(path[i], want));
    return text;
  }
  return text;
}

namespace {

// Removes one member named path.back(); false when there is none.
core::Result<bool> removeOne(std::string& text, const KeyPath& path) {
  VESSIN_TRY_ASSIGN(std::optional<Object> parent, descend(text, path, path.size() - 1));
  if (!parent) return false;
  const Member* m = findMember(*parent, path.back());
  if (m == nullptr) return false;
  std::size_t idx = static_cast<std::size_t>(m - parent->Members.data());
  if (idx > 0) {
    // From the end of the member before it: its comma goes with this member.
    std::size_t from = parent->Members[idx - 1].ValEnd;
    // Removing b from {"a": 1, "b": 2, "c": 3} leaves {"a": 1, "c": 3}: the comma after b now
    // follows a.
    text.erase(from, m->ValEnd - from);
    return true;
  }
  if (parent->Members.size() > 1) {
    // Cutting up to the next key moves that member into the freed place, under the same
    // indentation.
    text.erase(m->KeyStart, parent->Members[1].KeyStart - m->KeyStart);
    return true;
  }
  // The only member: everything up to the closing brace (a trailing comma too).
  std::size_t end = m->ValEnd;
  // On one line, {"a": 1,} becomes {}. When a newline comes first, the cut runs on to the closing
  // brace, which ends up where the key stood.
  while (end < parent->Close && text[end] != '\n' && text[end] != '}')
    ++end;
  if (text[end] == '\n') end = parent->Close;
  text.erase(m->KeyStart, end - m->KeyStart);
  return true;
}

}  // namespace

core::Result<std::string> Remove(std::string_view input, const KeyPath& path) {
  std::string text(input);
  // Blank text has no member to remove, and the scanner would fail on it for want of an object.
  if (path.empty() || text.find_first_not_of(" \t\r\n") == std::string::npos) return text;
  // Every member of that name: a reader may take any of duplicates.
  while (true) {
    // Each erase shifts the offsets, so every round scans anew; the loop ends because each success
    // takes one member away.
    VESSIN_TRY_ASSIGN(bool removed, removeOne(text, path));
    if (!removed) return text;
  }
}

}  // namespace vessin::keyed::jsonc
