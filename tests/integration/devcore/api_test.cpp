// devcore's controller API: authentication, the JSON shapes and status codes
// of every call the application relies on, and configuration changes.
#include <gtest/gtest.h>

#include "harness.h"

namespace tev::test {
namespace {

// The shared profile. The select group's name holds a non-ASCII character, spaces and a slash, so
// every URL that names it goes through PathEscape. Nodes h and s exist but are not members of that
// group, which lets selecting them be refused. a and b carry x-devcore-delay values of 30 and 10,
// and each group type appears once.
const std::string kProfile = R"(
proxies:
  - {name: a, type: vless, server: a.example, port: 443, x-devcore-delay: 30}
  - {name: b, type: vmess, server: b.example, port: 443, x-devcore-delay: 10}
  - {name: h, type: http, server: 127.0.0.1, port: 1}
  - {name: s, type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: "🚀 Main / Exit", type: select, proxies: [a, b, DIRECT]}
  - {name: auto, type: url-test, url: "http://example.invalid/generate_204", proxies: [a, b]}
  - {name: fb, type: fallback, proxies: [a, b]}
  - {name: lb, type: load-balance, proxies: [a, b]}
rules:
  - DOMAIN-SUFFIX,example.com,🚀 Main / Exit
  - GEOSITE,cn,DIRECT
  - MATCH,DIRECT
)";

// The ASSERT returns only from this helper, so the caller keeps running after a failure. It is
// still needed, because it stops body.back() from reading an empty string.
void expectJsonBody(const HttpReply& r) {
  // Header names arrive lower-cased from the harness's header callback. The count check turns a
  // missing header into "" instead of letting at() throw.
  EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "",
            "application/json");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_FALSE(r.json().is_discarded()) << r.body;
}

// The body is compared byte for byte, so key spelling, the absence of spaces and the final newline
// all matter. Json(message).dump() adds the quotes and escapes.
void expectError(const HttpReply& r, long status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, "{\"message\":" + Json(message).dump() + "}\n");
}

// Thirteen calls times six bad headers gives 78 requests, and every one must be refused with 401
// before any route, method or body check. That includes streams such as /traffic and /logs, which
// would otherwise never finish.
TEST(DevcoreApi, EveryCallNeedsTheBearerSecret) {
  auto dc = Devcore::Start(kProfile);
  ASSERT_TRUE(dc);
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"GET", "/version"},
      {"GET", "/configs"},
      {"PATCH", "/configs"},
      {"PUT", "/configs?force=true"},
      {"GET", "/proxies"},
      {"PUT", "/proxies/auto"},
      {"GET", "/proxies/a/delay?timeout=100&url=http://x/"},
      {"GET", "/connections"},
      {"DELETE", "/connections"},
      {"DELETE", "/connections/x"},
      {"POST", "/cache/fakeip/flush"},
      {"GET", "/logs?level=info"},
      {"GET", "/traffic"}};
  // An empty string still sends an Authorization line with no value, because Api substitutes the
  // secret only when auth is absent. The lower-case "bearer" and the secret with one extra
  // character expect exact, case-sensitive matching.
  const std::vector<std::string> badHeaders = {
      "",          "Bearer wrong", "bearer " + dc->Secret(), "Bearer " + dc->Secret() + "x",
      "Basic abc", "Bearer"};
  for (const auto& [method, path] : calls) {
    for (const std::string& h : badHeaders) {
      SCOPED_TRACE(method + " " + path + " with '" + h + "'");
      // The "{}" body is dropped by Api for GET and sent for the other methods. Refusal must not
      // depend on whether a body was sent.
      HttpReply r = dc->Api(method, path, "{}", h);
      expectError(r, 401, "Unauthorized");
    }
  }
  // Without an auth argument, Api sends "Bearer " followed by the secret, which shows the refusals
  // above came from the header alone.
  HttpReply ok = dc->Api("GET", "/version");
  EXPECT_EQ(ok.status, 200);
  // Browsers send preflights without credentials; they are answered first.
  RequestOptions preflight;
  preflight.method = "OPTIONS";
  preflight.headers = {"Origin: http://ui.example", "Access-Control-Request-Method: PATCH"};
  // Fetch is called directly, so no Authorization header is sent at all, and the preflight is
  // still expected to answer 204 with a wildcard origin.
  HttpReply p = Fetch(dc->ApiBase() + "/configs", preflight);
  EXPECT_EQ(p.status, 204);
  EXPECT_EQ(p.headers["access-control-allow-origin"], "*");
}

