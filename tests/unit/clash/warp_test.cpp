// The WARP node: registration against a local stand-in of the WARP API on
// 127.0.0.1, the key pair, the stored credentials and the injected node.
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <regex>

#include "core/clash/warp.h"
#include "core/clash/yaml_doc.h"
#include "core/logger/logger.h"
#include "runtime_fixture.h"
#include "support/local_server.h"

namespace tev::clash {
namespace {

using json = nlohmann::json;

// Decodes padded standard Base64 with libsodium into a buffer as long as the text, which is always
// enough because decoding shrinks. len then gives the real size, and the buffer is cut to it. A
// failed decode fails the current test instead of throwing.
std::string decodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0)
      << text;
  out.resize(len);
  return out;
}

// Derives the X25519 public key from a Base64 private key with crypto_scalarmult_base and returns
// it in standard Base64, so a test can check that the two halves of a pair belong together.
// sodium_base64_ENCODED_LEN includes the terminating NUL, so `out` converts straight to a string.
std::string publicKeyOf(const std::string& privateB64) {
  std::string priv = decodeBase64(privateB64);
  EXPECT_EQ(priv.size(), 32u);
  unsigned char pub[32];
  crypto_scalarmult_base(pub, reinterpret_cast<const unsigned char*>(priv.data()));
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, pub, 32, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// The registration endpoint of the WARP API, answering what a test sets.
class WarpService {
 public:
  // Only POST on the registration path is routed. Each call increments the count, keeps a copy of
  // the request for Last(), and answers with whatever Answer set last.
  WarpService() {
    server_.Http().Post("/v0a2158/reg",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(mu_);
                          ++calls_;
                          last_ = req;
                          res.status = status_;
                          res.set_content(body_, "application/json");
                        });
    server_.Start();
  }

  // The base address with no path. EnableWarpNode is given this and reaches the registration
  // route, so the code under test appends the path itself.
  std::string URL() const { return server_.Url(""); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  httplib::Request Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;  // guards everything below but the server
  int calls_ = 0;
  int status_ = 200;
  std::string body_;
  httplib::Request last_;
  tev::test::LocalServer server_;  // declared last: stops before what its handler uses
};

// Standard Base64 of 32 bytes, as the core wants a WireGuard key.
const char* kPeerKey = "bmV0d29ya25ldHdvcmtuZXR3b3JrbmV0d29ya25ldHc=";

// A complete registration answer: a client_id, one peer with key and endpoint, and both address
// families with prefix lengths. The first test expects reserved {1, 2, 3} from it and addresses
// stored without the prefix.
const char* kGoodAnswer = R"({"config": {
  "client_id": "AQID",
  "peers": [{"public_key": "bmV0d29ya25ldHdvcmtuZXR3b3JrbmV0d29ya25ldHc=",
             "endpoint": {"host": "engage.example:2408"}}],
  "interface": {"addresses": {"v4": "172.16.0.2/32", "v6": "2606:4700:110:8a36::1/128"}}}})";

class Warp : public test::RuntimeDir {
 protected:
  // sodium_init must succeed before any libsodium call here. The service answers kGoodAnswer
  // unless a test changes it.
  void SetUp() override {
    test::RuntimeDir::SetUp();
    ASSERT_EQ(sodium_init() >= 0, true);
    service_.Answer(200, kGoodAnswer);
  }
  // Returns an empty WarpCreds when nothing is stored, which is what the Present() checks rely on.
  WarpCreds storedCreds() { return LoadSetting("warp_creds", WarpCreds{}); }
  WarpService service_;
};

