#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/merge.hpp"
#include "core/result.hpp"
#include "core/value.hpp"
#include "osinfo/osinfo.hpp"
#include "secret/store.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/secret_cache.hpp"

namespace vessin::tmpl {

// One rendering context, made by the caller for each use. Cache is the run's
// secret cache (called SecretCache in the design; renamed so that it does not
// hide the type); Secrets and Cache may be null.
struct Engine {
  core::Context Ctx = core::Context::background();
  core::Value::Map Vars;
  const secret::Stores* Secrets = nullptr;
  SecretCache* Cache = nullptr;
  osinfo::OS OS;
  // Set to true when a render resolves a secret (from the cache or a store); may be null.
  bool* UsedSecret = nullptr;
  // Bounds on each render (output, nesting, steps).
  ExecLimits Limits;

  // Parses text as the template called name (every call parses afresh) and
  // executes it with Merge(Vars, data) as dot; data may be null. Functions
  // beyond the built-ins: resolve, env, osFamily, arch, codename, default; a
  // key absent from a map fails. Failures read "parse %s: %w" or
  // "execute %s: %w" (name, cause); a secret store's error stays in the chain.
  // The output is returned exactly as produced; nothing on failure.
  core::Result<std::string> Render(const std::string& name, std::string_view text,
                                   const core::Value::Map* data) const;
};

}  // namespace vessin::tmpl
