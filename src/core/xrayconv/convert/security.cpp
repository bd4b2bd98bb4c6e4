// The security layer of an outbound: TLS and REALITY keys, uTLS fingerprints,
// certificate pins, certificates and ECH.
#include "base/format.h"
#include "base/text.h"
#include "core/xrayconv/convert/internal.h"

namespace tev::convert::detail {

std::optional<std::string> KnownFingerprint(std::string_view lower) {
  static constexpr std::string_view kKnown[] = {
      "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};
  for (std::string_view k : kKnown) {
    if (lower == k) return std::string(k);
  }
  // Xray's versioned names; mihomo knows only the family names and, with
  // REALITY, refuses every dial over a name it does not know.
  if (lower == "chrome120") return std::string("chrome");
  if (lower == "firefox120") return std::string("firefox");
  if (lower == "safari16") return std::string("safari");
  return std::nullopt;
}

// Chooses the output by the source's security name. Under "tls" and "reality", the tls flag is set
// only when the style asks for it. Under "none", an explicit-TLS style returns at once and leaves
// the proxy untouched. Other styles still get TLS keys, since mihomo always uses TLS for them. An
// unknown name only warns and returns success.
tev::Status Converter::applyTLS(const MapPtr& p, const xray::StreamSettings* s, TLSStyle style) {
  std::string security = xray::SecurityName(s);
  const xray::TLSConfig* t = xray::TLS(s);
  if (security == "tls") {
    if (style.explicitTLS) p->Set("tls", true);
    if (t) applyTLSKeys(p, *t, style.sniKey);
    return {};
  }
  if (security == "none") {
    if (style.explicitTLS) return {};
    if (t) {
      applyTLSKeys(p, *t, style.sniKey);
    } else {
      warn("the source has no TLS layer, but mihomo always uses TLS for this protocol");
    }
    return {};
  }
  if (security == "reality") {
    if (style.explicitTLS) p->Set("tls", true);
    return applyReality(p, s, style.sniKey);
  }
  warn(Sprintf("unknown security %q was treated as plaintext", security));
  return {};
}

// Copies each tlsSettings value that has a mihomo key onto the proxy, with the server name going
// under the caller's sniKey. skip-cert-verify follows allowInsecure or the converter option,
// whichever is true. minVersion and curvePreferences are only reported.
void Converter::applyTLSKeys(const MapPtr& p, const xray::TLSConfig& t, std::string_view sniKey) {
  p->SetStr(sniKey, Trim(t.serverName));
  p->Set("alpn", FlowOf(t.alpn));
  p->SetBoolTrue("skip-cert-verify", t.allowInsecure || opt_.SkipCertVerify);
  // The result is ignored here; only the REALITY path falls back to a default fingerprint when
  // none is usable.
  applyClientFingerprint(p, t.fingerprint);
  applyCertPin(p, t.pinnedPeerCertSha256);
  p->SetStr("name-cert-verify", Trim(t.verifyPeerCertByName));
  // Passing false means a certificate with usage "verify" is always reported and dropped on this
  // path.
  applyCertificates(p, t, false);
  applyECH(p, t.echConfigList);
  if (!IsBlank(t.minVersion)) {
    warn("tlsSettings.minVersion is not configurable per proxy in mihomo and was dropped");
  }
  if (!t.curvePreferences.empty()) {
    warn("tlsSettings.curvePreferences has no mihomo equivalent and was dropped");
  }
}

// REALITY without its public key would be plain TLS in mihomo (the key is
// what turns REALITY on), and mihomo refuses the whole profile over a key or
// short ID it cannot decode: such an outbound is skipped.
tev::Result<MapPtr> RealityOpts(const xray::RealityConfig& r) {
  std::string publicKey = xray::PublicKeyValue(r);
  if (publicKey.empty()) {
    return Fail("realitySettings has no publicKey; mihomo would connect without REALITY");
  }
  // The key must decode to exactly 32 bytes, and it is re-encoded below, so the emitted form does
  // not depend on how the source spelled it.
  auto keyBytes = DecodeAnyBase64(publicKey);
  if (!keyBytes || keyBytes->size() != 32) {
    return Fail(Errorf("realitySettings.publicKey %q is not a 32-byte X25519 key", publicKey));
  }
  std::string shortID = xray::ShortIDValue(r);
  // Sixteen hex digits are eight bytes. The length check runs first, then DecodeHex rejects
  // anything else the message names, so "abc" fails and "0a1b" passes.
  if (shortID.size() > 16 || !DecodeHex(shortID)) {
    return Fail(
        Errorf("realitySettings.shortId %q is not an even number of up to 16 hexadecimal digits",
               shortID));
  }
  return NewMap()
      ->Set("public-key", EncodeBase64(*keyBytes, 3))
      ->SetStr("short-id", ToLowerASCII(shortID));
}

// Every failure happens before the first write to p, so a rejected outbound leaves the proxy map
// as it was. ALPN is copied only when tlsSettings is also present.
tev::Status Converter::applyReality(const MapPtr& p, const xray::StreamSettings* s,
                                    std::string_view sniKey) {
  const xray::RealityConfig* r = s ? s->realitySettings.get() : nullptr;
  if (r == nullptr) return Fail("security is REALITY but realitySettings is missing");
  auto realityOpts = RealityOpts(*r);
  if (!realityOpts) return Fail(realityOpts.error());
  p->SetStr(sniKey, xray::SNI(*r));
  if (!applyClientFingerprint(p, r->fingerprint)) {
    // Without a uTLS fingerprint every REALITY dial fails in mihomo.
    p->Set("client-fingerprint", "chrome");
    warn("REALITY needs a uTLS fingerprint and none usable was given; \"chrome\" was used");
  }
  // Only the converter option decides here; allowInsecure from tlsSettings is not consulted on the
  // REALITY path.
  p->SetBoolTrue("skip-cert-verify", opt_.SkipCertVerify);
  p->Set("reality-opts", *realityOpts);
  if (!IsBlank(r->mldsa65Verify)) {
    warn(
        "realitySettings.mldsa65Verify (post-quantum certificate verification) is not supported by "
        "mihomo and was dropped");
  }
  if (const xray::TLSConfig* t = xray::TLS(s)) p->Set("alpn", FlowOf(t->alpn));
  return {};
}

// Returns whether a fingerprint was written. An empty source value falls back to the lowercased
// converter option, which is written even when KnownFingerprint does not recognise it. A given
// value is mapped through KnownFingerprint, and the randomized variants collapse to "randomized".
// The golang-style names and unknown names are dropped with a warning and return false.
bool Converter::applyClientFingerprint(const MapPtr& p, std::string_view text) {
  std::string fp = Lower(text);
  if (fp.empty()) {
    std::string option = Lower(opt_.ClientFingerprint);
    if (option.empty()) return false;
    std::optional<std::string> known = KnownFingerprint(option);
    p->Set("client-fingerprint", known ? *known : option);
    return true;
  }
  if (std::optional<std::string> known = KnownFingerprint(fp)) {
    p->Set("client-fingerprint", *known);
    // For example, "chrome120" is written as "chrome" with a warning, while "chrome" is written
    // without one.
    if (*known != fp) {
      warn(Sprintf("uTLS fingerprint %q has no exact mihomo equivalent; used %q", fp, *known));
    }
    return true;
  }
  if (fp == "randomizedalpn" || fp == "randomizednoalpn") {
    p->Set("client-fingerprint", "randomized");
    warn(Sprintf("uTLS fingerprint %q has no exact mihomo equivalent; used \"randomized\"", fp));
    return true;
  }
  if (fp == "golang" || fp == "unsafe" || fp == "hellogolang") {
    warn(Sprintf("uTLS fingerprint %q has no mihomo equivalent and was dropped", fp));
    return false;
  }
  warn(Sprintf("unknown uTLS fingerprint %q was dropped", fp));
  return false;
}

// Writes a 32-byte SHA-256 pin as hex. Each of DecodeBase64's four modes is tried in turn, and the
// first that yields 32 bytes wins. Otherwise colons are stripped, so a 95-character "AB:CD:…" pin
// becomes 64 lowercase hex digits. Any other length is dropped with a warning.
void Converter::applyCertPin(const MapPtr& p, std::string_view text) {
  std::string pin = Trim(text);
  if (pin.empty()) return;
  for (int a = 0; a < 4; ++a) {
    if (auto bytes = DecodeBase64(pin, a); bytes && bytes->size() == 32) {
      p->Set("fingerprint", EncodeHex(*bytes));
      return;
    }
  }
  std::string hex;
  for (char c : pin) {
    if (c != ':') hex += c;
  }
  if (auto bytes = DecodeHex(hex); bytes && bytes->size() == 32) {
    p->Set("fingerprint", ToLowerASCII(hex));
    return;
  }
  warn("could not decode tlsSettings.pinnedPeerCertSha256 as a SHA-256 value; it was dropped");
}

// mihomo's certificate/private-key are the client's own pair for mutual TLS
// (Xray's default usage), both required; a certificate to trust (Xray's
// "verify") is ca-str on the QUIC protocols and has no per-proxy key on the
// others.
void Converter::applyCertificates(const MapPtr& p, const xray::TLSConfig& t, bool quic) {
  for (const auto& c : t.certificates) {
    if (!c) continue;
    std::string usage = Lower(c->usage);
    std::string pem = xray::PEM(*c);
    std::string key = xray::KeyPEM(*c);
    if (usage.empty() || usage == "encipherment") {
      // A file path cannot be embedded, so the user is told to copy it. An entry with neither
      // inline PEM nor a file is skipped silently.
      if (pem.empty() && !IsBlank(c->certificateFile)) {
        warn(Sprintf(
            "tlsSettings.certificates references the file %q; copy it next to the mihomo config "
            "and set \"certificate\" by hand",
            Trim(c->certificateFile)));
        continue;
      }
      if (pem.empty()) continue;
      // mihomo needs the client certificate and its private key together, so a lone certificate is
      // not written.
      if (key.empty()) {
        warn(
            "tlsSettings.certificates holds a client certificate without its key; mihomo needs "
            "both and it was dropped");
        continue;
      }
      p->Set("certificate", pem)->Set("private-key", key);
    } else if (usage == "verify") {
      if (pem.empty() && !IsBlank(c->certificateFile)) {
        warn(Sprintf(
            "tlsSettings.certificates references the file %q; copy it next to the mihomo config "
            "and set \"%s\" by hand",
            Trim(c->certificateFile), quic ? "ca" : "certificate"));
        continue;
      }
      if (pem.empty()) continue;
      if (quic) {
        p->Set("ca-str", pem);
      } else {
        warn(
            "tlsSettings.certificates with usage \"verify\" (a certificate to trust) has no "
            "per-proxy mihomo equivalent and was dropped");
      }
    } else if (usage == "issue") {
      warn(
          Sprintf("tlsSettings.certificates with usage %q is a server-side setting and was dropped",
                  usage));
    }
  }
}

// Any non-blank value enables ECH. A URL is not fetched, so ech-opts holds only enable. Text that
// DecodeBase64 accepts in mode 0 is kept verbatim, and any other form DecodeAnyBase64 accepts is
// re-encoded in mode 0. Undecodable text still enables ECH without a config.
void Converter::applyECH(const MapPtr& p, std::string_view text) {
  std::string ech = Trim(text);
  if (ech.empty()) return;
  MapPtr opts = NewMap()->Set("enable", true);
  if (ech.starts_with("http://") || ech.starts_with("https://")) {
    warn(
        "tlsSettings.echConfigList points at a URL; mihomo will look the ECH config up in DNS "
        "instead");
  } else if (DecodeBase64(ech, 0)) {
    opts->Set("config", ech);
  } else if (auto bytes = DecodeAnyBase64(ech)) {
    opts->Set("config", EncodeBase64(*bytes, 0));
  } else {
    warn("could not decode tlsSettings.echConfigList; only ECH itself was enabled");
  }
  p->Set("ech-opts", opts);
}

}  // namespace tev::convert::detail