// With an empty secret, the generated header writes no secret line, and Fetch sends no
// Authorization header. The empty body leaves only the harness's header in the configuration.
TEST(DevcoreApi, WithoutASecretNoHeaderIsNeeded) {
  auto dc = Devcore::Start("", {.secret = "", .mixedPort = true, .env = {}});
  ASSERT_TRUE(dc);
  EXPECT_EQ(Fetch(dc->ApiBase() + "/version").status, 200);
  EXPECT_EQ(Fetch(dc->ApiBase() + "/proxies").status, 200);
}

TEST(DevcoreApi, VersionAndConfigsHaveTheCoreShapes) {
  auto dc = Devcore::Start(kProfile);
  ASSERT_TRUE(dc);
  HttpReply v = dc->Api("GET", "/version");
  expectJsonBody(v);
  // This is an exact byte match, so key order and the trailing newline are part of the contract.
  // The same default version string is expected from the -v flag in the command-line tests.
  EXPECT_EQ(v.body, "{\"meta\":true,\"version\":\"v1.19.2-devcore\"}\n");

  HttpReply c = dc->Api("GET", "/configs");
  expectJsonBody(c);
  Json j = c.json();
  EXPECT_EQ(j["mode"], "rule");
  // "debug" comes from the log-level line the harness writes into every configuration. mixed-port
  // must equal the free port Start chose, and port stays 0 because no such line is written.
  EXPECT_EQ(j["log-level"], "debug");
  EXPECT_EQ(j["mixed-port"], dc->MixedPort());
  EXPECT_EQ(j["port"], 0);
  EXPECT_EQ(j["allow-lan"], false);
  EXPECT_EQ(j["tun"]["stack"], "gvisor");
  EXPECT_EQ(j["tun"]["enable"], false);
}

