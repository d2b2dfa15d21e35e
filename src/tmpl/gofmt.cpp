/*
 * Prints template values by the rules of Go's fmt package, including its in-text reports such as
 * %!d(string=hi). goSprintf, goSprint and appendV each put a Printer on the caller's string and
 * append to it. For a format, doPrintf copies literal text, resets the flags for each verb and
 * reads them, then passes the operand to printVal, which chooses a formatter by kind; most text
 * leaves through pad. The printer also remembers the current operand, so that badVerb can name it.
 * Sizes are checked between pieces, so the output may pass the limit before false is returned.
 */
#include "tmpl/gofmt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/format.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace vessin::tmpl {

namespace {

using core::Value;

// The seventeenth character, at index 16, is the letter of the 0x prefix, so passing a digit set
// also chooses the prefix's case.
constexpr std::string_view kLower = "0123456789abcdefx";
constexpr std::string_view kUpper = "0123456789ABCDEFX";
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr int kTooLarge = 1000000;  // widths and precisions beyond this are refused

bool validRune(uint64_t r) {
  // Surrogates, 0xD800 to 0xDFFF, are not characters of their own and are refused with values
  // above the maximum.
  return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF);
}

// Seconds from January 1 of year 1 to the Unix epoch, as time values count them.
constexpr int64_t kUnixToInternal = 62135596800LL;

void appendQuotedRune(std::string& out, char32_t r, bool ascii) {
  out.push_back('\'');
  if (!validRune(r)) r = core::kRuneError;
  core::appendEscapedRune(out, r, '\'', ascii);
  out.push_back('\'');
}

// Tells whether text can stand between backquotes unchanged. That rules out a backquote, control
// characters other than tab, a byte order mark and invalid UTF-8.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    core::DecodedRune d = core::decodeRune(s);
    s.remove_prefix(d.Size);
    if (d.Size > 1) {
      if (d.Rune == 0xFEFF) return false;
      continue;
    }
    // A replacement character decoded from a single byte means invalid input. A genuine U+FFFD
    // takes three bytes and was accepted above.
    if (d.Rune == core::kRuneError) return false;
    if ((d.Rune < ' ' && d.Rune != '\t') || d.Rune == '`' || d.Rune == 0x7F) return false;
  }
  return true;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    // ASCII, by far the most common, is one rune a byte.
    std::size_t size = static_cast<unsigned char>(s[0]) < 0x80 ? 1 : core::decodeRune(s).Size;
    // At least one byte is removed each time, so the loop ends whatever size the decoder reports.
    s.remove_prefix(std::max<std::size_t>(size, 1));
    n++;
  }
  return n;
}

// %b of a float: mantissa and binary exponent, -ddddp±ddd.
std::string floatB(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  bool neg = (bits >> 63) != 0;
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t(1) << 52) - 1);
  // An exponent field of 0 marks zero and subnormals: they use the scale of field 1 and have no
  // implicit leading bit. Other values get that bit added. For 1.0 the field is 1023, the mantissa
  // 2^52 and the exponent 1023 - 1075, which prints 4503599627370496p-52.
  if (exp == 0) {
    exp++;
  } else {
    mant |= uint64_t(1) << 52;
  }
  exp += -1023 - 52;
  return fmt::format("{}{}p{}{}", neg ? "-" : "", mant, exp >= 0 ? "+" : "", exp);
}

