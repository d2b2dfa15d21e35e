/*
 * Writes a question to standard output and takes the answer from standard input.
 */
#include "cli/prompt.hpp"

#include <unistd.h>

#include <cstdio>

namespace vessin::cli {

ops::LineReader& stdinReader() {
  static ops::LineReader reader(STDIN_FILENO);
  return reader;
}

core::Result<ops::InputLine> prompt(const core::Context& ctx, const std::string& question) {
  std::fputs(question.c_str(), stdout);
  // The question has no line feed, so buffered text could stay unseen while the read waits.
  std::fflush(stdout);
  return stdinReader().readLine(ctx);
}

}  // namespace vessin::cli
