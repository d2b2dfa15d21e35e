/*
 * Implements the functions that templates call by name, together with the truth test behind
 * conditions and not. findBuiltin hands out rows of one constant table, and a row holds the
 * parameter count and kinds next to the function to run. The caller has to check the arguments
 * against the row first, since functions such as fnLt and fnLen subscript args without testing its
 * size. An implementation returns a Val or throws CallError through fail. The rows for and and or
 * hold a Lazy mark instead of an implementation, so their Impl is null and must not be called.
 */
#include "tmpl/funcs.hpp"

#include <fmt/format.h>

#include <array>

#include "core/unicode.hpp"
#include "tmpl/gofmt.hpp"

namespace vessin::tmpl {

namespace {

using core::Value;

// Ends the current call by throwing. Being noreturn, it lets a function that returns a value
// finish on a fail without a return after it.
[[noreturn]] void fail(std::string msg) {
  throw CallError{core::Error(std::move(msg))};
}

[[noreturn]] void tooLong(const CallContext& ctx) {
  fail(fmt::format("text result longer than {} bytes", ctx.MaxText));
}

// Final check for functions that build text: their loops and the printer test the size between
// pieces, so the last piece can still pass the limit. A text of exactly MaxText bytes is accepted.
Val text(const CallContext& ctx, std::string s) {
  if (s.size() > ctx.MaxText) tooLong(ctx);
  return Val::of(Value(std::move(s)));
}

Val boolean(bool b) {
  return Val::of(Value(b));
}

// Values quoted in error messages are cut after this many bytes.
constexpr std::size_t kMaxShown = std::size_t(1) << 20;

// The %s form of a value, as comparison errors show it.
std::string asS(const Val& v) {
  std::string out;
  // The result is ignored because a text cut at the limit still serves in an error message.
  goSprintf(out, "%s", std::span<const Val>(&v, 1), kMaxShown);
  return out;
}

// --- Comparisons ---------------------------------------------------------

enum class BasicKind { Invalid, Bool, Int, Float, String, Uint, Complex };

BasicKind basicKind(const Val& v) {
  // Complex has to be tested first: the wrapped value holds just the real part, so the switch
  // would class the number as a Float. Null, times, lists and maps come out as Invalid, which
  // sends eqPair on to eqComplex.
  if (v.isComplex()) return BasicKind::Complex;
  switch (v->kind()) {
    case Value::Kind::Bool:
      return BasicKind::Bool;
    case Value::Kind::Int:
      return BasicKind::Int;
    case Value::Kind::Uint:
      return BasicKind::Uint;
    case Value::Kind::Float:
      return BasicKind::Float;
    case Value::Kind::String:
      return BasicKind::String;
    default:
      return BasicKind::Invalid;
  }
}

// The reflection kind family that decides whether two non-basic values compare.
int shapeOf(const Val& v) {
  // Both map kinds share a number, so a text-keyed map and an any-keyed one count as the same type
  // here. eqComplex sees no basic kinds, which leaves times for the default.
  switch (v->kind()) {
    case Value::Kind::Null:
      return 0;
    case Value::Kind::List:
      return 1;
    case Value::Kind::Map:
    case Value::Kind::AnyMap:
      return 2;
    default:
      return 3;
  }
}

const char kBadComparisonType[] = "invalid type for comparison";
const char kBadComparison[] = "incompatible types for comparison";

// Equality of two values that are not numbers, text or booleans.
bool eqComplex(const Val& a, const Val& b) {
  // Null passes the first test against any shape, so a list against nil is false and nil against
  // nil is true. A list against a map fails with both types named, and two lists or two maps fail
  // as non-comparable. That leaves two times, compared by value.
  int ka = shapeOf(a), kb = shapeOf(b);
  if (ka != kb && ka != 0 && kb != 0) {
    std::string shownB;
    appendV(shownB, b, kMaxShown);
    fail(fmt::format("non-comparable types {}: {}, {}: {}", asS(a), a.typeName(), b.typeName(),
                     shownB));
  }
  if (a.isNil() || b.isNil()) return a.isNil() == b.isNil();
  if (ka != 3) fail(fmt::format("non-comparable type {}: {}", asS(b), b.typeName()));
  return a.get() == b.get();
}

// Takes the kind of a from the caller, so that fnEq works it out once for all its comparisons. k1
// must be basicKind(a), because it decides which accessor is used on a.
bool eqPair(const Val& a, BasicKind k1, const Val& b) {
  BasicKind k2 = basicKind(b);
  if (k1 != k2) {
    if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
      // The sign test has to come before the cast: -1 cast to unsigned is 18446744073709551615 and
      // would equal that unsigned number.
      return a->asInt() >= 0 && static_cast<uint64_t>(a->asInt()) == b->asUint();
    }
    if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
      return b->asInt() >= 0 && a->asUint() == static_cast<uint64_t>(b->asInt());
    }
    // Kinds that differ are an error, so the integer 1 against the float 1.0 fails. With nil on
    // either side the answer is plain false.
    if (!a.isNil() && !b.isNil()) fail(kBadComparison);
    return false;
  }
  switch (k1) {
    case BasicKind::Bool:
      return a->asBool() == b->asBool();
    case BasicKind::Float:
      return a->asFloat() == b->asFloat();
    case BasicKind::Int:
      return a->asInt() == b->asInt();
    case BasicKind::String:
      return a->asString() == b->asString();
    case BasicKind::Uint:
      return a->asUint() == b->asUint();
    case BasicKind::Complex:
      return a.real() == b.real() && a.imag() == b.imag();
    case BasicKind::Invalid:
      return eqComplex(a, b);
  }
  return false;
}