// %x of a float: -0x1.yyyyp±dd with prec hexadecimal digits (-1: as many as needed).
std::string floatX(double v, int prec, char verb) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  bool neg = (bits >> 63) != 0;
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t(1) << 52) - 1);
  if (exp == 0) {
    exp++;
  } else {
    mant |= uint64_t(1) << 52;
  }
  exp -= 1023;
  if (mant == 0) exp = 0;
  // Moves the leading bit from position 52 to 60, which leaves 15 whole hex digits below it. The
  // loop then brings subnormals to the same form, lowering the exponent for each shift.
  mant <<= 60 - 52;
  while (mant != 0 && (mant & (uint64_t(1) << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    // Rounds to prec digits, ties to even. extra holds the dropped bits, and or-ing in the last
    // kept bit pushes a tie over one half only when that bit is odd. For 1.5 with prec 0, mant is
    // 1 and extra exactly half, so mant becomes 2; the carry reaches bit 61 and is shifted back,
    // giving 0x1p+01.
    uint64_t extra = (mant << shift) & ((uint64_t(1) << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t(1) << 59)) mant++;
    mant <<= 60 - shift;
    if ((mant & (uint64_t(1) << 61)) != 0) {
      mant >>= 1;
      exp++;
    }
  }
  std::string_view hex = verb == 'X' ? kUpper : kLower;
  std::string out;
  if (neg) out.push_back('-');
  out.push_back('0');
  out.push_back(verb);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // After this shift the next digit lies in bits 60 to 63, and each further shift by 4 brings up
  // the following one.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; i++) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(verb == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  out += fmt::format("{:02}", exp);
  return out;
}

// strconv's float formats, with precisions beyond a double's exact digits
// handled by padding zeros (the digits there are zeros anyway).
std::string formatFloatAny(double v, char verb, int prec) {
  if (verb == 'b') return floatB(v);
  if (verb == 'x' || verb == 'X') return floatX(v, prec, verb);
  if (std::isnan(v) || std::isinf(v)) return core::formatFloat(v, verb, prec);
  if (verb == 'f') {
    // A double of at least 1 has no more than 52 fractional digits, and the smallest subnormal has
    // 1074, so digits past these caps are zeros. For 1.5 with precision 100, 64 digits are
    // formatted and 36 zeros added.
    int cap = std::fabs(v) >= 1 ? 64 : 1080;
    if (prec <= cap) return core::formatFloat(v, 'f', prec);
    std::string s = core::formatFloat(v, 'f', cap);
    s.append(static_cast<std::size_t>(prec - cap), '0');
    return s;
  }
  if (verb == 'e' || verb == 'E') {
    constexpr int cap = 800;
    if (prec <= cap) return core::formatFloat(v, verb, prec);
    std::string s = core::formatFloat(v, verb, cap);
    // The extra zeros belong to the mantissa, so they go in before the exponent letter. The cap of
    // 800 is above the 767 significant digits a double can need.
    s.insert(s.find(verb), static_cast<std::size_t>(prec - cap), '0');
    return s;
  }
  // Here the precision counts significant digits and trailing zeros are dropped, so lowering it to
  // 800 changes nothing. A precision of -1, the shortest exact form, passes through min untouched.
  return core::formatFloat(v, verb, std::min(prec, 800));
}

// The settings of one verb. For %v, printOperand moves Sharp to SharpV and Plus to PlusV, so that
// the number formatters do not take them for a base prefix or a sign.
struct Flags {
  bool Plus = false, Minus = false, Sharp = false, Space = false, Zero = false;
  bool PlusV = false, SharpV = false;
  bool WidPresent = false, PrecPresent = false;
  int Wid = 0, Prec = 0;
};

// What the printer is formatting, for %!verb(type=value) reports.
struct Operand {
  const Value* V = nullptr;
  bool IsByte = false;
  bool IsComplex = false;  // v holds the real part, imag the imaginary one
  double Imag = 0;
};

std::string typeOf(const Value& v, bool isByte) {
  // A byte is stored as an ordinary unsigned value, so its type name has to come from the flag.
  return isByte ? "uint8" : v.typeName();
}

// Appends to a string it does not own, which must outlive it. The flags last until they are
// replaced: doPrintf resets them for each verb, while the print functions keep the defaults
// throughout, so a formatter that changes a flag for its own use must put it back.
class Printer {
 public:
  explicit Printer(std::string& out, std::size_t limit = SIZE_MAX) : buf_(out), limit_(limit) {}

  // One operand of the language's own values, complex constants included.
  void printVal(const Val& v, char32_t verb) {
    if (!v.isComplex()) {
      printArg(v.get(), v.isByte(), verb);
      return;
    }
    // Recorded before formatting, because badVerb reads arg_ to report a complex number with both
    // its parts.
    arg_ = Operand{&v.get(), false, true, v.imag()};
    value_ = Operand{};
    if (verb == 'T') {
      fmtS("complex128");
      return;
    }
    if (verb == 'p') {
      badVerb(verb);
      return;
    }
    fmtComplex(v.real(), v.imag(), verb);
  }

  // "(re+imi)": each part formatted as a float with the verb and flags, the
  // imaginary part always signed.
  void fmtComplex(double re, double im, char32_t verb) {
    switch (verb) {
      case 'v':
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
      case 'f':
      case 'F':
      case 'e':
      case 'E': {
        bool oldPlus = f_.Plus;
        buf_ += '(';
        fmtFloat(re, verb);
        // Forces a sign on the imaginary part; the old flag is restored below for later operands.
        // Width applies to each part by itself, so %6.1f of 1+2i prints (   1.0  +2.0i).
        f_.Plus = true;
        fmtFloat(im, verb);
        buf_ += "i)";
        f_.Plus = oldPlus;
        return;
      }
      default:
        badVerb(verb);
    }
  }

  void printArg(const Value& v, bool isByte, char32_t verb) {
    // For null both records are left empty, and badVerb then writes nil without a type.
    arg_ = v.isNull() ? Operand{} : Operand{&v, isByte};
    value_ = Operand{};
    if (v.isNull()) {
      if (verb == 'T' || verb == 'v') {
        padString("<nil>");
      } else {
        badVerb(verb);
      }
      return;
    }
    if (verb == 'T') {
      fmtS(typeOf(v, isByte));
      return;
    }
    if (verb == 'p') {
      fmtPointer(v, 'p');
      return;
    }
    switch (v.kind()) {
      case Value::Kind::Bool:
        fmtBool(v.asBool(), verb);
        return;
      case Value::Kind::Float:
        fmtFloat(v.asFloat(), verb);
        return;
      case Value::Kind::Int:
        fmtInteger(static_cast<uint64_t>(v.asInt()), true, verb);
        return;
      case Value::Kind::Uint:
        fmtInteger(v.asUint(), false, verb);
        return;
      case Value::Kind::String:
        fmtString(v.asString(), verb);
        return;
      default:
        // Only times, lists and maps get here. A time may print itself as text; otherwise
        // printValue walks the structure from depth 0.
        if (!handleMethods(verb)) printValue(v, verb, 0);
    }
  }

  void doPrintf(std::string_view format, std::span<const Val> a, std::size_t maxLen);
  void doPrint(std::span<const Val> a, std::size_t maxLen);
  void doPrintln(std::span<const Val> a, std::size_t maxLen);
  bool Overflow = false;

 private:
  // Time values format themselves for the text verbs; %w is always misuse.
  bool handleMethods(char32_t verb) {
    // While badVerb prints an operand, times do not use their text form, so the report shows their
    // fields.
    if (erroring_) return false;
    if (verb == 'w') {
      badVerb(verb);
      return true;
    }
    const Value& v = *arg_.V;
    if (!v.isTime()) return false;
    // Tested before the plain verbs because %#v also arrives as v and wants the time.Date form
    // instead of the usual text.
    if (f_.SharpV) {
      fmtS(goString(v.asTime()));
      return true;
    }
    if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
      fmtString(core::formatGoString(v.asTime()), verb);
      return true;
    }
    return false;
  }

  static std::string goString(const core::Time& t) {
    static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    core::CivilTime c = core::civil(t);
    std::string loc = t.OffsetSec == 0 && t.Zone == "UTC"
                          ? "time.UTC"
                          : "time.Location(" + core::quote(t.Zone) + ")";
    return fmt::format("time.Date({}, time.{}, {}, {}, {}, {}, {}, {})", c.Year,
                       kMonths[c.Month - 1], c.Day, c.Hour, c.Minute, c.Second, t.Nsec, loc);
  }

  void printIface(const Value& e, char32_t verb, int depth) {
    if (e.isNull()) {
      // A null element is written the same way for any verb and without padding, unlike a null
      // operand, which printArg reports as a bad verb for anything but v and T.
      buf_ += f_.SharpV ? "interface {}(nil)" : "<nil>";
      return;
    }
    printValue(e, verb, depth + 1);
  }

  void printValue(const Value& v, char32_t verb, int depth) {
    // At depth 0 printArg has already tried handleMethods, so only nested values are offered to it
    // here.
    if (depth > 0 && !v.isNull()) {
      arg_ = Operand{&v, false};
      if (handleMethods(verb)) return;
    }
    // With arg_ cleared, badVerb reports value_, the element being printed, so %d of the list
    // ["a"] gives [%!d(string=a)].
    arg_ = Operand{};
    value_ = Operand{&v, false};
    switch (v.kind()) {
      case Value::Kind::Null:
        if (depth == 0) {
          buf_ += "<invalid reflect.Value>";
        } else if (verb == 'v') {
          buf_ += "<nil>";
        } else {
          badVerb(verb);
        }
        return;
      case Value::Kind::Bool:
        fmtBool(v.asBool(), verb);
        return;
      case Value::Kind::Int:
        fmtInteger(static_cast<uint64_t>(v.asInt()), true, verb);
        return;
      case Value::Kind::Uint:
        fmtInteger(v.asUint(), false, verb);
        return;
      case Value::Kind::Float:
        fmtFloat(v.asFloat(), verb);
        return;
      case Value::Kind::String:
        fmtString(v.asString(), verb);
        return;
      case Value::Kind::Time:
        printTimeStruct(v.asTime(), verb);
        return;
      case Value::Kind::List:
        printList(v, verb, depth);
        return;
      case Value::Kind::Map:
      case Value::Kind::AnyMap:
        printMap(v, verb, depth);
        return;
    }
  }

  void printList(const Value& v, char32_t verb, int depth) {
    if (f_.SharpV) {
      buf_ += v.typeName();
      buf_ += '{';
    } else {
      buf_ += '[';
    }
    bool first = true;
    for (const Value& e : v.asList()) {
      // Checked before each element so that a long list stops soon after the limit. The text is
      // then left cut, without its closing bracket, and Overflow tells the caller.
      if (full()) return;
      if (!first) buf_ += f_.SharpV ? ", " : " ";
      first = false;
      printIface(e, verb, depth + 1);
    }
    buf_ += f_.SharpV ? '}' : ']';
  }

  void printMap(const Value& v, char32_t verb, int depth) {
    if (f_.SharpV) {
      buf_ += v.typeName();
      buf_ += '{';
    } else {
      buf_ += "map[";
    }
    bool first = true;
    // Shared by both map kinds, which differ in how a key is printed. Once the limit is passed the
    // remaining entries are still visited but write nothing.
    auto entry = [&](auto&& printKey, const Value& val) {
      if (full()) return;
      if (!first) buf_ += f_.SharpV ? ", " : " ";
      first = false;
      printKey();
      buf_ += ':';
      printIface(val, verb, depth + 1);
    };
    if (v.isMap()) {
      for (const auto& [k, val] : v.asMap()) {
        // Wraps the text key so that it prints like any other value, quoted under %#v. It has to
        // live through the call to entry, because value_ points at it.
        Value key(k);
        entry([&] { printValue(key, verb, depth + 1); }, val);
      }
    } else {
      for (const auto& kv : v.asAnyMap()) {
        // Keys of any type may be null, so they take the same path as elements.
        entry([&] { printIface(kv.first, verb, depth + 1); }, kv.second);
      }
    }
    buf_ += f_.SharpV ? '}' : ']';
  }

  // A time value without its text form prints its fields: wall clock bits,
  // seconds since year 1, and the zone pointer (nil for UTC).
  void printTimeStruct(const core::Time& t, char32_t verb) {
    buf_ += '{';
    Value wall(static_cast<uint64_t>(t.Nsec));
    // Time values count from year 1, so the Unix epoch appears as 62135596800 and %d prints the
    // whole value as {0 62135596800 0}.
    Value ext(static_cast<int64_t>(t.UnixSec + kUnixToInternal));
    printField(wall, "uint64", verb);
    buf_ += ' ';
    printField(ext, "int64", verb);
    buf_ += ' ';
    switch (verb) {
      case 'v':
        padString("<nil>");
        break;
      case 'p':
        fmt0x64(0, !f_.Sharp);
        break;
      case 'b':
      case 'o':
      case 'd':
      case 'x':
      case 'X':
        fmtInteger(0, false, verb);
        break;
      default:
        // The zone field has no Value behind it, so its report is put together by hand, as in
        // %!t(*time.Location=<nil>).
        badVerbOpen(verb, "*time.Location");
        padString("<nil>");
        buf_ += ')';
    }
    buf_ += '}';
  }

  void printField(const Value& v, std::string_view type, char32_t verb) {
    bool isSigned = v.isInt();
    uint64_t u = isSigned ? static_cast<uint64_t>(v.asInt()) : v.asUint();
    // Bad verbs are caught before fmtInteger because badVerb would report the whole time held in
    // value_ instead of this one field.
    if (!integerVerb(verb)) {
      badVerbOpen(verb, type);
      fmtInteger(u, isSigned, 'v');
      buf_ += ')';
      return;
    }
    fmtInteger(u, isSigned, verb);
  }

  // Must list the same verbs as fmtInteger. A verb accepted here but refused there would make
  // badVerb print the entire time in place of one field.
  static bool integerVerb(char32_t verb) {
    switch (verb) {
      case 'v':
      case 'd':
      case 'b':
      case 'o':
      case 'O':
      case 'x':
      case 'X':
      case 'c':
      case 'q':
      case 'U':
        return true;
      default:
        return false;
    }
  }

  void badVerbOpen(char32_t verb, std::string_view type) {
    buf_ += "%!";
    core::appendRune(buf_, verb);
    buf_ += '(';
    buf_ += type;
    buf_ += '=';
  }

  void badVerb(char32_t verb) {
    // Reports a verb that does not fit, as in %!d(string=hi). The operand is printed with v, which
    // each kind accepts, so a report does not lead to another. The flags stay in force: %6d of
    // "hi" pads the text inside the parentheses to six characters.
    erroring_ = true;
    buf_ += "%!";
    core::appendRune(buf_, verb);
    buf_ += '(';
    if (arg_.V != nullptr && arg_.IsComplex) {
      Operand a = arg_;
      buf_ += "complex128=";
      fmtComplex(a.V->asFloat(), a.Imag, 'v');
    } else if (arg_.V != nullptr) {
      // Copied first, because printArg overwrites arg_ while it prints.
      Operand a = arg_;
      buf_ += typeOf(*a.V, a.IsByte);
      buf_ += '=';
      printArg(*a.V, a.IsByte, 'v');
    } else if (value_.V != nullptr) {
      Operand val = value_;
      buf_ += typeOf(*val.V, false);
      buf_ += '=';
      printValue(*val.V, 'v', 0);
    } else {
      buf_ += "<nil>";
    }
    buf_ += ')';
    erroring_ = false;
  }

  void fmtPointer(const Value& v, char32_t verb) {
    // Lists and maps print the address of their container, which can differ from run to run. Other
    // kinds have no address to show and are reported.
    uintptr_t u = 0;
    switch (v.kind()) {
      case Value::Kind::List:
        u = reinterpret_cast<uintptr_t>(&v.asList());
        break;
      case Value::Kind::Map:
        u = reinterpret_cast<uintptr_t>(&v.asMap());
        break;
      case Value::Kind::AnyMap:
        u = reinterpret_cast<uintptr_t>(&v.asAnyMap());
        break;
      default:
        badVerb(verb);
        return;
    }
    switch (verb) {
      case 'v':
        if (f_.SharpV) {
          buf_ += '(';
          buf_ += v.typeName();
          buf_ += ")(";
          fmt0x64(u, true);
          buf_ += ')';
        } else {
          fmt0x64(u, !f_.Sharp);
        }
        return;
      case 'p':
        // The prefix is the default for %p, and the # flag removes it.
        fmt0x64(u, !f_.Sharp);
        return;
      case 'b':
      case 'o':
      case 'd':
      case 'x':
      case 'X':
        fmtInteger(u, false, verb);
        return;
      default:
        badVerb(verb);
    }
  }

  void fmt0x64(uint64_t v, bool leading0x) {
    // Borrows the Sharp flag to switch the prefix on or off and restores it, since the flag may be
    // needed again.
    bool sharp = f_.Sharp;
    f_.Sharp = leading0x;
    intFormat(v, 16, false, 'v', kLower);
    f_.Sharp = sharp;
  }

  void fmtBool(bool v, char32_t verb) {
    if (verb == 't' || verb == 'v') {
      padString(v ? "true" : "false");
    } else {
      badVerb(verb);
    }
  }

  // v carries the raw 64 bits and isSigned says how to read them. Under %#v unsigned values are
  // shown in hex, so 255 prints as 0xff while the signed 255 stays decimal.
  void fmtInteger(uint64_t v, bool isSigned, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f_.SharpV && !isSigned) {
          fmt0x64(v, true);
        } else {
          intFormat(v, 10, isSigned, verb, kLower);
        }
        return;
      case 'd':
        intFormat(v, 10, isSigned, verb, kLower);
        return;
      case 'b':
        intFormat(v, 2, isSigned, verb, kLower);
        return;
      case 'o':
      case 'O':
        intFormat(v, 8, isSigned, verb, kLower);
        return;
      case 'x':
        intFormat(v, 16, isSigned, verb, kLower);
        return;
      case 'X':
        intFormat(v, 16, isSigned, verb, kUpper);
        return;
      case 'c':
        fmtC(v);
        return;
      case 'q':
        fmtQc(v);
        return;
      case 'U':
        fmtUnicode(v);
        return;
      default:
        badVerb(verb);
    }
  }

  void fmtFloat(double v, char32_t verb) {
    switch (verb) {
      case 'v':
        // A precision of -1 asks for the fewest digits that give the same value back. The f and e
        // verbs below default to 6 instead, and floatFormat lets a precision from the format
        // override either.
        floatFormat(v, 'g', -1);
        return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        floatFormat(v, static_cast<char>(verb), -1);
        return;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
        floatFormat(v, verb == 'F' ? 'f' : static_cast<char>(verb), 6);
        return;
      default:
        badVerb(verb);
    }
  }

  void fmtString(const std::string& v, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f_.SharpV) {
          fmtQ(v);
        } else {
          fmtS(v);
        }
        return;
      case 's':
        fmtS(v);
        return;
      case 'x':
        fmtSx(v, kLower);
        return;
      case 'X':
        fmtSx(v, kUpper);
        return;
      case 'q':
        fmtQ(v);
        return;
      default:
        badVerb(verb);
    }
  }

  // The low-level formatter: padding, integers, text, characters and floats.
  void writePadding(int n) {
    // A text wider than the requested width gives a negative n and gets no padding. Callers that
    // must not be filled with zeros clear Zero before they get here.
    if (n <= 0) return;
    buf_.append(static_cast<std::size_t>(n), f_.Zero ? '0' : ' ');
  }

  void pad(std::string_view b) {
    if (!f_.WidPresent || f_.Wid == 0) {
      buf_ += b;
      return;
    }
    // The width counts characters, not bytes, so %3s of "é" is given two spaces although the text
    // takes two bytes.
    int width = f_.Wid - static_cast<int>(runeCount(b));
    if (!f_.Minus) {
      writePadding(width);
      buf_ += b;
    } else {
      buf_ += b;
      writePadding(width);
    }
  }

  void padString(std::string_view s) { pad(s); }

  void intFormat(uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits) {
    bool negative = isSigned && static_cast<int64_t>(u) < 0;
    // Negating as unsigned is well defined even for the lowest 64-bit integer, whose magnitude
    // 2^63 does not fit a signed value.
    if (negative) u = uint64_t(0) - u;
    int prec = 0;
    if (f_.PrecPresent) {
      prec = f_.Prec;
      // Precision 0 with value 0 prints no digits at all, just the width in spaces.
      if (prec == 0 && u == 0) {
        bool oldZero = f_.Zero;
        f_.Zero = false;
        writePadding(f_.Wid);
        f_.Zero = oldZero;
        return;
      }
    } else if (f_.Zero && f_.WidPresent) {
      // Zero padding is turned into a digit count, less one place for a sign. For %05d of -42,
      // prec is 4 and the result -0042, with the zeros after the sign.
      prec = f_.Wid;
      if (negative || f_.Plus || f_.Space) prec--;
    }
    std::string rev;  // built least significant digit first, then reversed
    do {
      rev.push_back(digits[u % static_cast<uint64_t>(base)]);
      u /= static_cast<uint64_t>(base);
    } while (u != 0);
    if (static_cast<int>(rev.size()) < prec)
      rev.append(static_cast<std::size_t>(prec) - rev.size(), '0');
    if (f_.Sharp) {
      // Prefixes are added back to front because the text is reversed below, so "b0" comes out as
      // 0b. Octal gets a leading 0 only if the digits do not already start with one.
      if (base == 2) {
        rev += "b0";
      } else if (base == 8 && rev.back() != '0') {
        rev.push_back('0');
      } else if (base == 16) {
        rev.push_back(digits[16]);
        rev.push_back('0');
      }
    }
    if (verb == 'O') rev += "o0";
    if (negative) {
      rev.push_back('-');
    } else if (f_.Plus) {
      rev.push_back('+');
    } else if (f_.Space) {
      rev.push_back(' ');
    }
    std::reverse(rev.begin(), rev.end());
    bool oldZero = f_.Zero;
    // Any zeros wanted are already among the digits; padding with more would put them in front of
    // the sign or prefix.
    f_.Zero = false;
    pad(rev);
    f_.Zero = oldZero;
  }

  std::string_view truncate(std::string_view s) const {
    if (!f_.PrecPresent) return s;
    int n = f_.Prec;
    std::size_t i = 0;
    while (i < s.size()) {
      // The precision counts characters, so %.2s of "héllo" keeps "hé", which is three bytes.
      if (--n < 0) return s.substr(0, i);
      i += std::max<std::size_t>(core::decodeRune(s.substr(i)).Size, 1);
    }
    return s;
  }

  void fmtS(std::string_view s) { padString(truncate(s)); }

  void fmtSx(std::string_view s, std::string_view digits) {
    std::size_t length = s.size();
    if (f_.PrecPresent && static_cast<std::size_t>(f_.Prec) < length) {
      length = static_cast<std::size_t>(f_.Prec);
    }
    // The width is worked out beforehand because the digits go straight into the buffer and pad
    // never sees them. For "hi" with space and # it is 4 * 2 + 1 = 9, the length of 0x68 0x69.
    // Here the precision limits bytes, not characters.
    int width = static_cast<int>(2 * length);
    if (width > 0) {
      if (f_.Space) {
        if (f_.Sharp) width *= 2;
        width += static_cast<int>(length) - 1;
      } else if (f_.Sharp) {
        width += 2;
      }
    } else {
      if (f_.WidPresent) writePadding(f_.Wid);
      return;
    }
    if (f_.WidPresent && f_.Wid > width && !f_.Minus) writePadding(f_.Wid - width);
    if (f_.Sharp) {
      buf_.push_back('0');
      buf_.push_back(digits[16]);
    }
    for (std::size_t i = 0; i < length; i++) {
      if (f_.Space && i > 0) {
        buf_.push_back(' ');
        if (f_.Sharp) {
          buf_.push_back('0');
          buf_.push_back(digits[16]);
        }
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      buf_.push_back(digits[c >> 4]);
      buf_.push_back(digits[c & 0xF]);
    }
    if (f_.WidPresent && f_.Wid > width && f_.Minus) writePadding(f_.Wid - width);
  }

  void fmtQ(std::string_view s) {
    // Cutting before quoting makes the precision count source characters, not quotes or escapes.
    s = truncate(s);
    if (f_.Sharp && canBackquote(s)) {
      padString("`" + std::string(s) + "`");
      return;
    }
    std::string q;
    appendGoQuoted(q, s, f_.Plus);
    pad(q);
  }

  void fmtC(uint64_t c) {
    // The range is tested on all 64 bits before narrowing; otherwise 2^32 + 65 would turn into the
    // letter A. Negative integers arrive as huge values and become the replacement character.
    char32_t r = c > kMaxRune ? core::kRuneError : static_cast<char32_t>(c);
    if (!validRune(r)) r = core::kRuneError;
    std::string b;
    core::appendRune(b, r);
    pad(b);
  }

  void fmtQc(uint64_t c) {
    char32_t r = c > kMaxRune ? core::kRuneError : static_cast<char32_t>(c);
    std::string b;
    appendQuotedRune(b, r, f_.Plus);
    pad(b);
  }

  void fmtUnicode(uint64_t u) {
    int prec = 4;
    // Four digits are the minimum and the precision can only raise it. With # a printable
    // character follows in quotes, so 65 gives U+0041 'A'.
    if (f_.PrecPresent && f_.Prec > 4) prec = f_.Prec;
    std::string hex;
    uint64_t x = u;
    do {
      hex.insert(hex.begin(), kUpper[x & 0xF]);
      x >>= 4;
    } while (x != 0);
    if (static_cast<int>(hex.size()) < prec) hex.insert(0, prec - hex.size(), '0');
    std::string b = "U+" + hex;
    if (f_.Sharp && u <= kMaxRune && core::isPrint(static_cast<char32_t>(u))) {
      b += " '";
      core::appendRune(b, static_cast<char32_t>(u));
      b += "'";
    }
    bool oldZero = f_.Zero;
    f_.Zero = false;
    pad(b);
    f_.Zero = oldZero;
  }

  void floatFormat(double v, char verb, int prec) {
    if (f_.PrecPresent) prec = f_.Prec;
    std::string num = "+" + formatFloatAny(v, verb, prec);
    // From here num starts with exactly one sign, which the tests below rely on: a formatted
    // "-1.5" first becomes "+-1.5" and then loses the added plus.
    if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
    if (f_.Space && num[0] == '+' && !f_.Plus) num[0] = ' ';
    // Infinity and NaN are padded with spaces even when zeros were asked for. NaN drops its sign
    // unless a sign or space was requested, while positive infinity keeps the plus.
    if (num[1] == 'I' || num[1] == 'N') {
      bool oldZero = f_.Zero;
      f_.Zero = false;
      if (num[1] == 'N' && !f_.Space && !f_.Plus) num.erase(0, 1);
      pad(num);
      f_.Zero = oldZero;
      return;
    }
    if (f_.Sharp && verb != 'b') sharpFloat(num, verb, prec);
    if (f_.Plus || num[0] != '+') {
      if (f_.Zero && f_.WidPresent && f_.Wid > static_cast<int>(num.size())) {
        // The sign goes out before the zeros: %08.2f of -3.5 writes the minus, three zeros and
        // 3.50, giving -0003.50.
        buf_.push_back(num[0]);
        writePadding(f_.Wid - static_cast<int>(num.size()));
        buf_.append(num, 1);
        return;
      }
      pad(num);
      return;
    }
    pad(std::string_view(num).substr(1));
  }

  // The # flag keeps a decimal point and, for %g and %x, trailing zeros.
  static void sharpFloat(std::string& num, char verb, int prec) {
    int digits = 0;
    // digits is the number of significant digits still owed. %#g of 1 starts at 6, the digit 1
    // takes one, and five zeros follow the added point: 1.00000.
    if (verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool hasDecimalPoint = false, sawNonzeroDigit = false;
    for (std::size_t i = 1; i < num.size(); i++) {
      char c = num[i];
      if (c == '.') {
        hasDecimalPoint = true;
        continue;
      }
      // The exponent is set aside so that zeros go before it, and is put back at the end. In hex
      // output e is a digit, so only p starts the exponent there.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') sawNonzeroDigit = true;
      if (sawNonzeroDigit) digits--;
    }
    if (!hasDecimalPoint) {
      // A plain zero has no nonzero digit to count, yet its 0 fills one place, so %#g of 0 gives
      // 0.00000.
      if (num.size() == 2 && num[1] == '0') digits--;
      num.push_back('.');
    }
    if (digits > 0) num.append(static_cast<std::size_t>(digits), '0');
    num += tail;
  }

  // Where doPrintf is in its format and operands.
  struct Spec {
    std::string_view Format;
    std::span<const Val> Args;
    std::size_t I = 0;
    int ArgNum = 0;
    bool AfterIndex = false;  // an explicit [n] was just read
  };

  bool argNumber(int& argNum, std::string_view format, std::size_t& i, int numArgs);
  bool intFromArg(std::span<const Val> a, int& argNum, int& num);
  bool flagsOrSimpleVerb(Spec& sp);
  void printOperand(Spec& sp, char32_t verb);
  void readWidth(Spec& sp);
  void readPrecision(Spec& sp);
  bool oneVerb(Spec& sp);
  void printExtra(const Spec& sp);

  // Past the size limit: stop printing and report it.
  bool full() {
    // Overflow stays set once raised, so every enclosing list and map stops as well.
    if (buf_.size() > limit_) Overflow = true;
    return Overflow;
  }

  std::string& buf_;
  std::size_t limit_;
  Flags f_;
  // True while badVerb prints its operand; handleMethods then stands aside.
  bool erroring_ = false;
  // arg_ is the operand as a whole and value_ the value reached inside it. badVerb prefers arg_,
  // so printValue clears it before formatting.
  Operand arg_;
  Operand value_;
  // Set by any "[" in an index position, and makes printExtra silent for the whole format.
  bool reordered_ = false;
  // Reset for each verb; false turns the verb into a BADINDEX report.
  bool goodArgNum_ = true;
};

bool tooLarge(int64_t x) {
  return x > kTooLarge || x < -kTooLarge;
}

// Digits at s[start:end) as a number; isnum is false when there are none.
void parsenum(std::string_view s, std::size_t start, std::size_t end, int& num, bool& isnum,
              std::size_t& newi) {
  num = 0;
  isnum = false;
  if (start >= end) {
    newi = end;
    return;
  }
  for (newi = start; newi < end && s[newi] >= '0' && s[newi] <= '9'; newi++) {
    // Tested before the next digit is added, so num stays near ten million at most and cannot
    // overflow. A number that is too large counts as none and moves newi to the end, so %99999999d
    // finishes as %!(NOVERB).
    if (tooLarge(num)) {
      num = 0;
      isnum = false;
      newi = end;
      return;
    }
    num = num * 10 + (s[newi] - '0');
    isnum = true;
  }
}

// "[n]" at the start of format: the zero-based index and the length read.
bool parseArgNumber(std::string_view format, int& index, std::size_t& wid) {
  if (format.size() < 3) {
    index = 0;
    wid = 1;
    return false;
  }
  for (std::size_t i = 1; i < format.size(); i++) {
    if (format[i] == ']') {
      int width = 0;
      bool ok = false;
      std::size_t newi = 0;
      parsenum(format, 1, i, width, ok, newi);
      // Something other than digits between the brackets makes the index invalid, but wid still
      // covers the whole bracket so that reading goes on after it. Without a closing bracket only
      // the "[" is skipped.
      if (!ok || newi != i) {
        index = 0;
        wid = i + 1;
        return false;
      }
      // Indexes are written from 1, so "[3]" gives 2. "[0]" gives -1, which argNumber refuses.
      index = width - 1;
      wid = i + 1;
      return true;
    }
  }
  index = 0;
  wid = 1;
  return false;
}

}  // namespace

