#include <array>
#include <functional>
#include <optional>

#include "base/context.h"
#include "core/downloader/internal.h"
#include "core/net/url.h"

namespace tev::downloader {

namespace {

// The hosts GitHub hands release assets out from, with signed addresses.
constexpr std::array<std::string_view, 2> kAssetHosts = {"objects.githubusercontent.com",
                                                         "release-assets.githubusercontent.com"};
// Query parameters of signed storage addresses.
constexpr std::array<std::string_view, 11> kSignedParams = {
    "sp", "sv", "se", "sr", "sig", "skoid", "sktid", "skt", "ske", "sks", "skv"};
constexpr std::size_t kMaxText = 360;

// Each URL of the text (from "http://" or "https://" up to a space or a
// double quote) through `swap`, which gives its replacement or nothing.
std::string replaceURLs(const std::string& text,
                        const std::function<std::optional<std::string>(std::string_view)>& swap) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t a = text.find("http://", i);
    std::size_t b = text.find("https://", i);
    std::size_t start = std::min(a, b);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(" \"", start);
    if (end == std::string::npos) end = text.size();
    std::string_view url(text.data() + start, end - start);
    out.append(text, i, start - i);
    std::optional<std::string> replaced = swap(url);
    out += replaced ? *replaced : std::string(url);
    i = end;
  }
  out.append(text, std::min(i, text.size()));
  return out;
}

std::optional<std::string> hideAssetHost(std::string_view url) {
  std::optional<net::URLParts> u = net::ParseURL(url);
  if (!u) return std::nullopt;
  for (std::string_view host : kAssetHosts) {
    if (u->host == host) return std::string("адрес загрузки ассета GitHub Release");
  }
  return std::nullopt;
}

std::optional<std::string> dropReleaseQuery(std::string_view url) {
  if (url.find("/releases/download/") == std::string_view::npos) return std::nullopt;
  std::optional<net::URLParts> u = net::ParseURL(url);
  if (!u) return std::string("адрес загрузки GitHub Release");
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::size_t hash = url.find('#', q);
  std::string out(url.substr(0, q));
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

// Drops "?name=value" and "&name=value" of the signed parameters, the value
// running to the next space.
std::string dropSignedParams(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '?' || c == '&') {
      std::size_t eq = text.find('=', i + 1);
      std::string_view name = eq == std::string::npos
                                  ? std::string_view()
                                  : std::string_view(text).substr(i + 1, eq - i - 1);
      bool signedParam = false;
      for (std::string_view p : kSignedParams) signedParam = signedParam || name == p;
      if (signedParam) {
        std::size_t space = text.find(' ', eq);
        i = space == std::string::npos ? text.size() : space;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

Error SanitizeDownloadError(const Error& err) {
  if (err.Is(ErrCanceled)) return err;
  std::string text = replaceURLs(err.Text(), hideAssetHost);
  text = replaceURLs(text, dropReleaseQuery);
  text = dropSignedParams(text);
  if (text.size() > kMaxText) {
    // Cut on a character boundary: the text goes to the UI as UTF-8.
    std::size_t cut = kMaxText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return Error::Wrapping(std::move(text), {err});
}

}  // namespace tev::downloader