Val fnEq(const CallContext&, std::vector<Val>& args) {
  if (args.size() < 2) fail("missing argument for comparison");
  BasicKind k1 = basicKind(args[0]);
  // Compares the first argument with each later one and stops at the first match, so arguments
  // after a match are not type-checked: eq 1 1 "a" is true, while eq 1 "a" 1 fails at the text.
  for (std::size_t i = 1; i < args.size(); i++) {
    if (eqPair(args[0], k1, args[i])) return boolean(true);
  }
  return boolean(false);
}

Val fnNe(const CallContext& c, std::vector<Val>& args) {
  return boolean(!fnEq(c, args)->asBool());
}

// Both sides are tested for Invalid before the kinds are compared, so a list or nil is reported as
// an invalid type, not as a mismatch. Two booleans or two complex numbers have equal kinds but no
// order and fail in the default case.
bool lessThan(const Val& a, const Val& b) {
  BasicKind k1 = basicKind(a);
  if (k1 == BasicKind::Invalid) fail(kBadComparisonType);
  BasicKind k2 = basicKind(b);
  if (k2 == BasicKind::Invalid) fail(kBadComparisonType);
  if (k1 != k2) {
    if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
      // A negative signed number is below every unsigned one, so the sign settles the result
      // before the cast: -1 against 0 is true here, and 0 against -1 is false in the mirrored
      // branch below.
      return a->asInt() < 0 || static_cast<uint64_t>(a->asInt()) < b->asUint();
    }
    if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
      return b->asInt() >= 0 && a->asUint() < static_cast<uint64_t>(b->asInt());
    }
    fail(kBadComparison);
  }
  switch (k1) {
    case BasicKind::Float:
      return a->asFloat() < b->asFloat();
    case BasicKind::Int:
      return a->asInt() < b->asInt();
    case BasicKind::String:
      return a->asString() < b->asString();
    case BasicKind::Uint:
      return a->asUint() < b->asUint();
    default:
      fail(kBadComparisonType);
  }
}

bool lessOrEqual(const Val& a, const Val& b) {
  // lessThan runs first and throws for pairs that have no order, so eqPair is reached only with
  // comparable kinds.
  if (lessThan(a, b)) return true;
  return eqPair(a, basicKind(a), b);
}

Val fnLt(const CallContext&, std::vector<Val>& a) {
  return boolean(lessThan(a[0], a[1]));
}
Val fnLe(const CallContext&, std::vector<Val>& a) {
  return boolean(lessOrEqual(a[0], a[1]));
}
Val fnGt(const CallContext&, std::vector<Val>& a) {
  // gt and ge are the negations of le and lt. A NaN operand makes both of those false, so gt and
  // ge return true for it.
  return boolean(!lessOrEqual(a[0], a[1]));
}
Val fnGe(const CallContext&, std::vector<Val>& a) {
  return boolean(!lessThan(a[0], a[1]));
}

// --- Indexing ------------------------------------------------------------