bool Printer::argNumber(int& argNum, std::string_view format, std::size_t& i, int numArgs) {
  if (format.size() <= i || format[i] != '[') return false;
  reordered_ = true;
  int index = 0;
  std::size_t wid = 0;
  bool ok = parseArgNumber(format.substr(i), index, wid);
  if (ok && index >= 0 && index < numArgs) {
    argNum = index;
    i += wid;
    return true;
  }
  // The index was malformed or names no operand. argNum stays as it was, and a well-formed index
  // still returns true, so the caller treats the verb as indexed: %[5]d with two operands prints
  // %!d(BADINDEX).
  goodArgNum_ = false;
  i += wid;
  return ok;
}

bool Printer::intFromArg(std::span<const Val> a, int& argNum, int& num) {
  num = 0;
  bool isInt = false;
  if (argNum < static_cast<int>(a.size())) {
    const Val& v = a[static_cast<std::size_t>(argNum)];
    if (v->isInt()) {
      if (!tooLarge(v->asInt())) {
        num = static_cast<int>(v->asInt());
        isInt = true;
      }
    } else if (v->isUint()) {
      if (v->asUint() <= static_cast<uint64_t>(kTooLarge)) {
        num = static_cast<int>(v->asUint());
        isInt = true;
      }
    }
    // The operand is used up even if it was no integer or too large, so the verb takes the one
    // after it.
    argNum++;
  }
  return isInt;
}