TEST(DevcoreApi, PatchConfigsChangesModeAndLevelAndRefusesBadBodies) {
  auto dc = Devcore::Start(kProfile);
  ASSERT_TRUE(dc);
  struct Case {
    std::string body;
    long status;
    std::string mode, level;  // expected afterwards
  };
  // The cases run in order against one process, so each expected mode and level is the state left
  // by all earlier cases. Modes match without regard to case and are stored lower-case: "GLOBAL"
  // reads back "global", and "WARNING" reads back "warning". From the third case on, the state is
  // rule and warning. Every 400 below must leave both untouched, even a body whose only bad field
  // is mixed-port. A null mode next to an unknown key is accepted and changes nothing.
  const std::vector<Case> cases = {
      {R"({"mode":"GLOBAL"})", 204, "global", "debug"},
      {R"({"mode":"direct","log-level":"WARNING"})", 204, "direct", "warning"},
      {R"({"mode":"Rule"})", 204, "rule", "warning"},
      {R"({"mode":"sideways"})", 400, "rule", "warning"},
      {R"({"mode":5})", 400, "rule", "warning"},
      {R"({"log-level":"loud"})", 400, "rule", "warning"},
      {R"({"mixed-port":"x"})", 400, "rule", "warning"},
      {R"({"mode":)", 400, "rule", "warning"},
      {R"(["mode","global"])", 400, "rule", "warning"},
      {"", 400, "rule", "warning"},
      {R"({"mode":null,"unknown":1})", 204, "rule", "warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply r = dc->Api("PATCH", "/configs", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
    // Truncated JSON, a top-level array, an empty body and wrong value types all get the same
    // "Body invalid" message.
    if (c.status == 400) expectError(r, 400, "Body invalid");
    // The state is read back after every case, refusals included, so a partly applied bad body
    // would be caught here.
    Json j = dc->ApiJson("/configs");
    EXPECT_EQ(j["mode"], c.mode);
    EXPECT_EQ(j["log-level"], c.level);
  }
}

TEST(DevcoreApi, PatchConfigsMovesTheMixedPort) {
  OriginServer origin;
  auto dc = Devcore::Start();
  ASSERT_TRUE(dc);
  // FreePort releases the port before devcore binds it, so in principle another process could take
  // it first.
  std::uint16_t next = FreePort();
  ASSERT_EQ(dc->Api("PATCH", "/configs", "{\"mixed-port\":" + std::to_string(next) + "}").status,
            204);
  EXPECT_EQ(dc->ApiJson("/configs")["mixed-port"], next);
  // The new port must serve as a plain HTTP proxy at once, and the origin's fixed page must come
  // back unchanged.
  RequestOptions via;
  via.proxy = "http://127.0.0.1:" + std::to_string(next);
  EXPECT_EQ(Fetch(origin.Url("/page"), via).body, OriginServer::kPage);
  via.proxy = dc->HttpProxy();
  EXPECT_NE(Fetch(origin.Url("/page"), via).error, "");  // the old port is closed
}

TEST(DevcoreApi, PutConfigsReReadsTheFileOrRefusesAndKeepsTheOldOne) {
  auto dc = Devcore::Start(kProfile);
  ASSERT_TRUE(dc);
  // Choosing b before any reload lets the test check later that the selection survives a reload
  // from the file.
  ASSERT_EQ(dc->Api("PUT", "/proxies/" + PathEscape("🚀 Main / Exit"), R"({"name":"b"})").status,
            204);
  std::string withNode = kProfile;
  // A replace with length 0 inserts text in front of the "proxy-groups:" line, so n2 becomes the
  // last entry of the proxies list.
  withNode.replace(withNode.find("proxy-groups:"), 0,
                   "  - {name: n2, type: trojan, server: t.example, port: 443}\n");
  // RewriteConfig puts the harness header (ports, controller address, secret, log level) in front
  // of the body, so the reloaded file keeps the running process reachable.
  dc->RewriteConfig(withNode + "mode: global\nx-extra: {}\n");  // unknown keys are ignored

  expectError(dc->Api("PUT", "/configs?force=true", ""), 400, "Body invalid");
  expectError(dc->Api("PUT", "/configs?force=true", R"({"path":"relative.yaml"})"), 400,
              "path is not a absolute path");
  expectError(dc->Api("PUT", "/configs?force=true", R"({"path":7})"), 400, "Body invalid");
  HttpReply bad = dc->Api("PUT", "/configs?force=true", R"({"payload":"proxies: [\n"})");
  EXPECT_EQ(bad.status, 400);
  // Only the substring "yaml" is required, so the parser's exact wording may change.
  EXPECT_NE(bad.json()["message"].get<std::string>().find("yaml"), std::string::npos) << bad.body;
  // None of the failed calls may load anything, and the rewritten file on disk is not read either
  // until a call succeeds.
  EXPECT_FALSE(dc->ApiJson("/proxies")["proxies"].contains("n2"));  // nothing applied

  // An empty path and an empty payload are expected to reload the file devcore was started with,
  // which now holds n2 and mode global.
  HttpReply ok = dc->Api("PUT", "/configs?force=true", R"({"path":"","payload":""})");
  EXPECT_EQ(ok.status, 204) << ok.body;
  Json proxies = dc->ApiJson("/proxies")["proxies"];
  EXPECT_TRUE(proxies.contains("n2"));
  EXPECT_EQ(proxies["🚀 Main / Exit"]["now"], "b");  // the selection survives the reload
  EXPECT_EQ(dc->ApiJson("/configs")["mode"], "global");

  // A request without force=true, with an absolute path to the same file.
  HttpReply byPath = dc->Api("PUT", "/configs", Json{{"path", dc->ConfigPath().string()}}.dump());
  EXPECT_EQ(byPath.status, 204) << byPath.body;
  // This payload holds only a mode line, yet the checks below expect mode to become direct while
  // the mixed port keeps its value.
  HttpReply inline_ = dc->Api("PUT", "/configs", Json{{"payload", "mode: direct\n"}}.dump());
  EXPECT_EQ(inline_.status, 204) << inline_.body;
  EXPECT_EQ(dc->ApiJson("/configs")["mode"], "direct");
  EXPECT_EQ(dc->ApiJson("/configs")["mixed-port"], dc->MixedPort());  // no force: ports stay
}

TEST(DevcoreApi, ProxiesListNodesGroupsAndBuiltIns) {
  auto dc = Devcore::Start(kProfile);
  ASSERT_TRUE(dc);
  HttpReply r = dc->Api("GET", "/proxies");
  expectJsonBody(r);
  Json p = r.json()["proxies"];
  struct Want {
    std::string name, type;
  };
  // The built-ins are expected next to the profile's entries, with the core's type names. Before
  // any delay test, every entry has an empty history and alive set to true.
  for (const Want& w : std::vector<Want>{{"DIRECT", "Direct"},
                                         {"REJECT", "Reject"},
                                         {"REJECT-DROP", "RejectDrop"},
                                         {"COMPATIBLE", "Compatible"},
                                         {"PASS", "Pass"},
                                         {"GLOBAL", "Selector"},
                                         {"a", "Vless"},
                                         {"b", "Vmess"},
                                         {"h", "Http"},
                                         {"s", "Socks5"},
                                         {"🚀 Main / Exit", "Selector"},
                                         {"auto", "URLTest"},
                                         {"fb", "Fallback"},
                                         {"lb", "LoadBalance"}}) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(p.contains(w.name));
    EXPECT_EQ(p[w.name]["type"], w.type);
    EXPECT_EQ(p[w.name]["name"], w.name);
    EXPECT_EQ(p[w.name]["history"], Json::array());
    EXPECT_EQ(p[w.name]["alive"], true);
  }
  // GLOBAL lists DIRECT and REJECT, then the nodes and groups in profile order. REJECT-DROP,
  // COMPATIBLE and PASS are not in that list, and GLOBAL starts on DIRECT.
  EXPECT_EQ(p["GLOBAL"]["all"],
            Json({"DIRECT", "REJECT", "a", "b", "h", "s", "🚀 Main / Exit", "auto", "fb", "lb"}));
  EXPECT_EQ(p["GLOBAL"]["now"], "DIRECT");
  EXPECT_EQ(p["🚀 Main / Exit"]["all"], Json({"a", "b", "DIRECT"}));
  // A select group with no choice made yet reports its first member.
  EXPECT_EQ(p["🚀 Main / Exit"]["now"], "a");
  EXPECT_FALSE(p["lb"].contains("now"));  // load-balance groups have no current member
  EXPECT_EQ(p["auto"]["testUrl"], "http://example.invalid/generate_204");
  EXPECT_TRUE(p["a"].contains("id"));
  // The profile gives a no udp key, so false is expected.
  EXPECT_EQ(p["a"]["udp"], false);
  // Keys come out sorted, as the core's maps do.
  std::string body = r.body;
  // These are positions in the raw text, so the checks test the serialized key order, not the
  // parsed values.
  EXPECT_LT(body.find("\"COMPATIBLE\""), body.find("\"DIRECT\""));
  EXPECT_LT(body.find("\"alive\""), body.find("\"history\""));

  // PathEscape percent-encodes the slash and spaces, so the whole name stays one path segment.
  HttpReply one = dc->Api("GET", "/proxies/" + PathEscape("🚀 Main / Exit"));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["now"], "a");
  expectError(dc->Api("GET", "/proxies/nope"), 404, "Resource not found");
}

