// Strict decoding of every repository document kind and of the user
// configuration from the same bytes. A decoded application must also survive
// its own writer: encoding it, decoding that text and encoding again gives the
// same text.
#include <cstddef>
#include <cstdint>

#include "config/config.hpp"
#include "domain/codec.hpp"
#include "support/fuzz_support.hpp"

using namespace vessin;

static void applicationRoundTrip(const domain::Application& app) {
  std::string first = domain::EncodeApplication(app);
  domain::Application again;
  if (auto st = domain::Decode(first, again); !st)
    fuzz::fail("encoded application does not decode", st.error().message() + "\n" + first);
  std::string second = domain::EncodeApplication(again);
  if (second != first) fuzz::fail("application encoding is not stable", first + "\n---\n" + second);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  domain::Application app;
  if (domain::Decode(text, app)) {
    (void)app.Validate();
    applicationRoundTrip(app);
  }
  domain::Machine machine;
  if (domain::Decode(text, machine)) (void)machine.Validate();
  domain::Profile profile;
  if (domain::Decode(text, profile)) (void)profile.Validate();
  (void)config::Load(fuzz::writeScratch(text));
  return 0;
}
