/*
 * Keeps the values held in the run's secret cache out of error texts and log output. Errors are
 * rewritten one at a time, while log records pass through a handler wrapped around the real one,
 * which sees them only after redaction. Handlers derived from the wrapper share its cache and are
 * wrapped again, so the chain is not broken by binding attributes or opening a group.
 */
#include "engine/redact.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vessin::engine {

core::Error RedactSecrets(const tmpl::SecretCache* cache, const core::Error& err) {
  if (cache == nullptr || cache->Len() == 0) return err;
  std::string text = cache->Redact(err.message());
  if (text == err.message()) return err;
  return core::wrapText(err, std::move(text));
}

namespace {

log::AttrValue redactValue(const tmpl::SecretCache& cache, const log::AttrValue& in) {
  // Resolved first, so that a value which computes its own log form is redacted in that form.
  log::AttrValue v = in.resolve();
  switch (v.kind()) {
    case log::AttrValue::Kind::String:
      return cache.Redact(v.str());
    case log::AttrValue::Kind::Any:
      // The inner handler gets the redacted text in place of the object, so it cannot format the
      // object again and bring a value back.
      return log::AttrValue::any(cache.Redact(v.anyText()));
    case log::AttrValue::Kind::Group: {
      log::AttrValue::Group g;
      for (const log::Attr& a : v.groupAttrs())
        g.emplace_back(a.Key, redactValue(cache, a.Value));
      return log::AttrValue::group(std::move(g));
    }
    default:
      return v;
  }
}

std::vector<log::Attr> redactAttrs(const tmpl::SecretCache& cache, std::vector<log::Attr> attrs) {
  for (log::Attr& a : attrs)
    a.Value = redactValue(cache, a.Value);
  return attrs;
}

// Rewrites each record before the inner handler formats it.
class RedactingHandler : public log::Handler {
 public:
  RedactingHandler(std::shared_ptr<log::Handler> inner, std::shared_ptr<tmpl::SecretCache> cache)
      : inner_(std::move(inner)), cache_(std::move(cache)) {}

  bool enabled(int level) const override { return inner_->enabled(level); }

  core::Status handle(const log::Record& r) const override {
    log::Record out{r.Level, cache_->Redact(r.Message), redactAttrs(*cache_, r.Attrs)};
    return inner_->handle(out);
  }

  // Attributes bound here are not part of the records handle sees later, so they must be redacted
  // before inner_ takes them.
  std::shared_ptr<log::Handler> withAttrs(std::vector<log::Attr> attrs) const override {
    return std::make_shared<RedactingHandler>(
        inner_->withAttrs(redactAttrs(*cache_, std::move(attrs))), cache_);
  }

  // inner_ returns a handler that knows nothing of the cache; without the new wrapper, records
  // logged in the group would go out unredacted.
  std::shared_ptr<log::Handler> withGroup(std::string name) const override {
    return std::make_shared<RedactingHandler>(inner_->withGroup(std::move(name)), cache_);
  }

 private:
  std::shared_ptr<log::Handler> inner_;
  std::shared_ptr<tmpl::SecretCache> cache_;
};

}  // namespace

log::Logger RedactingLogger(const log::Logger& inner, std::shared_ptr<tmpl::SecretCache> cache) {
  if (!inner || !cache) return inner;
  return log::Logger(std::make_shared<RedactingHandler>(inner.handler(), std::move(cache)));
}

}  // namespace vessin::engine
