#pragma once

#include <string>
#include <string_view>
#include <vector>

// Gitignore-style patterns over slash-separated paths relative to a root.
namespace vessin::core {

// The rules of a list of patterns, read as lines of a .gitignore: "*", "?"
// and "[...]" stay within one path element, "**" spans elements ("**/x" at
// any depth, "x/**" everything inside x, "a/**/b" zero or more elements in
// between), a pattern holding a slash before its end is anchored at the root
// while one without matches a name at any depth, a trailing slash matches
// directories only, "!" re-includes what an earlier pattern excluded (not
// below an excluded directory), "\" escapes, and empty lines and lines
// starting with "#" are ignored. The last matching pattern decides.
class IgnoreRules {
 public:
  IgnoreRules() = default;
  explicit IgnoreRules(const std::vector<std::string>& patterns);

  bool Empty() const { return rules_.empty(); }
  // Whether the file (or, with isDir, the directory) at relPath is excluded,
  // itself or through an excluded directory above it.
  bool Excluded(std::string_view relPath, bool isDir = false) const;

 private:
  struct Rule {
    std::vector<std::string> Parts;  // the pattern's elements; "**" spans elements
    bool Negate = false;
    bool DirOnly = false;
  };
  // The verdict of the rules for this very path: 1 excluded, 0 re-included or
  // unmatched.
  bool matchLast(const std::vector<std::string_view>& parts, bool isDir) const;

  std::vector<Rule> rules_;
};

}  // namespace vessin::core
