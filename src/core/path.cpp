/*
 * Works on the text of paths alone and never asks the file system, so symbolic links are not
 * followed. clean underlies most of the rest: join and dir pass their result through it, and rel
 * cleans both sides before comparing them element by element.
 */
#include "core/path.hpp"

#include <vector>

namespace vessin::core::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..". With nothing to
      // cancel, a relative path keeps it and a rooted one drops it: "a/../../b" becomes "../b",
      // but "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(part);
    any = true;
  }
  if (!any) return "";
  return clean(joined);
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t k = p.rfind('/');
  if (k != std::string_view::npos) p.remove_prefix(k + 1);
  return std::string(p);
}

std::string dir(std::string_view p) {
  std::size_t k = p.rfind('/');
  // The head keeps its slash, so "/x" yields "/" instead of an empty string, which clean would
  // turn into ".".
  std::string_view head = k == std::string_view::npos ? std::string_view() : p.substr(0, k + 1);
  return clean(head);
}

std::string ext(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; i--) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool isAbs(std::string_view p) {
  return !p.empty() && p[0] == '/';
}

static std::vector<std::string_view> split(std::string_view p) {
  std::vector<std::string_view> out;
  if (p == "." || p == "/") return out;
  // Reading p[0] needs a non-empty path, which holds because rel passes only results of clean.
  std::size_t i = p[0] == '/' ? 1 : 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool within(std::string_view root, std::string_view p) {
  if (p == root) return true;
  // "/" already ends in the separator that the test below expects after the root.
  if (root == "/") return !p.empty() && p.front() == '/';
  // The slash after the prefix keeps "/ab" from counting as inside "/a".
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

Result<std::string> rel(std::string_view basepath, std::string_view target) {
  std::string b = clean(basepath), t = clean(target);
  if (b == t) return std::string(".");
  if (isAbs(b) != isAbs(t)) {
    return Error("Rel: can't make " + std::string(target) + " relative to " +
                 std::string(basepath));
  }
  auto bs = split(b), ts = split(t);
  std::size_t n = 0;
  while (n < bs.size() && n < ts.size() && bs[n] == ts[n])
    n++;
  for (std::size_t k = n; k < bs.size(); k++) {
    // The name of the directory a ".." left behind is unknown, so no path can be written back down
    // into it.
    if (bs[k] == "..") {
      return Error("Rel: can't make " + std::string(target) + " relative to " +
                   std::string(basepath));
    }
  }
  std::string out;
  // One step up for each base element past the common prefix: from "a/b" to "a/c/d" only "a" is
  // shared, giving "../c/d".
  for (std::size_t k = n; k < bs.size(); k++)
    out += out.empty() ? ".." : "/..";
  for (std::size_t k = n; k < ts.size(); k++) {
    if (!out.empty()) out.push_back('/');
    out.append(ts[k]);
  }
  return out;
}

}  // namespace vessin::core::path
