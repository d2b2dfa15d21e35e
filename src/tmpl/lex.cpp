/*
 * Splits template source text into items, one for each call of nextItem. The lexer is a state
 * machine: state_ points to the member function that scans next, and each such function moves pos_
 * forward, leaves at most one item in pending_, and picks its successor. Plain text goes through
 * lexText, and a "{{" leads through lexLeftDelim to lexInsideAction, which picks a scanner by the
 * next character until lexRightDelim goes back to text. The range from start_ to pos_ is the item
 * being built, and line_ follows pos_ so that items carry the line they start on. A state function
 * that returns false ends the scan, after which nextItem gives only Eof.
 */
#include "tmpl/lex.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/format.hpp"
#include "core/unicode.hpp"

namespace vessin::tmpl {

namespace {

constexpr char32_t kEof = static_cast<char32_t>(-1);
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr std::string_view kSpaceChars = " \t\r\n";
// Both forms are two bytes: "- " after an opening delimiter and " -" before a closing one.
constexpr int kTrimMarkerLen = 2;  // the marker and the blank beside it

bool isSpace(char32_t r) {
  return r == ' ' || r == '\t' || r == '\r' || r == '\n';
}

bool isAlphaNumeric(char32_t r) {
  if (r < 0x80) {
    return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  return core::isLetter(r) || core::isDigit(r);
}

// The blank is required, so "{{- 3}}" trims while "{{-3}}" holds the number -3.
bool hasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && isSpace(static_cast<unsigned char>(s[1]));
}

bool hasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && isSpace(static_cast<unsigned char>(s[0])) && s[1] == '-';
}

// Counts the trailing blanks of s: for "ab \n" the last kept byte is at 1, so 4 - 1 - 1 = 2. Text
// that is all blanks, or empty, gives its whole length.
int rightTrimLength(std::string_view s) {
  std::size_t keep = s.find_last_not_of(kSpaceChars);
  return static_cast<int>(keep == std::string_view::npos ? s.size() : s.size() - keep - 1);
}

int leftTrimLength(std::string_view s) {
  std::size_t first = s.find_first_not_of(kSpaceChars);
  return static_cast<int>(first == std::string_view::npos ? s.size() : first);
}

int countNewlines(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// The keyword a word spells, or Identifier.
ItemType keyword(std::string_view w) {
  static constexpr std::pair<std::string_view, ItemType> kKeywords[] = {
      {"block", ItemType::Block},
      {"break", ItemType::Break},
      {"continue", ItemType::Continue},
      {"define", ItemType::Define},
      {"else", ItemType::Else},
      {"end", ItemType::End},
      {"if", ItemType::If},
      {"range", ItemType::Range},
      {"nil", ItemType::Nil},
      {"template", ItemType::Template},
      {"with", ItemType::With},
  };
  for (const auto& [k, t] : kKeywords) {
    if (k == w) return t;
  }
  return ItemType::Identifier;
}

// Go's %#U: U+0040 '@'.
std::string runeName(char32_t r) {
  std::string out = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
  if (core::isPrint(r)) {
    out += " '";
    core::appendRune(out, r);
    out += "'";
  }
  return out;
}

}  // namespace

// Text for messages. The test against ItemType::Keyword relies on the enum order: keyword types
// must come after that marker. Other items are quoted and cut after ten runes, so "abcdefghijkl"
// becomes "abcdefghij" in quotes followed by three dots.
std::string describe(const Item& item) {
  if (item.Type == ItemType::Eof) return "EOF";
  if (item.Type == ItemType::Error) return std::string(item.Val);
  if (item.Type > ItemType::Keyword) return fmt::format("<{}>", item.Val);
  std::string_view v = item.Val;
  std::size_t runes = 0, i = 0;
  while (i < v.size() && runes < 10) {
    // Counts runes, not bytes, so the cut can't split a multi-byte character; the minimum of 1
    // guarantees that the loop moves on.
    i += std::max<std::size_t>(core::decodeRune(v.substr(i)).Size, 1);
    runes++;
  }
  if (i < v.size()) return core::quote(v.substr(0, i)) + "...";
  return core::quote(v);
}

Lexer::Lexer(std::string_view input) : input_(input), state_(&Lexer::lexText) {}

// Runs state functions until one leaves an item; a comment leaves none, so the loop goes around
// again. An item set by a function that returned false is still delivered before the Eof items
// begin.
Item Lexer::nextItem() {
  while (!havePending_) {
    if (state_ == nullptr) {
      return Item{ItemType::Eof, static_cast<int>(input_.size()), {}, line_};
    }
    if (!(this->*state_)()) state_ = nullptr;
  }
  havePending_ = false;
  return pending_;
}

// Reads one rune and records its byte width for backup. It also counts newlines, so code that
// moves pos_ directly must count them itself. At the end of input the width is 0, which makes a
// following backup do nothing.
char32_t Lexer::next() {
  if (pos_ >= static_cast<int>(input_.size())) {
    width_ = 0;
    return kEof;
  }
  unsigned char c = static_cast<unsigned char>(input_[pos_]);
  if (c < 0x80) {
    width_ = 1;
    pos_++;
    if (c == '\n') line_++;
    return c;
  }
  core::DecodedRune d = core::decodeRune(input_.substr(pos_));
  width_ = static_cast<int>(d.Size);
  pos_ += width_;
  return d.Rune;
}

char32_t Lexer::peek() {
  char32_t r = next();
  backup();
  return r;
}

// Undoes only the latest next, as a single width is remembered; a second call in a row would step
// back by the same width again. Taking back a newline also takes back its line count.
void Lexer::backup() {
  pos_ -= width_;
  if (width_ == 1 && input_[pos_] == '\n') line_--;
}

// Hands over start_ to pos_ as the item and begins the next one there. There is one pending slot,
// so a state function must return before a second emit, or the first item would be lost.
void Lexer::emit(ItemType t) {
  pending_ = Item{t, start_, input_.substr(start_, pos_ - start_), startLine_};
  havePending_ = true;
  start_ = pos_;
  startLine_ = line_;
}

// Drops start_ to pos_ and counts the newlines in it. Use it only for text passed by moving pos_
// directly; after next the same newlines would be counted twice.
void Lexer::ignore() {
  line_ += countNewlines(input_.substr(start_, pos_ - start_));
  start_ = pos_;
  startLine_ = line_;
}

bool Lexer::accept(std::string_view valid) {
  char32_t r = next();
  // The range test must come before the cast: U+0130 cut down to one byte would be '0' and pass as
  // a digit.
  if (r != kEof && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) {
    return true;
  }
  backup();
  return false;
}

void Lexer::acceptRun(std::string_view valid) {
  while (accept(valid)) {
  }
}

// Puts the error in the pending slot and returns false, so a state function can end the scan with
// "return errorf(...)".
bool Lexer::errorf(std::string msg) {
  errText_ = std::move(msg);
  pending_ = Item{ItemType::Error, start_, errText_, startLine_};
  havePending_ = true;
  return false;
}

// Tells whether a word may end here. Since '.' is in the list, ".a.b" comes out as two Field
// items.
bool Lexer::atTerminator() {
  char32_t r = peek();
  if (isSpace(r)) return true;
  switch (r) {
    case kEof:
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
    default:
      break;
  }
  // One closing brace is enough here; whether the full delimiter follows is checked by
  // lexInsideAction.
  return r == static_cast<char32_t>(kRightDelim[0]);
}

void Lexer::atRightDelim(bool& delim, bool& trimSpaces) const {
  std::string_view rest = input_.substr(pos_);
  if (hasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
    delim = true;
    trimSpaces = true;
    return;
  }
  delim = rest.starts_with(kRightDelim);
  trimSpaces = false;
}

bool Lexer::lexText() {
  width_ = 0;
  std::size_t x = input_.find(kLeftDelim, pos_);
  if (x == std::string_view::npos) {
    // No further action: the rest is text. Newlines are counted before emit, because emit copies
    // line_ as the start line of the next item.
    pos_ = static_cast<int>(input_.size());
    if (pos_ > start_) {
      line_ += countNewlines(input_.substr(start_, pos_ - start_));
      emit(ItemType::Text);
      state_ = nullptr;
      // The Eof item follows on the next call (state is gone).
      return true;
    }
    emit(ItemType::Eof);
    return false;
  }
  int ldn = static_cast<int>(kLeftDelim.size());
  pos_ = static_cast<int>(x);
  int trimLength = 0;
  if (hasLeftTrimMarker(input_.substr(pos_ + ldn))) {
    trimLength = rightTrimLength(input_.substr(start_, pos_ - start_));
  }
  // Steps back over the blanks that a trim marker removes, so the Text item ends before them: "ab
  // {{- x}}" gives "ab". The position is restored afterwards, and ignore drops the blanks while
  // still counting their lines.
  pos_ -= trimLength;
  bool emitted = false;
  if (pos_ > start_) {
    line_ += countNewlines(input_.substr(start_, pos_ - start_));
    emit(ItemType::Text);
    emitted = true;
  }
  pos_ += trimLength;
  ignore();
  state_ = &Lexer::lexLeftDelim;
  // With a Text item pending, the delimiter must wait for the next call; otherwise it can be
  // scanned at once.
  if (emitted) return true;
  return lexLeftDelim();
}

bool Lexer::lexLeftDelim() {
  state_ = &Lexer::lexLeftDelim;
  pos_ += static_cast<int>(kLeftDelim.size());
  bool trimSpace = hasLeftTrimMarker(input_.substr(pos_));
  int afterMarker = trimSpace ? kTrimMarkerLen : 0;
  if (input_.substr(pos_ + afterMarker).starts_with(kLeftComment)) {
    pos_ += afterMarker;
    ignore();
    return lexComment();
  }
  emit(ItemType::LeftDelim);
  pos_ += afterMarker;
  ignore();
  parenDepth_ = 0;
  state_ = &Lexer::lexInsideAction;
  return true;
}

bool Lexer::lexComment() {
  pos_ += static_cast<int>(kLeftComment.size());
  std::size_t x = input_.find(kRightComment, pos_);
  if (x == std::string_view::npos) return errorf("unclosed comment");
  pos_ = static_cast<int>(x + kRightComment.size());
  bool delim = false, trimSpace = false;
  atRightDelim(delim, trimSpace);
  if (!delim) return errorf("comment ends before closing delimiter");
  if (trimSpace) pos_ += kTrimMarkerLen;
  pos_ += static_cast<int>(kRightDelim.size());
  if (trimSpace) pos_ += leftTrimLength(input_.substr(pos_));
  ignore();
  state_ = &Lexer::lexText;
  return true;
}

// The trim marker is dropped before emit, so the item holds just the delimiter; the blanks after
// it are dropped afterwards, so the next text starts at its first non-blank.
bool Lexer::lexRightDelim() {
  bool trimSpace = hasRightTrimMarker(input_.substr(pos_));
  if (trimSpace) {
    pos_ += kTrimMarkerLen;
    ignore();
  }
  pos_ += static_cast<int>(kRightDelim.size());
  emit(ItemType::RightDelim);
  if (trimSpace) {
    pos_ += leftTrimLength(input_.substr(pos_));
    ignore();
  }
  state_ = &Lexer::lexText;
  return true;
}

bool Lexer::lexInsideAction() {
  state_ = &Lexer::lexInsideAction;
  bool delim = false, trim = false;
  // Must come before the blank and '-' cases, or " -}}" would be read as a space and a number.
  atRightDelim(delim, trim);
  if (delim) {
    if (parenDepth_ == 0) return lexRightDelim();
    return errorf("unclosed left paren");
  }
  char32_t r = next();
  if (r == kEof) return errorf("unclosed action");
  if (isSpace(r)) {
    backup();
    return lexSpace();
  }
  switch (r) {
    case '=':
      emit(ItemType::Assign);
      return true;
    case ':':
      if (next() != '=') return errorf("expected :=");
      emit(ItemType::Declare);
      return true;
    case '|':
      emit(ItemType::Pipe);
      return true;
    case '"':
      return lexQuote();
    case '`':
      return lexRawQuote();
    case '$':
      return lexVariable();
    case '\'':
      return lexChar();
    case '(':
      emit(ItemType::LeftParen);
      parenDepth_++;
      return true;
    case ')':
      // The parser sees the parenthesis before the error and may report it first.
      emit(ItemType::RightParen);
      parenDepth_--;
      // Only one item fits in the slot, so the error is left to a state of its own on the next
      // call.
      if (parenDepth_ < 0) state_ = &Lexer::lexUnbalancedParen;
      return true;
    default:
      break;
  }
  if (r == '.') {
    // ".field" unless a digit follows, which makes a number like .5.
    if (pos_ < static_cast<int>(input_.size())) {
      char c = input_[pos_];
      if (c < '0' || c > '9') return lexFieldOrVariable(ItemType::Field);
    }
    backup();
    return lexNumber();
  }
  if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
    backup();
    return lexNumber();
  }
  if (isAlphaNumeric(r)) {
    backup();
    return lexIdentifier();
  }
  if (r < 0x80 && core::isPrint(r)) {
    emit(ItemType::Char);
    return true;
  }
  return errorf("unrecognized character in action: " + runeName(r));
}

