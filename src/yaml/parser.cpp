#include "yaml/parser.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

#include "yaml/resolve.hpp"
#include "yaml/source.hpp"

namespace vessin::yaml {

namespace {

core::Error errorAt(size_t line, size_t column, std::string_view msg) {
  return core::errorf("yaml: line {}, column {}: {}", line, column, msg);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// NEL, LS and PS, which the reader also takes for line breaks.
bool unicodeBreakAt(std::string_view s, size_t pos) {
  std::string_view at = s.substr(pos);
  return at.substr(0, 2) == "\xC2\x85" || at.substr(0, 3) == "\xE2\x80\xA8" ||
         at.substr(0, 3) == "\xE2\x80\xA9";
}

bool hasUnicodeBreak(std::string_view s) {
  return s.find("\xC2\x85") != std::string_view::npos ||
         s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// The event parser counts positions in characters; comments are recovered
// from the bytes, so character indexes are mapped to byte offsets.
class CharOffsets {
 public:
  explicit CharOffsets(std::string_view text) : text_(text) {
    for (size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      if (total_ % kStep == 0) checkpoints_.push_back(i);
      ++total_;
    }
  }

  size_t byteOffset(size_t index) const {
    if (index >= total_) return text_.size();
    size_t off = checkpoints_[index / kStep];
    for (size_t n = index % kStep; n > 0; --n) {
      ++off;
      while (off < text_.size() && (static_cast<unsigned char>(text_[off]) & 0xC0) == 0x80)
        ++off;
    }
    return off;
  }

 private:
  static constexpr size_t kStep = 32;
  std::string_view text_;
  std::vector<size_t> checkpoints_;
  size_t total_ = 0;
};

// One comment or blank line found between the parser's tokens.
struct GapItem {
  bool Comment = false;
  size_t LineEnd = 0;  // just after the line break (or the end of the gap)
  size_t Offset = 0;   // of the '#'
  int Column = 0;      // of the '#', in characters
  std::string_view Text;
  bool AfterText = false;  // something precedes the '#' on its line
};

struct Open {
  yaml::Node* Node;
  bool Flow;
  int Indent = -1;   // column of the entries (the dash of a sequence), once known
  size_t Start = 0;  // where the collection begins in the text
};

ScalarStyle styleOf(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::Folded;
    default:
      return ScalarStyle::Plain;
  }
}

std::string cstr(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

// libyaml's reader drops a byte order mark at the start of its input without
// counting it as a character, so positions are counted from after it.
std::string_view afterLeadingBom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

class Builder {
 public:
  Builder(std::string_view text, bool firstOnly, SourceSpans* spans)
      : text_(afterLeadingBom(text)), offsets_(text_), firstOnly_(firstOnly), spans_(spans) {
    bomBytes_ = text.size() - text_.size();
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Builder() { yaml_parser_delete(&parser_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  core::Result<std::vector<std::unique_ptr<Node>>> run();
  // Bytes before text_ in the input (a byte order mark the reader drops).
  size_t bomBytes() const { return bomBytes_; }

 private:
  core::Status handle(const yaml_event_t& e, bool& done);
  core::Error parserError() const;
  void startDocument(const yaml_event_t& e);
  void endDocument(const yaml_event_t& e);
  void endStream();
  core::Status startScalar(const yaml_event_t& e);
  core::Status startAlias(const yaml_event_t& e);
  core::Status startCollection(const yaml_event_t& e, Kind kind);
  void endCollection(const yaml_event_t& e);
  void record(const Node* n, size_t start, size_t end, bool flow = false) {
    if (spans_ != nullptr) (*spans_)[n] = SourceSpan{start, end, flow};
  }

  std::unique_ptr<Node> makeNode(Kind kind, const yaml_mark_t& mark);
  Node* attach(std::unique_ptr<Node> n, size_t start);
  void setIndent(Open& open, size_t childStart);
  int parentIndent() const;
  void setAnchor(Node& n, const yaml_char_t* anchor);
  size_t readBlockScalar(Node& n, size_t content, size_t end);

  // Comments and blank lines between tokens.
  std::vector<GapItem> scanGap(size_t from, size_t to) const;
  void absorb(size_t from, size_t to);
  bool takeLineComment(const GapItem& item);
  void markCommentedFlows();
  size_t skipProperties(size_t pos, size_t end);
  size_t skipToContent(size_t pos, size_t end) const;
  bool afterLineBreak(size_t pos) const;
  size_t lineStartOf(size_t pos) const;
  size_t commentEnd(size_t pos, size_t limit) const;
  int columnOf(size_t pos) const;
  size_t off(const yaml_mark_t& m) const { return offsets_.byteOffset(m.index); }

  yaml_parser_t parser_{};
  std::string_view text_;
  CharOffsets offsets_;
  size_t bomBytes_ = 0;  // dropped by the reader before text_, counted in its byte offsets
  bool firstOnly_;
  SourceSpans* spans_;  // filled when not null

  std::vector<std::unique_ptr<Node>> docs_;
  Node* doc_ = nullptr;
  std::vector<Open> stack_;
  std::unordered_map<std::string, Node*> anchors_;
  size_t cursor_ = 0;                      // the source before it has been accounted for
  Node* last_ = nullptr;                   // the node whose text ended last
  size_t lastEnd_ = 0;                     // where it ended
  std::vector<std::string_view> pending_;  // comment lines ("" = blank) for the next node
};

core::Result<std::vector<std::unique_ptr<Node>>> Builder::run() {
  for (;;) {
    yaml_event_t e;
    if (yaml_parser_parse(&parser_, &e) == 0) return parserError();
    bool done = false;
    core::Status st = handle(e, done);
    yaml_event_delete(&e);
    if (!st) return st.error();
    if (done) break;
  }
  return std::move(docs_);
}

core::Status Builder::handle(const yaml_event_t& e, bool& done) {
  switch (e.type) {
    case YAML_STREAM_END_EVENT:
      endStream();
      done = true;
      return core::ok();
    case YAML_DOCUMENT_START_EVENT:
      startDocument(e);
      return core::ok();
    case YAML_DOCUMENT_END_EVENT:
      endDocument(e);
      done = firstOnly_;
      return core::ok();
    case YAML_ALIAS_EVENT:
      return startAlias(e);
    case YAML_SCALAR_EVENT:
      return startScalar(e);
    case YAML_SEQUENCE_START_EVENT:
      return startCollection(e, Kind::Sequence);
    case YAML_MAPPING_START_EVENT:
      return startCollection(e, Kind::Mapping);
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      endCollection(e);
      return core::ok();
    default:
      return core::ok();
  }
}

core::Error Builder::parserError() const {
  if (parser_.error == YAML_MEMORY_ERROR) return core::Error("yaml: out of memory");
  std::string problem = parser_.problem != nullptr ? parser_.problem : "unknown problem";
  if (parser_.error == YAML_READER_ERROR) {
    size_t offset = parser_.problem_offset > bomBytes_ ? parser_.problem_offset - bomBytes_ : 0;
    size_t at = std::min(offset, text_.size());
    if (parser_.problem_value != -1) problem += fmt::format(" #x{:02X}", parser_.problem_value);
    size_t line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + at, '\n'));
    return errorAt(line, static_cast<size_t>(columnOf(at)) + 1, problem);
  }
  if (parser_.context != nullptr) {
    problem += fmt::format(" ({} at line {}, column {})", parser_.context,
                           parser_.context_mark.line + 1, parser_.context_mark.column + 1);
  }
  return errorAt(parser_.problem_mark.line + 1, parser_.problem_mark.column + 1, problem);
}

// --- Comments ---------------------------------------------------------------

// Where a comment stops: the line feed, or one of the Unicode line breaks
// the reader also honours, and never past the gap.
size_t Builder::commentEnd(size_t pos, size_t limit) const {
  size_t nl = text_.find('\n', pos);
  size_t end = std::min(nl == std::string_view::npos ? text_.size() : nl, limit);
  for (std::string_view brk : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    size_t b = text_.substr(0, end).find(brk, pos);
    if (b != std::string_view::npos) end = b;
  }
  return end;
}

size_t Builder::lineStartOf(size_t pos) const {
  size_t nl = pos == 0 ? std::string_view::npos : text_.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

int Builder::columnOf(size_t pos) const {
  int col = 0;
  for (size_t i = lineStartOf(pos); i < pos; ++i)
    if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++col;
  return col;
}

std::vector<GapItem> Builder::scanGap(size_t from, size_t to) const {
  std::vector<GapItem> items;
  size_t pos = from;
  while (pos < to) {
    size_t ls = lineStartOf(pos);
    size_t nl = text_.find('\n', pos);
    size_t le = nl == std::string_view::npos || nl >= to ? to : nl;
    size_t next = le == to ? to : le + 1;
    std::string_view seg = text_.substr(pos, le - pos);
    size_t hash = seg.find('#');
    bool directive = ls == pos && !seg.empty() && seg[0] == '%';
    if (hash != std::string_view::npos && !directive) {
      GapItem it;
      it.Comment = true;
      it.Offset = pos + hash;
      size_t cend = commentEnd(it.Offset, to);
      while (cend > it.Offset && isBlank(text_[cend - 1]))
        --cend;
      it.Text = text_.substr(it.Offset, cend - it.Offset);
      it.Column = columnOf(it.Offset);
      for (size_t i = ls; i < it.Offset && !it.AfterText; ++i)
        it.AfterText = !isBlank(text_[i]);
      it.LineEnd = next;
      items.push_back(it);
    } else if (ls == pos && le < to &&
               std::all_of(seg.begin(), seg.end(), [](char c) { return isBlank(c); })) {
      GapItem it;
      it.LineEnd = next;
      items.push_back(it);
    }
    pos = next;
  }
  return items;
}

// A comment after the text of the node that ended last, on the same line.
bool Builder::takeLineComment(const GapItem& item) {
  if (!item.Comment || !item.AfterText || last_ == nullptr || lastEnd_ > item.Offset) return false;
  if (text_.substr(lastEnd_, item.Offset - lastEnd_).find('\n') != std::string_view::npos)
    return false;
  if (!last_->LineComment.empty()) last_->LineComment += ' ';
  last_->LineComment += item.Text;
  return true;
}

// Comments inside a flow collection cannot be written back in flow style;
// such collections are written in block style instead.
void Builder::markCommentedFlows() {
  for (Open& o : stack_)
    if (o.Flow) o.Node->Flow = false;
}

bool inFlow(const std::vector<Open>& stack) {
  return !stack.empty() && stack.back().Flow;
}

void Builder::absorb(size_t from, size_t to) {
  if (from >= to) return;
  for (const GapItem& item : scanGap(from, to)) {
    if (item.Comment) markCommentedFlows();
    if (takeLineComment(item)) continue;
    if (!item.Comment && inFlow(stack_)) continue;
    pending_.push_back(item.Comment ? item.Text : std::string_view());
  }
}

// Past a node's anchor and tag: an anchor name is letters, digits, "-" and
// "_"; a tag runs to the next blank.
size_t Builder::skipProperties(size_t pos, size_t end) {
  auto anchorChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  };
  while (pos < end && (text_[pos] == '&' || text_[pos] == '!')) {
    bool anchor = text_[pos] == '&';
    if (!anchor && pos + 1 < end && text_[pos + 1] == '<') {
      size_t close = text_.find('>', pos);
      pos = close == std::string_view::npos || close >= end ? end : close + 1;
    } else {
      ++pos;
      while (pos < end &&
             (anchor ? anchorChar(text_[pos])
                     : !isBlank(text_[pos]) && text_[pos] != '\n' && !unicodeBreakAt(text_, pos)))
        ++pos;
    }
    // The next property may stand on a later line, after comments, which are
    // kept like any others.
    size_t next = skipToContent(pos, end);
    if (next < end && (text_[next] == '&' || text_[next] == '!')) {
      absorb(pos, next);
      pos = next;
      continue;
    }
    while (pos < end && (text_[pos] == ' ' || text_[pos] == '\t'))
      ++pos;
    break;
  }
  return pos;
}

size_t Builder::skipToContent(size_t pos, size_t end) const {
  while (pos < end) {
    char c = text_[pos];
    if (c == '#') {
      // A comment ends at any line break the reader knows, NEL, LS and PS too.
      pos = commentEnd(pos, end);
    } else if (isBlank(c) || c == '\n') {
      ++pos;
    } else if (unicodeBreakAt(text_, pos)) {
      pos += text_[pos] == '\xC2' ? 2 : 3;
    } else if (text_.substr(pos, 3) == "\xEF\xBB\xBF" && afterLineBreak(pos)) {
      // The reader lets a byte order mark begin any line.
      pos += 3;
    } else {
      break;
    }
  }
  return std::min(pos, end);
}

// Carriage returns are line feeds by now.
bool Builder::afterLineBreak(size_t pos) const {
  return pos == 0 || text_[pos - 1] == '\n' ||
         (pos >= 2 && text_.substr(pos - 2, 2) == "\xC2\x85") ||
         (pos >= 3 && (text_.substr(pos - 3, 3) == "\xE2\x80\xA8" ||
                       text_.substr(pos - 3, 3) == "\xE2\x80\xA9"));
}

// --- Nodes -----------------------------------------------------------------

std::unique_ptr<Node> Builder::makeNode(Kind kind, const yaml_mark_t& mark) {
  auto n = std::make_unique<Node>();
  n->Kind = kind;
  n->Line = static_cast<int>(mark.line) + 1;
  n->Column = static_cast<int>(mark.column) + 1;
  size_t first = 0;
  while (first < pending_.size() && pending_[first].empty())
    ++first;
  bool root = stack_.empty() && doc_ != nullptr && doc_->Content.empty();
  n->BlankLinesBefore = root ? 0 : static_cast<int>(first);
  for (size_t i = first; i < pending_.size(); ++i) {
    if (i > first) n->HeadComment += '\n';
    n->HeadComment += pending_[i];
  }
  pending_.clear();
  return n;
}

int Builder::parentIndent() const {
  for (size_t i = stack_.size() - 1; i-- > 0;)
    if (!stack_[i].Flow) return stack_[i].Indent;
  return -1;
}

// The column of a block collection's entries: the dash of a sequence item or
// the "?" of an explicit key, else the first entry's own column. A "?" before
// the collection began is the enclosing mapping's ("? e: 1").
void Builder::setIndent(Open& open, size_t childStart) {
  size_t p = childStart;
  while (p > 0 && (text_[p - 1] == ' ' || text_[p - 1] == '\t'))
    --p;
  char want = open.Node->Kind == Kind::Sequence ? '-' : '?';
  bool own = p > open.Start && text_[p - 1] == want;
  open.Indent = own ? columnOf(p - 1) : columnOf(childStart);
}

Node* Builder::attach(std::unique_ptr<Node> n, size_t start) {
  Node* raw = n.get();
  if (stack_.empty()) {
    doc_->Content.push_back(std::move(n));
    return raw;
  }
  Open& open = stack_.back();
  if (open.Indent < 0) setIndent(open, start);
  open.Node->Content.push_back(std::move(n));
  return raw;
}

void Builder::setAnchor(Node& n, const yaml_char_t* anchor) {
  if (anchor == nullptr) return;
  n.Anchor = cstr(anchor);
  anchors_[n.Anchor] = &n;
}

void Builder::startDocument(const yaml_event_t& e) {
  // Comments above the document stay pending for its root node.
  absorb(cursor_, off(e.start_mark));
  auto d = std::make_unique<Node>();
  d->Kind = Kind::Document;
  d->Line = static_cast<int>(e.start_mark.line) + 1;
  d->Column = static_cast<int>(e.start_mark.column) + 1;
  d->ExplicitStart = e.data.document_start.implicit == 0;
  doc_ = d.get();
  docs_.push_back(std::move(d));
  cursor_ = off(e.end_mark);
  last_ = nullptr;
}

// Adds a comment line to a foot, after the blank lines that preceded it.
void addFootLine(std::string& foot, size_t& blanks, std::string_view text) {
  if (!foot.empty()) foot += '\n';
  foot.append(blanks, '\n');
  foot += text;
  blanks = 0;
}

void Builder::endDocument(const yaml_event_t& e) {
  size_t blanks = 0;
  for (const GapItem& item : scanGap(cursor_, off(e.start_mark))) {
    if (takeLineComment(item)) continue;
    if (!item.Comment) {
      ++blanks;
      continue;
    }
    addFootLine(doc_->FootComment, blanks, item.Text);
  }
  cursor_ = off(e.end_mark);
  last_ = nullptr;
  doc_ = nullptr;
}

void Builder::endStream() {
  if (docs_.empty()) return;
  Node& doc = *docs_.back();
  for (const GapItem& item : scanGap(cursor_, text_.size())) {
    if (!item.Comment) continue;
    if (!doc.FootComment.empty()) doc.FootComment += '\n';
    doc.FootComment += item.Text;
  }
}

core::Status Builder::startScalar(const yaml_event_t& e) {
  size_t start = off(e.start_mark), end = off(e.end_mark);
  // The reader places an empty root (a document of nothing but "---") at the
  // next token, after the comments below it. Those comments follow the node
  // in the text: they stay for the document's foot, blank lines included.
  bool emptyRoot = start == end && stack_.empty() && doc_ != nullptr && doc_->Content.empty();
  if (!emptyRoot) absorb(cursor_, start);
  size_t props = skipProperties(start, end);
  size_t content = skipToContent(props, end);
  absorb(props, content);
  auto n = makeNode(Kind::Scalar, e.start_mark);
  const auto& s = e.data.scalar;
  bool blankRoot = stack_.empty() && doc_ != nullptr && doc_->Content.empty() && s.length == 0 &&
                   s.style == YAML_PLAIN_SCALAR_STYLE;
  if (blankRoot && !n->HeadComment.empty()) {
    // Comments above a document whose root has no text are written below
    // its "---", where they read back as its foot; they are that already.
    std::string_view head = n->HeadComment;
    while (!head.empty() && head.back() == '\n')
      head.remove_suffix(1);
    doc_->FootComment = std::string(head);
    n->HeadComment.clear();
  }
  n->Value.assign(reinterpret_cast<const char*>(s.value), s.length);
  n->Style = styleOf(s.style);
  std::string tag = cstr(s.tag);
  if (!tag.empty() && tag != "!") {
    n->Tag = shortTag(tag);
    n->ExplicitTag = true;
  } else if (n->Style != ScalarStyle::Plain) {
    n->Tag = std::string(kStrTag);
  } else {
    n->Tag = n->Value == "<<" ? kMergeTag : resolvePlainTag(n->Value);
  }
  setAnchor(*n, s.anchor);
  size_t contentEnd = end;
  if (n->Style == ScalarStyle::Literal || n->Style == ScalarStyle::Folded) {
    // The enclosing collection's indentation must be known to read an
    // indentation indicator.
    if (!stack_.empty() && stack_.back().Indent < 0) setIndent(stack_.back(), start);
    contentEnd = readBlockScalar(*n, content, end);
  } else {
    std::string_view raw = text_.substr(content, end - content);
    if (raw.find_first_of("\r\n") == std::string_view::npos && !hasUnicodeBreak(raw)) {
      n->Source = std::string(raw);
      n->SourceStamp = scalarStamp(*n);
    }
  }
  last_ = attach(std::move(n), start);
  record(last_, start, emptyRoot ? start : contentEnd);
  if (!emptyRoot) lastEnd_ = cursor_ = contentEnd;
  return core::ok();
}

// Keeps the lines of an untouched block scalar so that it can be written back
// as it was; returns where its content ends (trailing blank lines of a
// clipped or stripped scalar are layout, kept as blank lines between nodes).
size_t Builder::readBlockScalar(Node& n, size_t content, size_t end) {
  size_t i = content + 1;
  bool explicitIndent = false, keep = false;
  size_t indicator = 0;
  while (i < end && std::string_view("+-123456789").find(text_[i]) != std::string_view::npos) {
    if (text_[i] >= '1' && text_[i] <= '9') {
      explicitIndent = true;
      indicator = static_cast<size_t>(text_[i] - '0');
    }
    keep = keep || text_[i] == '+';
    ++i;
  }
  std::string header(text_.substr(content, i - content));
  size_t nl = text_.find('\n', i);
  size_t bodyStart = nl == std::string_view::npos || nl >= end ? end : nl + 1;
  size_t hash = text_.substr(i, bodyStart - i).find('#');
  if (hash != std::string_view::npos) {
    // The comment ends where the reader's line ends, a Unicode break included.
    size_t c = i + hash, ce = commentEnd(c, bodyStart);
    while (ce > c && (isBlank(text_[ce - 1]) || text_[ce - 1] == '\n'))
      --ce;
    n.LineComment = std::string(text_.substr(c, ce - c));
  }
  struct Line {
    std::string_view Text;
    size_t Next;
  };
  std::vector<Line> lines;
  for (size_t p = bodyStart; p < end;) {
    size_t e = text_.find('\n', p);
    size_t next = e == std::string_view::npos || e >= end ? end : e + 1;
    size_t te = next;
    while (te > p && (text_[te - 1] == '\n' || text_[te - 1] == '\r'))
      --te;
    lines.push_back({text_.substr(p, te - p), next});
    p = next;
  }
  // The content's indentation is that of its first non-blank line; with no
  // such line every line is empty.
  size_t indent = std::string_view::npos;
  for (const Line& l : lines) {
    size_t sp = l.Text.find_first_not_of(' ');
    if (sp != std::string_view::npos) {
      indent = sp;
      break;
    }
  }
  if (indent == std::string_view::npos) {
    indent = 0;
    for (const Line& l : lines)
      indent = std::max(indent, l.Text.size());
  }
  // An indentation indicator counts from the enclosing block collection's
  // indentation, as the reader does.
  if (explicitIndent) {
    int base = stack_.empty() ? 0 : std::max(stack_.back().Indent, 0);
    indent = static_cast<size_t>(base) + indicator;
  }
  // Every non-blank line of the span is content; so is a blank line longer
  // than the indentation (its extra blanks are text).
  long lastContent = -1;
  for (size_t k = 0; k < lines.size(); ++k) {
    bool text = lines[k].Text.find_first_not_of(' ') != std::string_view::npos;
    if (text || lines[k].Text.size() > indent) lastContent = static_cast<long>(k);
  }
  size_t used = keep ? lines.size() : static_cast<size_t>(lastContent + 1);
  size_t contentEnd = used == 0 ? bodyStart : lines[used - 1].Next;
  std::string_view span = text_.substr(content, end - content);
  bool unicodeBreaks = span.find("\xC2\x85") != std::string_view::npos ||
                       span.find("\xE2\x80\xA8") != std::string_view::npos ||
                       span.find("\xE2\x80\xA9") != std::string_view::npos;
  // A last line without a line break (end of input) changes what the
  // chomping indicator means; such scalars are written from their value.
  bool unterminated = used > 0 && lines[used - 1].Next == text_.size() && text_.back() != '\n';
  if (explicitIndent || unicodeBreaks || unterminated) return contentEnd;
  std::string src = header + "\n";
  for (size_t k = 0; k < used; ++k) {
    std::string_view t = lines[k].Text;
    t.remove_prefix(std::min(indent, t.find_first_not_of(' ') == std::string_view::npos
                                         ? t.size()
                                         : t.find_first_not_of(' ')));
    src.append(t);
    src.push_back('\n');
  }
  n.Source = std::move(src);
  n.SourceStamp = scalarStamp(n);
  return contentEnd;
}

core::Status Builder::startAlias(const yaml_event_t& e) {
  size_t start = off(e.start_mark);
  absorb(cursor_, start);
  auto n = makeNode(Kind::Alias, e.start_mark);
  n->Value = cstr(e.data.alias.anchor);
  auto it = anchors_.find(n->Value);
  if (it == anchors_.end()) {
    return errorAt(e.start_mark.line + 1, e.start_mark.column + 1,
                   fmt::format("unknown anchor '{}' referenced", n->Value));
  }
  n->Alias = it->second;
  last_ = attach(std::move(n), start);
  lastEnd_ = cursor_ = off(e.end_mark);
  record(last_, start, lastEnd_);
  return core::ok();
}

core::Status Builder::startCollection(const yaml_event_t& e, Kind kind) {
  if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
    return errorAt(e.start_mark.line + 1, e.start_mark.column + 1,
                   fmt::format("exceeded max depth of {}", kMaxDepth));
  }
  size_t start = off(e.start_mark), end = off(e.end_mark);
  absorb(cursor_, start);
  auto n = makeNode(kind, e.start_mark);
  bool isSeq = kind == Kind::Sequence;
  const yaml_char_t* tag = isSeq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
  const yaml_char_t* anchor = isSeq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
  n->Flow = isSeq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                  : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
  std::string t = cstr(tag);
  n->ExplicitTag = !t.empty() && t != "!";
  n->Tag = n->ExplicitTag ? shortTag(t) : std::string(isSeq ? kSeqTag : kMapTag);
  setAnchor(*n, anchor);
  bool flow = n->Flow;
  Node* raw = attach(std::move(n), start);
  record(raw, start, 0, flow);
  stack_.push_back(Open{raw, flow, -1, start});
  cursor_ = skipProperties(start, end);
  return core::ok();
}

void Builder::endCollection(const yaml_event_t& e) {
  Open open = stack_.back();
  size_t start = off(e.start_mark);
  if (open.Flow) {
    for (const GapItem& item : scanGap(cursor_, start)) {
      if (!item.Comment) continue;
      markCommentedFlows();
      if (takeLineComment(item)) continue;
      std::string& foot = open.Node->FootComment;
      if (!foot.empty()) foot += '\n';
      foot += item.Text;
    }
    stack_.pop_back();
    // An empty flow collection is written as [] or {} anyway; entries added
    // to it later are written in block style.
    if (open.Node->Content.empty()) open.Node->Flow = false;
    last_ = open.Node;
    lastEnd_ = cursor_ = off(e.end_mark);
    if (spans_ != nullptr) (*spans_)[open.Node].End = lastEnd_;
    return;
  }
  // Comments indented deeper than the enclosing collection's entries close
  // this collection; the rest belong to what follows.
  int outer = parentIndent();
  size_t consumed = cursor_, blanks = 0;
  for (const GapItem& item : scanGap(cursor_, start)) {
    if (takeLineComment(item)) {
      consumed = item.LineEnd;
      continue;
    }
    if (!item.Comment) {
      ++blanks;
      continue;
    }
    if (item.Column <= outer) break;
    addFootLine(open.Node->FootComment, blanks, item.Text);
    consumed = item.LineEnd;
  }
  cursor_ = consumed;
  stack_.pop_back();
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

core::Result<std::vector<std::unique_ptr<Node>>> parseText(std::string_view text, bool firstOnly,
                                                           SourceSpans* spans) {
  // UTF-16 (known by its byte order mark) is read as the UTF-8 it encodes.
  std::string decoded;
  if (startsWith(text, "\xFF\xFE") || startsWith(text, "\xFE\xFF")) {
    VESSIN_TRY_ASSIGN(DecodedText d, decodeText(text));
    decoded = std::move(d.Text);
    text = decoded;
  }
  size_t shift = 0;
  if (startsWith(text, "\xEF\xBB\xBF")) {
    text.remove_prefix(3);
    shift = 3;
    // The reader would take the mark after it for the encoding.
    if (startsWith(text, "\xFF\xFE") || startsWith(text, "\xFE\xFF"))
      return core::Error("yaml: line 1, column 1: only UTF-8 input is supported");
  }
  // Carriage returns are line breaks to the reader; making them line feeds
  // keeps the comment and line logic simple and changes no value. The
  // offsets of the dropped ones map positions back to the caller's text.
  std::string normalized;
  std::vector<size_t> dropped;
  if (text.find('\r') != std::string_view::npos) {
    normalized.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\r') {
        normalized.push_back(text[i]);
      } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
        normalized.push_back('\n');
      } else {
        dropped.push_back(i);
      }
    }
    text = normalized;
  }
  Builder b(text, firstOnly, spans);
  auto docs = b.run();
  if (spans != nullptr && docs) {
    // An offset maps past every dropped carriage return that stood before
    // it; one at a line feed stays at the carriage return before it.
    auto original = [&](size_t n) {
      n += b.bomBytes();
      size_t lo = 0, hi = dropped.size();
      while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (dropped[mid] - mid < n) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return n + lo + shift;
    };
    for (auto& [node, span] : *spans) {
      span.Start = original(span.Start);
      span.End = original(span.End);
    }
  }
  return docs;
}

}  // namespace

core::Result<std::vector<std::unique_ptr<Node>>> parseAll(std::string_view text) {
  return parseText(text, false, nullptr);
}

core::Result<std::vector<std::unique_ptr<Node>>> parseWithSpans(std::string_view text,
                                                                SourceSpans& spans) {
  spans.clear();
  return parseText(text, false, &spans);
}

core::Result<std::unique_ptr<Node>> parseFirst(std::string_view text) {
  VESSIN_TRY_ASSIGN(auto docs, parseText(text, true, nullptr));
  if (docs.empty()) return std::unique_ptr<Node>();
  return std::move(docs.front());
}

}  // namespace vessin::yaml
