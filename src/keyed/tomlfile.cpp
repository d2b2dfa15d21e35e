/*
 * Looks up and edits TOML keys by path, changing as few lines of the text as it can. Apply builds
 * the wanted table in memory with setIn and unsetIn, then has setText and unsetText make the same
 * changes in the text, one key at a time. Each of these parses the current text into a fresh Doc,
 * because recorded line and byte positions are void after an edit. The edited text is accepted
 * only if it parses back to the wanted table; otherwise the whole table is written out by toml++
 * and checked the same way.
 */
#include "keyed/tomlfile.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <limits>
#include <memory>
#include <sstream>

#include "core/time.hpp"

namespace vessin::keyed::tomlfile {

namespace {

// Nesting deeper than this is not followed, so hostile input cannot exhaust
// the stack.
constexpr int kMaxDepth = 256;

// Whether something below n sits more than `levels` tables or arrays down.
bool nestsDeeperThan(const toml::node& n, int levels) {
  // The check comes before the type is looked at, so a plain value counts as a step and the
  // recursion ends itself. With levels 1, a = {b = 1} is too deep: a is entered with 0 and b with
  // -1.
  if (levels < 0) return true;
  if (const auto* t = n.as_table()) {
    for (const auto& [k, v] : *t)
      if (nestsDeeperThan(v, levels - 1)) return true;
  } else if (const auto* a = n.as_array()) {
    for (const auto& v : *a)
      if (nestsDeeperThan(v, levels - 1)) return true;
  }
  return false;
}

// Whole documents enter through this function, whether for Get, Apply or open, so the walks over
// them can rely on the depth limit. A parse exception becomes an error carrying the line and
// column.
core::Result<toml::table> parse(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return core::errorf("toml: {} (line {}, column {})", e.description(), e.source().begin.line,
                        e.source().begin.column);
  }
  // Dotted headers can nest tables deeper than the parser reads back from
  // the library's own writing, so such a document could be read but never
  // rewritten; it is refused when read instead.
  if (nestsDeeperThan(doc, kMaxDepth))
    return core::errorf("toml: nested deeper than {} levels", kMaxDepth);
  return doc;
}

Json toJson(const toml::node& n, int depth = 0) {
  if (depth > kMaxDepth) return nullptr;
  if (const auto* t = n.as_table()) {
    Json out = Json::object();
    for (const auto& [k, v] : *t)
      out[std::string(k.str())] = toJson(v, depth + 1);
    return out;
  }
  if (const auto* a = n.as_array()) {
    Json out = Json::array();
    for (const auto& v : *a)
      out.push_back(toJson(v, depth + 1));
    return out;
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  // JSON has no date type, so the TOML text is used: 1979-05-27 becomes the string "1979-05-27".
  std::ostringstream os;  // dates and times
  n.visit([&](const auto& x) { os << x; });
  return os.str();
}

// The node a value of the item stands for in TOML.
core::Result<std::unique_ptr<toml::node>> toNode(const core::Value& v, int depth = 0) {
  if (depth > kMaxDepth) return core::Error("toml: nesting too deep");
  switch (v.kind()) {
    // TOML has no null, so the item is refused instead of the key being dropped silently.
    case core::Value::Kind::Null:
      return core::Error("toml: a value cannot be null");
    case core::Value::Kind::Bool:
      return std::unique_ptr<toml::node>(new toml::value<bool>(v.asBool()));
    case core::Value::Kind::Int:
      return std::unique_ptr<toml::node>(new toml::value<int64_t>(v.asInt()));
    case core::Value::Kind::Uint:
      // toml++ holds integers as signed 64-bit values. 9223372036854775807 still fits; one more
      // would turn negative in the cast, so it is refused.
      if (v.asUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return core::errorf("toml: integer {} is out of range", v.asUint());
      return std::unique_ptr<toml::node>(
          new toml::value<int64_t>(static_cast<int64_t>(v.asUint())));
    case core::Value::Kind::Float:
      return std::unique_ptr<toml::node>(new toml::value<double>(v.asFloat()));
    case core::Value::Kind::String:
      return std::unique_ptr<toml::node>(new toml::value<std::string>(v.asString()));
    case core::Value::Kind::Time:
      // Written as a string and not as a TOML date, in line with the JSON form used for hashing.
      return std::unique_ptr<toml::node>(
          new toml::value<std::string>(core::formatRFC3339Nano(v.asTime())));
    case core::Value::Kind::List: {
      auto out = std::make_unique<toml::array>();
      for (const auto& item : v.asList()) {
        VESSIN_TRY_ASSIGN(std::unique_ptr<toml::node> n, toNode(item, depth + 1));
        out->push_back(std::move(*n));
      }
      return std::unique_ptr<toml::node>(std::move(out));
    }
    case core::Value::Kind::Map:
    case core::Value::Kind::AnyMap: {
      auto out = std::make_unique<toml::table>();
      // The table will stand after "key = " or inside an array, where it has to be written in
      // braces.
      out->is_inline(true);
      auto put = [&](const std::string& k, const core::Value& item) -> core::Status {
        VESSIN_TRY_ASSIGN(std::unique_ptr<toml::node> n, toNode(item, depth + 1));
        out->insert_or_assign(k, std::move(*n));
        return core::ok();
      };
      if (v.isMap()) {
        for (const auto& [k, item] : v.asMap())
          VESSIN_TRY(put(k, item));
      } else {
        // A key that is not a string is named by its TOML text, so 1 becomes "1" and true becomes
        // "true"; a null key fails in toNode. If two keys end up with the same name, the later one
        // wins.
        for (const auto& [k, item] : v.asAnyMap()) {
          std::string name = k.isString() ? k.asString() : "";
          if (!k.isString()) {
            VESSIN_TRY_ASSIGN(std::unique_ptr<toml::node> key, toNode(k, depth + 1));
            std::ostringstream os;
            key->visit([&](const auto& x) { os << x; });
            name = os.str();
          }
          VESSIN_TRY(put(name, item));
        }
      }
      return std::unique_ptr<toml::node>(std::move(out));
    }
  }
  return core::Error("toml: unknown value");
}

// Equal documents; unlike toml++'s own comparison, NaN equals NaN, so a file
// holding nan still reads as unchanged.
bool same(const toml::node& a, const toml::node& b, int depth = 0) {
  // Types are compared before values, so the integer 1 and the float 1.0 differ. Going past the
  // depth limit counts as different, which leads Apply to edit or refuse and not to assume a
  // match.
  if (a.type() != b.type() || depth > kMaxDepth) return false;
  if (const auto* ta = a.as_table()) {
    const auto* tb = b.as_table();
    // With equal sizes, finding each key of one table in the other is enough to prove both hold
    // the same keys. Their order plays no part.
    if (ta->size() != tb->size()) return false;
    for (const auto& [k, v] : *ta) {
      const toml::node* w = tb->get(k.str());
      if (w == nullptr || !same(v, *w, depth + 1)) return false;
    }
    return true;
  }
  if (const auto* aa = a.as_array()) {
    const auto* ab = b.as_array();
    if (aa->size() != ab->size()) return false;
    for (std::size_t i = 0; i < aa->size(); ++i) {
      if (!same((*aa)[i], (*ab)[i], depth + 1)) return false;
    }
    return true;
  }
  if (const auto* fa = a.as_floating_point()) {
    double x = fa->get();
    double y = b.as_floating_point()->get();
    // Only NaN differs from itself, so the second half is true exactly when both are NaN.
    return x == y || (x != x && y != y);
  }
  return a.visit([&](const auto& x) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(x)>>;
    // The visitor is compiled for tables and arrays too, though those returned earlier; the
    // constant condition keeps the value comparison out of them. The pointer from b.as is not null
    // because the types matched above.
    if constexpr (toml::is_value<T>) {
      return x == *b.as<typename T::value_type>();
    } else {
      return false;
    }
  });
}

// Visiting gives the concrete type behind the node, which insert_or_assign needs in order to store
// a copy.
void insertCopy(toml::table& t, std::string_view k, const toml::node& n) {
  n.visit([&](const auto& x) { t.insert_or_assign(k, x); });
}

// The wanted document: what the text edits must arrive at.
void setIn(toml::table& root, const KeyPath& path, const toml::node& value) {
  toml::table* cur = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    toml::node* child = cur->get(path[i]);
    // Anything on the way that is not a table is replaced by an empty one, an array of tables
    // included. The child is looked up again afterwards because the old pointer may refer to the
    // replaced node.
    if (child == nullptr || !child->is_table()) cur->insert_or_assign(path[i], toml::table{});
    cur = cur->get(path[i])->as_table();
  }
  insertCopy(*cur, path.back(), value);
}

// Leaves the parents in place: unsetting a.b in {a = {b = 1}} gives an empty a. The line edits can
// remove a altogether, and pruneEmpty evens out that difference in Apply.
void unsetIn(toml::table& root, const KeyPath& path) {
  toml::table* cur = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    toml::node* child = cur->get(path[i]);
    if (child == nullptr || !child->is_table()) return;
    cur = child->as_table();
  }
  cur->erase(path.back());
}

