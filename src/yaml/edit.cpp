#include "yaml/edit.hpp"

#include <algorithm>
#include <map>

#include "yaml/parser.hpp"
#include "yaml/resolve.hpp"

namespace vessin::yaml {

namespace {

using Docs = std::vector<std::unique_ptr<Node>>;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Whether the parsed tree `b` reads as the tree `a`: the same kinds, tags,
// texts, anchors and shapes. Spans of `b` are recorded for the nodes of `a`.
bool sameTree(const Node& a, const Node& b, const SourceSpans& bSpans, SourceSpans& out) {
  if (a.Kind != b.Kind || a.Anchor != b.Anchor || a.Content.size() != b.Content.size())
    return false;
  if ((a.Kind == Kind::Scalar || a.Kind == Kind::Alias) && a.Value != b.Value) return false;
  if (a.Kind == Kind::Scalar && a.shortTag() != b.shortTag()) return false;
  if ((a.Kind == Kind::Sequence || a.Kind == Kind::Mapping) && a.ExplicitTag && a.Tag != b.Tag)
    return false;
  auto it = bSpans.find(&b);
  if (it != bSpans.end()) out[&a] = it->second;
  for (size_t i = 0; i < a.Content.size(); ++i)
    if (!sameTree(*a.Content[i], *b.Content[i], bSpans, out)) return false;
  return true;
}

// The indentation steps and sequence placement found under block mappings.
EmitStyle detectStyle(const Docs& docs) {
  std::map<int, int> steps;
  int indented = 0, unindented = 0;
  auto walk = [&](const Node& n, auto&& self) -> void {
    if (n.Kind == Kind::Mapping && !n.Flow) {
      for (size_t i = 0; i < n.pairCount(); ++i) {
        const Node& k = n.key(i);
        const Node& v = n.val(i);
        bool block = (v.Kind == Kind::Mapping || v.Kind == Kind::Sequence) && !v.Flow &&
                     !v.Content.empty() && v.Line > k.Line && k.Line > 0;
        if (!block) continue;
        int diff = v.Column - k.Column;
        if (v.Kind == Kind::Sequence && diff == 0) ++unindented;
        if (v.Kind == Kind::Sequence && diff > 0) ++indented;
        if (diff > 0) ++steps[diff];
      }
    }
    for (const auto& c : n.Content)
      if (n.Kind != Kind::Alias) self(*c, self);
  };
  for (const auto& d : docs)
    walk(*d, walk);
  EmitStyle s;
  int best = 0;
  for (auto [step, count] : steps)
    if (count > best) best = count, s.Indent = step;
  s.IndentSequences = unindented <= indented;
  return s;
}

// A new node's text in flow context; nothing when it has no one-line form
// here.
std::optional<std::string> flowForm(const Node& n) {
  if (n.Kind == Kind::Scalar) {
    if (n.Style == ScalarStyle::Plain && !n.ExplicitTag && n.shortTag() != kStrTag &&
        resolvePlainTag(n.Value) == n.shortTag())
      return n.Value;
    if (n.shortTag() == kStrTag && !n.ExplicitTag) return textScalar(n.Value, true);
    return std::nullopt;
  }
  if (n.Kind != Kind::Sequence || !n.Anchor.empty() || n.ExplicitTag) return std::nullopt;
  std::string out = "[";
  for (size_t i = 0; i < n.Content.size(); ++i) {
    auto item = flowForm(*n.Content[i]);
    if (!item || n.Content[i]->Kind != Kind::Scalar) return std::nullopt;
    out += (i > 0 ? ", " : "") + *item;
  }
  return out + "]";
}

}  // namespace

core::Result<EditableFile> EditableFile::open(std::string_view bytes) {
  EditableFile f;
  VESSIN_TRY_ASSIGN(DecodedText d, decodeText(bytes));
  f.text_ = std::move(d.Text);
  f.encoding_ = d.Encoding;
  VESSIN_TRY_ASSIGN(f.docs_, parseWithSpans(f.text_, f.spans_));
  // New lines end as the file's first line does.
  size_t brk = f.text_.find_first_of("\r\n");
  if (brk != std::string::npos && f.text_[brk] == '\r')
    f.eol_ = brk + 1 < f.text_.size() && f.text_[brk + 1] == '\n' ? "\r\n" : "\r";
  // The reader also breaks lines at NEL, LS and PS; lines are not told apart
  // here by those, so such files are only edited as a whole.
  for (std::string_view brk3 : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    if (f.text_.find(brk3) != std::string::npos) f.linesKnown_ = false;
  f.style_ = detectStyle(f.docs_);
  return f;
}

Node* EditableFile::root() {
  if (docs_.empty() || docs_.front()->Content.empty()) return nullptr;
  return docs_.front()->Content.front().get();
}

const SourceSpan* EditableFile::span(const Node& n) const {
  auto it = spans_.find(&n);
  return it == spans_.end() ? nullptr : &it->second;
}

// Where a node's text ends: 0 when it has none (an empty value).
size_t EditableFile::extentEnd(const Node& n) const {
  const SourceSpan* s = span(n);
  if (s == nullptr) return 0;
  if (n.Kind == Kind::Scalar || n.Kind == Kind::Alias) return s->End > s->Start ? s->End : 0;
  // A flow collection ends with its bracket; a pair standing alone in a
  // flow sequence ("[a: b]") has none and ends with its value.
  if (s->Flow && s->End > s->Start && (text_[s->End - 1] == ']' || text_[s->End - 1] == '}'))
    return s->End;
  size_t end = 0;
  for (const auto& c : n.Content)
    end = std::max(end, extentEnd(*c));
  return end;
}

// A line feed, or a carriage return not followed by one.
bool EditableFile::breakAt(size_t i) const {
  return text_[i] == '\n' || (text_[i] == '\r' && (i + 1 == text_.size() || text_[i + 1] != '\n'));
}

bool EditableFile::endsWithBreak() const {
  return !text_.empty() && breakAt(text_.size() - 1);
}

size_t EditableFile::lineStart(size_t pos) const {
  for (size_t i = std::min(pos, text_.size()); i > 0; --i)
    if (breakAt(i - 1)) return i;
  return 0;
}

// Where the line break before the line starting at `pos` begins.
size_t EditableFile::breakBefore(size_t pos) const {
  if (pos >= 2 && text_[pos - 1] == '\n' && text_[pos - 2] == '\r') return pos - 2;
  return pos - 1;
}

// The start of the line after the one holding the end `pos` of some block
// content, when nothing but blanks and a comment follow it on that line.
std::optional<size_t> EditableFile::lineEnd(size_t pos) const {
  if (pos > 0 && pos <= text_.size() && breakAt(pos - 1)) return pos;
  size_t i = pos;
  while (i < text_.size() && (isBlank(text_[i]) || (text_[i] == '\r' && !breakAt(i))))
    ++i;
  if (i < text_.size() && !breakAt(i) && text_[i] != '#') return std::nullopt;
  // A comment starts only after a blank.
  if (i == pos && i < text_.size() && text_[i] == '#') return std::nullopt;
  for (; i < text_.size(); ++i)
    if (breakAt(i)) return i + 1;
  return text_.size();
}

// The indentation of a new line standing beside the entry that starts at
// `pos`: the text before it on its line, with the indicators of enclosing
// sequence items ("- ") turned into blanks. Nothing when that text holds
// anything else (or any indicator, unless allowed).
std::optional<std::string> EditableFile::indentFor(size_t pos, bool dashAllowed) const {
  std::string p = text_.substr(lineStart(pos), pos - lineStart(pos));
  for (char& c : p) {
    if (c == ' ' || c == '\t') continue;
    if (!dashAllowed || (c != '-' && c != '?' && c != ':')) return std::nullopt;
    c = ' ';
  }
  return p;
}

// Text of new lines ("\n"-separated, the last one ended) with the file's
// line ends, each non-empty line indented.
// The line break that ends the line before `pos` (a line start), or the
// file's own when there is none.
std::string EditableFile::breakBeforeText(size_t pos) const {
  if (pos == 0 || pos > text_.size() || !breakAt(pos - 1)) return eol_;
  if (text_[pos - 1] == '\n' && pos >= 2 && text_[pos - 2] == '\r') return "\r\n";
  return std::string(1, text_[pos - 1]);
}

std::string EditableFile::lines(std::string_view text, const std::string& indent,
                                const std::string& eol) const {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view l = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (!l.empty()) out += indent;
    out += l;
    out += eol;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

void EditableFile::commit(const std::optional<Splice>& splice) {
  if (rewritten_) return;
  if (splice && linesKnown_) {
    std::string next = text_.substr(0, splice->At) + splice->Insert +
                       text_.substr(std::min(text_.size(), splice->At + splice->Erase));
    SourceSpans spans;
    auto docs = parseWithSpans(next, spans);
    if (docs && docs->size() == docs_.size()) {
      SourceSpans carried;
      bool same = true;
      for (size_t i = 0; i < docs_.size() && same; ++i)
        same = sameTree(*docs_[i], *(*docs)[i], spans, carried);
      if (same) {
        text_ = std::move(next);
        spans_ = std::move(carried);
        return;
      }
    }
  }
  rewritten_ = true;
  spans_.clear();
}

// The first entry of an empty flow collection ("[]", "{ }"), placed amid the
// blanks inside its brackets so that removing it again gives back the
// original text. Nothing when more than blanks stand between them.
std::optional<EditableFile::Splice> EditableFile::intoEmptyFlow(const SourceSpan& s,
                                                                std::string entry) const {
  if (s.End < s.Start + 2) return std::nullopt;
  std::string inside = text_.substr(s.Start + 1, s.End - s.Start - 2);
  if (inside.find_first_not_of(" \t") != std::string::npos) return std::nullopt;
  return Splice{s.Start + 1 + (inside.size() + 1) / 2, 0, std::move(entry)};
}

void EditableFile::appendItem(Node& seq, std::string text) {
  const SourceSpan* s = rewritten_ ? nullptr : span(seq);
  std::optional<Splice> splice;
  if (s != nullptr && seq.Kind == Kind::Sequence) {
    if (s->Flow) {
      std::string item = textScalar(text, true);
      if (seq.Content.empty()) {
        splice = intoEmptyFlow(*s, item);
      } else {
        size_t end = extentEnd(*seq.Content.back());
        std::string sep = ", ";
        if (seq.Content.size() > 1) {
          // The separator before the last item, when it is on one line.
          size_t prev = extentEnd(*seq.Content[seq.Content.size() - 2]);
          const SourceSpan* last = span(*seq.Content.back());
          if (prev > 0 && last != nullptr && last->Start > prev) {
            std::string between = text_.substr(prev, last->Start - prev);
            if (between.find_first_of("\r\n#") == std::string::npos) sep = between;
          }
        }
        if (end > 0) splice = Splice{end, 0, sep + item};
      }
    } else if (!seq.Content.empty()) {
      const Node& last = *seq.Content.back();
      const SourceSpan* ls = span(last);
      auto at = lineEnd(extentEnd(seq));
      std::optional<std::string> prefix;
      if (ls != nullptr) {
        // The text before the last item on its line ends with its dash.
        std::string p = text_.substr(lineStart(ls->Start), ls->Start - lineStart(ls->Start));
        size_t dash = p.find_last_of('-');
        if (dash != std::string::npos &&
            p.find_first_not_of(" \t", dash + 1) == std::string::npos && dash + 1 < p.size()) {
          if (auto indent = indentFor(lineStart(ls->Start) + dash, true))
            prefix = *indent + p.substr(dash);
        }
      }
      if (at && prefix) {
        std::string line = *prefix + textScalar(text, false);
        if (*at == text_.size() && !endsWithBreak()) {
          splice = Splice{*at, 0, eol_ + line};
        } else {
          splice = Splice{*at, 0, line + breakBeforeText(*at)};
        }
      }
    }
  }
  yaml::appendItem(seq, newString(std::move(text)));
  commit(splice);
}

void EditableFile::appendNode(Node& seq, std::unique_ptr<Node> item) {
  const SourceSpan* s = rewritten_ ? nullptr : span(seq);
  std::optional<Splice> splice;
  if (s != nullptr && seq.Kind == Kind::Sequence && !s->Flow && !seq.Content.empty()) {
    const SourceSpan* ls = span(*seq.Content.back());
    auto at = lineEnd(extentEnd(seq));
    if (ls != nullptr && at) {
      size_t start = lineStart(ls->Start);
      std::string p = text_.substr(start, ls->Start - start);
      size_t dash = p.find_last_of('-');
      std::optional<std::string> indent;
      if (dash != std::string::npos && p.find_first_not_of(" \t", dash + 1) == std::string::npos)
        indent = indentFor(start + dash, true);
      if (indent) {
        // The item as a one-item sequence of this file's layout, moved to the dash column.
        auto one = newSequence();
        yaml::appendItem(*one, std::move(item));
        std::string body = emit(*one, style_);
        item = std::move(one->Content[0]);
        if (*at == text_.size() && !endsWithBreak()) {
          std::string added = lines(body, *indent, eol_);
          added.resize(added.size() - eol_.size());
          splice = Splice{*at, 0, eol_ + added};
        } else {
          splice = Splice{*at, 0, lines(body, *indent, breakBeforeText(*at))};
        }
      }
    }
  }
  yaml::appendItem(seq, std::move(item));
  commit(splice);
}

void EditableFile::removeItem(Node& seq, size_t index) {
  if (index >= seq.Content.size()) return;
  const Node& item = *seq.Content[index];
  const SourceSpan* s = rewritten_ ? nullptr : span(seq);
  const SourceSpan* is = span(item);
  std::optional<Splice> splice;
  if (s != nullptr && is != nullptr) {
    size_t end = extentEnd(item);
    if (s->Flow && end > 0) {
      if (index + 1 < seq.Content.size()) {
        const SourceSpan* next = span(*seq.Content[index + 1]);
        if (next != nullptr) splice = Splice{is->Start, next->Start - is->Start, ""};
      } else if (index > 0) {
        size_t prev = extentEnd(*seq.Content[index - 1]);
        if (prev > 0) splice = Splice{prev, end - prev, ""};
      } else {
        splice = Splice{is->Start, end - is->Start, ""};
      }
    } else if (!s->Flow) {
      size_t ls = lineStart(is->Start);
      std::string p = text_.substr(ls, is->Start - ls);
      size_t dash = p.find('-');
      bool alone = dash != std::string::npos && p.find_first_not_of(' ') == dash &&
                   p.find_first_not_of(" \t", dash + 1) == std::string::npos;
      auto to = end > 0 ? lineEnd(end) : std::nullopt;
      if (alone && to) splice = Splice{ls, *to - ls, ""};
    }
  }
  seq.Content.erase(seq.Content.begin() + static_cast<long>(index));
  if (splice && !s->Flow && splice->At + splice->Erase == text_.size() && !endsWithBreak() &&
      splice->At > 0) {
    // The last line goes with the line break before it.
    size_t from = breakBefore(splice->At);
    splice = Splice{from, text_.size() - from, ""};
  }
  commit(splice);
}

void EditableFile::insertPair(Node& map, size_t pos, std::unique_ptr<Node> key,
                              std::unique_ptr<Node> value) {
  pos = std::min(pos, map.pairCount());
  const SourceSpan* s = rewritten_ ? nullptr : span(map);
  std::optional<Splice> splice;
  if (s != nullptr && map.Kind == Kind::Mapping && key->Kind == Kind::Scalar) {
    if (s->Flow) {
      auto k = flowForm(*key);
      auto v = flowForm(*value);
      if (k && v) {
        std::string pair = *k + ": " + *v;
        // Placed where removing the pair again cuts: before the key that
        // follows it with its separator, or after the last pair.
        if (map.pairCount() == 0) {
          splice = intoEmptyFlow(*s, pair);
        } else if (pos < map.pairCount()) {
          if (const SourceSpan* next = span(map.key(pos)))
            splice = Splice{next->Start, 0, pair + ", "};
        } else {
          size_t end = std::max(extentEnd(map.key(pos - 1)), extentEnd(map.val(pos - 1)));
          if (end > 0) splice = Splice{end, 0, ", " + pair};
        }
      }
    } else if (map.pairCount() > 0) {
      // New lines as the mapping's own layout writes them.
      auto one = newMapping();
      yaml::appendPair(*one, std::move(key), std::move(value));
      std::string body = emit(*one, style_);
      key = std::move(one->Content[0]);
      value = std::move(one->Content[1]);
      const Node& anchorKey = map.key(pos == 0 ? 0 : pos - 1);
      const SourceSpan* ks = span(anchorKey);
      if (ks != nullptr) {
        auto indent = indentFor(ks->Start, true);
        if (pos == 0) {
          if (indentFor(ks->Start, false))
            splice = Splice{lineStart(ks->Start), 0,
                            lines(body, *indent, breakBeforeText(lineStart(ks->Start)))};
        } else if (indent) {
          size_t end = std::max(extentEnd(anchorKey), extentEnd(map.val(pos - 1)));
          auto at = lineEnd(end);
          if (at && *at == text_.size() && !text_.empty() && !endsWithBreak()) {
            std::string added = lines(body, *indent, eol_);
            added.resize(added.size() - eol_.size());
            splice = Splice{*at, 0, eol_ + added};
          } else if (at) {
            splice = Splice{*at, 0, lines(body, *indent, breakBeforeText(*at))};
          }
        }
      }
    }
  }
  yaml::insertPair(map, pos, std::move(key), std::move(value));
  commit(splice);
}

void EditableFile::removePair(Node& map, size_t pos) {
  if (pos >= map.pairCount()) return;
  const SourceSpan* s = rewritten_ ? nullptr : span(map);
  const SourceSpan* ks = span(map.key(pos));
  std::optional<Splice> splice;
  if (s != nullptr && ks != nullptr) {
    size_t end = std::max(extentEnd(map.key(pos)), extentEnd(map.val(pos)));
    if (s->Flow && end > 0) {
      if (pos + 1 < map.pairCount()) {
        const SourceSpan* next = span(map.key(pos + 1));
        if (next != nullptr) splice = Splice{ks->Start, next->Start - ks->Start, ""};
      } else if (pos > 0) {
        size_t prev = std::max(extentEnd(map.key(pos - 1)), extentEnd(map.val(pos - 1)));
        if (prev > 0) splice = Splice{prev, end - prev, ""};
      } else {
        splice = Splice{ks->Start, end - ks->Start, ""};
      }
    } else if (!s->Flow && indentFor(ks->Start, false)) {
      size_t ls = lineStart(ks->Start);
      auto to = end > 0 ? lineEnd(end) : std::nullopt;
      if (to) {
        splice = Splice{ls, *to - ls, ""};
        if (*to == text_.size() && !endsWithBreak() && ls > 0) {
          size_t from = breakBefore(ls);
          splice = Splice{from, text_.size() - from, ""};
        }
      }
    }
  }
  yaml::removePair(map, pos);
  commit(splice);
}

void EditableFile::setPlainValue(Node& map, size_t pos, std::string text) {
  if (pos >= map.pairCount()) return;
  Node& v = *map.Content[2 * pos + 1];
  const SourceSpan* vs = rewritten_ ? nullptr : span(v);
  std::optional<Splice> splice;
  if (vs != nullptr && v.Anchor.empty()) {
    if (v.Kind == Kind::Scalar && vs->End > vs->Start) {
      bool block = v.Style == ScalarStyle::Literal || v.Style == ScalarStyle::Folded;
      splice = Splice{vs->Start, vs->End - vs->Start, block ? text + eol_ : text};
    } else if (v.Kind == Kind::Scalar && v.Value.empty() && !v.ExplicitTag) {
      // An empty value: the text goes after the key's colon.
      size_t i = extentEnd(map.key(pos));
      while (i > 0 && i < text_.size() && isBlank(text_[i]))
        ++i;
      if (i > 0 && i < text_.size() && text_[i] == ':') splice = Splice{i + 1, 0, " " + text};
    }
  }
  setPlainScalar(v, std::move(text));
  commit(splice);
}

std::string EditableFile::bytes() const {
  if (!rewritten_) return encodeText(text_, encoding_);
  std::string out = emitAll(docs_, style_);
  if (eol_ != "\n") {
    std::string converted;
    converted.reserve(out.size() + out.size() / 16);
    for (char c : out) {
      if (c == '\n') {
        converted += eol_;
      } else {
        converted += c;
      }
    }
    out = std::move(converted);
  }
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") out = "\xEF\xBB\xBF" + out;
  return encodeText(out, encoding_);
}

}  // namespace vessin::yaml
