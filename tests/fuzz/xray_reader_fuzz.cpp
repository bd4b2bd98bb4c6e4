// Feeds arbitrary bytes to the Xray reader and every accessor, then emits the
// texts it found as YAML and reads them back with yaml-cpp: the reader must
// never crash, and every emitted string must read back unchanged.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "core/xrayconv/xray/xray.h"
#include "core/xrayconv/yamlx/yamlx.h"

namespace {

using namespace tev::xray;

// Calls each stream accessor, with s possibly null, and records the strings they find, so
// checkYaml later checks every one of them through a round trip.
void touchStream(const StreamSettings* s, tev::yamlx::MapPtr& out) {
  out->SetStr("network", NetworkName(s));
  out->SetStr("security", SecurityName(s));
  if (const TLSConfig* t = TLS(s)) out->SetStr("sni", t->serverName);
  if (const TCPConfig* t = TCP(s); t && t->header) out->SetStr("header", t->header->type);
  if (const WSConfig* w = WS(s)) out->SetStr("path", w->path);
  if (const GRPCConfig* g = GRPC(s)) out->SetStr("service", g->serviceName);
  if (auto x = XHTTP(s)) {
    out->SetStr("xhttp-path", x->path);
    out->SetStr("padding", x->xPaddingBytes.String());
    out->SetBoolTrue("xmux", !IsZero(x->xmux.get()));
    // The nested download settings go through NetworkName again.
    if (x->downloadSettings) out->SetStr("download", NetworkName(x->downloadSettings.get()));
  }
  // Only a UDP mask of type "salamander" has its settings decoded here.
  if (const Mask* m = UDPMask(s, "salamander")) {
    if (auto sal = Decode<SalamanderSettings>(m->settings))
      out->SetStr("salamander", sal->password);
  }
  if (const QuicParamsConfig* q = QuicParams(s)) out->SetStr("congestion", q->congestion);
}

// Tries every settings decoder on the same settings whatever the protocol, so each decoder also
// meets other protocols' shapes.
void touchSettings(const Outbound& o, tev::yamlx::MapPtr& out) {
  if (auto v = Decode<VLESSSettings>(o.settings)) {
    // The keys are built from decoded fields too, so key texts also have to survive the round
    // trip.
    for (const auto& e : Endpoints(*v)) out->SetStr("vless-" + e.id, e.address);
  }
  if (auto v = Decode<VMessSettings>(o.settings)) {
    for (const auto& e : Endpoints(*v)) out->SetStr("vmess-" + e.id, e.security);
  }
  if (auto v = Decode<TrojanSettings>(o.settings)) {
    for (const auto& e : Endpoints(*v)) out->SetStr("trojan-" + e.password, e.address);
  }
  if (auto v = Decode<ShadowsocksSettings>(o.settings)) {
    for (const auto& e : Endpoints(*v)) out->SetStr("ss-" + e.method, e.password);
  }
  if (auto v = Decode<ProxyServerSettings>(o.settings)) {
    for (const auto& e : Endpoints(*v)) out->SetStr("proxy-" + e.user, e.pass);
  }
  if (auto v = Decode<HysteriaSettings>(o.settings)) {
    HysteriaObfs obfs = ParsedObfs(*v);
    // SetStr returns the map, which lets the second call be chained onto the first.
    out->SetStr("obfs", obfs.type)->SetStr("obfs-password", obfs.password);
  }
  (void)Decode<WireGuardSettings>(o.settings);
  (void)Decode<TUICSettings>(o.settings);
}

// Encodes the map, loads it back with yaml-cpp and walks both in order. Every key must match, and
// every value that was written as a string must read back equal.
void checkYaml(const tev::yamlx::MapPtr& doc) {
  auto text = tev::yamlx::EncodeToString(doc);
  if (!text) {
    std::cerr << "encode failed: " << text.error().Text() << "\n";
    std::abort();
  }
  YAML::Node n = YAML::Load(*text);
  std::size_t i = 0;
  for (auto it = n.begin(); it != n.end(); ++it, ++i) {
    // get_if gives null for values that are not strings; for those entries only the key is
    // compared.
    const auto* want = std::get_if<std::string>(&doc->ValueAt(i).variant());
    if (it->first.as<std::string>() != doc->KeyAt(i) ||
        (want != nullptr && it->second.as<std::string>() != *want)) {
      std::cerr << "YAML round trip changed entry " << i << ":\n" << *text;
      std::abort();
    }
  }
  // Aborts when the loaded document has a different number of entries than the map.
  if (i != doc->Len()) std::abort();
}

}  // namespace

// The first three decoders only have to finish; their results are discarded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)StripJSONC(input);
  (void)DecodeInt32Range(input);
  (void)DecodeStringList(input);

  auto configs = ParseConfigs(input);
  if (!configs) return 0;
  for (const Config& c : *configs) {
    // Each config gets a fresh map, so each one's texts are checked on their own.
    auto doc = tev::yamlx::NewMap();
    doc->SetStr("label", Label(c));
    for (const BalancingRule* b : Balancers(c)) {
      doc->SetStr("balancer-" + b->tag, StrategyName(*b));
      for (const auto& o : c.outbounds) {
        // Every outbound tag is tried against every balancer.
        if (o && Selects(*b, o->tag)) doc->SetStr("selects-" + o->tag, StrategyDisplay(*b));
      }
    }
    for (const auto& o : c.outbounds) {
      // Null outbound entries are skipped.
      if (!o) continue;
      doc->SetStr("tag", o->tag)->SetStr("protocol", o->protocol);
      touchStream(o->streamSettings.get(), doc);
      touchSettings(*o, doc);
    }
    checkYaml(doc);
  }
  return 0;
}