bool Lexer::lexUnbalancedParen() {
  return errorf("unexpected right paren " + runeName(')'));
}

// Expects pos_ at the first blank. In "x  -}}" it takes both blanks, then gives one back: Space
// holds the first, and the second stays as part of the trim marker.
bool Lexer::lexSpace() {
  int numSpaces = 0;
  while (isSpace(peek())) {
    next();
    numSpaces++;
  }
  // A trim-marked closing delimiter starts with a blank; leave that blank for it.
  std::string_view fromLast = input_.substr(pos_ - 1);
  if (hasRightTrimMarker(fromLast) && fromLast.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
    backup();
    if (numSpaces == 1) return lexRightDelim();
  }
  emit(ItemType::Space);
  return true;
}

bool Lexer::lexIdentifier() {
  char32_t r;
  while (isAlphaNumeric(r = next())) {
  }
  backup();
  std::string_view word = input_.substr(start_, pos_ - start_);
  // r still holds the rune that ended the word, so the message names it: "ab#" reports '#'.
  if (!atTerminator()) return errorf("bad character " + runeName(r));
  ItemType kw = keyword(word);
  if (kw != ItemType::Identifier) {
    emit(kw);
  } else if (word[0] == '.') {
    emit(ItemType::Field);
  } else if (word == "true" || word == "false") {
    emit(ItemType::Bool);
  } else {
    emit(ItemType::Identifier);
  }
  return true;
}

