#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "core/value.hpp"

namespace vessin::log {

// Levels are integers; these four have names.
enum Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr;
class AttrValue;

// A value that stands for another one when logged (for example a variable
// map that must not show its contents).
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual AttrValue logValue() const = 0;
};

// The value of one attribute: a kind the handler writes natively, a group of
// attributes, a LogValuer, or "any" (written through its default text form).
class AttrValue {
 public:
  enum class Kind { Empty, String, Int, Uint, Bool, Float, Duration, Time, Any, Group, Valuer };
  struct AnyText {
    std::string Text;
  };
  using Group = std::vector<Attr>;

  AttrValue() = default;
  AttrValue(const char* s) : v_(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  AttrValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  AttrValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  AttrValue(bool b) : v_(b) {}                           // NOLINT
  template <typename T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  AttrValue(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_unsigned_v<T>,
                                         int> = 0>
  AttrValue(T v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  AttrValue(double v) : v_(v) {}                    // NOLINT
  template <typename Rep, typename Period>
  AttrValue(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  AttrValue(core::Time t) : v_(std::move(t)) {}                   // NOLINT
  AttrValue(const core::Error& e) : v_(AnyText{e.message()}) {}   // NOLINT
  AttrValue(const core::Value& v) : v_(AnyText{v.toString()}) {}  // NOLINT
  AttrValue(const std::vector<std::string>& l);                   // NOLINT
  AttrValue(Group g);                                             // NOLINT
  template <typename T, std::enable_if_t<std::is_base_of_v<LogValuer, T>, int> = 0>
  AttrValue(std::shared_ptr<T> v)  // NOLINT
      : v_(std::shared_ptr<const LogValuer>(std::move(v))) {}
  // Any other value, given as its default text form.
  static AttrValue any(std::string text) {
    AttrValue v;
    v.v_ = AnyText{std::move(text)};
    return v;
  }
  static AttrValue group(Group g);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& str() const { return std::get<std::string>(v_); }
  int64_t i64() const { return std::get<int64_t>(v_); }
  uint64_t u64() const { return std::get<uint64_t>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  double f64() const { return std::get<double>(v_); }
  std::chrono::nanoseconds duration() const { return std::get<std::chrono::nanoseconds>(v_); }
  const core::Time& time() const { return std::get<core::Time>(v_); }
  const std::string& anyText() const { return std::get<AnyText>(v_).Text; }
  const Group& groupAttrs() const { return *std::get<std::shared_ptr<const Group>>(v_); }
  const LogValuer& valuer() const { return *std::get<std::shared_ptr<const LogValuer>>(v_); }

  // Replaces LogValuer values by what they stand for, repeatedly.
  AttrValue resolve() const;

 private:
  std::variant<std::monostate, std::string, int64_t, uint64_t, bool, double,
               std::chrono::nanoseconds, core::Time, AnyText, std::shared_ptr<const Group>,
               std::shared_ptr<const LogValuer>>
      v_;
};

// One key=value pair of a log record.
struct Attr {
  std::string Key;
  AttrValue Value;
  Attr() = default;
  Attr(std::string k, AttrValue v) : Key(std::move(k)), Value(std::move(v)) {}
};

inline AttrValue AttrValue::group(Group g) {
  return AttrValue(std::move(g));
}

// A group attribute: group("g", {{"a", 1}, {"b", 2}}) writes g.a=1 g.b=2.
inline Attr group(std::string key, std::vector<Attr> attrs) {
  return Attr(std::move(key), AttrValue::group(std::move(attrs)));
}

struct Record {
  int Level = kInfo;
  std::string Message;
  std::vector<Attr> Attrs;
};

// Receives the records of a logger. Derived handlers share the base's lock.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(int level) const = 0;
  virtual core::Status handle(const Record& r) const = 0;
  virtual std::shared_ptr<Handler> withAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<Handler> withGroup(std::string name) const = 0;
};

// The structured logging front end. A default-constructed Logger has no
// handler and logs nothing, so "no logger" needs no special case at call sites.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

  explicit operator bool() const { return h_ != nullptr; }
  bool enabled(int level) const { return h_ && h_->enabled(level); }
  void log(int level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::vector<Attr> attrs = {}) const {
    log(kDebug, msg, std::move(attrs));
  }
  void info(std::string_view msg, std::vector<Attr> attrs = {}) const {
    log(kInfo, msg, std::move(attrs));
  }
  void warn(std::string_view msg, std::vector<Attr> attrs = {}) const {
    log(kWarn, msg, std::move(attrs));
  }
  void error(std::string_view msg, std::vector<Attr> attrs = {}) const {
    log(kError, msg, std::move(attrs));
  }

  // A logger whose records carry these attributes first.
  Logger with(std::vector<Attr> attrs) const;
  // A logger whose attributes are qualified by the group name.
  Logger withGroup(std::string name) const;

  const std::shared_ptr<Handler>& handler() const { return h_; }

 private:
  std::shared_ptr<Handler> h_;
};

}  // namespace vessin::log
