#pragma once

#include <string>
#include <vector>

namespace vessin::testing {

// One member of an archive built for a test.
struct ArchiveMember {
  enum class Kind { File, Dir, Symlink, Hardlink };
  std::string Name;
  std::string Body;  // a file's content, or a link's target
  int Mode = 0644;   // permission bits, setuid/setgid/sticky included when given
  Kind Type = Kind::File;
};

// A real archive in memory: format "zip" (deflated members, or stored when
// store is set), "tar" (POSIX pax) or "tar.gz". Throws std::runtime_error on
// failure.
std::string buildArchive(const std::string& format, const std::vector<ArchiveMember>& members,
                         bool store = false);

// data compressed as one gzip stream.
std::string gzipBytes(const std::string& data);

}  // namespace vessin::testing
