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
// leads to. Under load libgit2 sometimes gives up on these tiny answering
// servers before its second request (the retry with credentials, or the
// redirected one), so each exchange is tried a few times until that request
// arrives; the token must never reach another host in any attempt.
TEST(CloneToken, SentToTheCloneHostOnly) {
  const std::string refs = "/r/info/refs";
  vessin::testing::TempDir dir;
  const core::Context ctx = core::Context::background();
  constexpr int kAttempts = 5;

  bool askedWithToken = false;
  for (int i = 0; i < kAttempts && !askedWithToken; i++) {
    vessin::testing::HttpServer same;
    same.route(refs, challenge());
    EXPECT_FALSE(cloneRepository(ctx, same.url("/r"), dir / ("a" + std::to_string(i)), "", "tok"));
    askedWithToken = sentAuthorization(same);
  }
  EXPECT_TRUE(askedWithToken) << "the clone host was never asked with the token";

  bool followed = false;
  for (int i = 0; i < kAttempts && !followed; i++) {
    vessin::testing::HttpServer other;
    other.route(refs, challenge());
    vessin::testing::HttpServer first;
    const std::string elsewhere =
        "http://127.1:" + std::to_string(other.port()) + refs + "?service=git-upload-pack";
    first.route(refs, vessin::testing::HttpResponse::redirect(elsewhere));
    EXPECT_FALSE(cloneRepository(ctx, first.url("/r"), dir / ("b" + std::to_string(i)), "", "tok"));
    EXPECT_FALSE(sentAuthorization(other)) << "attempt " << i;
    EXPECT_FALSE(sentAuthorization(first)) << "attempt " << i;
    followed = other.requestCount() >= 1;
  }
  EXPECT_TRUE(followed) << "the redirect was never followed";
}

}  // namespace
}  // namespace vessin::git
