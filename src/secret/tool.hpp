#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "run/runner.hpp"

// What the stores that read through a command-line tool share.
namespace vessin::secret {

// Fails with "%s: %s not found on PATH; %s" (store, tool, what to do) when the
// tool cannot be started.
core::Status RequireTool(const std::string& store, const std::string& tool,
                         const std::string& install);

// The text without one final line feed ("\n" or "\r\n"): tools print the
// secret as a line.
std::string DropFinalNewline(std::string text);

// The words of a command line, split the way a POSIX shell splits words but
// with nothing expanded: blanks separate words, 'single quotes' keep every
// character, "double quotes" keep every character but a backslash before
// " \ $ ` or a line feed, and a backslash outside quotes keeps the next
// character. Fails on an unterminated quote or a trailing backslash.
core::Result<std::vector<std::string>> SplitWords(const std::string& line);

// Runs the tool with the arguments and no terminal, output captured, and
// returns what it printed. input, when given, is its standard input.
core::Result<std::string> RunTool(const core::Context& ctx, run::Runner* runner,
                                  const std::string& tool, std::vector<std::string> args,
                                  const std::string* input = nullptr);

}  // namespace vessin::secret