// Reads the flags after a '%'. When a lower-case verb follows directly and an
// operand is left, prints it and returns true (the common fast path).
bool Printer::flagsOrSimpleVerb(Spec& sp) {
  for (; sp.I < sp.Format.size(); sp.I++) {
    char c = sp.Format[sp.I];
    if (c == '#') {
      f_.Sharp = true;
    } else if (c == '0') {
      // Left alignment wins over zero padding in either order: a 0 after the minus is ignored, and
      // a minus clears an earlier 0.
      f_.Zero = !f_.Minus;
    } else if (c == '+') {
      f_.Plus = true;
    } else if (c == '-') {
      f_.Minus = true;
      f_.Zero = false;
    } else if (c == ' ') {
      f_.Space = true;
    } else {
      // Anything else is left unread for oneVerb, which handles widths, indexes, other verbs and
      // missing operands. The operand test also guards the subscript in printOperand.
      if (c < 'a' || c > 'z' || sp.ArgNum >= static_cast<int>(sp.Args.size())) return false;
      sp.I++;
      printOperand(sp, static_cast<char32_t>(c));
      return true;
    }
  }
  return false;
}

void Printer::printOperand(Spec& sp, char32_t verb) {
  if (verb == 'v') {
    f_.SharpV = f_.Sharp;
    f_.Sharp = false;
    f_.PlusV = f_.Plus;
    f_.Plus = false;
  }
  printVal(sp.Args[static_cast<std::size_t>(sp.ArgNum)], verb);
  sp.ArgNum++;
}

