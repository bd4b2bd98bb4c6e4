// IP address text, read the way the core (Go's net.ParseIP) reads it:
// dotted-decimal IPv4 without leading zeros, and IPv6 as groups of one to
// four hex digits with at most one "::" and an optional dotted IPv4 address
// as the last two groups. No zone, no brackets, no surrounding space.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tev {

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text);
std::optional<std::array<std::uint16_t, 8>> ParseIPv6(std::string_view text);

inline bool IsIPv4(std::string_view text) { return ParseIPv4(text).has_value(); }
inline bool IsIPv6(std::string_view text) { return ParseIPv6(text).has_value(); }
// Either family, told apart by the colon.
inline bool IsIPAddress(std::string_view text) {
  return text.find(':') == std::string_view::npos ? IsIPv4(text) : IsIPv6(text);
}

}  // namespace tev
