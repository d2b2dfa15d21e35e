/*
 * Checks underscore placement in one pass that remembers only the kind of the previous character.
 */
#include "core/number_text.hpp"

#include <cstddef>

namespace vessin::core {

namespace {

char lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

bool isDecDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool underscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so 0x_1F passes, while 1__0 fails at its second underscore and
    // 1_ fails at the final check.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (isDecDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace vessin::core
