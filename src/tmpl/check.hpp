#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vessin::tmpl {

// Parses text as the template called name, with the program's functions,
// without running it: "parse %s: %w" on a syntax error.
core::Status CheckSyntax(const std::string& name, std::string_view text);

}  // namespace vessin::tmpl