// A second enable, made while credentials are stored, sends no new registration, so Calls stays at
// 1. The request carries fixed headers and a seven-field JSON body whose tos is a UTC timestamp
// with milliseconds.
TEST_F(Warp, EnablingRegistersOnceAndStoresTheCredentials) {
  ASSERT_TRUE(EnableWarpNode(service_.URL()));
  ASSERT_TRUE(EnableWarpNode(service_.URL()));
  EXPECT_EQ(service_.Calls(), 1);
  EXPECT_TRUE(IsWarpEnabled());

  WarpCreds c = storedCreds();
  EXPECT_EQ(c.public_key, "bmV0d29ya25ldHdvcmtuZXR3b3JrbmV0d29ya25ldHc=");
  EXPECT_EQ(c.address4, "172.16.0.2");
  EXPECT_EQ(c.address6, "2606:4700:110:8a36::1");
  EXPECT_EQ(c.reserved, (std::vector<int>{1, 2, 3}));

  httplib::Request req = service_.Last();
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(req.get_header_value("User-Agent"), "okhttp/3.12.1");
  EXPECT_EQ(req.get_header_value("CF-Client-Version"), "a-6.30-2158");
  json body = json::parse(req.body);
  EXPECT_EQ(body.size(), 7u);
  EXPECT_EQ(body["key"], publicKeyOf(c.private_key));  // the pair belongs together
  EXPECT_EQ(body["install_id"], "");
  EXPECT_EQ(body["fcm_token"], "");
  EXPECT_EQ(body["model"], "PC");
  EXPECT_EQ(body["type"], "Android");
  EXPECT_EQ(body["locale"], "en_US");
  EXPECT_TRUE(std::regex_match(body["tos"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << body["tos"];
}

// The registration server and the WireGuard endpoint are no user settings:
// nothing about them reaches the settings folder, and files an earlier
// version left there are not read.
TEST_F(Warp, TestEndpointsStayOutOfTheSettingsFolder) {
  // The user_ files written here are ignored: registration still reaches the test service, and the
  // node still uses kDefaultWarpEndpointHost. The loop then allows files naming the API URL or the
  // endpoint only if they carry the user_ prefix, so enabling writes none of its own.
  tev::test::WriteText(dir_ / "Settings" / "user_warp_api_url.json", "\"http://127.0.0.1:1\"");
  tev::test::WriteText(dir_ / "Settings" / "user_warp_endpoint_host.json", "\"elsewhere.test\"");
  ASSERT_TRUE(EnableWarpNode(service_.URL()));
  EXPECT_EQ(service_.Calls(), 1);
  YAML::Node out = injectWarp(ParseYamlMap("rules: []\n").value());
  EXPECT_EQ(out["proxies"][0]["server"].Scalar(), kDefaultWarpEndpointHost);
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "Settings")) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name.find("warp_api_url") == std::string::npos || name.starts_with("user_"))
        << name;
    EXPECT_TRUE(name.find("warp_endpoint") == std::string::npos || name.starts_with("user_"))
        << name;
  }
}

// Every bad answer must fail enabling and leave neither the enabled flag nor stored credentials.
// The cases cover HTTP errors, unparsable JSON, a missing or malformed peer key, and missing or
// invalid tunnel addresses.
TEST_F(Warp, FailedRegistrationStoresNothing) {
  struct {
    int status;
    std::string body;
    std::string want;  // the error text, or its beginning when it ends with "…"
  } cases[] = {
      {503, kGoodAnswer, "Cloudflare вернул HTTP 503"},
      {200, "<html>", "разбор ответа Cloudflare: …"},
      {200, R"({"config": {"client_id": 5}})", "разбор ответа Cloudflare: …"},
      {200, R"({"config": {"peers": []}})", "Cloudflare не вернул публичный ключ пира"},
      {200, R"({"config": {"peers": [{"public_key": ""}]}})",
       "Cloudflare не вернул публичный ключ пира"},
      // What the core would refuse, and with it the whole configuration.
      {200, json{{"config", {{"peers", {{{"public_key", kPeerKey}}}}}}}.dump(),
       "Cloudflare не вернул адрес туннеля"},
      {200,
       json{{"config",
             {{"peers", {{{"public_key", kPeerKey}}}},
              {"interface", {{"addresses", {{"v4", ""}, {"v6", "/128"}}}}}}}}
           .dump(),
       "Cloudflare не вернул адрес туннеля"},
      {200,
       json{{"config",
             {{"peers", {{{"public_key", kPeerKey}}}},
              {"interface", {{"addresses", {{"v4", "172.16.0.300/32"}}}}}}}}
           .dump(),
       "Cloudflare вернул неверный адрес туннеля: \"172.16.0.300\""},
      {200,
       json{{"config",
             {{"peers", {{{"public_key", kPeerKey}}}},
              {"interface", {{"addresses", {{"v4", "10.0.0.1"}, {"v6", "10.0.0.2"}}}}}}}}
           .dump(),
       "Cloudflare вернул неверный адрес туннеля: \"10.0.0.2\""},
      {200,
       json{{"config",
             {{"peers", {{{"public_key", "cGVlcg=="}}}},
              {"interface", {{"addresses", {{"v4", "10.0.0.1"}}}}}}}}
           .dump(),
       "Cloudflare вернул неверный публичный ключ пира: \"cGVlcg==\""},
      {200,
       json{{"config",
             {{"peers", {{{"public_key", "bmV0d29ya25ldHdvcmtuZXR3b3JrbmV0d29ya25ldHc"}}}},
              {"interface", {{"addresses", {{"v4", "10.0.0.1"}}}}}}}}
           .dump(),
       "Cloudflare вернул неверный публичный ключ пира: "
       "\"bmV0d29ya25ldHdvcmtuZXR3b3JrbmV0d29ya25ldHc\""},
  };
  for (const auto& c : cases) {
    service_.Answer(c.status, c.body);
    Status s = EnableWarpNode(service_.URL());
    ASSERT_FALSE(s) << c.body;
    // "…" takes three bytes in UTF-8, so dropping 3 leaves exactly the expected prefix of the
    // error.
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(s.error().Text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << s.error().Text();
    } else {
      EXPECT_EQ(s.error().Text(), c.want);
    }
    EXPECT_FALSE(IsWarpEnabled());
    EXPECT_FALSE(storedCreds().Present());
  }
  // A transport failure gets its own error prefix, distinct from the HTTP-status and parse errors
  // above.
  Status s = EnableWarpNode("http://127.0.0.1:1");  // nothing listens there
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("запрос к Cloudflare: ")) << s.error().Text();
}

