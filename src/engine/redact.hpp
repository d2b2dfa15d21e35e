#pragma once

#include <memory>

#include "core/error.hpp"
#include "log/logger.hpp"
#include "tmpl/secret_cache.hpp"

namespace vessin::engine {

// The error with every value of the run's secret cache taken out of its
// text ("[redacted]"); the chain (cancellation, "does not exist") is kept.
// Without a cache, or when no value occurs, the error itself.
core::Error RedactSecrets(const tmpl::SecretCache* cache, const core::Error& err);

// A logger that writes what inner writes, with every value of the cache taken
// out of messages and attribute texts. Without a logger or a cache, inner.
log::Logger RedactingLogger(const log::Logger& inner, std::shared_ptr<tmpl::SecretCache> cache);

}  // namespace vessin::engine