bool Lexer::lexVariable() {
  if (atTerminator()) {
    emit(ItemType::Variable);
    return true;
  }
  return lexFieldOrVariable(ItemType::Variable);
}

// Called with the '.' or '$' already read. If nothing follows, the result is Dot or a bare
// Variable; otherwise the item includes that first character, as in ".name".
bool Lexer::lexFieldOrVariable(ItemType t) {
  if (atTerminator()) {
    emit(t == ItemType::Variable ? ItemType::Variable : ItemType::Dot);
    return true;
  }
  char32_t r;
  while (isAlphaNumeric(r = next())) {
  }
  backup();
  if (!atTerminator()) return errorf("bad character " + runeName(r));
  emit(t);
  return true;
}

bool Lexer::lexChar() {
  for (;;) {
    char32_t r = next();
    if (r == '\\') {
      r = next();
      // Skips the escaped character, so \' does not end the constant. A backslash before a newline
      // or the end of input falls through to the error.
      if (r != kEof && r != '\n') continue;
    }
    if (r == kEof || r == '\n') return errorf("unterminated character constant");
    if (r == '\'') break;
  }
  emit(ItemType::CharConstant);
  return true;
}

bool Lexer::lexNumber() {
  if (!scanNumber()) {
    return errorf("bad number syntax: " + core::quote(input_.substr(start_, pos_ - start_)));
  }
  char32_t sign = peek();
  if (sign == '+' || sign == '-') {
    // A second signed part makes a complex constant and must end in 'i': "1+2i" is accepted, "1+2"
    // is an error.
    if (!scanNumber() || input_[pos_ - 1] != 'i') {
      return errorf("bad number syntax: " + core::quote(input_.substr(start_, pos_ - start_)));
    }
    emit(ItemType::Complex);
  } else {
    emit(ItemType::Number);
  }
  return true;
}

