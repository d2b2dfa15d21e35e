#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vessin::state {

// The SHA-256 of a file's bytes as 64 lowercase hex digits, streamed through
// the digest in constant memory. Fails with "open %s: …" when the file cannot
// be opened and "hash %s: …" when reading it fails.
core::Result<std::string> HashFile(const std::string& path);

// The SHA-256 of bytes as 64 lowercase hex digits.
std::string HashBytes(std::string_view bytes);

}  // namespace vessin::state
