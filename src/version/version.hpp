#pragma once

namespace vessin::version {

// The build's version string, "snapshot-" and eight hex digits of the source revision.
extern const char* const kVersion;

}  // namespace vessin::version