bool Lexer::scanNumber() {
  accept("+-");
  std::string_view digits = "0123456789_";
  if (accept("0")) {
    // A leading 0 does not make a float octal.
    if (accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (accept("oO")) {
      digits = "01234567_";
    } else if (accept("bB")) {
      digits = "01_";
    }
  }
  acceptRun(digits);
  if (accept(".")) acceptRun(digits);
  // The length of digits tells the base: 11 characters mean decimal, 23 mean hexadecimal. So 'e'
  // starts an exponent only in decimal, being a digit in 0x1e3, and 'p' only in hexadecimal, as in
  // 0x1p-4.
  if (digits.size() == 10 + 1 && accept("eE")) {
    accept("+-");
    acceptRun("0123456789_");
  }
  if (digits.size() == 16 + 6 + 1 && accept("pP")) {
    accept("+-");
    acceptRun("0123456789_");
  }
  accept("i");
  if (isAlphaNumeric(peek())) {
    // Takes the offending character in, so that the message shows it: "3k" rather than "3".
    next();
    return false;
  }
  return true;
}

bool Lexer::lexQuote() {
  for (;;) {
    char32_t r = next();
    if (r == '\\') {
      r = next();
      if (r != kEof && r != '\n') continue;
    }
    if (r == kEof || r == '\n') return errorf("unterminated quoted string");
    if (r == '"') break;
  }
  emit(ItemType::String);
  return true;
}

// Backslashes have no meaning here and newlines are allowed; next counts them, while the item
// keeps the line of its opening backquote.
bool Lexer::lexRawQuote() {
  for (;;) {
    char32_t r = next();
    if (r == kEof) return errorf("unterminated raw quoted string");
    if (r == '`') break;
  }
  emit(ItemType::RawString);
  return true;
}

}  // namespace vessin::tmpl
