// The parts of an absolute URL, as the program's modules need them to
// compare hosts, rewrite paths or check what a user typed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tev::net {

// The parts of an absolute http(s)-like URL, escapes left as written.
struct URLParts {
  std::string scheme;    // lower case
  std::string host;      // lower case, without brackets, user and port
  std::string path;      // from the first "/" on, or empty
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};
// Nothing when the text is not such a URL: no scheme, a bad port, a bad
// %-escape, white space or control bytes.
std::optional<URLParts> ParseURL(std::string_view url);

}  // namespace tev::net
