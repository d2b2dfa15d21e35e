/*
 * Runs checksum verification and URL fetching against a local HTTP server whose routes each test
 * sets up before it fetches. A fetch returns either the body or an error, and the tests pin the
 * error text because its first words tell the stage that failed: "build request", "fetch" or
 * "read". Some messages are compared whole, others only by their prefix, which leaves the rest of
 * the wording free. Large bodies come from one offset-based generator, used both to serve the data
 * and to compute the expected checksum.
 */
#include "fetch/download.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.hpp"

namespace vessin::fetch {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::HttpServer;

// SHA-256 of "hello\n".
const std::string kHelloSum = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// Writes each byte as two digits, high half first, so 0x0f becomes "0f" and not "f". The digits
// are lower case because the result is compared as text with checksums in that form.
std::string hex(const unsigned char* md, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

// A body of any size that the server makes on the fly.
void pattern(std::uint64_t offset, char* out, std::size_t n) {
  // Each byte depends only on its absolute position, so the server and patternChecksum can cut the
  // stream into different pieces and still agree. Byte 1, for example, is 2654435761 >> 13 =
  // 324027, which the cast cuts down to 0xbb.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = offset + i;
    out[i] = static_cast<char>((x * 2654435761u) >> 13);
  }
}

// The checksum of pattern's first n bytes, computed in pieces.
std::string patternChecksum(std::uint64_t n) {
  // The deleter frees the digest context on every way out of the function.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  // One buffer of 1 MiB is reused, so even a 256 MiB body needs no more memory than that here. The
  // last piece is cut to what remains; off < n inside the loop, so n - off cannot wrap.
  for (std::uint64_t off = 0; off < n; off += buf.size()) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
    pattern(off, buf.data(), k);
    EVP_DigestUpdate(md.get(), buf.data(), k);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return "sha256:" + hex(out, len);
}

TEST(VerifyChecksum, AcceptsOnlyLowerCaseSha256) {
  // These are the digits of kHelloSum in upper case. The table expects a mismatch, which shows
  // that the digest is compared as text and not as a number.
  const std::string upper =
      "sha256:5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03";
  // A wrong digest and a wrong prefix fail differently: the mismatch message gives both sums,
  // while a missing or unknown algorithm is reported by quoting the checksum as it was passed.
  struct Case {
    std::string Checksum;
    std::string Error;  // empty: accepted
  } cases[] = {
      {"sha256:" + kHelloSum, ""},
      {"sha256:" + std::string(64, '0'),
       "checksum mismatch: expected sha256:" + std::string(64, '0') + ", got sha256:" + kHelloSum},
      {upper, "checksum mismatch: expected " + upper + ", got sha256:" + kHelloSum},
      {"md5:b1946ac92492d2347c6235b4d2611184",
       "checksum \"md5:b1946ac92492d2347c6235b4d2611184\": unsupported algorithm \"md5\" (want "
       "sha256)"},
      {"SHA256:" + kHelloSum,
       "checksum \"SHA256:" + kHelloSum + R"(": unsupported algorithm "SHA256" (want sha256))"},
      {kHelloSum, "checksum \"" + kHelloSum + "\": missing algorithm prefix"},
      {"sha256:", "checksum mismatch: expected sha256:, got sha256:" + kHelloSum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Checksum);
    core::Status st = verifyChecksum("hello\n", c.Checksum);
    if (c.Error.empty()) {
      EXPECT_TRUE(st);
    } else {
      // Has to be fatal, since the next line reads the error, which exists only after a failure.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.Error);
    }
  }
}

class FetchURL : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so routes and request counts never
  // carry over from one test to the next.
  HttpServer server_;
  core::Context ctx_ = core::Context::background();
};

