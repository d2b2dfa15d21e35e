/*
 * Serves prepared HTTP replies on the loopback interface, one request per connection. An accept
 * thread starts a worker for each connection; the worker reads the request head, looks up a copy
 * of the reply, sends it and closes the socket. Every blocking wait also polls the wake pipe, and
 * since the byte that stop() writes there is never read, the pipe stays readable and ends all
 * waits at once. mu_ guards the routes, the request records and the worker list, and is not held
 * while a reply is sent.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vessin::testing {

namespace {

// Supplies both the status line and the default body when no reason is given. Codes not listed get
// "Status", so the reason is never empty.
const char* usualReason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 418:
      return "I'm a teapot";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The request line and headers, or "" when the client went away first.
std::string readRequestHead(int fd, int wakeFd) {
  std::string head;
  char buf[4096];
  // Stops at the blank line, or once 64 KiB have arrived, in which case the unfinished head is
  // returned as it is. Body bytes received along with the head stay in the string.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (p[1].revents != 0) return "";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the client closed its side; a partial head is dropped.
    if (n <= 0) return "";
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// The target of "GET /x HTTP/1.1".
std::string requestTarget(const std::string& head) {
  // For "GET /x HTTP/1.1" a is 3 and b is 6, giving the two characters at 4, "/x". With no second
  // blank on the first line, the target runs to the line's end.
  std::size_t a = head.find(' ');
  if (a == std::string::npos) return "";
  std::size_t b = head.find(' ', a + 1);
  std::size_t e = head.find("\r\n");
  if (b == std::string::npos || b > e) b = e;
  return head.substr(a + 1, b - a - 1);
}

// The length is that of the full body even if DropAfter cuts it short, so the client can notice
// the loss. An endless reply has no length and ends with the connection. Headers from the response
// are added after the generated ones and do not replace them.
std::string statusAndHeaders(const HttpResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.Status) + " " +
                    (r.Reason.empty() ? usualReason(r.Status) : r.Reason) + "\r\n";
  if (!r.Endless) {
    std::uint64_t len = r.Generate ? r.Length : r.Body.size();
    out += "Content-Length: " + std::to_string(len) + "\r\n";
  }
  out += "Connection: close\r\n";
  for (const auto& [k, v] : r.Headers)
    out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

}  // namespace

HttpResponse HttpResponse::ok(std::string body) {
  HttpResponse r;
  r.Body = std::move(body);
  return r;
}

// Without a reason, 404 gives the body "404 Not Found\n". Reason itself stays empty and
// statusAndHeaders fills it in again.
HttpResponse HttpResponse::withStatus(int code, std::string reason) {
  HttpResponse r;
  r.Status = code;
  r.Reason = std::move(reason);
  r.Body = std::to_string(code) + " " + (r.Reason.empty() ? usualReason(code) : r.Reason) + "\n";
  return r;
}

HttpResponse HttpResponse::redirect(std::string location, int code) {
  HttpResponse r = withStatus(code);
  r.Headers.emplace_back("Location", std::move(location));
  return r;
}

// The body is made piece by piece while it is sent, so a large one need not fit in memory. gen
// receives an offset, a buffer and a count, and must fill the whole count, since sendBody sends it
// regardless. It runs on the connection's thread, so state shared between copies can be used by
// several requests at once.
HttpResponse HttpResponse::generated(std::uint64_t length, BodyGenerator gen) {
  HttpResponse r;
  r.Length = length;
  r.Generate = std::move(gen);
  return r;
}

HttpResponse HttpResponse::trickle(std::string body, std::size_t chunk,
                                   std::chrono::milliseconds interval) {
  HttpResponse r = ok(std::move(body));
  r.Chunk = chunk;
  r.Interval = interval;
  return r;
}

// The body stays empty; after the headers, serve sends one "x" per interval until the client
// leaves or the server stops.
HttpResponse HttpResponse::endlessBody(std::chrono::milliseconds interval) {
  HttpResponse r;
  r.Endless = true;
  r.Interval = interval;
  return r;
}

// The pipe and the listening socket must exist before the accept thread starts, because it polls
// both. Port 0 lets the system choose a free port, which getsockname then reports for url().
HttpServer::HttpServer() {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listenFd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The pipe may be closed only after stop() has joined the threads that poll it.
HttpServer::~HttpServer() {
  stop();
  close(wake_[0]);
  close(wake_[1]);
}

void HttpServer::route(const std::string& target, HttpResponse r) {
  std::lock_guard lock(mu_);
  routes_[target] = std::move(r);
}

std::string HttpServer::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

// Counts by route key, not by the raw target: with only "/f" routed, a request for "/f?a=1" counts
// for "/f", and asking for "/f?a=1" gives 0. requests() keeps the full target.
int HttpServer::requestCount(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(target);
  return it == counts_.end() ? 0 : it->second;
}

int HttpServer::requestCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(requests_.size());
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// A second call returns at once. The order matters: the flag and the pipe byte end the waits,
// joining the accept thread ensures no worker is added later, and only then is the worker list
// taken.
void HttpServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_ = true;
  char b = 1;
  [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  close(listenFd_);
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without the lock, because a worker may still need mu_ to record its request and finish.
  for (auto& t : workers)
    t.join();
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    // Connections are non-blocking so that a slow client sends the worker back to poll, where it
    // also sees the wake pipe.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // Finished threads stay in the list until stop() joins them.
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      close(fd);
    });
  }
}

// Tries the exact target first, then the part before '?', so a route with a query beats the plain
// path. A target with no route is counted under its path and gets a 404. Returning a copy lets the
// reply be sent after the lock is released.
HttpResponse HttpServer::lookup(const std::string& target) {
  std::lock_guard lock(mu_);
  requests_.push_back(target);
  std::string key = target;
  if (routes_.count(key) == 0) key = target.substr(0, target.find('?'));
  ++counts_[key];
  auto it = routes_.find(key);
  return it != routes_.end() ? it->second : HttpResponse::withStatus(404);
}

// The caller closes fd, so each early return just ends the connection.
void HttpServer::serve(int fd) {
  std::string head = readRequestHead(fd, wake_[0]);
  if (head.empty()) return;
  {
    // The head and the target are recorded before anything is sent, so a client that has its reply
    // can rely on finding them.
    std::lock_guard<std::mutex> lock(mu_);
    heads_.push_back(head);
  }
  HttpResponse r = lookup(requestTarget(head));
  if (!pause(r.HeaderDelay)) return;
  std::string top = statusAndHeaders(r);
  if (!sendAll(fd, top.data(), top.size()) || !sendBody(fd, r)) return;
  // UINT64_MAX stands for no cut. With any other value the connection is closed after at most that
  // many body bytes.
  if (r.DropAfter != UINT64_MAX) return;
  while (r.Endless && pause(r.Interval) && sendAll(fd, "x", 1)) {
  }
  shutdown(fd, SHUT_WR);
}

// False when the server is stopping.
bool HttpServer::pause(std::chrono::milliseconds d) const {
  // Without a delay only the flag is checked. Otherwise poll returns 0 when the full time has
  // passed, and something else when the wake pipe ended the wait.
  if (d.count() <= 0) return !stopping_;
  pollfd p = {wake_[0], POLLIN, 0};
  return poll(&p, 1, static_cast<int>(d.count())) == 0;
}

bool HttpServer::sendAll(int fd, const char* data, std::size_t n) const {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default signal would
    // end the test process.
    ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
    if (k > 0) {
      data += k;
      n -= static_cast<std::size_t>(k);
      continue;
    }
    // A full socket buffer or an interrupted call goes on to the poll below; other errors mean the
    // client is lost.
    if (k < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if (p[1].revents != 0 || (p[0].revents & (POLLERR | POLLHUP)) != 0) return false;
  }
  return true;
}

// A 10-byte body with DropAfter 4 gives a total of 4. The cut still returns true, and serve
// decides how to end the connection.
bool HttpServer::sendBody(int fd, const HttpResponse& r) const {
  const std::uint64_t total =
      std::min<std::uint64_t>(r.Generate ? r.Length : r.Body.size(), r.DropAfter);
  const std::size_t step = r.Chunk > 0 ? r.Chunk : std::size_t{1} << 16;
  std::string buf;
  for (std::uint64_t off = 0; off < total;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(step, total - off));
    const char* p = r.Body.data() + off;
    if (r.Generate) {
      buf.resize(n);
      r.Generate(off, buf.data(), n);
      p = buf.data();
    }
    if (!sendAll(fd, p, n)) return false;
    off += n;
    // Pauses come between chunks only: 10 bytes in chunks of 4 go out as 4, 4 and 2 with two
    // pauses, none after the last.
    if (r.Chunk > 0 && off < total && !pause(r.Interval)) return false;
  }
  return true;
}

}  // namespace vessin::testing
