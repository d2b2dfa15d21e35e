#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.hpp"

namespace vessin::log {

// Where a handler writes its finished lines; one call per line.
using WriteFn = std::function<core::Status(std::string_view)>;

// A writer for a file descriptor that writes each line with one write(2);
// on standard output and error, around the status line when one shows.
WriteFn fdWriter(int fd);

// The console logger: one line per record on standard error, debug records
// only when verbose, colour when standard error is a terminal. In a quiet
// process (setQuiet) loggers made without verbose show warnings and errors only.
Logger New(bool verbose);

// Makes every later New(false) of this process start at the warning level.
void setQuiet(bool quiet);

// The console handler writing to w at the minimum level, with or without colour.
std::shared_ptr<Handler> newHandler(WriteFn w, int level, bool color);

// Whether to colour output to the descriptor: never when NO_COLOR is set and
// non-empty, when TERM is "dumb" or when the descriptor cannot be examined;
// otherwise exactly when it is a character device.
bool ColorEnabled(int fd);

// "[name] " with the source's colour and a reset when colour is on.
std::string SourceTag(std::string_view source, bool color);

// code + text + reset when colour is on; the text alone otherwise.
std::string Wrap(bool color, std::string_view code, std::string_view text);

// The escape code of a source: a fixed one for vessin, brew, apt, mas and
// script, otherwise a palette entry chosen by the 32-bit FNV-1a hash of the name.
std::string_view sourceColor(std::string_view source);

// Appends text as it stands, or quoted when it is empty or holds a byte of
// 32 or less, a double quote or "=".
void writeMaybeQuoted(std::string& out, std::string_view text);

namespace color {
inline constexpr std::string_view kReset = "\33[0m";
inline constexpr std::string_view kDim = "\33[2m";
inline constexpr std::string_view kRed = "\33[31m";
inline constexpr std::string_view kGreen = "\33[32m";
inline constexpr std::string_view kYellow = "\33[33m";
inline constexpr std::string_view kCyan = "\33[36m";
}  // namespace color

}  // namespace vessin::log