// Marks the tables at all levels down to the limit, since one left unmarked could be written under
// a header of its own in the middle of a value.
void makeInline(toml::node& n, int depth = 0) {
  if (depth > kMaxDepth) return;
  if (auto* t = n.as_table()) {
    t->is_inline(true);
    for (auto&& [k, v] : *t)
      makeInline(v, depth + 1);
  } else if (auto* a = n.as_array()) {
    for (auto& v : *a)
      makeInline(v, depth + 1);
  }
}

// A value as it is written after "key = ": on one line, tables inline.
std::string emit(const toml::node& value) {
  std::ostringstream os;
  value.visit([&](const auto& x) {
    // The flags are changed on a copy because the caller's node is const and is used again after
    // this call.
    auto copy = x;
    makeInline(copy);
    os << toml::toml_formatter(copy, toml::format_flags::allow_unicode_strings);
  });
  return os.str();
}

// --- the text ---------------------------------------------------------------

class Lines {
 public:
  // Keeps a view, so the text must outlive this object. A text ending in a newline has one more,
  // empty line: "a\n" starts lines at 0 and 2.
  explicit Lines(std::string_view t) : t_(t) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n') starts_.push_back(i + 1);
    }
    if (t.substr(0, 3) == "\xEF\xBB\xBF") bom_ = 3;
  }

  std::size_t count() const { return starts_.size(); }
  // Where 1-based line l starts (the end of the text past the last line).
  std::size_t start(std::size_t l) const {
    if (l == 0) return 0;
    return l <= starts_.size() ? starts_[l - 1] : t_.size();
  }
  std::string_view line(std::size_t l) const {
    std::size_t b = start(l);
    std::size_t e = l < starts_.size() ? starts_[l] - 1 : t_.size();
    if (e > b && t_[e - 1] == '\r') --e;
    return t_.substr(b, e - b);
  }
  // The byte a parser position stands for: columns count code points.
  std::size_t offset(const toml::source_position& p) const {
    std::size_t i = start(p.line) + (p.line == 1 ? bom_ : 0);
    for (toml::source_index col = 1; col < p.column && i < t_.size(); ++col) {
      ++i;
      while (i < t_.size() && (static_cast<unsigned char>(t_[i]) & 0xC0) == 0x80)
        ++i;
    }
    return i;
  }
  std::size_t bom() const { return bom_; }

 private:
  std::string_view t_;
  std::vector<std::size_t> starts_;
  std::size_t bom_ = 0;
};

