// Reading an update fragment: every command comes back trimmed, non-empty
// and free of the separators, in the order its text appears in the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ops/update.hpp"
#include "support/fuzz_support.hpp"

using namespace vessin;

static bool edgeBlank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  return !s.empty() && (blank(s.front()) || blank(s.back()));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  size_t at = 0;
  for (const auto& line : ops::parseCustomUpdateFile(text)) {
    if (line.Cmd.empty()) fuzz::fail("empty command");
    if (line.Cmd.find_first_of("\n;") != std::string::npos)
      fuzz::fail("separator in command", line.Cmd);
    if (line.Desc.find('\n') != std::string::npos) fuzz::fail("newline in description", line.Desc);
    if (line.Cmd[0] == '#') fuzz::fail("comment taken as a command", line.Cmd);
    if (edgeBlank(line.Cmd) || edgeBlank(line.Desc)) fuzz::fail("untrimmed text", line.Cmd);
    size_t found = text.find(line.Cmd, at);
    if (found == std::string_view::npos) fuzz::fail("command not in the input in order", line.Cmd);
    at = found + line.Cmd.size();
  }
  return 0;
}
