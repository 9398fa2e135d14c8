// Error values: the one way operations in this project report failure.
//
// An Error is either ok (no failure) or carries a message, a kind and the
// root errno. The kind is an errno-style code (ENOENT, ECONNREFUSED,
// ETIMEDOUT, EINVAL, EBADMSG, ...) that callers test with Is(); the message
// is for people. Wrap() puts an operation in front of the message and keeps
// kind and errno, so a wrapped cause stays recognisable.
//
// Result<T> holds a value or a failed Error. Both are cheap to move, and
// neither is ever thrown. Thread rules: plain values, no shared state.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velk {

class [[nodiscard]] Error {
 public:
  // The ok value.
  Error() = default;
  // A failure of `kind` (an errno-style code, never 0) with `message`.
  // `sys_errno` is the operating system's errno when one caused it.
  Error(int kind, std::string message, int sys_errno = 0)
      : kind_(kind == 0 ? EIO : kind), errno_(sys_errno), message_(std::move(message)) {}

  // A failure of a system call, read like "open <path>: no such file or
  // directory" (`path` may be empty: "socket: ..."). Kind and errno are
  // `errnum`.
  static Error Sys(int errnum, std::string_view call, std::string_view path = {});

  bool ok() const { return kind_ == 0; }
  int kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  const std::string& message() const { return message_; }
  bool Is(int kind) const { return kind_ != 0 && kind_ == kind; }

  // What sets a failure apart within its kind, for the few failures that
  // callers must tell from others of the same kind without reading the text.
  enum class Detail { kNone, kEndOfInput };
  Detail detail() const { return detail_; }
  // The same failure with `detail`; ok stays ok.
  Error WithDetail(Detail detail) const;

  // "<context>: <message>", same kind, errno and detail. Wrapping ok gives ok.
  Error Wrap(std::string_view context) const;
  // The same kind, errno and detail under a new message, for texts that embed the
  // cause's message somewhere other than at the end.
  Error Rephrase(std::string message) const;

 private:
  int kind_ = 0;
  int errno_ = 0;
  Detail detail_ = Detail::kNone;
  std::string message_;
};

// strerror() text in lower case, as messages in this project read:
// ENOENT -> "no such file or directory".
std::string ErrnoText(int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}     // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {  // NOLINT: implicit on purpose
    if (std::get<Error>(v_).ok()) v_ = Error(EINVAL, "Result built from an ok Error");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  // Precondition for the value accessors: ok().
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure; ok when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velk