// A short, empty or non-Base64 client_id gives reserved {0, 0, 0} instead of an error. With only
// v4 in the answer, address6 stays empty. The trailing "/" on the base URL still reaches the
// route.
TEST_F(Warp, ShortClientIDGivesZeroReserved) {
  for (const char* id : {"AQ==", "", "not base64!"}) {
    service_.Answer(200, json{{"config",
                               {{"client_id", id},
                                {"peers", {{{"public_key", kPeerKey}}}},
                                {"interface", {{"addresses", {{"v4", "10.0.0.1"}}}}}}}}
                             .dump());
    Result<WarpCreds> c = RegisterWarpDevice(Context::Background(), service_.URL() + "/");
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->reserved, (std::vector<int>{0, 0, 0})) << id;
    EXPECT_EQ(c->address4, "10.0.0.1");
    EXPECT_EQ(c->address6, "");
  }
}

// Checks sixteen fresh pairs for X25519 clamping: the low three bits of byte 0 clear, bit 7 of
// byte 31 clear and bit 6 set. Each public key must also match the one derived here. Two further
// pairs must differ, so keys are not fixed.
TEST(WarpKeys, ClampedX25519Pair) {
  for (int i = 0; i < 16; ++i) {
    WarpKeyPair k = GenerateWarpKeys().value();
    std::string priv = decodeBase64(k.privateKey);
    ASSERT_EQ(priv.size(), 32u);
    EXPECT_EQ(priv[0] & 0x07, 0);
    EXPECT_EQ(priv[31] & 0x80, 0);
    EXPECT_EQ(priv[31] & 0x40, 0x40);
    EXPECT_EQ(k.publicKey, publicKeyOf(k.privateKey));
  }
  EXPECT_NE(GenerateWarpKeys()->privateKey, GenerateWarpKeys()->privateKey);
}

