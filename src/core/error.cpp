/*
 * Builds errors as trees of shared, read-only nodes and searches them for a kind or an errno.
 * Wrapping and joining create a new parent node holding the causes' handles, so existing errors
 * stay unchanged. That parent has kind Other and errno 0 of its own, which is why the searches
 * descend into the causes.
 */
#include "core/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vessin::core {

Error::Error(std::string message, ErrorKind kind, int sysErrno)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), kind, sysErrno, {}})) {}

bool Error::is(ErrorKind kind) const {
  if (rep_->Kind == kind) return true;
  for (const Error& c : rep_->Causes) {
    if (c.is(kind)) return true;
  }
  return false;
}

// Searches depth first: a node's own errno wins over its causes', and one cause's whole subtree is
// tried before the next cause.
int Error::findErrno() const {
  if (rep_->SysErrno != 0) return rep_->SysErrno;
  for (const Error& c : rep_->Causes) {
    if (int e = c.findErrno(); e != 0) return e;
  }
  return 0;
}

Error wrap(const Error& cause, std::string_view outer) {
  Error::Rep rep;
  rep.Text.reserve(outer.size() + 2 + cause.message().size());
  rep.Text.append(outer).append(": ").append(cause.message());
  rep.Causes.push_back(cause);
  return Error(std::make_shared<const Error::Rep>(std::move(rep)));
}

Error wrapText(const Error& cause, std::string text) {
  Error::Rep rep;
  rep.Text = std::move(text);
  rep.Causes.push_back(cause);
  return Error(std::make_shared<const Error::Rep>(std::move(rep)));
}

Error join(const std::vector<Error>& errors) {
  Error::Rep rep;
  for (const Error& e : errors) {
    if (!rep.Text.empty()) rep.Text.push_back('\n');
    rep.Text.append(e.message());
  }
  rep.Causes = errors;
  return Error(std::make_shared<const Error::Rep>(std::move(rep)));
}

Error cancelledError() {
  return Error("context canceled", ErrorKind::Cancelled);
}

Error deadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, not necessarily in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // A text that opens with two capitals, such as an acronym, keeps its case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error sysError(int err) {
  return Error(errnoText(err), err == ENOENT ? ErrorKind::NotExist : ErrorKind::Other, err);
}

Error pathError(std::string_view op, std::string_view path, int err) {
  // The errno and the NotExist kind sit on the inner sysError node, so test the result with
  // isNotExist() or findErrno(), not kind() or sysErrno().
  return wrap(sysError(err), fmt::format("{} {}", op, path));
}

}  // namespace vessin::core
