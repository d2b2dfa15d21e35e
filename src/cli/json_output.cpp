/*
 * Turns a result document into text, writes it to standard output and declares the --json flag
 * that asks for it.
 */
#include "cli/json_output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vessin::cli {

std::string dumpJson(const Json& doc) {
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

core::Status printJson(const Json& doc) {
  std::string text = dumpJson(doc);
  // fwrite may only fill the stdio buffer, so the flush is part of the check: without it a full
  // disk or closed pipe could go unnoticed here.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    // A reader that stopped early (| head) already has what it wanted.
    if (errno == EPIPE) return core::ok();
    return core::Error(std::string("write json: ") + std::strerror(errno));
  }
  return core::ok();
}

CLI::Option* addJsonFlag(CLI::App* app, bool& into) {
  return app->add_flag("--json", into,
                       "print the result as one JSON document on stdout (fields: docs/json.md)");
}

}  // namespace vessin::cli