// Width: digits, or '*' taking an operand (negative means left-justified).
void Printer::readWidth(Spec& sp) {
  if (sp.I < sp.Format.size() && sp.Format[sp.I] == '*') {
    sp.I++;
    f_.WidPresent = intFromArg(sp.Args, sp.ArgNum, f_.Wid);
    if (!f_.WidPresent) buf_ += "%!(BADWIDTH)";
    // When the operand was refused, Wid is 0 and this is skipped.
    if (f_.Wid < 0) {
      f_.Wid = -f_.Wid;
      f_.Minus = true;
      f_.Zero = false;
    }
    sp.AfterIndex = false;
    return;
  }
  parsenum(sp.Format, sp.I, sp.Format.size(), f_.Wid, f_.WidPresent, sp.I);
  // An index must stand directly before a verb or a star, so digits after it, as in %[1]5d, make
  // the verb a BADINDEX.
  if (sp.AfterIndex && f_.WidPresent) goodArgNum_ = false;
}

// Precision: '.' then digits (none means 0), or '*' taking an operand.
void Printer::readPrecision(Spec& sp) {
  if (sp.I + 1 >= sp.Format.size() || sp.Format[sp.I] != '.') return;
  sp.I++;
  if (sp.AfterIndex) goodArgNum_ = false;
  sp.AfterIndex = argNumber(sp.ArgNum, sp.Format, sp.I, static_cast<int>(sp.Args.size()));
  if (sp.I < sp.Format.size() && sp.Format[sp.I] == '*') {
    sp.I++;
    f_.PrecPresent = intFromArg(sp.Args, sp.ArgNum, f_.Prec);
    // A negative precision from an operand is dropped and reported as BADPREC; the verb is then
    // printed without one.
    if (f_.Prec < 0) {
      f_.Prec = 0;
      f_.PrecPresent = false;
    }
    if (!f_.PrecPresent) buf_ += "%!(BADPREC)";
    sp.AfterIndex = false;
    return;
  }
  parsenum(sp.Format, sp.I, sp.Format.size(), f_.Prec, f_.PrecPresent, sp.I);
  // A point without digits means precision 0, so %.f prints like %.0f.
  if (!f_.PrecPresent) {
    f_.Prec = 0;
    f_.PrecPresent = true;
  }
}

