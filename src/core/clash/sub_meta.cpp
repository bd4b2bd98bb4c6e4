/*
 * Reads a subscription answer's header fields into SubMeta, and parses DNS-over-HTTPS TXT answers.
 * ParseSubMeta collects field values without regard to case through values(). It takes the first
 * userinfo and title and every http(s) mirror, using small helpers for counters, Base64 titles and
 * Content-Disposition file names. ResolveFallbackURL puts the primary's path on a mirror that
 * names only a host, and ParseDoHAnswer picks the longest text that CleanTXT produces.
 */
#include "core/clash/sub_meta.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/internal.h"
#include "core/net/url.h"

namespace tev::clash {

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool isWebURL(std::string_view s) {
  return startsWithFold(s, "http://") || startsWithFold(s, "https://");
}

// A counter of the header; one that does not read, or reads below zero
// (no provider means a negative amount or a date before 1970), is 0.
std::int64_t counter(std::string_view text) {
  text = TrimSpace(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A partial read such as "12GB" fails the end check as a whole, so it gives 0 rather than 12.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return 0;
  return v;
}

// Every value of the field `name`, in order of arrival.
std::vector<std::string_view> values(const HeaderFields& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (EqualFoldASCII(n, name)) out.emplace_back(v);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "a%20b" becomes "a b"; a '%' not followed by two hex digits, as in "100%", is copied as it
    // is.
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The value of parameter `name` of a header such as Content-Disposition
// ("attachment; filename=\"a b.yaml\""): quoted with backslash escapes, or
// a bare token.
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
  // Parsing starts at the first ';', so the disposition type before it is never read as a
  // parameter.
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos && pos < header.size()) {
    std::size_t keyStart = pos + 1;
    std::size_t stop = header.find_first_of("=;", keyStart);
    if (stop == std::string_view::npos || header[stop] == ';') {
      pos = stop;
      continue;
    }
    std::string_view key = TrimSpace(header.substr(keyStart, stop - keyStart));
    std::size_t i = stop + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      // Inside quotes a backslash is dropped and the next character kept, so a\"b yields a"b; a
      // missing closing quote takes the rest of the header.
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value.push_back(header[i]);
      }
      pos = header.find(';', i);
    } else {
      pos = header.find(';', i);
      value =
          std::string(TrimSpace(header.substr(i, pos == std::string_view::npos ? pos : pos - i)));
    }
    // Keys match without regard to case, and the first matching parameter is returned, so a later
    // duplicate is never seen.
    if (EqualFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

// The file name without its extension (the part from the last "." that no
// "/" or "\" follows).
std::string withoutExtension(std::string name) {
  std::size_t dot = name.rfind('.');
  // "dir.v2/file" keeps its whole name because a '/' follows the dot; "a.b.yaml" becomes "a.b".
  if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos) {
    name.resize(dot);
  }
  return name;
}

}  // namespace

SubUserinfo ParseSubscriptionUserinfo(std::string_view value) {
  SubUserinfo info;
  for (const std::string& pair : detail::SplitAt(value, ';')) {
    std::size_t eq = pair.find('=');
    // Pairs without '=' are skipped, unknown keys are ignored, and a repeated key keeps its last
    // value; for "upload=10; total=abc", upload is 10 and total 0.
    if (eq == std::string::npos) continue;
    std::string key = ToLowerASCII(TrimSpace(std::string_view(pair).substr(0, eq)));
    std::int64_t v = counter(std::string_view(pair).substr(eq + 1));
    if (key == "upload") info.upload = v;
    if (key == "download") info.download = v;
    if (key == "total") info.total = v;
    if (key == "expire") info.expire = v;
  }
  return info;
}

std::string DecodeProfileTitle(std::string_view value) {
  std::string_view title = TrimSpace(value);
  if (!startsWithFold(title, "base64:")) return std::string(title);
  std::optional<std::string> decoded = detail::DecodeBase64Std(title.substr(7));
  if (!decoded) return std::string(title);
  return std::string(TrimSpace(*decoded));
}

// RFC 6266: "filename*=UTF-8''<%-escaped>" wins over "filename=".
std::string ContentDispositionTitle(std::string_view value) {
  std::string name;
  if (std::optional<std::string> ext = parameter(value, "filename*")) {
    std::size_t quote = ext->find("''");
    // For filename*=UTF-8''a%20b.yaml the part after "''" decodes to "a b.yaml". The charset is
    // not checked, and a value without "''" leaves the name empty, so filename= is tried next.
    if (quote != std::string::npos) name = percentDecoded(std::string_view(*ext).substr(quote + 2));
  }
  if (name.empty()) {
    if (std::optional<std::string> plain = parameter(value, "filename")) name = *plain;
  }
  return withoutExtension(std::string(TrimSpace(name)));
}