TEST(DevcoreApi, SelectingAMemberAnswersAsTheCore) {
  auto dc = Devcore::Start(kProfile);
  ASSERT_TRUE(dc);
  const std::string main = "/proxies/" + PathEscape("🚀 Main / Exit");
  struct Case {
    std::string path, body;
    long status;
    std::string message;  // for errors
  };
  // The state accumulates across cases. The main group ends on DIRECT, the second accepted choice.
  // Member h is a node but not in the group, and a body without a name gets the same message. A
  // url-test group accepts a choice and fixes it, while load-balance groups, plain nodes and
  // built-ins are refused as non-selectors.
  const std::vector<Case> cases = {
      {main, R"({"name":"b"})", 204, ""},
      {main, R"({"name":"DIRECT"})", 204, ""},
      {main, R"({"name":"h"})", 400, "Selector update error: proxy not exist"},
      {main, R"({})", 400, "Selector update error: proxy not exist"},
      {main, R"({"name":3})", 400, "Body invalid"},
      {main, R"(not json)", 400, "Body invalid"},
      {"/proxies/GLOBAL", R"({"name":"auto"})", 204, ""},
      {"/proxies/auto", R"({"name":"b"})", 204, ""},
      {"/proxies/lb", R"({"name":"a"})", 400, "Must be a Selector"},
      {"/proxies/a", R"({"name":"a"})", 400, "Must be a Selector"},
      {"/proxies/DIRECT", R"({"name":"a"})", 400, "Must be a Selector"},
      {"/proxies/nope", R"({"name":"a"})", 404, "Resource not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    HttpReply r = dc->Api("PUT", c.path, c.body);
    if (c.status == 204) {
      EXPECT_EQ(r.status, 204) << r.body;
      EXPECT_EQ(r.body, "");
    } else {
      expectError(r, c.status, c.message);
    }
  }
  Json p = dc->ApiJson("/proxies")["proxies"];
  EXPECT_EQ(p["🚀 Main / Exit"]["now"], "DIRECT");
  EXPECT_EQ(p["GLOBAL"]["now"], "auto");
  EXPECT_EQ(p["auto"]["now"], "b");
  // The fixed field records the chosen member, and DELETE on the group sets it back to an empty
  // string.
  EXPECT_EQ(p["auto"]["fixed"], "b");
  EXPECT_EQ(dc->Api("DELETE", "/proxies/auto").status, 204);  // unfix
  EXPECT_EQ(dc->ApiJson("/proxies")["proxies"]["auto"]["fixed"], "");
}

TEST(DevcoreApi, SmallCallsAndUnknownRoutes) {
  auto dc = Devcore::Start(kProfile);
  ASSERT_TRUE(dc);
  HttpReply conns = dc->Api("GET", "/connections");
  expectJsonBody(conns);
  Json c = conns.json();
  // With no traffic yet, both totals are 0 and only memory is required to be a number.
  EXPECT_TRUE(c["connections"].is_null());  // null, not [], as the core sends it
  EXPECT_EQ(c["downloadTotal"], 0);
  EXPECT_EQ(c["uploadTotal"], 0);
  EXPECT_TRUE(c["memory"].is_number());
  // Deleting an id no connection has, closing all connections and flushing the cache are each
  // expected to answer 204 with no body.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/connections"},
           {"DELETE", "/connections/00000000-0000-4000-8000-000000000000"},
           {"POST", "/cache/fakeip/flush"}}) {
    HttpReply r = dc->Api(method, path);
    EXPECT_EQ(r.status, 204) << method << " " << path;
    EXPECT_EQ(r.body, "");
  }
  HttpReply unknown = dc->Api("GET", "/nowhere");
  EXPECT_EQ(unknown.status, 404);
  // Unknown routes answer with plain text, not the JSON error shape. A known route with the wrong
  // method answers 405.
  EXPECT_EQ(unknown.body, "404 page not found\n");
  EXPECT_EQ(dc->Api("POST", "/version").status, 405);
  EXPECT_EQ(dc->Api("DELETE", "/configs").status, 405);
}

