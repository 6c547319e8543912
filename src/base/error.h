// Errors as values: a user-facing text, an optional wrapped cause and a code
// for the few causes callers need to recognise.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/strf.h"

namespace kelvo {

enum class Code : std::uint8_t {
  None,
  Canceled,
  DeadlineExceeded,
  NoSettings,  // an executable without a settings trailer
  NotFound,    // a file or folder that does not exist
  Exists,      // an exclusive create met an existing file
  ElevationRequired,  // the program may only start with administrator rights
  ElevationDeclined,  // the user declined the elevation prompt
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Code code = Code::None)
      : message_(std::move(message)), code_(code) {}

  // Builds "pattern" with "%w" replaced by the cause's text and the other
  // placeholders by args; the cause stays reachable through is() and cause().
  template <class... Args>
  static Error wrap(std::string_view pattern, const Error& cause, const Args&... args) {
    Error e(strfw(pattern, cause.message(), args...));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  Code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries the code.
  bool is(Code code) const;

 private:
  std::string message_;
  Code code_ = Code::None;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made. Dropping one unread
// does not compile: every error is handled or passed on.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

template <class... Args>
std::unexpected<Error> fail(std::string_view pattern, const Args&... args) {
  return std::unexpected<Error>(Error(strf(pattern, args...)));
}

// Common causes that callers compare against.
const Error& errCanceled();
const Error& errDeadline();

// Error from errno (or an explicit errno value) with an operation and a path.
Error sysError(std::string_view op, std::string_view path, int err);

}  // namespace kelvo

// Evaluates a Result/Status expression; on failure returns its error from the
// enclosing function, otherwise yields the value.
#define TRY(expr)                                                               \
  ({                                                                            \
    auto&& kelvo_try_r_ = (expr);                                               \
    if (!kelvo_try_r_) return std::unexpected(std::move(kelvo_try_r_).error()); \
    std::move(kelvo_try_r_).value();                                            \
  })
