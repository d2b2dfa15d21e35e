#pragma once

#include <string_view>

// Syntax checks shared by the number parsers of the template language and the
// YAML resolver.
namespace vessin::core {

// Whether the underscores in a number literal stand only between digits, or
// between a base prefix (0b, 0o, 0x) and a digit; a leading sign is allowed.
bool underscoreOK(std::string_view s);

}  // namespace vessin::core
