// The SHA-256 digests GitHub lists for release assets, looked up once per
// release and kept for the process.
#include <cctype>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "core/downloader/internal.h"

namespace tev::downloader {

namespace {

// Process-wide cache. The key is "owner/repo/tag"; the value maps each asset name to its
// lower-case digest. Lookups and stores each take the mutex briefly, so two misses for the same
// release at once may both fetch it, and the later store wins.
struct DigestCache {
  std::mutex mu;  // guards releases; no request is made under it
  // owner "/" repo "/" tag -> asset name -> lower-case hex digest
  std::map<std::string, std::map<std::string, std::string>> releases;
};
DigestCache& digestCache() {
  // Allocated once and never freed, so the cache outlives the destruction of static objects at
  // exit.
  static DigestCache* c = new DigestCache();
  return *c;
}

struct AssetRef {
  std::string owner, repo, tag, name;
};

// Returns the value of one hex digit, in either case, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes and keeps every other byte, "+" included. Example: "my%20app.zip" becomes
// "my app.zip". A truncated or non-hex escape such as "a%2" or "%zz" is an error.
Result<std::string> pathUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The index checks ensure two characters follow the "%" before hexValue reads them.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return Fail(Errorf("invalid URL escape %q", bad));
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// One path segment with everything but the unreserved characters and
// "$&+:=@" escaped.
std::string pathEscape(std::string_view s) {
  // Example: the tag "v1 beta/x" becomes "v1%20beta%2Fx", so a "/" inside a tag cannot split the
  // API path.
  static const std::string_view kKeep = "-_.~$&+:=@";
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += Sprintf("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The next "/"-free, non-empty segment of `rest` followed by "/".
std::optional<std::string_view> segment(std::string_view& rest) {
  // Position 0 means an empty segment and npos means the segment has no closing "/"; both give
  // nullopt and leave rest unchanged.
  std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view seg = rest.substr(0, slash);
  rest.remove_prefix(slash + 1);
  return seg;
}

Result<AssetRef> parseAssetURL(std::string_view url, const std::string& site) {
  std::string_view u = TrimSpace(url);
  if (std::size_t at = u.find(site); at != std::string_view::npos) u.remove_prefix(at);
  Error noMatch = Errorf("не является URL ассета GitHub release: %s", u);
  std::string prefix = site + "/";
  if (!u.starts_with(prefix)) return Fail(noMatch);
  std::string_view rest = u.substr(prefix.size());
  std::optional<std::string_view> owner = segment(rest);
  std::optional<std::string_view> repo = owner ? segment(rest) : std::nullopt;
  if (!repo || !rest.starts_with("releases/download/")) return Fail(noMatch);
  rest.remove_prefix(std::string_view("releases/download/").size());
  std::optional<std::string_view> tag = segment(rest);
  // The query and fragment are cut off. The name is whatever follows the last "/", so any deeper
  // path keeps only its final segment.
  std::string_view asset = rest.substr(0, rest.find_first_of("?#"));
  if (!tag || asset.empty()) return Fail(noMatch);
  std::string_view last = asset.substr(asset.rfind('/') + 1);
  Result<std::string> name = pathUnescape(last);
  if (!name) return Fail(name.error());
  return AssetRef{std::string(*owner), std::string(*repo), std::string(*tag), *name};
}

// A stored empty digest counts as a miss, just as a missing release or asset does.
std::optional<std::string> cachedDigest(const std::string& key, const std::string& name) {
  DigestCache& c = digestCache();
  std::lock_guard lock(c.mu);
  auto rel = c.releases.find(key);
  if (rel == c.releases.end()) return std::nullopt;
  auto it = rel->second.find(name);
  if (it == rel->second.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The asset digests of a release answer: "sha256:<64 hex>" in any case.
Result<std::map<std::string, std::string>> decodeDigests(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail("decode GitHub release: not a JSON object");
  }
  std::map<std::string, std::string> out;
  auto assets = doc.find("assets");
  if (assets == doc.end() || !assets->is_array()) return out;
  for (const nlohmann::json& a : *assets) {
    if (!a.is_object()) continue;
    auto name = a.find("name");
    auto digest = a.find("digest");
    if (name == a.end() || !name->is_string() || digest == a.end() || !digest->is_string()) {
      continue;
    }
    std::string d = ToLowerASCII(TrimSpace(digest->get<std::string>()));
    if (d.starts_with("sha256:")) d.erase(0, 7);
    if (d.size() == 64) out[name->get<std::string>()] = d;
  }
  return out;
}

}  // namespace

Result<std::string> ResolveGitHubAssetSHA256(const Context& ctx, const HttpClient& client,
                                             std::string_view url, std::string_view userAgent) {
  detail::GitHubBases bases = detail::CurrentGitHubBases();
  Result<AssetRef> ref = parseAssetURL(url, bases.site);
  if (!ref) return Fail(ref.error());
  std::string key = ref->owner + "/" + ref->repo + "/" + ref->tag;
  // A hit returns without any request; only a miss reaches the API.
  if (std::optional<std::string> hit = cachedDigest(key, ref->name)) return *hit;

  net::HttpRequest req;
  // The tag "latest" maps to /releases/latest; every other tag goes to /releases/tags/ with the
  // escaped tag.
  req.url = bases.api + "/repos/" + ref->owner + "/" + ref->repo + "/releases/" +
            (ref->tag == "latest" ? std::string("latest") : "tags/" + pathEscape(ref->tag));
  std::string ua = userAgent.empty() ? std::string("Tevrolan/1.0") : std::string(userAgent);
  req.headers = {"User-Agent: " + ua, "Accept: application/vnd.github+json"};
  Result<net::HttpResponse> resp = client.Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Errorf("GitHub API вернул HTTP %d", resp->status));
  Result<std::map<std::string, std::string>> digests = decodeDigests(resp->body);
  if (!digests) return Fail(digests.error());
  std::string found;
  {
    DigestCache& c = digestCache();
    std::lock_guard lock(c.mu);
    // The release's whole map replaces the entry, so this one request also answers later lookups
    // of its other assets.
    auto& entry = c.releases[key];
    entry = std::move(*digests);
    if (auto it = entry.find(ref->name); it != entry.end()) found = it->second;
  }
  // An asset absent from the release is not cached as absent: cachedDigest misses on it, so each
  // later lookup for it requests the release again.
  if (found.empty()) {
    return Fail(
        Errorf("для ассета GitHub release %s не предоставлен digest, проверка SHA256 невозможна",
               ref->name));
  }
  return found;
}

}  // namespace tev::downloader
