/*
 * Gives the program a WARP exit. A fresh X25519 key pair is registered with the WARP service in
 * one POST, and the JSON reply is decoded and checked into WarpCreds (peer key, tunnel addresses,
 * three reserved bytes). EnableWarpNode stores these as "warp_creds" before it sets
 * "warp_enabled". When a runtime configuration is built, injectWarp reads both settings and
 * appends a WireGuard node named "WARP". credsProblem is the shared test of stored credentials:
 * EnableWarpNode registers again when it finds a problem, and injectWarp leaves the node out.
 */
#include "core/clash/warp.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <ctime>

#include "base/clock.h"
#include "base/format.h"
#include "base/ip_address.h"
#include "core/clash/internal.h"
#include "core/clash/runtime_settings.h"
#include "core/clash/yaml_doc.h"
#include "core/logger/logger.h"
#include "core/net/http_client.h"
#include "core/utils/settings.h"

namespace tev::clash {
namespace {

using json = nlohmann::json;

constexpr std::chrono::seconds kRegisterTimeout{20};

std::string toBase64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// "2006-01-02T15:04:05.000Z" for now, in UTC.
std::string tosTime() {
  // ms counts from the epoch, so ms % 1000 keeps only the fraction: a time of 12:00:00.345 prints
  // ".345Z".
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::tm utc = UTCTime(now);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
}

// A string member of `obj`; a member of another type is a decoding error
// (as it would be for a typed reader), a missing one is empty.
std::string stringMember(const json& obj, const char* key) {
  if (!obj.is_object()) {
    // A null value counts as an absent object, so lookups on a missing part give empty strings
    // rather than errors.
    if (obj.is_null()) return {};
    throw json::type_error::create(302, Sprintf("expected an object, got %s", obj.type_name()),
                                   &obj);
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // A present member of another type makes get throw json's type_error, which decodeRegistration
  // reports as a parse failure.
  return it->get<std::string>();
}

const json& member(const json& obj, const char* key) {
  // Every miss returns a reference to one static null, so member(member(config, "interface"),
  // "addresses") still works when "interface" is missing.
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

std::string beforeSlash(const std::string& address) { return address.substr(0, address.find('/')); }

// A WireGuard key as the core reads it: standard Base64 of 32 bytes.
bool isWireGuardKey(std::string_view text) {
  std::optional<std::string> raw = detail::DecodeBase64Std(text);
  // 32 bytes encode to 44 characters ending in one '='; any other length fails.
  return raw && raw->size() == 32;
}

// What in the credentials the core would refuse ("missing local address",
// a key that is not standard Base64), or nothing.
std::optional<std::string> credsProblem(const WarpCreds& c) {
  // The checks run in order, and the first problem found is the one reported.
  if (!isWireGuardKey(c.private_key)) return "неверный закрытый ключ";
  if (!isWireGuardKey(c.public_key))
    return Sprintf("неверный публичный ключ пира %q", c.public_key);
  if (c.address4.empty() && c.address6.empty()) return "нет адреса туннеля";
  if (!c.address4.empty() && !IsIPv4(c.address4)) {
    return Sprintf("неверный адрес туннеля %q", c.address4);
  }
  if (!c.address6.empty() && !IsIPv6(c.address6)) {
    return Sprintf("неверный адрес туннеля %q", c.address6);
  }
  for (int b : c.reserved) {
    if (b < 0 || b > 255) return Sprintf("неверное значение reserved %d", b);
  }
  return std::nullopt;
}

std::vector<int> reservedBytes(const std::string& clientID) {
  std::optional<std::string> raw = detail::DecodeBase64Std(clientID);
  // A client id that is not standard Base64, or that decodes to fewer than three bytes, gives 0,
  // 0, 0.
  if (!raw || raw->size() < 3) return {0, 0, 0};
  // The cast through unsigned char keeps bytes above 0x7f positive: decoded bytes 0x01 0x02 0xff
  // give 1, 2, 255.
  return {static_cast<unsigned char>((*raw)[0]), static_cast<unsigned char>((*raw)[1]),
          static_cast<unsigned char>((*raw)[2])};
}

Result<WarpCreds> decodeRegistration(const std::string& body, const WarpKeyPair& keys) {
  std::string clientID, peerKey, v4, v6;
  try {
    json doc = json::parse(body);
    // A reply that is valid JSON but not an object is refused the same way as a malformed one.
    if (!doc.is_object()) throw json::type_error::create(302, "expected an object", &doc);
    const json& config = member(doc, "config");
    clientID = stringMember(config, "client_id");
    const json& peers = member(config, "peers");
    // A missing or null "peers" leads to the missing-peer-key error below; any other type that is
    // not an array is a decoding error.
    if (!peers.is_null() && !peers.is_array()) {
      throw json::type_error::create(302, "peers: expected an array", &peers);
    }
    // Only the first peer's key is used.
    if (peers.is_array() && !peers.empty()) peerKey = stringMember(peers[0], "public_key");
    const json& addresses = member(member(config, "interface"), "addresses");
    v4 = stringMember(addresses, "v4");
    v6 = stringMember(addresses, "v6");
  } catch (const json::exception& e) {
    return Fail(Errorf("разбор ответа Cloudflare: %w", Error(e.what())));
  }
  if (peerKey.empty()) return Fail("Cloudflare не вернул публичный ключ пира");
  if (!isWireGuardKey(peerKey)) {
    return Fail(Errorf("Cloudflare вернул неверный публичный ключ пира: %q", peerKey));
  }
  // The private key comes from the local key pair, not from the reply; prefix lengths are cut from
  // the addresses.
  WarpCreds creds{keys.privateKey, peerKey, beforeSlash(v4), beforeSlash(v6),
                  reservedBytes(clientID)};
  // Without a tunnel address the core refuses the node, and with it the
  // whole configuration.
  if (creds.address4.empty() && creds.address6.empty()) {
    return Fail("Cloudflare не вернул адрес туннеля");
  }
  for (const std::string* a : {&creds.address4, &creds.address6}) {
    // Each address must match its family, so an IPv6 text under v4 is refused; an empty one passes
    // because the other one was required above.
    bool ok = a->empty() || (a == &creds.address4 ? IsIPv4(*a) : IsIPv6(*a));
    if (!ok) return Fail(Errorf("Cloudflare вернул неверный адрес туннеля: %q", *a));
  }
  return creds;
}

// A missing setting gives an empty WarpCreds, which Present() reports as absent.
WarpCreds loadCreds() { return LoadSetting("warp_creds", WarpCreds{}); }

bool hasNamed(const YAML::Node& list, std::string_view name) {
  if (!list.IsSequence()) return false;
  for (const YAML::Node& item : list) {
    if (StringValue(Field(item, "name")) == name) return true;
  }
  return false;
}

// The tunnel's own resolvers: with remote-dns-resolve the node resolves the
// names it is asked to reach through the tunnel, and the core does that
// only with a `dns` list on the node.
constexpr std::string_view kWarpDNS[] = {"1.1.1.1", "1.0.0.1"};

YAML::Node warpNode(const WarpCreds& c) {
  YAML::Node n(YAML::NodeType::Map);
  n["name"] = StringNode("WARP");
  n["type"] = StringNode("wireguard");
  n["server"] = StringNode(kDefaultWarpEndpointHost);
  n["port"] = 2408;
  // An empty address is refused by the core; one family is enough.
  if (!c.address4.empty()) n["ip"] = StringNode(c.address4);
  if (!c.address6.empty()) n["ipv6"] = StringNode(c.address6);
  n["private-key"] = StringNode(c.private_key);
  n["public-key"] = StringNode(c.public_key);
  YAML::Node reserved(YAML::NodeType::Sequence);
  // Flow style writes the bytes as [a, b, c] on one line.
  reserved.SetStyle(YAML::EmitterStyle::Flow);
  // Fewer than three stored values are padded with 0 and extra ones are ignored, so the node
  // always carries exactly three.
  for (std::size_t i = 0; i < 3; ++i) reserved.push_back(i < c.reserved.size() ? c.reserved[i] : 0);
  n["reserved"] = reserved;
  n["udp"] = true;
  n["mtu"] = 1280;
  n["remote-dns-resolve"] = true;
  YAML::Node dns(YAML::NodeType::Sequence);
  dns.SetStyle(YAML::EmitterStyle::Flow);
  for (std::string_view server : kWarpDNS) dns.push_back(StringNode(server));
  n["dns"] = dns;
  return n;
}

}  // namespace

Result<WarpKeyPair> GenerateWarpKeys() {
  if (sodium_init() < 0)
    return Fail(Errorf("генерация ключей: %w", Error("libsodium init failed")));
  std::array<unsigned char, crypto_scalarmult_BYTES> priv{}, pub{};
  randombytes_buf(priv.data(), priv.size());
  // X25519 clamping: the low three bits of the first byte are cleared, and in the last byte the
  // top bit is cleared and the bit below it set.
  priv[0] &= 0xF8;
  priv[31] &= 0x7F;
  priv[31] |= 0x40;
  if (crypto_scalarmult_base(pub.data(), priv.data()) != 0) {
    // The raw secret is wiped on both paths; what survives is the Base64 copy inside WarpKeyPair.
    sodium_memzero(priv.data(), priv.size());
    return Fail(Errorf("генерация ключей: %w", Error("X25519 failed")));
  }
  WarpKeyPair keys{toBase64(priv.data(), priv.size()), toBase64(pub.data(), pub.size())};
  sodium_memzero(priv.data(), priv.size());
  return keys;
}

Result<WarpCreds> RegisterWarpDevice(const Context& ctx, std::string_view apiURL) {
  Result<WarpKeyPair> keys = GenerateWarpKeys();
  if (!keys) return Fail(keys.error());
  // Only the public key identifies the device; install_id and fcm_token are sent empty.
  json req = {{"key", keys->publicKey}, {"install_id", ""},  {"fcm_token", ""},  {"tos", tosTime()},
              {"model", "PC"},          {"type", "Android"}, {"locale", "en_US"}};
  std::string url(apiURL);
  while (url.ends_with('/')) url.pop_back();
  url += "/v0a2158/reg";
  Result<net::HttpResponse> resp =
      net::HttpPost(ctx, url,
                    {"Content-Type: application/json", "User-Agent: okhttp/3.12.1",
                     "CF-Client-Version: a-6.30-2158"},
                    req.dump(), kRegisterTimeout);
  if (!resp) return Fail(Errorf("запрос к Cloudflare: %w", resp.error()));
  // Any status outside 2xx fails without the body being read.
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("Cloudflare вернул HTTP %d", resp->status));
  }
  return decodeRegistration(resp->body, *keys);
}

Status EnableWarpNode(std::string_view apiURL) {
  // Credentials the core would refuse (an earlier version stored a
  // registration without addresses) are as good as none.
  if (WarpCreds stored = loadCreds(); !stored.Present() || credsProblem(stored)) {
    Result<WarpCreds> creds = RegisterWarpDevice(Context::Background(), apiURL);
    if (!creds) return Fail(creds.error());
    if (auto s = SaveSetting("warp_creds", *creds); !s) return s;
  }
  return SaveSetting("warp_enabled", true);
}

bool IsWarpEnabled() { return LoadSetting("warp_enabled", false); }

YAML::Node injectWarp(const YAML::Node& doc) {
  // With the feature off, the document is returned untouched.
  if (!IsWarpEnabled()) return doc;
  WarpCreds creds = loadCreds();
  // An existing proxy named WARP is kept as it is, with no warning, and no second node is added.
  if (!creds.Present() || hasNamed(Field(doc, "proxies"), "WARP")) return doc;
  // The core refuses a proxy and a group of one name.
  if (hasNamed(Field(doc, "proxy-groups"), "WARP")) {
    logger::Warnf("узел WARP не добавлен: имя WARP уже занято группой профиля");
    return doc;
  }
  // Stored credentials are checked again on each build, so a bad stored set costs only the WARP
  // node and not the whole configuration.
  if (std::optional<std::string> problem = credsProblem(creds)) {
    logger::Warnf("узел WARP не добавлен: %s; включите WARP заново", *problem);
    return doc;
  }
  // A new sequence is filled with the existing proxies in their style and then WARP; a proxies
  // value that is not a sequence is replaced by a list holding only WARP.
  YAML::Node proxies = NewNodeIn(doc, YAML::NodeType::Sequence);
  const YAML::Node existing = Field(doc, "proxies");
  if (existing.IsSequence()) {
    proxies.SetStyle(existing.Style());
    for (const YAML::Node& p : existing) proxies.push_back(p);
  }
  proxies.push_back(warpNode(creds));
  return WithKey(doc, "proxies", proxies);
}

}  // namespace tev::clash
