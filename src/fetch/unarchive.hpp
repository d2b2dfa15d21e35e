#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "fetch/archive.hpp"

namespace vessin::fetch {

// Downloads url (checked against checksum when it is not empty) and reads
// every file of the archive into memory. An empty format is detected from
// the url; when that fails: "unarchive: cannot infer format from %q (set
// format: zip|tar.gz|tar)". Download and extraction errors are returned
// unchanged (see fetchURL and extractArchive).
core::Result<std::vector<ArchiveLeaf>> fetchArchive(const core::Context& ctx,
                                                    const std::string& url,
                                                    const std::string& checksum,
                                                    const std::string& format, int strip);

}  // namespace vessin::fetch
