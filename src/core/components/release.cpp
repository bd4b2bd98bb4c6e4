// The release description, the asset choice, version comparison and the
// geodata names.
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "core/components/components.h"
#include "core/runtimeassets/runtimeassets.h"

namespace tev::components {

namespace {

using Json = nlohmann::json;

// The string `key` of `obj`: empty when missing or null; anything else
// that is not a string fails.
Result<std::string> stringField(const Json& obj, const char* key) {
  // Missing and null both give an empty string. A release without tag_name still decodes, and the
  // caller decides what that means.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Sprintf("release: %s is not a string", key));
  return it->get<std::string>();
}

Result<ReleaseAsset> decodeAsset(const Json& j) {
  if (!j.is_object()) return Fail("release: an asset is not an object");
  ReleaseAsset a;
  Result<std::string> name = stringField(j, "name");
  if (!name) return Fail(name.error());
  Result<std::string> url = stringField(j, "browser_download_url");
  if (!url) return Fail(url.error());
  a.name = std::move(*name);
  a.browser_download_url = std::move(*url);
  return a;
}

struct Version {
  std::array<std::uint64_t, 3> parts{};
};

std::optional<Version> parseVersion(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // Both checks run in turn, so "vV1.2" loses both letters.
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.starts_with('V')) s.remove_prefix(1);
  // Drops pre-release and build suffixes: "v1.18.3-alpha+abc" becomes "1.18.3".
  s = s.substr(0, s.find_first_of("-+"));
  Version v;
  for (std::size_t i = 0;; ++i) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (i >= v.parts.size()) break;  // parts past the third are not compared
    // An empty part fails, so "", "1..2" and a trailing "1." all fail.
    if (part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v.parts[i]);
    // The number must use the whole part ("2a" fails). A value beyond uint64 gives
    // result_out_of_range and fails too.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return v;
}

}  // namespace

Result<CoreReleaseInfo> DecodeCoreRelease(std::string_view json) {
  // Parses with exceptions off; malformed text yields a discarded value instead of throwing.
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return Fail("release: invalid JSON");
  if (!j.is_object()) return Fail("release: not an object");
  CoreReleaseInfo info;
  Result<std::string> tag = stringField(j, "tag_name");
  if (!tag) return Fail(tag.error());
  Result<std::string> page = stringField(j, "html_url");
  if (!page) return Fail(page.error());
  info.tag_name = std::move(*tag);
  info.html_url = std::move(*page);
  auto assets = j.find("assets");
  // Missing or null assets give an empty list, while one bad asset fails the whole decode.
  if (assets != j.end() && !assets->is_null()) {
    if (!assets->is_array()) return Fail("release: assets is not a list");
    for (const Json& item : *assets) {
      Result<ReleaseAsset> a = decodeAsset(item);
      if (!a) return Fail(a.error());
      info.assets.push_back(std::move(*a));
    }
  }
  return info;
}

const ReleaseAsset* ChooseCoreAsset(const CoreReleaseInfo& release) {
  for (const ReleaseAsset& a : release.assets) {
    std::string n = ToLowerASCII(a.name);
    // Needs ".zip", "mihomo", "windows" and "amd64" or "x64" in the lowercased name. The first
    // match in list order wins.
    bool arch = n.find("amd64") != std::string::npos || n.find("x64") != std::string::npos;
    if (n.ends_with(".zip") && n.find("mihomo") != std::string::npos &&
        n.find("windows") != std::string::npos && arch) {
      return &a;
    }
  }
  return nullptr;
}

Result<int> CompareCoreVersion(std::string_view a, std::string_view b) {
  std::optional<Version> va = parseVersion(a);
  if (!va) return Fail(Sprintf("invalid version: %s", a));
  std::optional<Version> vb = parseVersion(b);
  // Not symmetric: an unparsable `a` is an error, but an unparsable `b` makes `a` count as
  // greater, e.g. ("v1.2.0", "unknown") → 1.
  if (!vb) return 1;
  // std::array compares element by element, so {1,10,0} is greater than {1,9,5}.
  if (va->parts < vb->parts) return -1;
  return va->parts == vb->parts ? 0 : 1;
}

Result<std::string> GeoDBFileName(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFiles{{
      {"geoip", "geoip.metadb"},
      {"geosite", "geosite.dat"},
      {"mmdb", "country.mmdb"},
      {"asn", "asn.dat"},
  }};
  // Keys are trimmed and lowercased first, so " GeoIP " maps to geoip.metadb.
  std::string k = ToLowerASCII(TrimSpace(key));
  for (const auto& [name, file] : kFiles) {
    if (k == name) return std::string(file);
  }
  return Fail(Sprintf("unknown geo database key: %s", key));
}

Result<std::filesystem::path> GeoDBPath(std::string_view key) {
  Result<std::string> file = GeoDBFileName(key);
  if (!file) return Fail(file.error());
  // All geodata files sit in the core bin folder.
  return runtimeassets::CoreBinDir() / *file;
}

}  // namespace tev::components
