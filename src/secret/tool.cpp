/*
 * Finds, runs and cleans up after the command-line tools behind the stores. RunTool returns the
 * output as printed, so a caller that wants the bare secret passes it on to DropFinalNewline.
 */
#include "secret/tool.hpp"

#include "core/format.hpp"

namespace vessin::secret {

core::Status RequireTool(const std::string& store, const std::string& tool,
                         const std::string& install) {
  if (run::LookPath(tool)) return core::ok();
  return core::errorf("{}: {} not found on PATH; {}", store, tool, install);
}

std::string DropFinalNewline(std::string text) {
  // The order matters: '\r' comes last only once '\n' is gone. "pw\r\n" becomes "pw", while
  // "pw\n\n" keeps one line feed.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

core::Result<std::vector<std::string>> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word, so that quotes around nothing still make a word: a '' b gives three
  // words, the second empty.
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (++i == line.size()) return core::Error("trailing backslash");
      if (line[i] != '\n') word += line[i];
    } else if (c == '\'') {
      std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return core::Error("unterminated single quote");
      word.append(line, i + 1, end - i - 1);
      // The loop's own i++ then steps past the closing quote, and the word goes on: 'a b'c is the
      // single word "a bc".
      i = end;
    } else if (c == '"') {
      for (i++;; i++) {
        if (i == line.size()) return core::Error("unterminated double quote");
        if (line[i] == '"') break;
        // A backslash before another character stays in the word: "a\$b" gives a$b, but "a\tb"
        // keeps both the backslash and the t.
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string_view("\"\\$`\n").find(line[i + 1]) != std::string_view::npos) {
          if (line[++i] != '\n') word += line[i];
          continue;
        }
        word += line[i];
      }
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

core::Result<std::string> RunTool(const core::Context& ctx, run::Runner* runner,
                                  const std::string& tool, std::vector<std::string> args,
                                  const std::string* input) {
  run::Options ro;
  ro.Name = tool;
  ro.Args = std::move(args);
  if (input != nullptr) {
    ro.Stdin = run::StdinData;
    ro.Input = *input;
  }
  auto [res, st] = run::orDefault(runner).Run(ctx, ro);
  if (!st) return st.error();
  return std::move(res.Stdout);
}

}  // namespace vessin::secret
