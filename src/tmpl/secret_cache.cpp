#include "tmpl/secret_cache.hpp"

#include <mutex>

namespace vessin::tmpl {

std::optional<std::string> SecretCache::Get(const std::string& provider, const std::string& ref,
                                            const std::string& account) const {
  std::shared_lock lock(mu_);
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

}  // namespace vessin::tmpl
