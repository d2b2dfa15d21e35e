#include "core/ignore.hpp"

#include <fnmatch.h>

namespace vessin::core {

namespace {

std::vector<std::string> splitPattern(std::string_view p) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      if (i > start) out.emplace_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      if (i > start && p.substr(start, i - start) != ".") out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Trailing blanks end a pattern unless escaped.
std::string_view trimTrailing(std::string_view p) {
  while (!p.empty() && p.back() == ' ' && !(p.size() >= 2 && p[p.size() - 2] == '\\'))
    p.remove_suffix(1);
  return p;
}

bool matchElement(const std::string& pattern, std::string_view name) {
  std::string n(name);
  return fnmatch(pattern.c_str(), n.c_str(), 0) == 0;
}

// Pattern elements [pi..) against path elements [si..). A "**" element takes
// any number of path elements; as the last element it needs at least one
// ("x/**" is what lies inside x, not x itself).
bool matchParts(const std::vector<std::string>& pat, std::size_t pi,
                const std::vector<std::string_view>& path, std::size_t si) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      if (pi + 1 == pat.size()) return si < path.size();
      for (std::size_t k = si; k <= path.size(); ++k) {
        if (matchParts(pat, pi + 1, path, k)) return true;
      }
      return false;
    }
    if (si == path.size() || !matchElement(pat[pi], path[si])) return false;
    ++pi;
    ++si;
  }
  return si == path.size();
}

}  // namespace

IgnoreRules::IgnoreRules(const std::vector<std::string>& patterns) {
  for (const std::string& line : patterns) {
    std::string_view p = trimTrailing(line);
    if (p.empty() || p.front() == '#') continue;
    Rule r;
    if (p.front() == '!') {
      r.Negate = true;
      p.remove_prefix(1);
    } else if (p.size() >= 2 && p[0] == '\\' && (p[1] == '!' || p[1] == '#')) {
      p.remove_prefix(1);
    }
    if (!p.empty() && p.back() == '/') {
      r.DirOnly = true;
      while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    }
    bool anchored = p.find('/') != std::string_view::npos;
    r.Parts = splitPattern(p);
    if (r.Parts.empty()) continue;
    if (!anchored) r.Parts.insert(r.Parts.begin(), "**");
    rules_.push_back(std::move(r));
  }
}

bool IgnoreRules::matchLast(const std::vector<std::string_view>& parts, bool isDir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->DirOnly && !isDir) continue;
    // A leading "**" added for an unanchored pattern may also take nothing.
    if (matchParts(it->Parts, 0, parts, 0)) return !it->Negate;
  }
  return false;
}

bool IgnoreRules::Excluded(std::string_view relPath, bool isDir) const {
  if (rules_.empty()) return false;
  std::vector<std::string_view> parts = splitPath(relPath);
  if (parts.empty()) return false;
  // A file inside an excluded directory cannot be re-included.
  for (std::size_t n = 1; n < parts.size(); ++n) {
    std::vector<std::string_view> dir(parts.begin(), parts.begin() + static_cast<long>(n));
    if (matchLast(dir, true)) return true;
  }
  return matchLast(parts, isDir);
}

}  // namespace vessin::core
