#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

namespace vessin::tmpl {

// The run's resolved secrets by (provider, ref, account), compared exactly; an
// empty account is a key of its own. Safe from any thread: Get and Len take
// the shared side of a reader-writer lock, Set the exclusive side. Code that
// holds a SecretCache* treats null as an empty cache that ignores Set.
class SecretCache {
 public:
  // The cached value, or nothing.
  std::optional<std::string> Get(const std::string& provider, const std::string& ref,
                                 const std::string& account) const;
  // Inserts or overwrites.
  void Set(const std::string& provider, const std::string& ref, const std::string& account,
           std::string value);
  // Number of entries.
  std::size_t Len() const;
  // The text with every non-empty cached value replaced by "[redacted]",
  // longer values first so that a value inside another never leaves a part
  // of the longer one behind.
  std::string Redact(std::string text) const;
  // Every non-empty cached value, longest first.
  std::vector<std::string> Values() const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  mutable std::shared_mutex mu_;
  std::map<Key, std::string, std::less<>> m_;
};

}  // namespace vessin::tmpl
