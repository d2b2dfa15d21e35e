#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/val.hpp"

namespace vessin::tmpl {

// printf with the template language's rules: verbs %v %s %d %q %x %X %o %O %b
// %e %E %f %F %g %G %t %c %U %T %p %%, flags + - # 0 and blank, width and
// precision (also * and [n] argument indexes), and misuse reported inside the
// text (%!d(string=x), %!d(MISSING), %!(EXTRA int=2), %!(NOVERB)). Verbs apply
// to each element of a list or map. Appends to out; returns false as soon as
// out grows beyond maxLen (out then holds a truncated text).
bool goSprintf(std::string& out, std::string_view format, std::span<const Val> args,
               std::size_t maxLen);

// print (ln = false: a blank only between two operands that are both not
// text) and println (ln = true: blanks between all operands, then a newline).
// Returns false as soon as out grows beyond maxLen.
bool goSprint(std::string& out, std::span<const Val> args, bool ln, std::size_t maxLen);

// The %v text of one value; no value prints as "<nil>". Returns false as
// soon as out grows beyond maxLen (a huge list or map stops early).
bool appendV(std::string& out, const Val& v, std::size_t maxLen = SIZE_MAX);

// Quoted text the way %q and %+q write it (ascii: only ASCII in the result).
void appendGoQuoted(std::string& out, std::string_view s, bool ascii);

}  // namespace vessin::tmpl
