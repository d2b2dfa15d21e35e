#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Helpers shared by the fuzz targets.
namespace vessin::fuzz {

// The fuzzer's input as text.
inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Writes bytes to one scratch file of this process (in /dev/shm, else under
// TMPDIR or /tmp) and returns its path; for code that only reads from a path.
// Aborts when the file cannot be written, since every later input would be
// meaningless.
const std::string& writeScratch(std::string_view bytes);

// Stops the process with a message naming the broken property, so libFuzzer
// records the input as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

}  // namespace vessin::fuzz
