#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace vessin::core {

// A value or an Error, with the surface of std::expected (has_value, value,
// error, operator bool, ->, *). Constructed implicitly from either side.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}    // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return has_value() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  template <typename U>
  Result(const Result<U>& other) {  // NOLINT: keeps only the error of another result
    if (!other) e_ = other.error();
  }

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

// Success of a Result<void>.
inline Status ok() {
  return {};
}

}  // namespace vessin::core

#define VESSIN_CONCAT_INNER(a, b) a##b
#define VESSIN_CONCAT(a, b) VESSIN_CONCAT_INNER(a, b)

// Evaluates a Result expression and returns its error from the enclosing function.
#define VESSIN_TRY(expr)                                                   \
  do {                                                                     \
    auto&& vessin_try_result_ = (expr);                                    \
    if (!vessin_try_result_) return std::move(vessin_try_result_).error(); \
  } while (0)

// Declares or assigns `lhs` from a Result expression, returning its error early:
// VESSIN_TRY_ASSIGN(auto cfg, config::Load(path));
#define VESSIN_TRY_ASSIGN(lhs, expr) \
  VESSIN_TRY_ASSIGN_IMPL(VESSIN_CONCAT(vessin_try_r_, __LINE__), lhs, expr)
// `lhs` is a declaration or an lvalue, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESSIN_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto&& tmp = (expr);                         \
  if (!tmp) return std::move(tmp).error();     \
  lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
