#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "log/console.hpp"

namespace vessin::run {

// Echoes a child's output stream line by line, each line behind the prefix.
// An incomplete line is held until its line feed arrives or Close is called,
// unless showPartial is set: then it is written at once (a prompt waiting for
// an answer on the terminal must be seen), and its rest follows unprefixed.
// Write and Close are exclusive with each other.
class PrefixWriter {
 public:
  PrefixWriter(log::WriteFn w, std::string prefix, bool showPartial = false)
      : w_(std::move(w)), prefix_(std::move(prefix)), showPartial_(showPartial) {}

  // Writes every complete line of p (prefix, held part, line) and holds the
  // rest. Returns p's whole length, or 0 and the destination's error at once.
  std::pair<std::size_t, core::Status> Write(std::string_view p);
  // Writes a held incomplete line with a line feed added; nothing when none.
  core::Status Close();

 private:
  std::mutex mu_;
  log::WriteFn w_;
  std::string prefix_;
  std::string buf_;
  bool showPartial_ = false;
  bool midLine_ = false;  // showPartial: part of the current line is out already
};

// The prefix of streamed output with the label for the descriptor: the
// label's source colour, "[label]", the reset and a blank when colour is
// enabled for fd; "[label] " otherwise. A child's ordinary output (its
// standard output) gets the label dimmed instead, so that the source colour
// (bright red for apt) marks only what it writes to standard error.
std::string streamPrefix(std::string_view label, int fd, bool ordinary = false);

}  // namespace vessin::run