SubMeta ParseSubMeta(const HeaderFields& headers) {
  SubMeta meta;
  if (auto info = values(headers, "Subscription-Userinfo"); !info.empty()) {
    // Only the first occurrence of each field counts; any later Subscription-Userinfo or title
    // field is ignored.
    meta.userinfo = ParseSubscriptionUserinfo(info.front());
  }
  if (auto title = values(headers, "profile-title"); !title.empty()) {
    meta.title = DecodeProfileTitle(title.front());
  } else if (auto cd = values(headers, "Content-Disposition"); !cd.empty()) {
    meta.title = ContentDispositionTitle(cd.front());
  }
  for (std::string_view field : {"x-sub-fallback", "x-fallback-url", "profile-fallback-url"}) {
    for (std::string_view v : values(headers, field)) {
      std::size_t start = 0;
      while (start <= v.size()) {
        // One value may list several mirrors separated by whitespace, ',' or ';'. Pieces that are
        // not http(s) URLs, including empty ones, are dropped, and a URL already taken from any of
        // the three fields is not added again.
        std::size_t end = v.find_first_of("\n\r \t,;", start);
        std::string_view piece = TrimSpace(v.substr(start, end - start));
        if (isWebURL(piece) &&
            std::ranges::find(meta.fallbackURLs, piece) == meta.fallbackURLs.end()) {
          meta.fallbackURLs.emplace_back(piece);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
    }
  }
  for (std::string_view field :
       {"x-renew-url", "x-subscription-web-page", "profile-web-page-url"}) {
    for (std::string_view v : values(headers, field)) {
      // The first http(s) value wins, searching the fields in this order; later ones are ignored.
      if (meta.webPageURL.empty() && isWebURL(TrimSpace(v))) meta.webPageURL = TrimSpace(v);
    }
  }
  return meta;
}

std::string ResolveFallbackURL(std::string_view primary, std::string_view fallback) {
  std::optional<net::URLParts> f = net::ParseURL(fallback);
  if (!f || f->host.empty()) return {};
  bool ownPath = f->path.find_first_not_of('/') != std::string::npos;
  if (ownPath || !f->query.empty()) return std::string(fallback);
  std::optional<net::URLParts> p = net::ParseURL(primary);
  if (!p || p->path.empty()) return std::string(fallback);
  // The fallback's scheme and authority as written, then the primary's path.
  std::size_t authorityEnd = fallback.find_first_of("/?#", fallback.find("://") + 3);
  std::string out(fallback.substr(0, authorityEnd));
  out += p->path;
  if (!p->query.empty()) out += "?" + p->query;
  return out;
}

std::string CleanTXT(std::string_view data) {
  data = TrimSpace(data);
  if (data.find('"') == std::string_view::npos) return std::string(data);
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    // For data "abc" "def" the result is abcdef. Text outside quotes, such as the space between
    // the segments, is dropped, but a backslash-escaped character is kept even outside quotes.
    if (c == '\\' && i + 1 < data.size()) {
      out.push_back(data[++i]);
    } else if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> ParseDoHAnswer(std::string_view body, std::string_view domain) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("DoH: ответ не является JSON");
  auto status = doc.find("Status");
  // A missing Status is accepted; a present one must be the integer 0 (NOERROR), otherwise its
  // JSON text goes into the error.
  if (status != doc.end() && (!status->is_number_integer() || status->get<int>() != 0)) {
    return Fail(Sprintf("DoH статус %s", status->dump()));
  }
  std::string best;
  auto answers = doc.find("Answer");
  if (answers != doc.end() && answers->is_array()) {
    for (const nlohmann::json& a : *answers) {
      if (!a.is_object()) continue;
      auto type = a.find("type");
      auto data = a.find("data");
      // Type 16 is the DNS TXT record type, so CNAME and other answers in the chain are skipped.
      if (type == a.end() || !type->is_number_integer() || type->get<int>() != 16) continue;
      if (data == a.end() || !data->is_string()) continue;
      std::string text = CleanTXT(data->get<std::string>());
      // The strict '>' keeps the first of texts with equal length, and an empty cleaned text never
      // replaces the empty best.
      if (text.size() > best.size()) best = std::move(text);
    }
  }
  if (best.empty()) return Fail(Sprintf("TXT-записи не найдены для %s", domain));
  return best;
}

}  // namespace tev::clash
