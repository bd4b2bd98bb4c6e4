// The converter's state and the steps shared by its files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/xrayconv/convert/convert.h"
#include "core/xrayconv/xray/xray.h"
#include "core/xrayconv/yamlx/yamlx.h"

namespace tev::convert::detail {

using yamlx::FlowSeq;
using yamlx::MapPtr;
using yamlx::NewMap;
using yamlx::Seq;

using Proxies = tev::Result<std::vector<MapPtr>>;

// ---- text helpers (convert.cpp) --------------------------------------------

std::string Trim(std::string_view s);
std::string Lower(std::string_view s);
// The first non-blank of the texts, trimmed; "" when none.
std::string FirstNonBlank(std::initializer_list<std::string_view> texts);
// Trimmed, non-empty entries as a flow sequence (empty when none).
FlowSeq FlowOf(const std::vector<std::string>& list);
// `address` without one pair of surrounding square brackets.
std::string Unbracket(std::string_view address);

// Base64 in one alphabet: 0 standard padded, 1 standard unpadded, 2 URL-safe
// padded, 3 URL-safe unpadded. Nothing when the text does not decode.
std::optional<std::string> DecodeBase64(std::string_view text, int alphabet);
// The first of the four alphabets (in the order above) that decodes.
std::optional<std::string> DecodeAnyBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes, int alphabet);
std::optional<std::string> DecodeHex(std::string_view text);
std::string EncodeHex(std::string_view bytes);

// sanitizeName: control characters removed, trimmed, "proxy"
// when empty, at most 120 bytes, and valid UTF-8 (invalid bytes become
// U+FFFD, as the YAML encoder would write them anyway).
std::string SanitizeName(std::string_view name);

// (host, port) of "host:port" or "[v6]:port" (splitEndpoint).
tev::Result<std::pair<std::string, int>> SplitEndpoint(std::string_view endpoint);

// ---- the TLS layer of a V2Ray-family protocol --------------------------------

struct TLSStyle {
  std::string_view sniKey;  // "servername" or "sni"
  bool explicitTLS;         // writes tls: true
};

// A dialer reference (dialer-proxy) that names an Xray outbound tag; resolved
// to that outbound's proxy name once the configuration is converted.
struct DialerRef {
  MapPtr proxy;
  std::string tag;
  bool fromProxySettings;  // proxySettings.tag (else sockopt.dialerProxy)
  std::string source;
};

class Converter {
 public:
  Converter(const Options& o, Result& r);

  tev::Status Run(const std::vector<xray::Config>& configs);

  // ---- diagnostics and names (convert.cpp) ----
  void warn(std::string text);
  void skip(std::string text);
  std::string name(std::string_view label, std::string_view tag, std::string_view type,
                   std::string_view address, std::int64_t port);
  std::string uniqueName(const std::string& name);
  tev::Result<MapPtr> base(const std::string& name, std::string_view type, std::string_view address,
                           std::int64_t port);
  void udpFlag(const MapPtr& p) const;
  void applyMux(const MapPtr& p, const xray::Outbound& o, bool xudp);
  void applyDialer(const MapPtr& p, const xray::Outbound& o);

  // ---- protocols (protocols.cpp) ----
  Proxies convertOutbound(const xray::Outbound& o, std::string_view protocol,
                          std::string_view label);
  Proxies vless(const xray::Outbound& o, std::string_view label);
  Proxies vmess(const xray::Outbound& o, std::string_view label);
  Proxies trojan(const xray::Outbound& o, std::string_view label);
  Proxies shadowsocks(const xray::Outbound& o, std::string_view label);
  Proxies socks(const xray::Outbound& o, std::string_view label);
  Proxies http(const xray::Outbound& o, std::string_view label);
  Proxies wireguard(const xray::Outbound& o, std::string_view label);
  Proxies hysteria(const xray::Outbound& o, std::string_view label, bool forceV2);
  Proxies tuic(const xray::Outbound& o, std::string_view label);
  // Hysteria rates as mihomo reads them ("100 Mbps"); nothing when the text
  // is no rate (with a warning).
  std::string normaliseBandwidth(std::string_view rate);
  void hysteriaTLS(const MapPtr& p, const xray::HysteriaSettings& h, const xray::StreamSettings* s,
                   bool full);

  // ---- security (security.cpp) ----
  tev::Status applyTLS(const MapPtr& p, const xray::StreamSettings* s, TLSStyle style);
  void applyTLSKeys(const MapPtr& p, const xray::TLSConfig& t, std::string_view sniKey);
  tev::Status applyReality(const MapPtr& p, const xray::StreamSettings* s, std::string_view sniKey);
  // Returns whether a client-fingerprint was written.
  bool applyClientFingerprint(const MapPtr& p, std::string_view text);
  void applyCertPin(const MapPtr& p, std::string_view text);
  // `quic`: the QUIC protocols, whose trusted CA goes to ca-str.
  void applyCertificates(const MapPtr& p, const xray::TLSConfig& t, bool quic);
  void applyECH(const MapPtr& p, std::string_view text);

  // ---- transports (transports.cpp) ----
  tev::Status applyTransport(const MapPtr& p, const xray::StreamSettings* s,
                             std::string_view protocol);
  tev::Status applyTCP(const MapPtr& p, const xray::StreamSettings* s, std::string_view protocol);
  void applyWebsocket(const MapPtr& p, const xray::StreamSettings* s, bool upgrade);
  void applyH2(const MapPtr& p, const xray::StreamSettings* s);
  void applyGRPC(const MapPtr& p, const xray::StreamSettings* s);
  void applyKCP(const MapPtr& p, const xray::StreamSettings* s);
  tev::Status applyXHTTP(const MapPtr& p, const xray::StreamSettings* s);
  tev::Result<MapPtr> buildXHTTPOpts(const xray::XHTTPConfig& x, bool withDownload, bool uplinkTLS);
  tev::Result<MapPtr> buildXHTTPDownload(const xray::StreamConfig& d, bool uplinkTLS);

  // ---- balancers (groups.cpp) ----
  void buildBalancers(std::size_t configIndex, const xray::Config& c,
                      const std::map<std::string, std::vector<std::string>>& tags);

  const Options& opt_;
  Result& res;

 private:
  void resolveDialerRefs(const std::map<std::string, std::vector<std::string>>& tags);

  std::map<std::string, int> used_;  // name -> highest suffix given so far
  // While an outbound converts: the names it took (with the counters they
  // replaced), undone when it is skipped, so that a skipped outbound leaves
  // no gap in the numbering.
  std::vector<std::pair<std::string, std::optional<int>>> journal_;
  bool journaling_ = false;
  std::vector<DialerRef> dialerRefs_;
  std::string source_;
};

// The reality-opts of REALITY settings: the public key as raw-URL base64 of
// 32 bytes and the short ID in lower case. Fails when the key is missing
// or either does not decode (mihomo refuses the whole profile over those).
tev::Result<MapPtr> RealityOpts(const xray::RealityConfig& r);

// Known client fingerprints, and the name mihomo knows them by
// ("chrome120" -> "chrome"); nothing for an unknown text.
std::optional<std::string> KnownFingerprint(std::string_view lower);

}  // namespace tev::convert::detail
