/*
 * Parses IPv4 and IPv6 address text into byte and 16-bit-group arrays. ParseIPv6 splits at the
 * single allowed "::" and reads each side with ipv6Groups. The head groups go at the front and the
 * tail groups at the end, with zeros between. ParseIPv4 also reads an embedded dotted tail.
 */
#include "base/ip_address.h"

#include <algorithm>
#include <vector>

namespace tev {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16-bit groups of one side of "::" (a dotted IPv4 address allowed at
// the very end when `tail`); false on anything else.
bool ipv6Groups(std::string_view s, bool tail, std::vector<std::uint16_t>& out) {
  // An empty side is valid, so "::1" and "1::" parse; a stray single colon leaves an empty group,
  // which fails.
  if (s.empty()) return true;
  for (;;) {
    std::size_t colon = s.find(':');
    std::string_view g = s.substr(0, colon);
    if (tail && colon == std::string_view::npos && g.find('.') != std::string_view::npos) {
      std::optional<std::array<std::uint8_t, 4>> v4 = ParseIPv4(g);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    if (g.empty() || g.size() > 4) return false;
    unsigned value = 0;
    for (char c : g) {
      int d = hexDigit(c);
      if (d < 0) return false;
      value = value * 16 + static_cast<unsigned>(d);
    }
    out.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    // Exactly three dots: the first three parts must end in '.', and the fourth must not.
    if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    // "0" passes, "01" fails.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    if (dot != std::string_view::npos) s.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<std::array<std::uint16_t, 8>> ParseIPv6(std::string_view s) {
  std::size_t gap = s.find("::");
  std::vector<std::uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    if (!ipv6Groups(s, true, head) || head.size() != 8) return std::nullopt;
  } else {
    if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!ipv6Groups(s.substr(0, gap), false, head) || !ipv6Groups(s.substr(gap + 2), true, tail) ||
        head.size() + tail.size() > 7) {
      return std::nullopt;
    }
  }
  std::array<std::uint16_t, 8> out{};
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(tail.begin(), tail.end(), out.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return out;
}

}  // namespace tev