TEST_F(FetchURL, AnswersAndFailuresCarryTheirMessages) {
  server_.route("/hello.txt", HttpResponse::ok("hello\n"));
  server_.route("/moved", HttpResponse::redirect("/hello.txt"));
  // Together with the route above this makes a chain of two redirects, /moved-far to /moved to
  // /hello.txt. One Location is a full URL and the other a bare path, so both forms have to be
  // resolved.
  server_.route("/moved-far", HttpResponse::redirect(server_.url("/moved"), 301));
  // The made-up reason phrase shows that the message repeats what the server sent and not a fixed
  // text for status 500.
  server_.route("/broken", HttpResponse::withStatus(500, "Broken Today"));
  server_.route("/empty", HttpResponse::ok(""));
  const std::string hello = server_.url("/hello.txt");
  // The URL in an expected error is the one the caller passed. The "/nothing" path has no route,
  // and the server answers it with 404.
  struct Case {
    std::string Url, Checksum;
    std::string Body;   // expected on success
    std::string Error;  // expected message; empty: success
  } cases[] = {
      {hello, "sha256:" + kHelloSum, "hello\n", ""},
      {hello, "", "hello\n", ""},
      {server_.url("/moved-far"), "sha256:" + kHelloSum, "hello\n", ""},
      {server_.url("/empty"), "", "", ""},
      {hello, "sha256:" + std::string(64, 'a'), "",
       "fetch " + hello + ": checksum mismatch: expected sha256:" + std::string(64, 'a') +
           ", got sha256:" + kHelloSum},
      {hello, "sha1:abc", "",
       "fetch " + hello + R"(: checksum "sha1:abc": unsupported algorithm "sha1" (want sha256))"},
      {server_.url("/nothing"), "", "",
       "fetch " + server_.url("/nothing") + ": status 404 Not Found"},
      {server_.url("/broken"), "", "",
       "fetch " + server_.url("/broken") + ": status 500 Broken Today"},
      {"ftp://127.0.0.1/x", "", "", "fetch ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\""},
      {"file:///etc/hostname", "", "",
       "fetch file:///etc/hostname: unsupported protocol scheme \"file\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Url + " " + c.Checksum);
    core::Result<std::string> got = fetchURL(ctx_, c.Url, c.Checksum);
    if (c.Error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.Body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Error);
    }
  }
  // The redirect chain was walked hop by hop.
  EXPECT_EQ(server_.requestCount("/moved-far"), 1);
  // Just one case goes through the chain, so a count of 1 also shows that no hop was requested
  // twice.
  EXPECT_EQ(server_.requestCount("/moved"), 1);
}

TEST_F(FetchURL, MalformedURLFailsToBuildTheRequest) {
  // Port 99999 does not fit the 16-bit range, which ends at 65535, so the URL is rejected before
  // any connection is tried.
  core::Result<std::string> got = fetchURL(ctx_, "http://127.0.0.1:99999/x", "");
  ASSERT_FALSE(got);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test that looks no further into the string.
  EXPECT_EQ(got.error().message().rfind("build request http://127.0.0.1:99999/x: ", 0), 0u)
      << got.error().message();
  EXPECT_EQ(server_.requestCount(), 0);
}

TEST_F(FetchURL, RedirectsStopAfterTenAndNeverLeaveTheWeb) {
  // Routes /hop0 to /hop10, each pointing to the next. The ten allowed redirects lead from /hop0
  // to /hop10, whose own answer would be the eleventh.
  for (int i = 0; i < 11; ++i)
    server_.route("/hop" + std::to_string(i),
                  HttpResponse::redirect("/hop" + std::to_string(i + 1)));
  server_.route("/hop11", HttpResponse::ok("too far"));
  server_.route("/to-file", HttpResponse::redirect("file:///etc/hostname"));

  core::Result<std::string> far = fetchURL(ctx_, server_.url("/hop0"), "");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message().rfind("fetch " + server_.url("/hop0") + ": ", 0), 0u)
      << far.error().message();
  // This pins the limit from both sides: the tenth redirect is still followed, and the eleventh
  // target is never requested.
  EXPECT_EQ(server_.requestCount("/hop10"), 1);
  EXPECT_EQ(server_.requestCount("/hop11"), 0);

  core::Result<std::string> local = fetchURL(ctx_, server_.url("/to-file"), "");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message().rfind("fetch " + server_.url("/to-file") + ": ", 0), 0u)
      << local.error().message();
}

