/*
 * Checks that secret values held in a SecretCache are replaced by "[redacted]" in errors and in
 * log output. Redaction looks for the values themselves, so it depends on what the cache holds at
 * that moment. The logger wraps another one, whose handler collects lines here.
 */
#include "engine/redact.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/console.hpp"

namespace vessin::engine {
namespace {

// Secrets leave a run's errors and log lines; the error keeps its kind.
TEST(Redact, ErrorsAndLogLinesLoseEverySecret) {
  auto cache = std::make_shared<tmpl::SecretCache>();
  core::Error plain = core::wrap(core::cancelledError(), "range can't iterate over S3CR3T");
  // With an empty cache or none at all the message passes through unchanged.
  EXPECT_EQ(RedactSecrets(cache.get(), plain).message(), plain.message());
  EXPECT_EQ(RedactSecrets(nullptr, plain).message(), plain.message());
  cache->Set("env", "TOKEN", "", "S3CR3T");
  core::Error red = RedactSecrets(cache.get(), plain);
  EXPECT_EQ(red.message(), "range can't iterate over [redacted]: context canceled");
  // Callers still branch on the kind of error, so a redacted cancellation must remain a
  // cancellation.
  EXPECT_TRUE(core::isCancelled(red));

  std::vector<std::string> lines;
  log::Logger inner(log::newHandler(
      [&lines](std::string_view line) {
        lines.emplace_back(line);
        return core::ok();
      },
      log::kDebug, false));
  log::Logger logger = RedactingLogger(inner, cache).with({{"ctx", "S3CR3T"}});
  // The secret sits in the message, an error, a list, a group and the earlier context; n=3 shows
  // that harmless values survive.
  logger.warn("saw S3CR3T", {{"err", core::Error("x S3CR3T")},
                             {"list", std::vector<std::string>{"S3CR3T"}},
                             log::group("g", {{"v", "S3CR3T!"}}),
                             {"n", 3}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("S3CR3T"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("saw [redacted]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("g.v=[redacted]!"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("n=3"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vessin::engine
