#include "git/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vessin::git {
namespace {

TEST(UrlHost, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://github.com/o/r.git", "github.com"},
      {"https://x:tok@GitHub.com:443/o/r", "github.com"},
      {"http://127.0.0.1:8080/r", "127.0.0.1"},
      {"https://[::1]:8443/r", "[::1]"},
      {"https://host?q=1", "host"},
      {"git@github.com:o/r.git", ""},
      {"file:///srv/r", ""},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(urlHost(url), want) << url;
  }
}

bool sentAuthorization(const vessin::testing::HttpServer& s) {
  for (const auto& head : s.requestHeads()) {
    if (head.find("Authorization:") != std::string::npos ||
        head.find("authorization:") != std::string::npos) {
      return true;
    }
  }
  return false;
}

vessin::testing::HttpResponse challenge() {
  auto r = vessin::testing::HttpResponse::withStatus(401);
  r.Headers.emplace_back("WWW-Authenticate", "Basic realm=\"git\"");
  return r;
}

// The token answers the host the clone was asked of, and no host a redirect
// leads to.
TEST(CloneToken, SentToTheCloneHostOnly) {
  const std::string refs = "/r/info/refs";
  vessin::testing::TempDir dir;
  const core::Context ctx = core::Context::background();

  vessin::testing::HttpServer same;
  same.route(refs, challenge());
  EXPECT_FALSE(cloneRepository(ctx, same.url("/r"), dir / "a", "", "tok"));
  EXPECT_TRUE(sentAuthorization(same));  // the same host is asked with the token

  vessin::testing::HttpServer other;
  other.route(refs, challenge());
  vessin::testing::HttpServer first;
  const std::string elsewhere =
      "http://127.1:" + std::to_string(other.port()) + refs + "?service=git-upload-pack";
  first.route(refs, vessin::testing::HttpResponse::redirect(elsewhere));
  EXPECT_FALSE(cloneRepository(ctx, first.url("/r"), dir / "b", "", "tok"));
  EXPECT_GE(other.requestCount(), 1) << "the redirect was not followed";
  EXPECT_FALSE(sentAuthorization(other));
  EXPECT_FALSE(sentAuthorization(first));
}

}  // namespace
}  // namespace vessin::git