// is() tests node identity. injectWarp returns its input unchanged when WARP is off, when no
// credentials are stored, or when a WARP proxy already exists. Otherwise it returns a new document
// with the node appended after the existing proxies, with its keys in fixed order.
TEST_F(Warp, InjectionOnlyWhenEnabledWithCredentialsAndNoWarpYet) {
  YAML::Node doc =
      ParseYamlMap("proxies:\n  - {name: a, type: http, server: h, port: 1}\n").value();
  EXPECT_TRUE(injectWarp(doc).is(doc));  // off
  saveSetting("warp_enabled", true);
  EXPECT_TRUE(injectWarp(doc).is(doc));  // no credentials
  ASSERT_TRUE(EnableWarpNode(service_.URL()));

  YAML::Node out = injectWarp(doc);
  ASSERT_EQ(out["proxies"].size(), 2u);
  YAML::Node warp = out["proxies"][1];
  std::vector<std::string> keys;
  for (auto it = warp.begin(); it != warp.end(); ++it) keys.push_back(it->first.Scalar());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "server", "port", "ip", "ipv6",
                                            "private-key", "public-key", "reserved", "udp", "mtu",
                                            "remote-dns-resolve", "dns"}));
  // remote-dns-resolve does nothing without the node's own resolvers.
  EXPECT_EQ(warp["dns"].size(), 2u);
  EXPECT_EQ(warp["server"].Scalar(), kDefaultWarpEndpointHost);
  EXPECT_EQ(warp["port"].Scalar(), "2408");
  EXPECT_EQ(warp["mtu"].Scalar(), "1280");
  EXPECT_EQ(warp["private-key"].Scalar(), storedCreds().private_key);
  EXPECT_EQ(doc["proxies"].size(), 1u);  // the input stays as it was

  EXPECT_TRUE(injectWarp(out).is(out));  // a "WARP" proxy exists already
  // A document without a proxies list gets a list holding only the node.
  YAML::Node empty = ParseYamlMap("rules: []\n").value();
  EXPECT_EQ(injectWarp(empty)["proxies"].size(), 1u);
  saveSetting("warp_enabled", false);
  EXPECT_TRUE(injectWarp(doc).is(doc));
}

// Credentials an earlier version stored from a registration without
// addresses: the node is left out rather than breaking the whole file, and
// enabling again registers anew. One address family is enough.
TEST_F(Warp, StoredCredentialsTheCoreWouldRefuseGiveNoNode) {
  // Credentials with neither address are stored with WARP enabled. Injection leaves the document
  // as it is and logs a warning.
  WarpCreds broken{"cGFzc3dvcmRwYXNzd29yZHBhc3N3b3JkcGFzc3dvcmQ=", kPeerKey, "", "", {1, 2, 3}};
  saveSetting("warp_creds", broken);
  saveSetting("warp_enabled", true);
  YAML::Node doc = ParseYamlMap("rules: []\n").value();
  EXPECT_TRUE(injectWarp(doc).is(doc));
  bool warned = false;
  for (const auto& e : logger::Buffer().GetAll()) {
    warned =
        warned || e.payload == "узел WARP не добавлен: нет адреса туннеля; включите WARP заново";
  }
  EXPECT_TRUE(warned);

  // Enabling again registers anew because the stored credentials lack an address, and the new
  // answer's IPv4 address is stored.
  ASSERT_TRUE(EnableWarpNode(service_.URL()));
  EXPECT_EQ(service_.Calls(), 1);
  EXPECT_EQ(storedCreds().address4, "172.16.0.2");

  // With only the IPv6 address kept, the node has no ip key but still has ipv6.
  WarpCreds v6only = storedCreds();
  v6only.address4.clear();
  saveSetting("warp_creds", v6only);
  YAML::Node warp = injectWarp(doc)["proxies"][0];
  EXPECT_FALSE(warp["ip"]);
  EXPECT_EQ(warp["ipv6"].Scalar(), "2606:4700:110:8a36::1");
}

// The core refuses a proxy and a group of one name: a profile whose group
// is called WARP keeps it, and gets no node.
TEST_F(Warp, AGroupNamedWarpKeepsItsName) {
  // A profile group already named WARP blocks the node. The document comes back unchanged, and a
  // warning saying the name is taken is logged.
  ASSERT_TRUE(EnableWarpNode(service_.URL()));
  YAML::Node doc =
      ParseYamlMap("proxy-groups:\n  - {name: WARP, type: select, proxies: [DIRECT]}\n").value();
  EXPECT_TRUE(injectWarp(doc).is(doc));
  bool warned = false;
  for (const auto& e : logger::Buffer().GetAll()) {
    warned = warned || e.payload == "узел WARP не добавлен: имя WARP уже занято группой профиля";
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tev::clash
