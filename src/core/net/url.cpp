/*
 * Splits an absolute URL with plain string searches. It rejects control bytes, a malformed scheme,
 * a non-digit port and broken %-escapes. User info and port are dropped from the host.
 */
#include "core/net/url.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace tev::net {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both hex digits must follow the '%': "ab%4" (size 4, i 2) fails because i + 2 reaches the
    // size.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view url) {
  for (char c : url) {
    // Space, control bytes and DEL are refused; bytes from 0x80 up pass through the unsigned cast.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  std::size_t colon = url.find("://");
  // colon == 0 means an empty scheme ("://h"). Because of this check, p.scheme[0] below always
  // exists.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  URLParts p;
  p.scheme = ToLowerASCII(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(p.scheme[0]))) return std::nullopt;
  for (char c : p.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' ends the user info: "a@b@h" leaves "h".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  // "[::1]:8080" gives host "::1" and port "8080"; anything but ':' after ']' is refused.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = ToLowerASCII(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    // With no ':' the whole authority is the host; "h:" gives an empty port, which the digit check
    // accepts.
    std::size_t c = authority.rfind(':');
    p.host = ToLowerASCII(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  // The fragment is cut off first, so "/p#a?b" keeps "a?b" as its fragment and has no query.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    p.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  p.path = rest;
  if (!validEscapes(p.path) || !validEscapes(p.query) || !validEscapes(p.host)) return std::nullopt;
  return p;
}

}  // namespace tev::net
