#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"

// The in-process Git client behind Git::Clone and Git::SetRemoteURL. Errors
// carry the client library's own messages, without the caller's outer text.
namespace vessin::git {

// Initialises the client library once per process; safe from any thread.
void initClient();

// Clones url into dest; see Git::Clone. A cancelled ctx yields its error.
core::Status cloneRepository(const core::Context& ctx, const std::string& url,
                             const std::string& dest, const std::string& branch,
                             const std::string& token);

// The host of a URL (scheme://[user@]host[:port]/...), lower-cased, without
// user info or port; empty when the URL has no scheme or no host.
std::string urlHost(std::string_view url);

// Replaces the URLs of the remote in the repository's own configuration; see
// Git::SetRemoteURL for the messages.
core::Status replaceRemoteURL(const std::string& path, const std::string& name,
                              const std::string& url);

}  // namespace vessin::git
