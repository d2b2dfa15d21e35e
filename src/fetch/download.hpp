#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"

namespace vessin::fetch {

// The largest response body fetchURL accepts (256 MiB); reading stops one byte beyond.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{256} << 20;

// Environment variables that change when a download counts as stalled: below
// VESSIN_FETCH_STALL_SPEED bytes a second (default 1024) for
// VESSIN_FETCH_STALL_SECONDS seconds in a row (default 60).
inline constexpr const char* kStallSpeedEnv = "VESSIN_FETCH_STALL_SPEED";
inline constexpr const char* kStallTimeEnv = "VESSIN_FETCH_STALL_SECONDS";

// GETs url (http or https only) with the process's shared HTTP client and
// returns the whole body; redirects are followed (at most 10) and proxies come
// from the environment; there is no overall time limit. When checksum is not
// empty the body must match it. Failures: "build request %s: %w" (malformed
// url), "fetch %s: %w" (transport, scheme, cancellation before the answer,
// checksum), "fetch %s: status %s" ("404 Not Found"), "read %s: %w" (the body
// broke off or the context ended while it arrived), "fetch %s: stalled" (the
// transfer stayed below the low-speed limit too long), "fetch %s: body exceeds
// limit (256 MiB)". A cancelled context shows through the chain (isCancelled).
// Safe to call from several threads at once.
core::Result<std::string> fetchURL(const core::Context& ctx, const std::string& url,
                                   const std::string& checksum);

// Checks bytes against "sha256:" followed by 64 lower-case hex digits:
// "checksum %q: missing algorithm prefix", "checksum %q: unsupported algorithm
// %q (want sha256)", "checksum mismatch: expected sha256:%s, got sha256:%s".
core::Status verifyChecksum(std::string_view bytes, const std::string& checksum);

// The usual reason phrase of an HTTP status code ("Not Found"), or "" when
// the code has none.
std::string_view statusReason(long code);

}  // namespace vessin::fetch
