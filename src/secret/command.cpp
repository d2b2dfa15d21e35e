/*
 * Turns a reference into a process: the first word becomes the program and the rest its arguments.
 */
#include "secret/command.hpp"

#include "secret/tool.hpp"

namespace vessin::secret {

domain::InstallBlock Command::BootstrapInstall(const osinfo::OS& /*os*/) const {
  return {};
}

core::Result<std::string> Command::Get(const core::Context& ctx, const std::string& ref,
                                       const Options& /*opts*/) const {
  auto words = SplitWords(ref);
  if (!words) return core::wrap(words.error(), "command");
  // Blanks alone split into no words without an error, and front() needs at least one.
  if (words->empty()) return core::Error("command: empty command line");
  std::string program = words->front();
  words->erase(words->begin());
  auto out = RunTool(ctx, Runner, program, std::move(*words));
  if (!out) return core::wrapf(out.error(), "run {}", program);
  return DropFinalNewline(std::move(*out));
}

}  // namespace vessin::secret
