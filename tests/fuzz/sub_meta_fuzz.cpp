// A subscription's header fields and a DNS-over-HTTPS answer, both written
// by whoever runs the server: whatever they hold, reading them ends, and
// what is kept is what the readers promise.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clash/sub_meta.h"
#include "fuzz_check.h"

namespace {

using namespace tev::clash;

bool isWebURL(std::string_view s) {
  std::string lower(s.substr(0, 8));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// The input as header fields: lines of "name: value".
HeaderFields fields(std::string_view text) {
  HeaderFields out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      out.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  SubMeta meta = ParseSubMeta(fields(text));
  for (std::size_t i = 0; i < meta.fallbackURLs.size(); ++i) {
    FUZZ_CHECK(isWebURL(meta.fallbackURLs[i]));
    for (std::size_t j = i + 1; j < meta.fallbackURLs.size(); ++j) {
      FUZZ_CHECK(meta.fallbackURLs[i] != meta.fallbackURLs[j]);
    }
  }
  FUZZ_CHECK(meta.webPageURL.empty() || isWebURL(meta.webPageURL));
  if (meta.userinfo) {
    FUZZ_CHECK(meta.userinfo->upload >= 0 && meta.userinfo->download >= 0);
    FUZZ_CHECK(meta.userinfo->total >= 0 && meta.userinfo->expire >= 0);
  }
  FUZZ_CHECK(CleanTXT(text).size() <= text.size());
  std::size_t half = size / 2;
  std::string resolved = ResolveFallbackURL(text.substr(0, half), text.substr(half));
  FUZZ_CHECK(resolved.empty() || resolved.find("://") != std::string::npos);
  tev::Result<std::string> txt = ParseDoHAnswer(text, "fuzz.example");
  FUZZ_CHECK(!txt || !txt->empty());
  return 0;
}
