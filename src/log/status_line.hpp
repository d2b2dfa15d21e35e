#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vessin::log {

// One line of progress kept at the bottom of the terminal on standard error,
// redrawn in place ("\r", erase line) as it changes. Console output written
// through fdWriter while it shows erases it first and draws it again after
// the line, so log lines and streamed output scroll above it. Only a caller
// that found standard error to be a terminal turns it on.

// Shows text as the line (cut to the terminal's width), replacing what was there.
void ShowStatusLine(const std::string& text);

// Erases the line and stops drawing it; nothing when none shows.
void ClearStatusLine();

// Writes text to fd (standard output or error) around the line: erased
// before, drawn again after when text ends a line. A text without a final
// line feed (a prompt waiting for an answer) keeps the line hidden until a
// later write ends the line.
core::Status writeAroundStatus(int fd, std::string_view text);

// The text cut to at most width columns (counted as code points), never
// inside a UTF-8 sequence.
std::string fitStatus(std::string_view text, std::size_t width);

}  // namespace vessin::log