// One verb after its flags; false when the format ended before the verb.
bool Printer::oneVerb(Spec& sp) {
  const int numArgs = static_cast<int>(sp.Args.size());
  // An index can come before a star or the verb, so it is looked for here, again after the point
  // and once more before the verb. %[2]*[1]d thus takes its width from the second operand and
  // prints the first.
  sp.AfterIndex = argNumber(sp.ArgNum, sp.Format, sp.I, numArgs);
  readWidth(sp);
  readPrecision(sp);
  if (!sp.AfterIndex) sp.AfterIndex = argNumber(sp.ArgNum, sp.Format, sp.I, numArgs);
  if (sp.I >= sp.Format.size()) {
    buf_ += "%!(NOVERB)";
    return false;
  }
  char32_t verb = static_cast<unsigned char>(sp.Format[sp.I]);
  std::size_t size = 1;
  if (verb >= 0x80) {
    core::DecodedRune d = core::decodeRune(sp.Format.substr(sp.I));
    verb = d.Rune;
    size = d.Size;
  }
  sp.I += size;
  if (verb == '%') {
    buf_.push_back('%');  // takes no operand and ignores width and precision
  } else if (!goodArgNum_ || sp.ArgNum >= numArgs) {
    buf_ += "%!";
    core::appendRune(buf_, verb);
    buf_ += goodArgNum_ ? "(MISSING)" : "(BADINDEX)";
  } else {
    printOperand(sp, verb);
  }
  return true;
}