// An integer index in [0, cap].
std::size_t indexArg(const Val& index, std::size_t cap) {
  // An index held in an interface is refused here. fnIndex unwraps its indexes before they arrive,
  // while fnSlice passes them as they are, so this test takes effect for slice.
  if (index.iface()) fail("cannot index slice/array with type interface {}");
  int64_t x = 0;
  if (index->isInt()) {
    x = index->asInt();
  } else if (index->isUint()) {
    // An unsigned index above the signed range turns negative in the cast and is then refused by
    // the range test: 18446744073709551615 becomes -1.
    x = static_cast<int64_t>(index->asUint());
  } else if (index.isNil()) {
    fail("cannot index slice/array with nil");
  } else {
    fail(fmt::format("cannot index slice/array with type {}", index.typeName()));
  }
  // x equal to cap is let through because a slice may end there. indexOne, which needs an existing
  // element, refuses that value itself.
  if (x < 0 || static_cast<uint64_t>(x) > cap) fail(fmt::format("index out of range: {}", x));
  return static_cast<std::size_t>(x);
}

Val indexMap(const Val& item, const Val& index) {
  const Value& m = item.get();
  if (m.isMap()) {
    // A text-keyed map accepts text indexes and fails on others, but a key that is absent is no
    // error: the result is then an empty Val marked as interface.
    if (index.isNil()) fail("value is nil; should be of type string");
    if (!index->isString()) {
      fail(fmt::format("value has type {}; should be string", index.typeName()));
    }
    const Value* e = m.find(index->asString());
    return e != nullptr ? item.child(*e) : Val().asIface();
  }
  // Keys of any type are searched one by one, so the cost grows with the map. A byte index matches
  // no key, even one holding the same unsigned number.
  for (const auto& [k, e] : m.asAnyMap()) {
    if (!index.isByte() && k == index.get()) return item.child(e);
  }
  return Val().asIface();
}

Val indexOne(const Val& item, const Val& index) {
  if (item.isNil()) fail("index of nil pointer");
  const Value& v = item.get();
  switch (v.kind()) {
    case Value::Kind::List: {
      std::size_t x = indexArg(index, v.asList().size());
      if (x == v.asList().size()) fail("reflect: slice index out of range");
      return item.child(v.asList()[x]);
    }
    case Value::Kind::String: {
      std::size_t x = indexArg(index, v.asString().size());
      if (x == v.asString().size()) fail("reflect: string index out of range");
      // Text is indexed by byte, not by character: index 0 of "é" in UTF-8 gives the byte 195.
      return Val::byte(static_cast<uint8_t>(v.asString()[x]));
    }
    case Value::Kind::Map:
    case Value::Kind::AnyMap:
      return indexMap(item, index);
    default:
      fail(fmt::format("can't index item of type {}", item.typeName()));
  }
}

Val fnIndex(const CallContext&, std::vector<Val>& args) {
  Val item = args[0];
  if (item.isNil()) fail("index of untyped nil");
  // Unlike slice, index looks inside interface-held indexes.
  for (std::size_t i = 1; i < args.size(); i++) {
    item = indexOne(item, args[i].unwrapped());
  }
  return item;
}

