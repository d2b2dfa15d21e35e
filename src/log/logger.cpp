/*
 * Resolves logged values and passes records from a Logger to its Handler; a Logger without one
 * does nothing.
 */
#include "log/logger.hpp"

#include "core/format.hpp"

namespace vessin::log {

AttrValue::AttrValue(const std::vector<std::string>& l) : v_(AnyText{core::formatList(l)}) {}

// Group members sit behind a shared pointer to const, so copies of the value share one list.
AttrValue::AttrValue(Group g) : v_(std::make_shared<const Group>(std::move(g))) {}

AttrValue AttrValue::resolve() const {
  AttrValue v = *this;
  // A valuer that keeps returning valuers is cut off, as the reference does.
  for (int i = 0; i < 100 && v.kind() == Kind::Valuer; i++)
    v = v.valuer().logValue();
  if (v.kind() == Kind::Valuer) return AttrValue::any("LogValue called too many times");
  return v;
}

void Logger::log(int level, std::string_view msg, std::vector<Attr> attrs) const {
  // enabled is also false without a handler, which makes the h_ dereference below valid.
  if (!enabled(level)) return;
  Record r{level, std::string(msg), std::move(attrs)};
  (void)h_->handle(r);
}

Logger Logger::with(std::vector<Attr> attrs) const {
  if (!h_ || attrs.empty()) return *this;
  return Logger(h_->withAttrs(std::move(attrs)));
}

Logger Logger::withGroup(std::string name) const {
  if (!h_) return *this;
  return Logger(h_->withGroup(std::move(name)));
}

}  // namespace vessin::log
