#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "domain/application.hpp"
#include "loader/repo.hpp"
#include "support/temp_dir.hpp"

namespace vessin::loader::testing {

// A small repository written from (relative path, content) pairs into a
// temporary directory.
class RepoFixture {
 public:
  explicit RepoFixture(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, content] : files)
      tmp_.write(rel, content);
  }
  Repo repo() const { return New(tmp_.path()); }
  std::string path(const std::string& rel) const { return tmp_ / rel; }
  const std::string& root() const { return tmp_.path(); }

 private:
  vessin::testing::TempDir tmp_;
};

// "ok" or the error's message.
template <class T>
std::string errorOf(const core::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

inline std::vector<std::string> namesOf(const std::vector<domain::Application>& apps) {
  std::vector<std::string> out;
  out.reserve(apps.size());
  for (const auto& a : apps)
    out.push_back(a.Name);
  return out;
}

}  // namespace vessin::loader::testing
