// Converting Xray configurations: ToMihomoYAML on a 5 MB document of 2,000
// outbounds (the reader benchmark's document) against a bare nlohmann::json
// parse of the same bytes plus a yaml-cpp emit of a document of the size of
// the converted profile, in time and in peak heap (goal: at most 3x the
// time).
//
// Peak heap is counted by this program's own operator new: the bytes live
// at once during one call, beyond what lived before it ("peak_bytes").
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "core/xrayconv/convert/convert.h"

namespace {

// gLive holds the bytes held through the replaced operator new. gPeak holds the highest gLive
// reached since peakOf last reset it. Both count usable sizes as malloc reports them, not the
// sizes asked for.
std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};

void* counted(std::size_t n) {
  // A zero-byte request still gets a real allocation, because operator new must return a distinct
  // non-null pointer.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  // fetch_add returns the old total, so the size is added once more to get the total after this
  // allocation.
  std::size_t live = gLive.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = gPeak.load();
  // Raises the peak only when this total exceeds it. A failed exchange reloads peak with the
  // current value and the loop retries, so concurrent allocations never lower it.
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

// Every delete form below comes here. A null pointer is ignored, as the language requires of
// delete.
void uncounted(void* p) {
  if (p == nullptr) return;
  gLive.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

// Peak heap of one call of `fn`, beyond what lived before it.
template <class Fn>
std::size_t peakOf(Fn&& fn) {
  // Resetting the peak to the live total makes the figure what the call adds on top. For example,
  // 40 MB live before and a peak of 55 MB during the call gives 15 MB.
  std::size_t before = gLive.load();
  gPeak.store(before);
  fn();
  return gPeak.load() - before;
}

// One outbound of about 2.5 KB, shaped like a real export: VLESS over
// XHTTP with REALITY, or VMess over WebSocket with TLS, with comments.
// What makes real exports long: pinned certificate hashes and an ECH
// configuration list, a few hundred bytes each.
std::string pins(int i) {
  std::string p;
  // Eight 64-character fields joined by '~'. Each is the number i*8+k padded on the left with 'a',
  // so for i = 1, k = 2 it is 62 'a' followed by "10".
  for (int k = 0; k < 8; ++k) {
    std::string h = std::to_string(i * 8 + k);
    p += (k ? "~" : "") + std::string(64 - h.size(), 'a') + h;
  }
  return p;
}

std::string ech(int i) {
  static const std::string kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string e;
  // 900 characters taken from the base64 alphabet in steps of 7 from an offset of i*31, so the
  // text differs from node to node.
  for (int k = 0; k < 900; ++k) e += kBase64[(i * 31 + k * 7) % 64];
  return e;
}

std::string outbound(int i) {
  std::string n = std::to_string(i);
  std::string o = "    // node " + n + ", exported by a panel\n    {\n";
  o += "      \"tag\": \"proxy-" + n + "\",\n";
  // Even indices give the VLESS shape and odd ones VMess, so the converter gets 1,000 of each.
  if (i % 2 == 0) {
    // The user id ends in the node number padded with zeros to four digits: node 7 gives 0007.
    // Numbers with more digits are appended whole.
    o += R"js(      "protocol": "vless",
      "settings": {"vnext": [{"address": "node)js" +
         n +
         R"js(.example.net", "port": 443, "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b3)js" +
         std::string(4 - std::min<std::size_t>(4, n.size()), '0') + n +
         R"js(", "encryption": "none", "flow": "xtls-rprx-vision", "level": 0}]}]},
      "streamSettings": {
        "network": "xhttp", "security": "reality",
        "realitySettings": {"serverName": "www.microsoft.com", "fingerprint": "chrome",
          "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "shortId": "6ba85179e30d4fc2",
          "pinnedPeerCertSha256": ")js" +
         pins(i) + R"js(", "echConfigList": ")js" + ech(i) + R"js(",
          "spiderX": "/search?q=)js" +
         n + R"js("},
        "xhttpSettings": {"path": "/api/v1/stream/)js" +
         n +
         R"js(", "host": "cdn.example.net", "mode": "auto",
          "extra": {"headers": {"User-Agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36",
            "Accept-Language": "ru-RU,ru;q=0.9,en;q=0.8"}, "xPaddingBytes": "100-1000",
            "noGRPCHeader": false, "scMaxEachPostBytes": 1000000, "scMinPostsIntervalMs": 30,
            "xmux": {"maxConcurrency": "16-32", "cMaxReuseTimes": "64-128", "hMaxRequestTimes": "600-900",
              "hMaxReusableSecs": "1800-3000", "hKeepAlivePeriod": 0}}},
        "sockopt": {"tcpFastOpen": true, "tcpKeepAliveInterval": 15, "domainStrategy": "UseIPv4"}
      },)js";
  } else {
    // The port is written as a JSON string here, unlike the number in the VLESS shape.
    o +=
        R"js(      "protocol": "vmess",
      "settings": {"vnext": [{"address": "10.)js" +
        std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
        R"js(.1", "port": "8443", "users": [{"id": "0f5e4c9a-1c2b-4d3e-8f90-a1b2c3d4e5f6", "alterId": 0, "security": "auto"}]}]},
      "streamSettings": {
        "network": "ws", "security": "tls",
        "tlsSettings": {"serverName": "ws)js" +
        n +
        R"js(.example.org", "allowInsecure": false, "alpn": ["h2", "http/1.1"], "fingerprint": "firefox",
          "pinnedPeerCertSha256": ")js" +
        pins(i) + R"js(", "echConfigList": ")js" + ech(i) + R"js("},
        "wsSettings": {"path": "/ws/)js" +
        n +
        R"js(?ed=2048", "headers": {"Host": "ws.example.org", "User-Agent": "Mozilla/5.0 (X11; Linux x86_64)"}},
        "sockopt": {"mark": 255, "tcpFastOpen": true}
      },)js";
  }
  // Every outbound ends with the same mux block and a block comment, so the document carries
  // comments in both styles.
  o += R"js(
      "mux": {"enabled": true, "concurrency": 8, "xudpConcurrency": 16, "xudpProxyUDP443": "reject"},
      /* a panel's own notes, kept by users who edit by hand */
      "sendThrough": "0.0.0.0"
    })js";
  return o;
}

