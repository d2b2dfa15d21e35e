#include "run/prefix_writer.hpp"

namespace vessin::run {

std::pair<std::size_t, core::Status> prefixWriter::Write(std::string_view p) {
  std::lock_guard lock(mu);
  const std::size_t total = p.size();
  while (showPartial && !p.empty()) {
    auto nl = p.find('\n');
    std::string_view part = nl == std::string_view::npos ? p : p.substr(0, nl + 1);
    std::string out = midLine ? std::string() : prefix;
    out.append(part);
    if (core::Status st = w(out); !st) return {0, st};
    midLine = nl == std::string_view::npos;
    p.remove_prefix(part.size());
  }
  while (!p.empty()) {
    auto nl = p.find('\n');
    if (nl == std::string_view::npos) {
      buf.append(p);
      break;
    }
    // One write per line keeps a line whole on the terminal next to other writers.
    std::string line;
    line.reserve(prefix.size() + buf.size() + nl + 1);
    line.append(prefix).append(buf).append(p.substr(0, nl + 1));
    if (core::Status st = w(line); !st) return {0, st};
    buf.clear();
    p.remove_prefix(nl + 1);
  }
  return {total, core::ok()};
}

core::Status prefixWriter::Close() {
  std::lock_guard lock(mu);
  if (midLine) {
    midLine = false;
    return w("\n");
  }
  if (buf.empty()) return core::ok();
  std::string line;
  line.reserve(prefix.size() + buf.size() + 1);
  line.append(prefix).append(buf).push_back('\n');
  core::Status st = w(line);
  buf.clear();
  return st;
}

std::string streamPrefix(std::string_view label, int fd) {
  return log::SourceTag(label, log::ColorEnabled(fd));
}

}  // namespace vessin::run
