#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vessin::tmpl {

// Kinds of lexical items of the template language. Keywords follow Keyword.
enum class ItemType : uint8_t {
  Error,         // error text in val
  Bool,          // true, false
  Char,          // a printable ASCII character the grammar uses (a comma)
  CharConstant,  // 'x'
  Comment,
  Complex,     // 1+2i
  Assign,      // =
  Declare,     // :=
  Eof,         //
  Field,       // .name
  Identifier,  // a function name
  LeftDelim,   // {{
  LeftParen,
  Number,
  Pipe,  // |
  RawString,
  RightDelim,  // }}
  RightParen,
  Space,
  String,
  Text,      // text outside actions
  Variable,  // $name or $
  Keyword,   // marker only
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

// One lexical item: its type, byte offset and line in the input, and its text
// (a view into the input, or the message of an Error item).
struct Item {
  ItemType Type = ItemType::Eof;
  int Pos = 0;
  std::string_view Val;
  int Line = 1;
};

// The item as the parser names it in messages: EOF, <keyword>, or the quoted text.
std::string describe(const Item& item);

// Splits template text into items on demand. After an Error or Eof item the
// lexer keeps returning Eof. The input must outlive the lexer and its items.
class Lexer {
 public:
  explicit Lexer(std::string_view input);
  Item nextItem();

 private:
  using StateFn = bool (Lexer::*)();  // false ends lexing

  char32_t next();
  char32_t peek();
  void backup();
  void emit(ItemType t);
  void ignore();
  bool accept(std::string_view valid);
  void acceptRun(std::string_view valid);
  bool errorf(std::string msg);
  bool atTerminator();
  void atRightDelim(bool& delim, bool& trimSpaces) const;

  bool lexText();
  bool lexLeftDelim();
  bool lexComment();
  bool lexRightDelim();
  bool lexInsideAction();
  bool lexSpace();
  bool lexUnbalancedParen();
  bool lexIdentifier();
  bool lexFieldOrVariable(ItemType t);
  bool lexVariable();
  bool lexChar();
  bool lexNumber();
  bool scanNumber();
  bool lexQuote();
  bool lexRawQuote();

  std::string_view input_;
  int pos_ = 0;
  int start_ = 0;
  int width_ = 0;
  int line_ = 1;
  int startLine_ = 1;
  int parenDepth_ = 0;
  StateFn state_;
  bool havePending_ = false;
  Item pending_;
  std::string errText_;
};

}  // namespace vessin::tmpl
