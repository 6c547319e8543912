/*
 * Fills text patterns, searches chains of wrapped errors by code, and supplies the shared
 * cancellation and deadline errors, whose addresses stay the same from call to call.
 */
#include "base/error.h"

#include <cstring>

namespace kelvo {

namespace detail {
void appendPattern(std::string& out, std::string_view pattern, const std::string* wrapped,
                   const std::string* args, std::size_t count) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    char verb = pattern[i + 1];
    if (verb == 'w' && wrapped) {
      out.append(*wrapped);
      ++i;
    } else if ((verb == 's' || verb == 'd' || verb == 'v') && next < count) {
      out.append(args[next++]);
      ++i;
    } else if (verb == '%') {
      out.push_back('%');
      ++i;
    } else {
      // A verb with no argument left, or an unknown one, stays as written: "%s-%s" with the single
      // argument "a" gives "a-%s".
      out.push_back(c);
    }
  }
}
}  // namespace detail

// wrap() leaves the outer code at None, so code() alone would miss a wrapped NotFound; this walks
// from the error through its causes.
bool Error::is(Code code) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

const Error& errCanceled() {
  static const Error e("Операция отменена", Code::Canceled);
  return e;
}

const Error& errDeadline() {
  static const Error e("Превышено время ожидания", Code::DeadlineExceeded);
  return e;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(err);
  Code code = err == ENOENT ? Code::NotFound : err == EEXIST ? Code::Exists : Code::None;
  return Error(std::move(msg), code);
}

}  // namespace kelvo
