/*
 * Checks a machine document; an empty profile name is the only thing refused.
 */
#include "domain/machine.hpp"

#include "core/format.hpp"

namespace vessin::domain {

core::Status Machine::Validate() const {
  if (Profile.empty()) return core::errorf("machine {}: profile is required", core::quote(Name));
  return core::ok();
}

}  // namespace vessin::domain
