// Self-checking file contents for the atomic-write crash test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tev::test {

// "seq=<n> len=<body size>\n" + body + "\nEND\n", where the body's size and
// bytes depend on n.
inline std::string AtomicPayload(long seq) {
  std::size_t len = 100000 + static_cast<std::size_t>(seq % 7) * 37000;
  std::string body(len, static_cast<char>('a' + seq % 26));
  return "seq=" + std::to_string(seq) + " len=" + std::to_string(len) + "\n" + body + "\nEND\n";
}

// The sequence number of a complete payload, or nothing for anything else.
inline std::optional<long> ParseAtomicPayload(const std::string& text) {
  auto nl = text.find('\n');
  if (nl == std::string::npos || text.rfind("seq=", 0) != 0) return std::nullopt;
  long seq = std::strtol(text.c_str() + 4, nullptr, 10);
  if (seq <= 0 || text != AtomicPayload(seq)) return std::nullopt;
  return seq;
}

}  // namespace tev::test
