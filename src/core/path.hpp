#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/result.hpp"

// Lexical path operations on "/"-separated paths, with the semantics of the
// reference's filepath package (Clean, Join, Base, Dir, Ext, Rel).
namespace vessin::core::path {

// Shortest equivalent path: collapses "//", "." and "x/.."; "" becomes ".".
std::string clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; all empty → "".
std::string join(std::initializer_list<std::string_view> parts);
// The last element; trailing slashes removed; "" → ".", only slashes → "/".
std::string base(std::string_view p);
// Everything but the last element, cleaned; "" → ".".
std::string dir(std::string_view p);
// The extension: from the last "." of the last element, or "".
std::string ext(std::string_view p);
bool isAbs(std::string_view p);
// Whether the clean path p is root itself or lies below it (lexically; both
// clean and of the same kind, absolute or relative).
bool within(std::string_view root, std::string_view p);
// A relative path that reaches target from basepath, lexically; fails with
// "Rel: can't make %s relative to %s" when one is absolute and the other not.
Result<std::string> rel(std::string_view basepath, std::string_view target);

}  // namespace vessin::core::path
