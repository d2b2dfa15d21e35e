#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <string>

#include "core/result.hpp"

namespace vessin::cli {

// A machine-readable document; keys keep the order they were added in.
using Json = nlohmann::ordered_json;

// The text of one document: two-space indentation and a final line feed.
// Strings are bytes from the disk and the repository (paths, messages, file
// contents), so they need not be UTF-8: an invalid byte is written as U+FFFD
// instead of failing the whole document.
std::string dumpJson(const Json& doc);

// Writes the document to standard output.
core::Status printJson(const Json& doc);

// Declares --json on a command that can print its result as one document.
CLI::Option* addJsonFlag(CLI::App* app, bool& into);

}  // namespace vessin::cli
