/*
 * Keeps secrets in an ordered map behind a reader-writer lock and masks them in text using the
 * sorted copy from Values, so that searching a long text holds no lock and a Set made meanwhile
 * goes unnoticed.
 */
#include "tmpl/secret_cache.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vessin::tmpl {

std::optional<std::string> SecretCache::Get(const std::string& provider, const std::string& ref,
                                            const std::string& account) const {
  std::shared_lock lock(mu_);
  // std::tie builds a tuple of references, which the transparent std::less<> compares with the
  // stored keys, so a lookup copies no strings.
  auto it = m_.find(std::tie(provider, ref, account));
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void SecretCache::Set(const std::string& provider, const std::string& ref,
                      const std::string& account, std::string value) {
  std::unique_lock lock(mu_);
  m_[Key(provider, ref, account)] = std::move(value);
}

std::size_t SecretCache::Len() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

std::vector<std::string> SecretCache::Values() const {
  std::vector<std::string> values;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, value] : m_) {
      if (!value.empty()) values.push_back(value);
    }
  }
  std::sort(values.begin(), values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return values;
}

std::string SecretCache::Redact(std::string text) const {
  std::vector<std::string> values = Values();
  static const std::string kMark = "[redacted]";
  for (const std::string& v : values) {
    for (std::size_t at = text.find(v); at != std::string::npos; at = text.find(v, at)) {
      text.replace(at, v.size(), kMark);
      // Steps past the mark, since a value such as "red" would otherwise be found again inside it
      // and the loop would not end.
      at += kMark.size();
    }
  }
  return text;
}

}  // namespace vessin::tmpl
