#include "fetch/download.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/format.hpp"
#include "version/version.hpp"

namespace vessin::fetch {

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kKeepAliveSeconds = 30;
// Idle handles kept for reuse (each keeps its own open connections).
constexpr std::size_t kMaxIdleHandles = 16;
// Poll interval when the context offers no descriptor to wait on.
constexpr int kFallbackPollMs = 100;
// A transfer slower than this many bytes a second for this many seconds in a
// row has stalled; the environment may set other figures.
constexpr long kStallBytesPerSecond = 1024;
constexpr long kStallSeconds = 60;

// A positive whole number from the environment, or the default.
long settingFromEnv(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  return (*end == '\0' && v > 0) ? v : fallback;
}

// One pooled transfer handle: a multi handle driving exactly one easy handle,
// so the caller's thread can wait on the transfer and the context together.
struct Handle {
  CURLM* Multi = nullptr;
  CURL* Easy = nullptr;
};

// The process's one HTTP client: DNS and TLS session caches shared by every
// transfer, plus a pool of handles whose connections stay open for reuse.
class Client {
 public:
  static Client& get() {
    // Never destroyed: transfers may still run on other threads at exit.
    static Client* client = new Client();
    return *client;
  }

  Handle acquire() {
    {
      std::lock_guard lock(poolMu_);
      if (!idle_.empty()) {
        Handle h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return create();
  }

  void release(Handle h) {
    {
      std::lock_guard lock(poolMu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_multi_cleanup(h.Multi);
    curl_easy_cleanup(h.Easy);
  }

 private:
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
    userAgent_ = std::string("vessin/") + version::kVersion;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Client*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  Handle create();

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::string userAgent_;
  std::mutex poolMu_;
  std::vector<Handle> idle_;
};

Handle Client::create() {
  Handle h{curl_multi_init(), curl_easy_init()};
  CURL* e = h.Easy;
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  // Only the web: never local files or other protocols, not even via a redirect.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent_.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A cancelled transfer must not wait for a name lookup still in flight.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  return h;
}

// What one transfer has seen so far; the curl callbacks fill it in.
struct Transfer {
  CURL* Easy = nullptr;
  std::string Body;
  std::string StatusLine;  // the last "HTTP/…" line, without its line end
  bool SawLocation = false;
  bool Answered = false;  // the final answer's headers are complete
  bool BadStatus = false;
  bool TooLarge = false;
  char Errbuf[CURL_ERROR_SIZE] = {0};
};

long responseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Called at the blank line that ends a header block. Interim answers and
// redirects that will be followed are passed over; for the final answer a
// status outside 2xx stops the transfer before any body is read.
bool finishHeaders(Transfer& t) {
  long code = responseCode(t.Easy);
  if (t.Answered || code < 200 || (code >= 300 && code < 400 && t.SawLocation)) return true;
  t.Answered = true;
  if (code > 299) {
    t.BadStatus = true;
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // An announced length sizes the buffer once, but never beyond what is kept.
  if (length > 0) t.Body.reserve(std::min(static_cast<std::size_t>(length), kMaxDownloadBytes + 1));
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t.StatusLine = line;
    t.SawLocation = false;
  } else if (line.empty()) {
    if (!finishHeaders(t)) return 0;
  } else if (startsWithNoCase(line, "location:")) {
    t.SawLocation = true;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.Answered && !finishHeaders(t)) return 0;
  // Keep at most one byte beyond the limit: enough to know it was exceeded.
  const size_t room = kMaxDownloadBytes + 1 - t.Body.size();
  // Grow as a string would, but never past the most that is ever kept.
  if (n > t.Body.capacity() - t.Body.size())
    t.Body.reserve(
        std::min(kMaxDownloadBytes + 1, std::max(2 * t.Body.capacity(), t.Body.size() + n)));
  if (n >= room) {
    t.Body.append(data, room);
    t.TooLarge = true;
    return 0;
  }
  t.Body.append(data, n);
  return n;
}

// "404 Not Found": the status line's text after the protocol for HTTP/1,
// the code and its usual phrase for later versions, which carry none.
std::string statusText(const Transfer& t) {
  std::string_view line = t.StatusLine;
  if (line.rfind("HTTP/1", 0) == 0) {
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      line.remove_prefix(sp + 1);
      while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
      return std::string(line);
    }
  }
  long code = responseCode(t.Easy);
  return std::to_string(code) + " " + std::string(statusReason(code));
}

core::Error curlError(const Transfer& t, CURLcode code) {
  long osErrno = 0;
  curl_easy_getinfo(t.Easy, CURLINFO_OS_ERRNO, &osErrno);
  std::string text = t.Errbuf[0] != '\0' ? t.Errbuf : curl_easy_strerror(code);
  if (osErrno != 0) text += " (" + core::errnoText(static_cast<int>(osErrno)) + ")";
  return core::Error(text, core::ErrorKind::Other, static_cast<int>(osErrno));
}

// Drives the transfer until it ends or ctx is done, waking at once on either.
// Returns the transfer's result; *cancelled tells whether ctx stopped it.
CURLcode drive(const core::Context& ctx, Handle h, bool* cancelled) {
  curl_multi_add_handle(h.Multi, h.Easy);
  int running = 1;
  *cancelled = false;
  CURLcode result = CURLE_OK;
  while (true) {
    CURLMcode mc = curl_multi_perform(h.Multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    if (ctx.done()) {
      *cancelled = true;
      break;
    }
    curl_waitfd extra{ctx.fd(), CURL_WAIT_POLLIN, 0};
    bool haveFd = extra.fd >= 0;
    curl_multi_poll(h.Multi, &extra, haveFd ? 1 : 0, haveFd ? 1000 : kFallbackPollMs, nullptr);
  }
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(h.Multi, &queued)) {
    if (m->msg == CURLMSG_DONE) result = m->data.result;
  }
  curl_multi_remove_handle(h.Multi, h.Easy);
  return result;
}

// Borrows a pooled handle for one scope.
class Lease {
 public:
  Lease() : h_(Client::get().acquire()) {}
  ~Lease() { Client::get().release(h_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Handle get() const { return h_; }

 private:
  Handle h_;
};

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

core::Result<UrlPtr> parseURL(const std::string& url) {
  UrlPtr u(curl_url(), &curl_url_cleanup);
  CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK)
    return core::wrapf(core::Error(curl_url_strerror(uc)), "build request {}", url);
  char* scheme = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string s = scheme ? scheme : "";
  curl_free(scheme);
  if (s != "http" && s != "https")
    return core::errorf("fetch {}: unsupported protocol scheme {}", url, core::quote(s));
  return u;
}

// Turns what the transfer saw into the caller's result.
core::Result<std::string> outcome(const core::Context& ctx, const std::string& url, Transfer& t,
                                  CURLcode result, bool cancelled) {
  const char* stage = t.Answered ? "read" : "fetch";
  if (t.BadStatus) return core::errorf("fetch {}: status {}", url, statusText(t));
  if (t.TooLarge)
    return core::errorf("fetch {}: body exceeds limit ({} MiB)", url, kMaxDownloadBytes >> 20);
  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && ctx.done()))
    return core::wrapf(*ctx.err(), "{} {}", stage, url);
  // The low-speed limit ends a transfer with this text; a connect time-out
  // ends with the same code but other words.
  if (result == CURLE_OPERATION_TIMEDOUT && std::strncmp(t.Errbuf, "Operation too slow", 18) == 0)
    return core::errorf("fetch {}: stalled", url);
  if (result != CURLE_OK) return core::wrapf(curlError(t, result), "{} {}", stage, url);
  long code = responseCode(t.Easy);
  if (code < 200 || code > 299) return core::errorf("fetch {}: status {}", url, statusText(t));
  return std::move(t.Body);
}

}  // namespace

core::Result<std::string> fetchURL(const core::Context& ctx, const std::string& url,
                                   const std::string& checksum) {
  VESSIN_TRY_ASSIGN(UrlPtr parsed, parseURL(url));
  if (ctx.done()) return core::wrapf(*ctx.err(), "fetch {}", url);
  Lease lease;
  Transfer t;
  t.Easy = lease.get().Easy;
  curl_easy_setopt(t.Easy, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(t.Easy, CURLOPT_ERRORBUFFER, t.Errbuf);
  curl_easy_setopt(t.Easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(t.Easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.Easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(t.Easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.Easy, CURLOPT_LOW_SPEED_LIMIT,
                   settingFromEnv(kStallSpeedEnv, kStallBytesPerSecond));
  curl_easy_setopt(t.Easy, CURLOPT_LOW_SPEED_TIME, settingFromEnv(kStallTimeEnv, kStallSeconds));
  bool cancelled = false;
  CURLcode result = drive(ctx, lease.get(), &cancelled);
  // The pooled handle must not keep pointers into this call's frame.
  curl_easy_setopt(t.Easy, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(t.Easy, CURLOPT_ERRORBUFFER, nullptr);
  VESSIN_TRY_ASSIGN(std::string body, outcome(ctx, url, t, result, cancelled));
  if (!checksum.empty()) {
    if (auto st = verifyChecksum(body, checksum); !st)
      return core::wrapf(st.error(), "fetch {}", url);
  }
  return body;
}

namespace {

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(len) * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

}  // namespace

core::Status verifyChecksum(std::string_view bytes, const std::string& checksum) {
  std::size_t colon = checksum.find(':');
  if (colon == std::string::npos)
    return core::errorf("checksum {}: missing algorithm prefix", core::quote(checksum));
  std::string algo = checksum.substr(0, colon);
  if (algo != "sha256")
    return core::errorf("checksum {}: unsupported algorithm {} (want sha256)",
                        core::quote(checksum), core::quote(algo));
  std::string want = checksum.substr(colon + 1);
  std::string got = sha256Hex(bytes);
  if (want != got)
    return core::errorf("checksum mismatch: expected sha256:{}, got sha256:{}", want, got);
  return core::ok();
}

std::string_view statusReason(long code) {
  struct Entry {
    long Code;
    std::string_view Text;
  };
  static constexpr Entry kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Entry& e : kReasons) {
    if (e.Code == code) return e.Text;
  }
  return {};
}

}  // namespace vessin::fetch