// Operands no verb used, unless the format chose operands by index.
void Printer::printExtra(const Spec& sp) {
  if (reordered_ || sp.ArgNum >= static_cast<int>(sp.Args.size())) return;
  // Clears what the last verb left, so its width and signs do not affect the report. The format %d
  // with 1 and "a" gives 1%!(EXTRA string=a).
  f_ = Flags{};
  buf_ += "%!(EXTRA ";
  for (std::size_t k = static_cast<std::size_t>(sp.ArgNum); k < sp.Args.size(); k++) {
    if (k > static_cast<std::size_t>(sp.ArgNum)) buf_ += ", ";
    const Val& arg = sp.Args[k];
    if (arg.isNil()) {
      buf_ += "<nil>";
    } else {
      buf_ += arg.typeName();
      buf_ += '=';
      printArg(arg.get(), arg.isByte(), 'v');
    }
  }
  buf_ += ')';
}

void Printer::doPrintf(std::string_view format, std::span<const Val> a, std::size_t maxLen) {
  Spec sp{format, a};
  reordered_ = false;
  while (sp.I < format.size()) {
    if (buf_.size() > maxLen) {
      Overflow = true;
      return;
    }
    goodArgNum_ = true;
    std::size_t pct = format.find('%', sp.I);
    if (pct == std::string_view::npos) pct = format.size();
    // Copies the literal text up to the next percent sign, or to the end of the format when there
    // is none.
    buf_ += format.substr(sp.I, pct - sp.I);
    sp.I = pct;
    if (sp.I >= format.size()) break;
    sp.I++;
    f_ = Flags{};
    if (flagsOrSimpleVerb(sp)) continue;
    // NOVERB ends the loop but not the call: operands left over are still reported below.
    if (!oneVerb(sp)) break;
  }
  if (buf_.size() > maxLen) {
    Overflow = true;
    return;
  }
  printExtra(sp);
  if (buf_.size() > maxLen) Overflow = true;
}