// Copies the chosen elements but remembers the list they came from, so a later slice can reach
// past the current length up to the capacity. Slicing [a b c d e] from 1 to 3 gives [b c] with Off
// 1 and Cap 4, and slicing that from 0 to 4 gives [b c d e].
Val sliceList(const Val& item, const std::vector<Val>& args) {
  const std::shared_ptr<const SliceBacking>& b = item.backing();
  SliceBacking base = b ? *b : SliceBacking{item.get(), 0, item->asList().size()};
  // The end defaults to the current length, not the capacity. On [b c] with capacity 4, a start of
  // 3 alone passes indexArg but then fails as 3 > 2.
  std::size_t idx[3] = {0, item->asList().size(), 0};
  for (std::size_t i = 1; i < args.size(); i++) {
    idx[i - 1] = indexArg(args[i], base.Cap);
  }
  if (idx[0] > idx[1]) fail(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
  std::size_t cap = base.Cap;
  if (args.size() == 4) {
    if (idx[1] > idx[2]) fail(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
    // A third index lowers the capacity kept in the result: 1 3 3 leaves Cap 3 - 1 = 2, so later
    // slices cannot go past those two elements.
    cap = idx[2];
  }
  const Value::List& all = base.Base.asList();
  Value::List out(all.begin() + static_cast<std::ptrdiff_t>(base.Off + idx[0]),
                  all.begin() + static_cast<std::ptrdiff_t>(base.Off + idx[1]));
  Val r = Val::of(Value(std::move(out)));
  r.setBacking(std::make_shared<const SliceBacking>(
      SliceBacking{base.Base, base.Off + idx[0], cap - idx[0]}));
  return r;
}

Val fnSlice(const CallContext&, std::vector<Val>& args) {
  const Val& item = args[0];
  if (item.isNil()) fail("slice of untyped nil");
  // The count includes the item, so 4 means three indexes. This test and the one for text below
  // keep the writes to the idx arrays in bounds.
  if (args.size() > 4) fail(fmt::format("too many slice indexes: {}", args.size() - 1));
  if (item->isString()) {
    if (args.size() == 4) fail("cannot 3-index slice a string");
    const std::string& s = item->asString();
    std::size_t idx[2] = {0, s.size()};
    for (std::size_t i = 1; i < args.size(); i++)
      idx[i - 1] = indexArg(args[i], s.size());
    if (idx[0] > idx[1]) fail(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
    // Positions are bytes, so a cut can fall inside a multi-byte character.
    return Val::of(Value(s.substr(idx[0], idx[1] - idx[0])));
  }
  if (!item->isList()) fail(fmt::format("can't slice item of type {}", item.typeName()));
  return sliceList(item, args);
}

Val fnLen(const CallContext&, std::vector<Val>& args) {
  const Val& v = args[0];
  if (v.isNil()) {
    if (v.iface()) fail("len of nil pointer");
    fail("reflect: call of reflect.Value.Type on zero Value");
  }
  switch (v->kind()) {
    case Value::Kind::String:
      // The length of text is in bytes, as in index and slice.
      return Val::of(Value(static_cast<int64_t>(v->asString().size())));
    case Value::Kind::List:
      return Val::of(Value(static_cast<int64_t>(v->asList().size())));
    case Value::Kind::Map:
      return Val::of(Value(static_cast<int64_t>(v->asMap().size())));
    case Value::Kind::AnyMap:
      return Val::of(Value(static_cast<int64_t>(v->asAnyMap().size())));
    default:
      break;
  }
  fail(fmt::format("len of type {}", v.typeName()));
}

Val fnNot(const CallContext&, std::vector<Val>& args) {
  return boolean(!truth(args[0]));
}

Val fnCall(const CallContext&, std::vector<Val>& args) {
  // This function throws on every path; the argument only decides which message is used.
  if (args[0].isNil()) fail("call of nil");
  fail(fmt::format("non-function of type {}", args[0].typeName()));
}

// --- Printing and escaping ---------------------------------------------------

Val fnPrint(const CallContext& c, std::vector<Val>& args) {
  std::string out;
  if (!goSprint(out, args, false, c.MaxText)) tooLong(c);
  return text(c, std::move(out));
}

Val fnPrintln(const CallContext& c, std::vector<Val>& args) {
  std::string out;
  if (!goSprint(out, args, true, c.MaxText)) tooLong(c);
  return text(c, std::move(out));
}

Val fnPrintf(const CallContext& c, std::vector<Val>& args) {
  std::string out;
  // The table declares the first parameter as String, and asString relies on the caller having
  // checked that.
  if (!goSprintf(out, args[0]->asString(), std::span<const Val>(args).subspan(1), c.MaxText)) {
    tooLong(c);
  }
  return text(c, std::move(out));
}

// The text an escaping function works on: one text argument as it is, else
// the arguments printed together with missing values as "<no value>".
std::string evalArgs(const CallContext& c, const std::vector<Val>& args) {
  if (args.size() == 1 && args[0]->isString()) return args[0]->asString();
  static const Value kNoValue("<no value>");
  std::vector<Val> shown;
  shown.reserve(args.size());
  for (const Val& a : args) {
    // A lone nil goes this way too, since the shortcut above takes text only; the angle brackets
    // of its replacement are then escaped by the calling function.
    shown.push_back(a.isNil() ? Val::ref(kNoValue, false) : a);
  }
  std::string s;
  if (!goSprint(s, shown, false, c.MaxText)) tooLong(c);
  return s;
}

Val fnHTML(const CallContext& c, std::vector<Val>& args) {
  std::string s = evalArgs(c, args);
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Testing in the loop bounds the growth: one character adds at most five bytes, so out is
    // stopped just past the limit instead of reaching five times the input. Working by byte is
    // fine for UTF-8, as the characters replaced are all ASCII.
    if (out.size() > c.MaxText) tooLong(c);
    switch (ch) {
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return text(c, std::move(out));
}

void jsEscapeASCII(std::string& out, unsigned char ch) {
  switch (ch) {
    case '\\':
      out += "\\\\";
      return;
    case '\'':
      out += "\\'";
      return;
    case '"':
      out += "\\\"";
      return;
    case '<':
      out += "\\u003C";
      return;
    case '>':
      out += "\\u003E";
      return;
    case '&':
      out += "\\u0026";
      return;
    case '=':
      out += "\\u003D";
      return;
    default:
      out += fmt::format("\\u00{:02X}", ch);
  }
}

Val fnJS(const CallContext& c, std::vector<Val>& args) {
  std::string s = evalArgs(c, args);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (out.size() > c.MaxText) tooLong(c);
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x80) {
      bool special = ch < ' ' || ch == '\\' || ch == '\'' || ch == '"' || ch == '<' || ch == '>' ||
                     ch == '&' || ch == '=';
      if (special) {
        jsEscapeASCII(out, ch);
      } else {
        out.push_back(static_cast<char>(ch));
      }
      i++;
      continue;
    }
    core::DecodedRune d = core::decodeRune(std::string_view(s).substr(i));
    if (core::isPrint(d.Rune)) {
      out.append(s, i, d.Size);
    } else {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(d.Rune));
    }
    i += d.Size;
  }
  return text(c, std::move(out));
}

Val fnURLQuery(const CallContext& c, std::vector<Val>& args) {
  std::string s = evalArgs(c, args);
  std::string out;
  for (char ch : s) {
    if (out.size() > c.MaxText) tooLong(c);
    unsigned char u = static_cast<unsigned char>(ch);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out.push_back(ch);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      // Escapes are made per byte, so a multi-byte character yields several: "é" becomes %C3%A9.
      out += fmt::format("%{:02X}", u);
    }
  }
  return text(c, std::move(out));
}