TEST_F(FetchURL, BodyLimitIsExactlyTwoHundredFiftySixMiB) {
  // 256 << 20 is 268435456 bytes. One server route gives exactly this size and the other a single
  // byte more, so an off-by-one in the limit fails one of the two checks.
  const std::uint64_t limit = std::uint64_t{256} << 20;
  server_.route("/exact", HttpResponse::generated(limit, pattern));
  server_.route("/over", HttpResponse::generated(limit + 1, pattern));

  {
    // The inner scope releases this 256 MiB body before the next download starts.
    core::Result<std::string> exact = fetchURL(ctx_, server_.url("/exact"), patternChecksum(limit));
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->size(), limit);
  }

  core::Result<std::string> over = fetchURL(ctx_, server_.url("/over"), "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "fetch " + server_.url("/over") + ": body exceeds limit (256 MiB)");
}

TEST_F(FetchURL, BodyThatBreaksOffIsAReadFailure) {
  HttpResponse r = HttpResponse::ok(std::string(1000, 'x'));
  // The body breaks off long before its 1000 bytes are complete. The answer had already begun by
  // then, so the error starts with "read" and not "fetch".
  r.DropAfter = 10;
  server_.route("/cut", r);
  core::Result<std::string> got = fetchURL(ctx_, server_.url("/cut"), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("read " + server_.url("/cut") + ": ", 0), 0u)
      << got.error().message();
}

TEST_F(FetchURL, RefusedConnectionIsAFetchFailure) {
  // A port that was free a moment ago and has no listener now.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the initialiser, so bind lets the system choose a free one, and
  // getsockname then tells which it was.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  core::Result<std::string> got = fetchURL(ctx_, url, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("fetch " + url + ": ", 0), 0u) << got.error().message();
  // The system error number must survive the wrapping in the message, so that callers can test for
  // it without parsing text.
  EXPECT_EQ(got.error().findErrno(), ECONNREFUSED);
  EXPECT_FALSE(core::isCancelled(got.error()));
}

TEST_F(FetchURL, CancellationEndsTheTransferPromptly) {
  HttpResponse slowStart = HttpResponse::ok("late");
  // Far longer than the time limit checked below, so the case can pass only if cancelling
  // interrupts the wait for the headers.
  slowStart.HeaderDelay = 30s;
  server_.route("/slow-start", slowStart);
  server_.route("/endless", HttpResponse::endlessBody(50ms));
  struct Case {
    std::string Path, Stage;
  } cases[] = {{"/slow-start", "fetch"}, {"/endless", "read"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    // Each case needs a new context, because one that has been cancelled stays cancelled.
    core::Context run = ctx_.withCancel();
    // The thread holds its own copy of the context. Cancelling that copy must also reach the fetch
    // running under the original, so copies share their state.
    std::thread canceller([run] {
      std::this_thread::sleep_for(300ms);
      run.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    core::Result<std::string> got = fetchURL(run, server_.url(c.Path), "");
    auto took = std::chrono::steady_clock::now() - start;
    // Must come before the fatal checks: they return from the test, and destroying a thread that
    // has not been joined ends the process.
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::isCancelled(got.error()));
    EXPECT_EQ(got.error().message(), c.Stage + " " + server_.url(c.Path) + ": context canceled");
    EXPECT_LT(took, 3s);
  }
  core::Context gone = ctx_.withCancel();
  // Cancelled before the call begins, so the fetch has to notice the state itself and not just a
  // later change.
  gone.cancel();
  core::Result<std::string> got = fetchURL(gone, server_.url("/endless"), "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::isCancelled(got.error()));
}

TEST_F(FetchURL, SharedClientServesConcurrentCallers) {
  server_.route("/big", HttpResponse::generated(3 << 20, pattern));
  const std::string sum = patternChecksum(3 << 20);
  std::vector<std::thread> threads;
  // Sized in full before the first thread starts, so the slot addresses stay valid. Each thread
  // writes only to its own slot, which needs no lock.
  std::vector<std::string> failures(6);
  for (auto& failure : failures) {
    threads.emplace_back([&, out = &failure] {
      for (int k = 0; k < 4; ++k) {
        core::Result<std::string> got = fetchURL(ctx_, server_.url("/big"), sum);
        if (!got) *out = got.error().message();
      }
    });
  }
  // The joins also make it valid to read the slots afterwards.
  for (auto& t : threads)
    t.join();
  for (const std::string& f : failures)
    EXPECT_EQ(f, "");
  // Six threads with four fetches each make 24 requests, so no call was answered from another
  // call's download.
  EXPECT_EQ(server_.requestCount("/big"), 24);
}

}  // namespace
}  // namespace vessin::fetch
