// convert: Xray outbounds into a mihomo profile.
//
// The reader (core/xrayconv/xray) turns Xray JSON into Config records; this
// module walks them and writes mihomo proxies, proxy groups made from the
// routing balancers, and a complete profile as YAML (core/xrayconv/yamlx).
//
//   Convert       every usable outbound becomes one proxy per server endpoint;
//                 an outbound that cannot be expressed is skipped with a
//                 Diagnostic, never the whole conversion (unless Strict)
//   Selectable    the names offered in the profile's main select group
//   Build/Render  the whole profile and its text
//   ToMihomoYAML  file content in, profile text out: what the subscription
//                 and import code calls
//
// Proxy and group names are unique within one Convert call (shared table):
// repeated names become "X", "X #2", "X #3", and the core's built-in names
// (DIRECT, REJECT, ...) and the document's own group names are never given
// out. Each proxy is an insertion-ordered map whose key order is mihomo's
// usual one: name, type, server, port, the protocol's keys, security,
// transport, dialer.
//
// One bad proxy makes mihomo refuse the whole profile, and keys it does not
// know are dropped without a word; so where the literal mapping would be
// refused or ignored, the form mihomo reads is written instead, or the
// outbound is skipped: VMess mKCP is `network: mkcp`; Xray's versioned
// fingerprints (chrome120, ...) become the family name and REALITY without a
// usable one gets `chrome`; REALITY without a public key, or with a key or
// short ID that does not decode, is skipped; hysteria rates are integers
// with mihomo's units (1.5 -> "1500 Kbps"); unknown Shadowsocks ciphers and
// hysteria2 obfuscations, undecodable WireGuard keys are skipped; reserved
// that is not 3 bytes and UoT versions other than 1 and 2 are dropped;
// WireGuard gets Xray's default local addresses and every peer of a
// multi-peer list an allowed-ips; an HTTP masquerade without a path gets
// "/", h2 without a host the server's name; a plain XHTTP download leg
// under TLS writes tls: false; a dialer-proxy naming an outbound tag takes
// that outbound's proxy name; a CA to trust ("verify") is ca-str on the QUIC
// protocols and dropped on the others, and certificate/private-key are only
// written as the client pair they are in mihomo.
//
// Files: convert.cpp (the loop, names, shared steps), protocols.cpp,
// security.cpp and transports.cpp (the per-outbound mapping), groups.cpp
// (balancers, Selectable), document.cpp (Build, Render, ToMihomoYAML).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/xrayconv/xray/records.h"
#include "core/xrayconv/yamlx/yamlx.h"

namespace tev::convert {

namespace detail {
class Converter;
}

struct Options {
  bool UDP = false;               // udp: true on every proxy of a protocol that carries UDP
  bool SkipCertVerify = false;    // skip-cert-verify: true wherever TLS is written
  std::string ClientFingerprint;  // used when the source names no uTLS fingerprint
  std::string NamePrefix;         // put in front of every proxy and group name
  bool Strict = false;            // the first failing outbound ends the conversion
  std::string BalancerGroupType;  // url-test (empty), load-balance, fallback or select
  // Names no proxy or group may take besides the core's built-ins (DIRECT,
  // REJECT, REJECT-DROP, COMPATIBLE, PASS, GLOBAL): the document's own group
  // names. ToMihomoYAML passes its selector and auto group names.
  std::vector<std::string> ReservedNames;
};

struct Diagnostic {
  // "config[%d].outbounds[%d] (%s)" or "config[%d].routing.balancers[%d] (%s)"
  std::string Source;
  std::string Message;
  bool Fatal = false;  // true: the outbound was skipped; false: a warning

  // "skipped: <source>: <message>" or "warning: <source>: <message>".
  std::string String() const;
};

// A proxy group made from an Xray balancer.
struct Group {
  std::string Name;
  std::string Type;  // url-test, load-balance, fallback or select
  std::vector<std::string> Members;
  std::string Strategy;  // load-balance only: round-robin or consistent-hashing
  std::string Note;      // written as a comment above the group
};

struct Result {
  std::vector<yamlx::MapPtr> Proxies;  // in conversion order
  std::vector<Group> Groups;
  std::vector<Diagnostic> Diagnostics;  // skip records first, then warnings
  int Converted = 0;                    // proxies produced
  int Skipped = 0;                      // outbounds skipped

  // The names offered in the main select group: the groups that are no
  // member of another group, in group order, then the proxies that belong
  // to no balancer (nor to a balancer's fallback), in proxy order.
  std::vector<std::string> Selectable() const;

 private:
  friend class detail::Converter;
  std::set<std::string> balanced_;
};

// The same as r.Selectable().
inline std::vector<std::string> Selectable(const Result& r) { return r.Selectable(); }

// Converts every configuration. Fails only in strict mode, with
// "<source>: <error>" for the first outbound that cannot be converted.
tev::Result<Result> Convert(const std::vector<xray::Config>& configs, const Options& options);

// A public connectivity check that answers every request with 204 and no
// body: the url of the url-test and fallback groups.
inline constexpr std::string_view kDefaultTestURL = "https://www.gstatic.com/generate_204";

// The fixed parts of the profile. Blank names, a blank log level or URL and
// an interval below 1 take the defaults.
struct BuildOptions {
  int MixedPort = 7890;
  bool AllowLAN = false;
  std::string LogLevel = "info";
  std::string ExternalController = "127.0.0.1:9090";  // written only when non-empty
  std::string SelectorName = "PROXY";
  std::string AutoName = "AUTO";
  std::string TestURL = std::string(kDefaultTestURL);
  int TestInterval = 300;
};

// The whole profile: ports and mode, DNS, the proxies, the balancer groups,
// the selector and auto groups over `selectable`, and the rules.
yamlx::MapPtr Build(const std::vector<yamlx::MapPtr>& proxies, const std::vector<Group>& groups,
                    const std::vector<std::string>& selectable, const BuildOptions& options);

// The document's YAML, after "# <line>" for each header line and an empty
// line when there are header lines.
tev::Result<std::string> Render(const yamlx::MapPtr& document,
                                const std::vector<std::string>& headerLines);

// The header line of a converted profile.
inline constexpr std::string_view kHeaderLine = "Сконвертировано из Xray клиентом Tevrolan";

// Raw file content (JSON, JSON with comments, a JSON array of
// configurations, a bare outbound, or base64 of these) to a complete mihomo
// profile. Errors: "не похоже на Xray-конфигурацию: %w" (unreadable), "в
// данных нет Xray-конфигураций" (nothing read), "не удалось сконвертировать
// ни одного узла" (no outbound converted), and the encoder's errors.
// Skipped outbounds and dropped settings leave no trace but their absence.
tev::Result<std::string> ToMihomoYAML(std::string_view input);

}  // namespace tev::convert