TEST(DevcoreApi, DeterministicDelaysAndParameterErrors) {
  auto dc = Devcore::Start(R"(
proxies:
  - {name: fast, type: vless, server: f.example, port: 443, x-devcore-delay: 42}
  - {name: hangs, type: vmess, server: h.example, port: 443, x-devcore-delay: -1}
  - {name: broken, type: trojan, server: b.example, port: 443, x-devcore-delay: 0}
  - {name: slow, type: ss, server: s.example, port: 443, x-devcore-delay: 900}
  - {name: derived, type: hysteria2, server: d.example, port: 443}
)");
  ASSERT_TRUE(dc);
  // The url value holds ':' and '/', so it is escaped to stay one query parameter.
  const std::string url = "&url=" + PathEscape("http://www.example.invalid/generate_204");
  struct Case {
    std::string path;
    long status;
    std::string body;  // exact, "" to skip
  };
  // The expected results show how each x-devcore-delay value behaves. 42 is reported as is. -1
  // never answers, so a 150 ms limit ends in 504. 900 is longer than 150, which also ends in 504.
  // 0 fails with 503. A timeout of 0 times out at once. A missing timeout, 40000, "1e3" or a
  // non-numeric expected value are all refused with 400. A node with no delay key answers 200 with
  // a value checked below.
  const std::vector<Case> cases = {
      {"/proxies/fast/delay?timeout=1000" + url, 200, "{\"delay\":42}\n"},
      {"/proxies/hangs/delay?timeout=150" + url, 504, "{\"message\":\"Timeout\"}\n"},
      {"/proxies/slow/delay?timeout=150" + url, 504, "{\"message\":\"Timeout\"}\n"},
      {"/proxies/broken/delay?timeout=1000" + url, 503,
       "{\"message\":\"An error occurred in the delay test\"}\n"},
      {"/proxies/fast/delay?timeout=0" + url, 504, "{\"message\":\"Timeout\"}\n"},
      {"/proxies/fast/delay?url=x", 400, "{\"message\":\"Body invalid\"}\n"},
      {"/proxies/fast/delay?timeout=40000" + url, 400, "{\"message\":\"Body invalid\"}\n"},
      {"/proxies/fast/delay?timeout=1e3" + url, 400, "{\"message\":\"Body invalid\"}\n"},
      {"/proxies/fast/delay?timeout=1000&expected=abc" + url, 400,
       "{\"message\":\"Body invalid\"}\n"},
      {"/proxies/nope/delay?timeout=1000" + url, 404, "{\"message\":\"Resource not found\"}\n"},
      {"/proxies/derived/delay?timeout=1000" + url, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply r = dc->Api("GET", c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty expected body skips the exact match; only the derived node uses that.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The derived delay is a fixed property of the node.
  int derived = dc->Api("GET", "/proxies/derived/delay?timeout=1000" + url).json()["delay"];
  EXPECT_GE(derived, 20);
  EXPECT_LT(derived, 420);
  EXPECT_EQ(dc->Api("GET", "/proxies/derived/delay?timeout=1000" + url).json()["delay"], derived);

  Json p = dc->ApiJson("/proxies")["proxies"];
  // fast's first recorded test gave 42, but its latest recorded test failed, and alive follows
  // that latest result.
  EXPECT_EQ(p["fast"]["history"][0]["delay"], 42);
  EXPECT_EQ(p["fast"]["history"].back()["delay"], 0);  // the test with no time left failed
  EXPECT_EQ(p["fast"]["alive"], false);
  EXPECT_EQ(p["hangs"]["alive"], false);
  EXPECT_EQ(p["hangs"]["history"].back()["delay"], 0);
  EXPECT_EQ(p["broken"]["alive"], false);
}

TEST(DevcoreApi, AutomaticGroupsFollowTheLastDelays) {
  auto dc = Devcore::Start(R"(
proxies:
  - {name: slow, type: vless, server: s.example, port: 443, x-devcore-delay: 60}
  - {name: quick, type: vless, server: q.example, port: 443, x-devcore-delay: 15}
  - {name: dead, type: vless, server: d.example, port: 443, x-devcore-delay: 0}
proxy-groups:
  - {name: auto, type: url-test, proxies: [slow, quick]}
  - {name: fb, type: fallback, proxies: [dead, slow]}
)");
  ASSERT_TRUE(dc);
  Json before = dc->ApiJson("/proxies")["proxies"];
  // Before any test, url-test and fallback groups both report their first member, even the one
  // whose tests would fail.
  EXPECT_EQ(before["auto"]["now"], "slow");  // untested: the first member
  EXPECT_EQ(before["fb"]["now"], "dead");
  for (const char* n : {"slow", "quick", "dead"}) {
    // The replies are ignored; only the histories they leave behind matter.
    dc->Api("GET", std::string("/proxies/") + n + "/delay?timeout=1000&url=http://x.invalid/");
  }
  Json after = dc->ApiJson("/proxies")["proxies"];
  // With slow at 60 and quick at 15, the url-test group moves to the lower delay. The fallback
  // group skips dead because its last test failed and moves to slow.
  EXPECT_EQ(after["auto"]["now"], "quick");
  EXPECT_EQ(after["fb"]["now"], "slow");
  // A test through a group measures its current member and lands in the group's history.
  HttpReply g = dc->Api("GET", "/proxies/auto/delay?timeout=1000&url=http://x.invalid/");
  EXPECT_EQ(g.json()["delay"], 15);
  // The member tests above do not count in the group's history; only the test made through the
  // group does.
  EXPECT_EQ(dc->ApiJson("/proxies")["proxies"]["auto"]["history"].size(), 1u);
}

}  // namespace
}  // namespace tev::test
