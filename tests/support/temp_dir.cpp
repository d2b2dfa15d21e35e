/*
 * Gives a test its own directory, with helpers that resolve names against it. The constructor
 * throws if the directory can't be made, while the destructor ignores errors, so a failed cleanup
 * does not end the test.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vessin::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vessin-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from a directory. The owner's rights are added before the
  // iterator steps into it, or its contents could be neither listed nor removed. Symlinks are left
  // out because the change would reach their target, possibly outside this directory.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& content, int mode) const {
  std::string p = path_ + "/" + rel;
  fs::create_directories(fs::path(p).parent_path());
  {
    // The inner scope closes the file, so its content is written out before the path is returned.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // Set explicitly because the umask limits a new file's mode and an existing file keeps its old
  // one. Doing it last allows read-only modes.
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

// A file that can't be opened gives "", the same as an empty file.
std::string TempDir::read(const std::string& relOrAbs) const {
  std::string p = !relOrAbs.empty() && relOrAbs[0] == '/' ? relOrAbs : path_ + "/" + relOrAbs;
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vessin::testing
