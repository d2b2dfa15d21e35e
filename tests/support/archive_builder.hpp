#pragma once

#include <string>
#include <vector>

namespace vessin::testing {

// One member of an archive built for a test.
struct ArchiveMember {
  enum class Kind { File, Dir, Symlink, Hardlink };
  std::string name;
  std::string body;  // a file's content, or a link's target
  int mode = 0644;   // permission bits, setuid/setgid/sticky included when given
  Kind kind = Kind::File;
};

// A real archive in memory: format "zip" (deflated members, or stored when
// store is set), "tar" (POSIX pax) or "tar.gz". Throws std::runtime_error on
// failure.
std::string buildArchive(const std::string& format, const std::vector<ArchiveMember>& members,
                         bool store = false);

// data compressed as one gzip stream.
std::string gzipBytes(const std::string& data);

}  // namespace vessin::testing