std::string makeDocument(int outbounds) {
  std::string d = "{\n  \"remarks\": \"Подписка: 2000 узлов\",\n  \"outbounds\": [\n";
  // Every generated outbound gets a trailing comma because the direct and block outbounds always
  // follow in the array.
  for (int i = 0; i < outbounds; ++i) d += outbound(i) + (i + 1 < outbounds ? ",\n" : ",\n");
  d += R"js(    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ],
  "routing": {"domainStrategy": "IPIfNonMatch",
    "balancers": [{"tag": "auto", "selector": ["proxy-"], "strategy": {"type": "leastPing"}}],
    "rules": [{"type": "field", "outboundTag": "direct", "domain": ["geosite:private"]},
              {"type": "field", "balancerTag": "auto", "network": "tcp,udp"}]}
}
)js";
  return d;
}

const std::string& document() {
  // Built once on first use, outside any timed loop, and shared by both benchmarks and by
  // profileTree.
  static const std::string d = makeDocument(2000);
  return d;
}

// The converted profile read into a yaml-cpp tree once: the baseline emits
// a document of the same size and shape.
const YAML::Node& profileTree() {
  static const YAML::Node n = [] {
    // A failed conversion leaves an empty tree, so the baseline would then emit next to nothing.
    auto yaml = tev::convert::ToMihomoYAML(document());
    return yaml ? YAML::Load(*yaml) : YAML::Node();
  }();
  return n;
}

void BM_JsonParseYamlEmit(benchmark::State& state) {
  const std::string& text = document();
  const YAML::Node& tree = profileTree();
  std::size_t peak = 0, out = 0;
  for (auto _ : state) {
    // Only the last iteration's peak and output size survive the loop and are reported.
    peak = peakOf([&] {
      // The third argument lets a parse error throw. The fourth makes the parser skip the
      // document's comments.
      nlohmann::json j = nlohmann::json::parse(text, nullptr, true, true);
      benchmark::DoNotOptimize(j);
      YAML::Emitter e;
      e << tree;
      out = e.size();
      benchmark::DoNotOptimize(e.c_str());
    });
  }
  state.SetLabel(std::to_string(text.size() / 1000) + " kB in, " + std::to_string(out / 1000) +
                 " kB out");
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ToMihomoYAML(benchmark::State& state) {
  const std::string& text = document();
  std::size_t peak = 0, out = 0;
  for (auto _ : state) {
    peak = peakOf([&] {
      auto yaml = tev::convert::ToMihomoYAML(text);
      // Output with fewer than 2,000 lines is treated as a failed conversion, and the benchmark is
      // skipped.
      if (!yaml || std::count(yaml->begin(), yaml->end(), '\n') < 2000) {
        state.SkipWithError("the document did not convert");
        return;
      }
      out = yaml->size();
      benchmark::DoNotOptimize(yaml);
    });
  }
  state.SetLabel(std::to_string(text.size() / 1000) + " kB in, " + std::to_string(out / 1000) +
                 " kB out");
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

// Replacing the global forms routes every allocation in the program through counted, the
// libraries' included, so the peaks see all heap use. This throwing form turns a null result into
// bad_alloc.
void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
// All delete forms, sized ones included, ignore any size given and free through uncounted, which
// reads the usable size back from malloc.
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

// Both benchmarks report their times in milliseconds.
BENCHMARK(BM_JsonParseYamlEmit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToMihomoYAML)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
