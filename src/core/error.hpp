#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vessin::core {

// What kind of failure an error (or one of its causes) is. Callers test kinds
// through the whole chain with isCancelled / isNotExist / isDeadlineExceeded.
enum class ErrorKind { Other, Cancelled, DeadlineExceeded, NotExist };

// An immutable error value: a message, an optional chain of wrapped causes, a
// kind and the errno it came from (0 when none). Copies share the same data.
class Error {
 public:
  // A plain error with its own text and no cause.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int sysErrno = 0);

  // The full text, causes included ("outer: cause").
  const std::string& message() const { return rep_->Text; }
  ErrorKind kind() const { return rep_->Kind; }
  int sysErrno() const { return rep_->SysErrno; }
  // The wrapped causes: one for wrap(), several for join(), none for a leaf.
  const std::vector<Error>& causes() const { return rep_->Causes; }

  // True when this error or any error in its chain has the kind.
  bool is(ErrorKind kind) const;
  // The errno of the first error in the chain that carries one, or 0.
  int findErrno() const;

  friend Error wrap(const Error& cause, std::string_view outer);
  friend Error wrapText(const Error& cause, std::string text);
  friend Error join(const std::vector<Error>& errors);

 private:
  struct Rep {
    std::string Text;
    ErrorKind Kind = ErrorKind::Other;
    int SysErrno = 0;
    std::vector<Error> Causes;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// "outer: cause", keeping the cause testable through the chain.
Error wrap(const Error& cause, std::string_view outer);

// An error whose whole text is given (it embeds the cause's text anywhere, not
// only after ": ") and that keeps the cause in its chain: "a -> <cause>".
Error wrapText(const Error& cause, std::string text);

// wrap() with an fmt-formatted outer text: wrapf(err, "git pull {}", path).
template <typename... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// A new leaf error with fmt-formatted text.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Several errors as one: their messages joined by line feeds; every one stays
// reachable through the chain.
Error join(const std::vector<Error>& errors);

// The cancellation error ("context canceled") and the deadline error
// ("context deadline exceeded"), as a Context reports them.
Error cancelledError();
Error deadlineExceededError();

// The system's text for an errno value, lower-cased at the start ("no such
// file or directory").
std::string errnoText(int err);

// An error for a failed system call on a path, "op path: reason"; ENOENT
// yields kind NotExist.
Error pathError(std::string_view op, std::string_view path, int err);

// An error carrying only the system's text for errno; ENOENT yields NotExist.
Error sysError(int err);

inline bool isCancelled(const Error& e) {
  return e.is(ErrorKind::Cancelled);
}
inline bool isDeadlineExceeded(const Error& e) {
  return e.is(ErrorKind::DeadlineExceeded);
}
inline bool isNotExist(const Error& e) {
  return e.is(ErrorKind::NotExist);
}

}  // namespace vessin::core
