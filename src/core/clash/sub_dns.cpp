/*
 * Fetches a profile published in a DNS TXT record by asking DNS-over-HTTPS JSON endpoints one
 * after another, and tells what the record's text publishes. Resolve sends one GET per resolver,
 * hands each body to ParseDoHAnswer and returns the first success. ReadTXTProfile then separates a
 * subscription URL from a profile given inline.
 */
#include "core/clash/sub_dns.h"

#include <chrono>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/controller_client.h"
#include "core/clash/internal.h"
#include "core/clash/sub_meta.h"
#include "core/net/http_client.h"
#include "core/net/url.h"

namespace tev::clash {

namespace {

constexpr std::chrono::seconds kResolverTimeout{8};

// The name to ask for: the host of a URL, else the trimmed text.
std::string domainOf(std::string_view text) {
  text = TrimSpace(text);
  if (text.find("://") != std::string_view::npos) {
    if (std::optional<net::URLParts> u = net::ParseURL(text); u && !u->host.empty()) {
      return u->host;
    }
  }
  return std::string(text);
}

}  // namespace

const std::vector<std::string>& TxtResolver::PublicResolvers() {
  static const std::vector<std::string> list = {
      "https://cloudflare-dns.com/dns-query",
      "https://dns.google/resolve",
      "https://dns.alidns.com/resolve",
  };
  return list;
}

TxtResolver::TxtResolver(std::vector<std::string> resolvers) : resolvers_(std::move(resolvers)) {}

Result<std::string> TxtResolver::Resolve(const Context& ctx, std::string_view domainOrURL) const {
  std::string domain = domainOf(domainOrURL);
  if (domain.empty()) return Fail("пустой домен");
  // This stays the result when the resolver list is empty, so an empty list fails with this error
  // and never succeeds.
  Error last("DoH: не задан ни один резолвер");
  for (const std::string& resolver : resolvers_) {
    net::HttpRequest req;
    req.url = resolver + "?name=" + QueryEscape(domain) + "&type=TXT";
    req.headers = {"Accept: application/dns-json"};
    req.timeout = kResolverTimeout;
    req.maxBody = std::size_t{1024} * 1024;
    Result<net::HttpResponse> resp = net::HttpDo(ctx, req);
    if (!resp) {
      last = resp.error();
    } else if (resp->status != 200) {
      last = Error(Sprintf("DoH %s: HTTP %d", resolver, resp->status));
    } else if (Result<std::string> text = ParseDoHAnswer(resp->body, domain); !text) {
      last = text.error();
    } else {
      return text;
    }
    // Checked after each failure, so a cancelled context stops the walk instead of spending up to
    // 8 s on each remaining resolver.
    if (ctx.Err()) return Fail(*ctx.Err());
  }
  return Fail(last);
}

Result<std::string> ResolveConfigViaDNS(const Context& ctx, std::string_view domainOrURL) {
  return TxtResolver().Resolve(ctx, domainOrURL);
}

Result<TXTProfile> ReadTXTProfile(std::string_view txt) {
  txt = TrimSpace(txt);
  if (txt.empty()) return Fail("TXT-запись пуста");
  if (txt.starts_with("http://") || txt.starts_with("https://")) {
    return TXTProfile{.url = std::string(txt), .config = ""};
  }
  std::string_view payload = txt;
  if (payload.starts_with("base64:")) payload = TrimSpace(payload.substr(7));
  // A text that does not decode, or decodes to nothing, is returned whole as the profile,
  // including any "base64:" prefix.
  std::optional<std::string> decoded = detail::DecodeBase64Std(payload);
  if (decoded && !decoded->empty()) return TXTProfile{.url = "", .config = std::move(*decoded)};
  return TXTProfile{.url = "", .config = std::string(txt)};
}

}  // namespace tev::clash
