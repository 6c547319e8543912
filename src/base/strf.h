// Minimal printf-like formatting for the fixed message patterns: "%s", "%d"
// and "%v" take the next argument in order, "%w" a wrapped error's text and
// "%%" is a percent sign.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelvo {

namespace detail {
inline void appendArg(std::string& out, std::string_view s) {
  out.append(s);
}
inline void appendArg(std::string& out, const char* s) {
  out.append(s);
}
inline void appendArg(std::string& out, const std::string& s) {
  out.append(s);
}
inline void appendArg(std::string& out, bool b) {
  out.append(b ? "true" : "false");
}
template <std::integral T>
requires(!std::same_as<T, bool>) void appendArg(std::string& out, T v) {
  out.append(std::to_string(v));
}
void appendPattern(std::string& out, std::string_view pattern, const std::string* wrapped,
                   const std::string* args, std::size_t count);

template <class T>
std::string argText(const T& v) {
  std::string s;
  appendArg(s, v);
  return s;
}
}  // namespace detail

template <class... Args>
std::string strf(std::string_view pattern, const Args&... args) {
  std::string out;
  const std::string texts[] = {detail::argText(args)..., std::string()};
  detail::appendPattern(out, pattern, nullptr, texts, sizeof...(Args));
  return out;
}

template <class... Args>
std::string strfw(std::string_view pattern, const std::string& wrapped, const Args&... args) {
  std::string out;
  const std::string texts[] = {detail::argText(args)..., std::string()};
  detail::appendPattern(out, pattern, &wrapped, texts, sizeof...(Args));
  return out;
}

}  // namespace kelvo
