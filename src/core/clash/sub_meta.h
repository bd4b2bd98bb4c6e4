// What a subscription's answer tells about it besides the profile itself:
// the traffic and expiry counters, its title, its mirrors and the
// provider's web page, read from the answer's header fields; where a
// mirror given as a bare host points; and the text of a profile published
// in a DNS TXT record, as a DNS-over-HTTPS resolver answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tev::clash {

// Header fields as they arrived: name and value, a name possibly repeated.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The "Subscription-Userinfo" counters; a number that does not read is 0.
struct SubUserinfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;  // Unix seconds; 0: never
  bool operator==(const SubUserinfo&) const = default;
};
SubUserinfo ParseSubscriptionUserinfo(std::string_view value);

// "profile-title": trimmed, and a "base64:" title decoded (the raw value
// when it does not decode).
std::string DecodeProfileTitle(std::string_view value);
// "Content-Disposition": its file name without the extension, or empty.
std::string ContentDispositionTitle(std::string_view value);

struct SubMeta {
  std::optional<SubUserinfo> userinfo;    // none: the header was absent
  std::string title;                      // empty: none arrived
  std::vector<std::string> fallbackURLs;  // http(s) mirrors, without duplicates
  std::string webPageURL;                 // empty: none arrived
};
// Field names are matched without regard to case.
SubMeta ParseSubMeta(const HeaderFields& headers);

// Where a mirror goes for `primary`: a mirror that names only a host takes
// the primary's path and query; one with a path or query of its own is used
// as it is. Empty when the mirror is not a URL with a host.
std::string ResolveFallbackURL(std::string_view primary, std::string_view fallback);

// The text of a TXT record's data: the contents of its quoted stretches
// joined (a backslash keeps the next character), or the trimmed data when
// it has no quotes.
std::string CleanTXT(std::string_view data);
// The longest non-empty TXT text of a DNS-over-HTTPS JSON answer for
// `domain` (the first of equal length).
Result<std::string> ParseDoHAnswer(std::string_view body, std::string_view domain);

}  // namespace tev::clash