void Printer::doPrint(std::span<const Val> a, std::size_t maxLen) {
  bool prevString = false;
  for (std::size_t k = 0; k < a.size(); k++) {
    if (buf_.size() > maxLen) {
      Overflow = true;
      return;
    }
    bool isString = a[k]->isString();
    // A space goes between two operands only if neither is text, so 1, 2, "a", 3 prints as 1 2a3.
    // doPrintln below separates them all.
    if (k > 0 && !isString && !prevString) buf_.push_back(' ');
    printVal(a[k], 'v');
    prevString = isString;
  }
}

void Printer::doPrintln(std::span<const Val> a, std::size_t maxLen) {
  for (std::size_t k = 0; k < a.size(); k++) {
    if (buf_.size() > maxLen) {
      Overflow = true;
      return;
    }
    if (k > 0) buf_.push_back(' ');
    printVal(a[k], 'v');
  }
  buf_.push_back('\n');
}

bool goSprintf(std::string& out, std::string_view format, std::span<const Val> args,
               std::size_t maxLen) {
  // The limit applies to the whole of out, including text that was there before the call.
  Printer p(out, maxLen);
  p.doPrintf(format, args, maxLen);
  return !p.Overflow;
}

bool goSprint(std::string& out, std::span<const Val> args, bool ln, std::size_t maxLen) {
  Printer p(out, maxLen);
  if (ln) {
    p.doPrintln(args, maxLen);
  } else {
    p.doPrint(args, maxLen);
  }
  // The loops test the size before each operand, so the last one and the newline are covered by
  // this comparison.
  return !p.Overflow && out.size() <= maxLen;
}

bool appendV(std::string& out, const Val& v, std::size_t maxLen) {
  const Value& x = v.get();
  // Text and integers skip the printer, with the same result as a plain %v. A complex number wraps
  // a float and so reaches the default case, where printVal handles both parts.
  switch (x.kind()) {
    case Value::Kind::String:
      out += x.asString();
      break;
    case Value::Kind::Int:
      fmt::format_to(std::back_inserter(out), "{}", x.asInt());
      break;
    default: {
      Printer p(out, maxLen);
      p.printVal(v, 'v');
      if (p.Overflow) return false;
    }
  }
  return out.size() <= maxLen;
}

void appendGoQuoted(std::string& out, std::string_view s, bool ascii) {
  core::appendQuoted(out, s, ascii);
}

}  // namespace vessin::tmpl
