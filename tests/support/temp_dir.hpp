#pragma once

#include <string>

namespace vessin::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file below the directory (parents created) and returns its path.
  std::string write(const std::string& rel, const std::string& content, int mode = 0644) const;
  // Reads a file below the directory, or an absolute path.
  std::string read(const std::string& relOrAbs) const;

 private:
  std::string path_;
};

}  // namespace vessin::testing