// One key-value as the text holds it.
struct Stmt {
  KeyPath Path;
  // Lines are counted from 1 and come from the value's position. A TOML value starts on the line
  // of its key, so FirstLine is the key's line as well.
  std::size_t FirstLine = 0;
  std::size_t LastLine = 0;
  std::size_t Begin = 0;  // the value's bytes
  // One past the last byte, so Begin and End can go straight to replaced.
  std::size_t End = 0;
  bool Inline = false;  // inside an inline table: it has no lines of its own
  bool Table = false;   // the value is an inline table
};

// A [table] or [[array]] header line.
struct Header {
  std::size_t Line = 0;
  KeyPath Path;
  bool Array = false;
};

// The document without the tables that hold nothing and are not written
// inline: removing a table's last dotted key removes the table from the text.
void pruneEmpty(toml::table& t, int depth = 0) {
  if (depth > kMaxDepth) return;
  // Children are pruned before their parent is tested, so a chain of empty tables disappears as a
  // whole. An empty inline table stays because the text states it, as in a = {}. erase returns the
  // next position, hence the continue past ++it.
  for (auto it = t.begin(); it != t.end();) {
    if (auto* sub = it->second.as_table()) {
      pruneEmpty(*sub, depth + 1);
      if (sub->empty() && !sub->is_inline()) {
        it = t.erase(it);
        continue;
      }
    }
    ++it;
  }
}