constexpr Param A = Param::Any;
constexpr Param S = Param::String;

// A parameter count includes the one that repeats, which is why fnEq tests for its second argument
// itself. One-parameter rows still fill both kinds, but NumIn tells how many apply. The array size
// must match the rows: a larger one leaves entries with an empty name that findBuiltin could
// return for an empty name.
const std::array<FuncDef, 19> kBuiltins = {{
    {"and", 2, {A, A}, true, nullptr, FuncDef::Lazy::And},
    {"call", 2, {A, A}, true, fnCall},
    {"eq", 2, {A, A}, true, fnEq},
    {"ge", 2, {A, A}, false, fnGe},
    {"gt", 2, {A, A}, false, fnGt},
    {"html", 1, {A, A}, true, fnHTML},
    {"index", 2, {A, A}, true, fnIndex},
    {"js", 1, {A, A}, true, fnJS},
    {"le", 2, {A, A}, false, fnLe},
    {"len", 1, {A, A}, false, fnLen},
    {"lt", 2, {A, A}, false, fnLt},
    {"ne", 2, {A, A}, false, fnNe},
    {"not", 1, {A, A}, false, fnNot},
    {"or", 2, {A, A}, true, nullptr, FuncDef::Lazy::Or},
    {"print", 1, {A, A}, true, fnPrint},
    {"printf", 2, {S, A}, true, fnPrintf},
    {"println", 1, {A, A}, true, fnPrintln},
    {"slice", 2, {A, A}, true, fnSlice},
    {"urlquery", 1, {A, A}, true, fnURLQuery},
}};

}  // namespace

// The search is linear, so the order of the rows carries no meaning. The pointer refers to the
// constant table and stays valid while the program runs.
const FuncDef* findBuiltin(std::string_view name) {
  for (const FuncDef& f : kBuiltins) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

bool truth(const Val& v) {
  // As in basicKind, complex goes first, since the kind alone covers just the real part: 0+2i has
  // to count as true.
  if (v.isComplex()) return v.real() != 0 || v.imag() != 0;
  const Value& x = v.get();
  switch (x.kind()) {
    case Value::Kind::Null:
      return false;
    case Value::Kind::Bool:
      return x.asBool();
    case Value::Kind::Int:
      return x.asInt() != 0;
    case Value::Kind::Uint:
      return x.asUint() != 0;
    case Value::Kind::Float:
      // NaN differs from zero and is therefore true.
      return x.asFloat() != 0;
    case Value::Kind::String:
      return !x.asString().empty();
    case Value::Kind::Time:
      return true;
    case Value::Kind::List:
      return !x.asList().empty();
    case Value::Kind::Map:
      return !x.asMap().empty();
    case Value::Kind::AnyMap:
      return !x.asAnyMap().empty();
  }
  return false;
}

}  // namespace vessin::tmpl