// A path is its own prefix, and an empty prefix matches any path; setText and unsetText rely on
// the first to include the key itself.
bool hasPrefix(const KeyPath& p, const KeyPath& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

// Pairs the parsed table with the places its keys and headers have in the text. It must be filled
// in order, Root, then collect, then findHeaders, and both Text and L view a string that the
// caller keeps alive.
struct Doc {
  std::string_view Text;
  Lines L;
  toml::table Root;
  std::vector<Stmt> Stmts;
  std::vector<Header> Headers;

  explicit Doc(std::string_view t) : Text(t), L(t) {}

  void collect(const toml::table& t, KeyPath& at, bool inl, int depth) {
    if (depth > kMaxDepth) return;
    for (const auto& [k, v] : t) {
      at.emplace_back(k.str());
      const toml::source_region& where = v.source();
      auto record = [&](bool table) {
        Stmts.push_back(Stmt{at, where.begin.line, where.end.line, L.offset(where.begin),
                             L.offset(where.end), inl, table});
      };
      // A table made by headers or dotted keys has no value bytes of its own, so only its members
      // are recorded. An inline table is recorded with the outer state: for p = {x = 1}, p is not
      // Inline and p.x is.
      if (const auto* tb = v.as_table()) {
        if (tb->is_inline()) record(true);
        collect(*tb, at, inl || tb->is_inline(), depth + 1);
      } else if (const auto* arr = v.as_array(); arr && !inl && !arr->empty() &&
                                                 arr->front().is_table() &&
                                                 !arr->front().as_table()->is_inline()) {
        // Elements of an array of tables share one path without an index, so two [[a]] sections
        // with x give two entries for a.x. Any other array is recorded whole, as one value.
        for (const auto& item : *arr) {
          if (const auto* it = item.as_table()) collect(*it, at, false, depth + 1);
        }
      } else {
        record(false);
      }
      at.pop_back();
    }
  }

  void findHeaders() {
    // Lines after the first of a multi-line value are marked, because a row of a nested array or a
    // line in a long string may start with a bracket too. The two spare entries allow counting
    // from 1.
    std::vector<bool> inside(L.count() + 2, false);
    for (const auto& s : Stmts) {
      if (s.Inline) continue;
      for (std::size_t l = s.FirstLine + 1; l <= s.LastLine && l < inside.size(); ++l)
        inside[l] = true;
    }
    for (std::size_t l = 1; l <= L.count(); ++l) {
      std::string_view line = L.line(l);
      if (l == 1) line.remove_prefix(L.bom());
      std::size_t p = line.find_first_not_of(" \t");
      if (inside[l] || p == std::string_view::npos || line[p] != '[') continue;
      toml::table h;
      try {
        // Parsing the line as a small document leaves quoting, spaces and a trailing comment to
        // the parser: [a."b.c"] # x gives a table b.c inside a table a. A line that does not parse
        // alone is no header.
        h = toml::parse(line.substr(p));
      } catch (const toml::parse_error&) {
        continue;
      }
      Header out{l, {}, false};
      const toml::table* cur = &h;
      // The small document is a chain with one name per level, and following it gives the path.
      // [[a.b]] gives {a, b} with Array set; the walk ends at the empty table inside.
      while (cur != nullptr && cur->size() == 1) {
        const toml::table* next = nullptr;
        for (const auto& [k, v] : *cur) {
          out.Path.emplace_back(k.str());
          if (const auto* arr = v.as_array()) {
            out.Array = true;
            next = arr->size() == 1 ? arr->front().as_table() : nullptr;
          } else {
            next = v.as_table();
          }
        }
        cur = next;
      }
      if (!out.Path.empty()) Headers.push_back(std::move(out));
    }
  }

  // The last line of the section a header (or, for nullptr, the top of the
  // file) opens.
  std::size_t sectionEnd(const Header* h) const {
    std::size_t from = h ? h->Line : 0;
    for (const auto& other : Headers) {
      if (other.Line > from) return other.Line - 1;
    }
    return L.count();
  }

  const Stmt* stmt(const KeyPath& path) const {
    for (const auto& s : Stmts) {
      if (s.Path == path) return &s;
    }
    return nullptr;
  }

  std::string newline() const {
    // The first line end in the text decides for added lines; a text without any gets a plain
    // newline.
    std::size_t nl = Text.find('\n');
    return nl != std::string_view::npos && nl > 0 && Text[nl - 1] == '\r' ? "\r\n" : "\n";
  }
};

core::Result<std::unique_ptr<Doc>> open(std::string_view text) {
  auto d = std::make_unique<Doc>(text);
  VESSIN_TRY_ASSIGN(d->Root, parse(text));
  KeyPath at;
  // findHeaders needs the recorded values to tell headers from lines inside a value, so this must
  // come first.
  d->collect(d->Root, at, false, 0);
  d->findHeaders();
  return d;
}

// The range runs from b up to but not including e; equal bounds make it an insertion.
std::string replaced(std::string_view text, std::size_t b, std::size_t e, std::string_view with) {
  std::string out(text.substr(0, b));
  out += with;
  out += text.substr(e);
  return out;
}

// The text with a line added after line `after` (0: at the top).
std::string withLine(const Doc& d, std::size_t after, const std::string& line) {
  // At the top the new line goes behind the bytes counted by bom_, which have to stay first in the
  // file.
  std::size_t at = after == 0 ? d.L.bom() : d.L.start(after + 1);
  std::string nl = d.newline();
  std::string add = line + nl;
  // A last line without a newline has to be closed first, or the two would run together: "a = 1"
  // becomes "a = 1\nb = 2\n".
  if (at >= d.Text.size()) {
    at = d.Text.size();
    if (!d.Text.empty() && d.Text.back() != '\n') add = nl + add;
  }
  return replaced(d.Text, at, at, add);
}

// The last line of the key-values in the section from `from` to `to`, or
// `from` when it holds none.
std::size_t lastStmtLine(const Doc& d, std::size_t from, std::size_t to) {
  // New keys go after this line and not at the end of the section, so blank lines and comments
  // standing before the next header stay next to it.
  std::size_t last = from;
  for (const auto& s : d.Stmts) {
    if (!s.Inline && s.FirstLine > from && s.FirstLine <= to) last = std::max(last, s.LastLine);
  }
  return last;
}

// The text with the value at path set, or nothing where a line edit cannot
// be made.
std::optional<std::string> setText(std::string_view text, const KeyPath& path,
                                   const toml::node& value) {
  auto opened = open(text);
  if (!opened) return std::nullopt;
  const Doc& d = **opened;
  // Follows the path as far as tables exist. It stops at an existing last name, at a non-table on
  // the way, or at a missing name, where i is the number of names already present.
  const toml::table* cur = &d.Root;
  std::size_t i = 0;
  for (; i < path.size(); ++i) {
    const toml::node* child = cur->get(path[i]);
    if (child == nullptr) break;
    KeyPath upto(path.begin(), path.begin() + static_cast<long>(i) + 1);
    // Already so: the text stays as written.
    if (i + 1 == path.size() && same(*child, value)) return std::string(text);
    if (i + 1 == path.size() || !child->is_table()) {
      // Plain values, arrays and inline tables have bytes to replace. A table spread over headers
      // has none, so the caller falls back to writing the whole document.
      const Stmt* s = d.stmt(upto);
      if (s == nullptr) return std::nullopt;  // a table of headers, an array of tables
      if (i + 1 == path.size()) return replaced(text, s->Begin, s->End, emit(value));
      // A plain value on the way becomes an inline table holding the rest of the path: with a = 1,
      // setting a.b.c to 2 replaces the 1 by nested braces around c = 2.
      toml::table nested;
      setIn(nested, KeyPath(path.begin() + static_cast<long>(i) + 1, path.end()), value);
      return replaced(text, s->Begin, s->End, emit(nested));
    }
    cur = child->as_table();
  }
  // For path {a, b, c} with only table a present, parent is {a}, rest is {b, c} and the new line
  // starts with b.c.
  KeyPath parent(path.begin(), path.begin() + static_cast<long>(i));
  KeyPath rest(path.begin() + static_cast<long>(i), path.end());
  std::string kv = DottedKey(rest) + " = " + emit(value);
  if (const Stmt* s = d.stmt(parent); s != nullptr && s->Table) {
    std::size_t close = s->End - 1;
    // The last byte of the value must be its closing brace; if the recorded range does not end in
    // one, no insertion point is known.
    if (s->End <= s->Begin + 1 || text[close] != '}') return std::nullopt;
    std::size_t last = text.find_last_not_of(" \t", close - 1);
    // An empty table takes the key without a comma, so {} becomes { b = 2 }. Otherwise the key
    // goes right after the last value: { a = 1 } becomes { a = 1, b = 2 } and the blank before the
    // brace is kept.
    if (text[last] == '{') return replaced(text, last + 1, close, " " + kv + " ");
    return replaced(text, last + 1, last + 1, ", " + kv);
  }
  // With p = {a.b = 1} and p.a.c to set, the parent p.a has no braces of its own, and a line
  // elsewhere could not extend the inline table p.
  for (const auto& s : d.Stmts) {
    // Tables made by dotted keys inside an inline table.
    if (s.Table && hasPrefix(parent, s.Path)) return std::nullopt;
  }
  // A top-level key must stand before the first header, or it would belong to that header's table.
  if (parent.empty() && rest.size() == 1)
    return withLine(d, lastStmtLine(d, 0, d.sectionEnd(nullptr)), kv);
  const Header* own = nullptr;
  const Header* above = nullptr;
  for (const auto& h : d.Headers) {
    // A path through an array header addresses its latest element, so such a header is not used as
    // an anchor. own has exactly the parent's path; above is the longest header path that is a
    // shorter prefix of it.
    if (h.Array) continue;
    if (h.Path == parent) own = &h;
    if (h.Path.size() < parent.size() && hasPrefix(parent, h.Path) &&
        (above == nullptr || h.Path.size() >= above->Path.size()))
      above = &h;
  }
  if (own != nullptr) return withLine(d, lastStmtLine(d, own->Line, d.sectionEnd(own)), kv);
  // The table was made by dotted keys in the section of a table above it:
  // another dotted key there.
  std::size_t from = above ? above->Line : 0;
  std::size_t to = d.sectionEnd(above);
  for (const auto& s : d.Stmts) {
    // For a.b = 1 under [t], setting t.a.c finds parent t.a in that section and adds a.c there. A
    // header [t.a] would define the table a second time, which TOML forbids.
    if (!parent.empty() && !s.Inline && s.FirstLine > from && s.FirstLine <= to &&
        hasPrefix(s.Path, parent)) {
      // The names given by the header above are dropped, since a dotted key is read relative to
      // its section.
      KeyPath key(path.begin() + static_cast<long>(above ? above->Path.size() : 0), path.end());
      return withLine(d, lastStmtLine(d, from, to), DottedKey(key) + " = " + emit(value));
    }
  }
  // A new table, or one made only by the headers of tables below it: a
  // header of its own at the end.
  if (parent.empty()) {
    // With nothing of {a, b, c} present, the new header is [a.b] and the line below it sets c.
    parent.assign(rest.begin(), rest.end() - 1);
    kv = DottedKey({rest.back()}) + " = " + emit(value);
  }
  std::string nl = d.newline();
  std::string out(text);
  // The first newline closes an unfinished last line and the second leaves a blank line before the
  // new header; an empty text needs neither.
  if (!out.empty() && out.back() != '\n') out += nl;
  if (!out.empty()) out += nl;
  return out + "[" + DottedKey(parent) + "]" + nl + kv + nl;
}

// The text without the key at path (the same text when it is absent).
std::optional<std::string> unsetText(std::string_view text, const KeyPath& path) {
  auto opened = open(text);
  if (!opened) return std::nullopt;
  const Doc& d = **opened;
  const toml::node* at = &d.Root;
  // A missing name or a non-table on the way means the key is absent, and the text is returned as
  // it came.
  for (const auto& k : path) {
    const toml::table* t = at->as_table();
    at = t ? t->get(k) : nullptr;
    if (at == nullptr) return std::string(text);
  }
  const Stmt* s = d.stmt(path);
  if (s != nullptr && s->Inline) {
    // Inside an inline table: that table is written again without it.
    for (const auto& outer : d.Stmts) {
      // Picks the outermost inline table around the key, as it is the one with a value range in
      // ordinary lines. Removing p.b from p = {a = 1, b = 2} writes p's braces again with only a.
      if (!outer.Table || outer.Inline || !hasPrefix(path, outer.Path)) continue;
      const toml::node* n = &d.Root;
      for (const auto& k : outer.Path)
        n = n->as_table()->get(k);
      toml::table copy = *n->as_table();
      // The copy starts at the inline table, so the names leading to it are cut from the path.
      unsetIn(copy, KeyPath(path.begin() + static_cast<long>(outer.Path.size()), path.end()));
      return replaced(text, outer.Begin, outer.End, emit(copy));
    }
    return std::nullopt;
  }
  // Whole lines: the key-values at or below path, and the sections of the
  // tables at or below it.
  std::vector<bool> drop(d.L.count() + 2, false);
  auto dropLines = [&](std::size_t from, std::size_t to) {
    for (std::size_t l = from; l <= to && l < drop.size(); ++l)
      drop[l] = true;
  };
  for (const auto& st : d.Stmts) {
    if (!st.Inline && hasPrefix(st.Path, path)) dropLines(st.FirstLine, st.LastLine);
  }
  for (const auto& h : d.Headers) {
    // Covers the header through the last key-value of its section, with any comments in between;
    // comments after that stay. Headers of subtables and of array elements match by prefix and go
    // too.
    if (hasPrefix(h.Path, path)) dropLines(h.Line, lastStmtLine(d, h.Line, d.sectionEnd(&h)));
  }
  std::string out;
  for (std::size_t l = 1; l <= d.L.count(); ++l) {
    if (drop[l]) continue;
    // Lines are copied with their own line ends, so those kept are the same byte for byte.
    out += d.Text.substr(d.L.start(l), d.L.start(l + 1) - d.L.start(l));
  }
  return out;
}

std::string written(const toml::table& t) {
  // Strings in basic quotes only: toml++ writes a string holding a newline
  // in single quotes on one line (which is not TOML), and one starting with a
  // newline in triple quotes (where a reader drops that newline).
  constexpr auto flags =
      toml::format_flags::allow_unicode_strings | toml::format_flags::allow_real_tabs_in_strings |
      toml::format_flags::allow_binary_integers | toml::format_flags::allow_octal_integers |
      toml::format_flags::allow_hexadecimal_integers | toml::format_flags::indentation;
  std::ostringstream os;
  os << toml::toml_formatter(t, flags);
  std::string out = os.str();
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

core::Result<std::vector<std::optional<Json>>> Get(std::string_view text,
                                                   const std::vector<KeyPath>& paths) {
  // One parse serves all the paths, and the results come back in the order asked, one for each.
  VESSIN_TRY_ASSIGN(toml::table root, parse(text));
  std::vector<std::optional<Json>> out;
  for (const auto& path : paths) {
    const toml::node* at = &root;
    for (const auto& k : path) {
      const toml::table* t = at->as_table();
      at = t ? t->get(k) : nullptr;
      // Stops before the next name would be looked up in a missing node; an absent key becomes an
      // empty entry and not an error.
      if (at == nullptr) break;
    }
    out.push_back(at ? std::optional<Json>(toJson(*at)) : std::nullopt);
  }
  return out;
}

core::Result<std::string> Apply(std::string_view text, const Ownership& o) {
  VESSIN_TRY_ASSIGN(toml::table have, parse(text));
  // Builds the goal before touching the text. An unusable value, such as a null, ends the call
  // here, and the nodes are kept because the text edits below need them by the same index.
  toml::table want = have;
  std::vector<std::unique_ptr<toml::node>> values;
  for (const auto& s : o.Set) {
    VESSIN_TRY_ASSIGN(std::unique_ptr<toml::node> n, toNode(s.Value));
    setIn(want, s.Path, *n);
    values.push_back(std::move(n));
  }
  for (const auto& u : o.Unset)
    unsetIn(want, u);
  // When nothing would change, the text is returned as it is, even if toml++ would have laid it
  // out differently.
  if (same(have, want)) return std::string(text);

  // An empty result from any edit ends both loops and leads to the rewrite below. Sets come before
  // unsets here as in the table above, so both arrive at the same state.
  std::optional<std::string> edited(text);
  for (std::size_t i = 0; i < o.Set.size() && edited; ++i)
    edited = setText(*edited, o.Set[i].Path, *values[i]);
  for (std::size_t i = 0; i < o.Unset.size() && edited; ++i)
    edited = unsetText(*edited, o.Unset[i]);
  if (edited) {
    auto reread = parse(*edited);
    toml::table pruned = want;
    // Both sides are pruned because removing the line a.b = 1 also removes a, while the wanted
    // table still holds an empty a.
    pruneEmpty(pruned);
    if (reread) pruneEmpty(*reread);
    if (reread && same(*reread, pruned)) return *edited;
  }
  // No line edit for this shape: the whole document, written by toml++.
  std::string out = written(want);
  // The formatter gets only the table, so the leading bytes of the old text are put back by hand.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") out = std::string(text.substr(0, 3)) + out;
  auto reread = parse(out);
  // Empty tables can be written as bare headers, so this comparison uses the wanted table
  // unpruned. A mismatch is an error and no text is returned.
  if (!reread || !same(*reread, want))
    return core::Error("toml: the edited document does not read back as written");
  return out;
}

// Names of ASCII letters, digits, _ and - stay bare; others, the empty one included, are quoted,
// so {a, b.c} becomes a."b.c" and keeps its two parts.
std::string DottedKey(const KeyPath& path) {
  std::string out;
  for (const auto& k : path) {
    if (!out.empty()) out += '.';
    bool bare = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-';
    });
    if (bare) {
      out += k;
      continue;
    }
    out += '"';
    for (char c : k) {
      auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20 || u == 0x7f) {
        out += fmt::format("\\u{:04X}", u);
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out;
}

KeyPath SplitDotted(std::string_view key) {
  KeyPath out;
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < key.size() && (key[i] == ' ' || key[i] == '\t'))
      ++i;
  };
  while (true) {
    blanks();
    // Input that is no valid dotted key is taken as one literal name, so the function cannot fail.
    // This covers an empty key and a trailing dot, as in "a."; "a..b" and "a b" are caught further
    // down.
    if (i >= key.size()) return {std::string(key)};
    std::string part;
    char q = key[i];
    if (q == '"' || q == '\'') {
      std::size_t end = i + 1;
      for (; end < key.size() && key[end] != q; ++end) {
        // Escapes count only in double quotes; single-quoted parts are literal. The step past the
        // backslash keeps \" from ending the part.
        if (q == '"' && key[end] == '\\' && end + 1 < key.size()) {
          char e = key[++end];
          part += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
          part += key[end];
        }
      }
      if (end >= key.size()) return {std::string(key)};
      i = end + 1;
    } else {
      // A bare part ends at a dot or a blank, and blanks around dots are skipped, so "a . b" gives
      // {a, b}.
      std::size_t end = key.find_first_of(". \t", i);
      if (end == std::string_view::npos) end = key.size();
      part = std::string(key.substr(i, end - i));
      i = end;
      if (part.empty()) return {std::string(key)};
    }
    out.push_back(std::move(part));
    blanks();
    if (i >= key.size()) return out;
    if (key[i] != '.') return {std::string(key)};
    ++i;
  }
}

}  // namespace vessin::keyed::tomlfile
