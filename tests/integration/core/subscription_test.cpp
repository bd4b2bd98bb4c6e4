// Subscriptions against providers on 127.0.0.1: what a download stores and
// sends, what a bad answer leaves behind (nothing new), mirrors, the size
// cap, the probe, and a download through devcore's proxy port.
#include "core/clash/subscription.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/sys/device.h"
#include "core/utils/paths.h"
#include "echo_server.h"
#include "harness.h"
#include "support/test_support.h"

namespace tev::clash {
namespace {

namespace fs = std::filesystem;
using tev::test::EchoServer;
using tev::test::Ok;
using tev::test::ReadText;

const std::string kProfile =
    "proxies:\n"
    "  - {name: node-a, type: ss, server: 1.2.3.4, port: 443, cipher: aes-128-gcm, password: x}\n"
    "  - {name: node-b, type: ss, server: 5.6.7.8, port: 443, cipher: aes-128-gcm, password: y}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [node-a, node-b]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

const std::string kOtherProfile =
    "proxies:\n"
    "  - {name: node-c, type: ss, server: 9.9.9.9, port: 443, cipher: aes-128-gcm, password: z}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [node-c]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

using Fields = std::vector<std::pair<std::string, std::string>>;

// Answers `body` with these header fields and records the request's headers.
class Provider {
 public:
  Provider() {
    server_.Answer("/sub", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back(req.headers);
      for (const auto& [k, v] : fields_) res.set_header(k, v);
      res.status = status_;
      res.set_content(body_, "text/yaml");
    });
  }
  void Serve(std::string body, Fields fields = {}, int status = 200) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    fields_ = std::move(fields);
    status_ = status;
  }
  std::string URL() const { return server_.Url("/sub"); }
  httplib::Headers LastRequest() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? httplib::Headers{} : requests_.back();
  }
  std::vector<httplib::Headers> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  EchoServer& Server() { return server_; }

 private:
  EchoServer server_;
  mutable std::mutex mu_;
  std::string body_ = kProfile;
  Fields fields_;
  int status_ = 200;
  std::vector<httplib::Headers> requests_;
};

class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDataDir(dir_.path());
    ASSERT_TRUE(Ok(LoadIndex()));
  }
  fs::path working(const std::string& id) const { return SubscriptionsDir() / (id + ".yaml"); }
  fs::path origin(const std::string& id) const { return OriginDir() / (id + ".yaml"); }
  Result<std::string> download(const std::string& id, const std::string& name = "",
                               const SubFetchOptions& o = {}) {
    return DownloadSub(Context::Background(), name, provider_.URL(), id, o, "TestUA/1");
  }
  // Every file below the Subscriptions folder, relative names.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(SubscriptionsDir())) {
      if (e.is_regular_file()) {
        out.push_back(fs::relative(e.path(), SubscriptionsDir()).generic_string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  tev::test::TempDir dir_;
  Provider provider_;
};

std::string header(const httplib::Headers& h, const std::string& name) {
  auto [from, to] = h.equal_range(name);
  return from == to ? "" : from->second;
}

TEST_F(SubscriptionTest, ANewSubscriptionStoresWhatTheProviderTold) {
  provider_.Serve(kProfile,
                  {{"Subscription-Userinfo", "upload=1; download=2; total=30; expire=1900000000"},
                   {"profile-title", "base64:0JzQvtC5IFZQTg=="},  // "Мой VPN"
                   {"x-sub-fallback", "http://m1.example/a, https://m2.example"},
                   {"profile-web-page-url", "https://example.com/cabinet"}});
  SubFetchOptions o;
  o.Headers = {{"X-Token", "abc"}, {" x-device-os ", "Custom"}, {"  ", "dropped"}};
  Result<std::string> id = download("", "", o);
  ASSERT_TRUE(Ok(id));
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(id->find_first_not_of("0123456789"), std::string::npos) << *id;

  std::optional<SubIndexItem> item = FindSubIndexByID(*id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "Мой VPN");
  EXPECT_EQ(item->title, "Мой VPN");
  EXPECT_EQ(item->url, provider_.URL());
  EXPECT_EQ(item->type, "remote");
  EXPECT_EQ(item->upload, 1);
  EXPECT_EQ(item->download, 2);
  EXPECT_EQ(item->total, 30);
  EXPECT_EQ(item->expire, 1900000000);
  EXPECT_GT(item->updated, 0);
  EXPECT_EQ(item->fallbackUrls,
            (std::vector<std::string>{"http://m1.example/a", "https://m2.example"}));
  EXPECT_EQ(item->webPageUrl, "https://example.com/cabinet");
  EXPECT_EQ(item->headers, o.Headers);
  EXPECT_EQ(ReadText(origin(*id)), kProfile);
  EXPECT_EQ(ReadText(working(*id)), kProfile);
  EXPECT_EQ(files(), (std::vector<std::string>{*id + ".yaml", *id + "_overlay.json",
                                               "origin/" + *id + ".yaml"}));

  // The request: our user agent, the device's headers with the user's
  // replacing one of them (one field, whatever its case), the user's own.
  httplib::Headers sent = provider_.LastRequest();
  EXPECT_EQ(header(sent, "User-Agent"), "TestUA/1");
  EXPECT_EQ(header(sent, "X-Token"), "abc");
  EXPECT_EQ(sent.count("x-device-os"), 1u);
  EXPECT_EQ(header(sent, "x-device-os"), "Custom");
  const sys::DeviceInfo& device = sys::GetDeviceInfo();
  EXPECT_EQ(header(sent, "x-ver-os"), device.OSVer);
  EXPECT_EQ(header(sent, "x-hwid"), device.HWID);
}

TEST_F(SubscriptionTest, ARefreshFollowsTheProviderAndKeepsTheUsersChoices) {
  provider_.Serve(kProfile, {{"subscription-userinfo", "upload=5; download=6; total=7; expire=8"}});
  Result<std::string> id = download("", "  Мой  ");
  ASSERT_TRUE(Ok(id));
  EXPECT_EQ(FindSubIndexByID(*id)->name, "Мой");
  ASSERT_TRUE(Ok(SaveRuleOverlay(*id, {"DOMAIN,example.com,DIRECT"}, {})));

  // No user-info this time: the counters go back to 0. A title arrives and
  // the caller gives no name: the title becomes the name.
  provider_.Serve(kOtherProfile, {{"profile-title", "Провайдер"}});
  ASSERT_TRUE(Ok(download(*id)));
  SubIndexItem item = *FindSubIndexByID(*id);
  EXPECT_EQ(item.upload + item.download + item.total + item.expire, 0);
  EXPECT_EQ(item.name, "Провайдер");
  EXPECT_EQ(item.url, provider_.URL());
  EXPECT_EQ(ReadText(working(*id)), kOtherProfile);
  // The user's rules survive a refresh.
  EXPECT_EQ(LoadRuleOverlay(*id)->add, std::vector<std::string>{"DOMAIN,example.com,DIRECT"});

  // A name given with a refresh does not rename the subscription; a
  // Content-Disposition name stands in for a missing title.
  provider_.Serve(kProfile, {{"Content-Disposition", "attachment; filename=\"home.yaml\""}});
  ASSERT_TRUE(Ok(download(*id, "Другое")));
  item = *FindSubIndexByID(*id);
  EXPECT_EQ(item.name, "Провайдер");
  EXPECT_EQ(item.title, "home");
  EXPECT_EQ(ListSubIndex().size(), 1u);
}

// With conversion allowed, a Clash profile is stored byte for byte as served.
TEST_F(SubscriptionTest, AClashProfileIsKeptAsItIsWhenConversionIsAllowed) {
  SubFetchOptions o;
  o.Convert = true;
  Result<std::string> id = download("", "", o);
  ASSERT_TRUE(Ok(id));
  EXPECT_EQ(ReadText(origin(*id)), kProfile);
  EXPECT_EQ(ReadText(working(*id)), kProfile);
  EXPECT_TRUE(FindSubIndexByID(*id)->convert);
}

// With conversion allowed, an Xray document is stored as the profile it
// converts to, in both copies; without it the same answer is refused.
TEST_F(SubscriptionTest, AnXrayDocumentIsStoredConvertedWhenAllowed) {
  provider_.Serve(
      R"({"outbounds":[{"protocol":"trojan","tag":"t1","settings":{"servers":[{"address":"1.2.3.4","port":443,"password":"p"}]}}]})");
  SubFetchOptions o;
  o.Convert = true;
  Result<std::string> id = download("", "", o);
  ASSERT_TRUE(Ok(id));
  const std::string text = ReadText(working(*id));
  EXPECT_TRUE(text.starts_with("# Сконвертировано из Xray клиентом Tevrolan\n\nmixed-port: 7890\n"))
      << text;
  EXPECT_EQ(ReadText(origin(*id)), text);
  EXPECT_TRUE(Ok(StrictVerifyClashConfig(text)));
  EXPECT_TRUE(Ok(ValidateClashReferencesBytes(text)));
  EXPECT_NE(text.find("type: trojan"), std::string::npos) << text;
  EXPECT_TRUE(FindSubIndexByID(*id)->convert);
  // The refresh of a converted subscription converts again.
  ASSERT_TRUE(Ok(download(*id, "", o)));
  EXPECT_EQ(ReadText(working(*id)), text);
}

// A bad answer is refused with a text that says why, and the profile that
// was there stays byte for byte: origin and working copies, index entry,
// and no stray copies.
TEST_F(SubscriptionTest, BadAnswersLeaveTheProfileAsItWas) {
  std::string bomb = "proxies: []\nproxy-groups: []\nl0: &l0 [a, b, c, d, e, f, g, h, i, j]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev + ", " + prev +
            ", " + prev + ", " + prev + ", " + prev + "]\n";
  }
  const std::string xray =
      R"({"outbounds":[{"protocol":"vless","tag":"n1","settings":{"vnext":[{"address":"1.2.3.4","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]}}]})";
  const std::string shapeFailed = "проверка конфигурации подписки не пройдена: ";
  struct Case {
    std::string name;
    std::string body;
    int status;
    bool convert;
    std::string wantPrefix;
    std::string wantInside;
  } cases[] = {
      {"an HTML page", "<!DOCTYPE html><html><body>Вход</body></html>", 200, false, shapeFailed,
       "(возможно, скачалась веб-страница, HTML или мусор)"},
      {"an empty body", "", 200, false, "", "сервер вернул пустой файл"},
      {"an alias bomb", bomb, 200, false, shapeFailed, "не корректный YAML"},
      {"not UTF-8", "proxies:\n  - {name: \xcf\xf0\xee\xea\xf1\xe8, type: ss}\n", 200, false,
       shapeFailed, ""},
      {"a broken reference", "proxies: []\nrules:\n  - MATCH,NOWHERE\n", 200, false,
       "проверка ссылок конфигурации подписки не пройдена: ", "NOWHERE"},
      {"a server error", "oops", 503, false, "", "HTTP 503"},
      {"Xray without conversion", xray, 200, false, shapeFailed, ""},
      {"Xray with nothing to convert", R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})",
       200, true,
       "конвертация Xray→mihomo не удалась: ", "не удалось сконвертировать ни одного узла"},
      // Conversion allowed: what is not Xray still meets both checks.
      {"an HTML page with conversion", "<html><body>Вход</body></html>", 200, true, shapeFailed,
       "(возможно, скачалась веб-страница, HTML или мусор)"},
      {"a broken reference with conversion", "proxies: []\nrules:\n  - MATCH,NOWHERE\n", 200, true,
       "проверка ссылок конфигурации подписки не пройдена: ", "NOWHERE"},
  };
  provider_.Serve(kProfile, {{"subscription-userinfo", "upload=1; download=2; total=3"}});
  Result<std::string> id = download("");
  ASSERT_TRUE(Ok(id));
  SubIndexItem before = *FindSubIndexByID(*id);
  std::vector<std::string> filesBefore = files();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    provider_.Serve(k.body, {}, k.status);
    SubFetchOptions o;
    o.Convert = k.convert;
    Result<std::string> again = download(*id, "", o);
    ASSERT_FALSE(again);
    const std::string& text = again.error().Text();
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(text.starts_with(k.wantPrefix)) << text;
    EXPECT_NE(text.find(k.wantInside), std::string::npos) << text;
    EXPECT_EQ(ReadText(origin(*id)), kProfile);
    EXPECT_EQ(ReadText(working(*id)), kProfile);
    EXPECT_EQ(*FindSubIndexByID(*id), before);
    EXPECT_EQ(files(), filesBefore);
  }
}

TEST_F(SubscriptionTest, ANewSubscriptionThatFailsLeavesNothing) {
  provider_.Serve("<html></html>");
  ASSERT_FALSE(download(""));
  EXPECT_TRUE(ListSubIndex().empty());
  EXPECT_TRUE(files().empty());
  // An ID that is not a plain file name never reaches the disk.
  Result<std::string> bad = download("../evil");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("недопустимый ID конфигурации"), std::string::npos);
  EXPECT_TRUE(files().empty());
}

// A dead primary is stood in for by a mirror; a mirror that names only a
// host takes the primary's path and query.
TEST_F(SubscriptionTest, MirrorsStandInForADeadPrimary) {
  EchoServer mirror;
  mirror.Say("/sub", kOtherProfile);
  std::string deadPrimary = provider_.Server().Url("/gone?token=1");
  EXPECT_EQ(SubscriptionURLs(" " + deadPrimary + " ",
                             {"http://127.0.0.1:" + std::to_string(mirror.Port()), "", deadPrimary,
                              "not a url"}),
            (std::vector<std::string>{deadPrimary, mirror.Url("/gone?token=1")}));

  mirror.Say("/gone", kOtherProfile);
  SubFetchOptions o;
  o.FallbackURLs = {"http://127.0.0.1:" + std::to_string(mirror.Port())};
  Result<std::string> id = DownloadSub(Context::Background(), "m", deadPrimary, "", o, "TestUA/1");
  ASSERT_TRUE(Ok(id));
  EXPECT_EQ(ReadText(working(*id)), kOtherProfile);
  EXPECT_EQ(mirror.Hits("/gone"), 1);
  EXPECT_EQ(FindSubIndexByID(*id)->url, deadPrimary);
}

TEST_F(SubscriptionTest, AProfileOverTheCapIsRefused) {
  std::string big = kProfile + "# " + std::string(kMaxSubscriptionBytes, 'x') + "\n";
  provider_.Serve(big);
  Result<std::string> id = download("");
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().Text().find("превышает лимит размера"), std::string::npos)
      << id.error().Text();
  EXPECT_TRUE(files().empty());
}

TEST_F(SubscriptionTest, TwoRefreshesOfOneSubscriptionDoNotMix) {
  Result<std::string> id = download("");
  ASSERT_TRUE(Ok(id));
  std::vector<std::thread> threads;
  std::vector<Status> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      Result<std::string> r = download(*id);
      results[i] = r ? Status{} : Status(Fail(r.error()));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Status& st : results) EXPECT_TRUE(Ok(st));
  EXPECT_EQ(ReadText(working(*id)), kProfile);
  EXPECT_EQ(files(), (std::vector<std::string>{*id + ".yaml", *id + "_overlay.json",
                                               "origin/" + *id + ".yaml"}));
}

// The probe tells what a URL serves and never leaves its temporary file.
TEST_F(SubscriptionTest, TheProbeTellsWhatAURLServes) {
  const std::string xray =
      R"([{"outbounds":[{"protocol":"trojan","tag":"t","settings":{"servers":[{"address":"1.2.3.4","port":443,"password":"p"}]}}]}])";
  struct Case {
    std::string name;
    std::string body;
    int status;
    SubProbe want;
  } cases[] = {
      {"a Clash profile", kProfile, 200, {"clash", 2, ""}},
      {"groups and no proxies",
       "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n",
       200,
       {"clash", 0, ""}},
      // One proxy, and the PROXY and AUTO groups of the converted profile.
      {"an Xray document", xray, 200, {"xray", 3, ""}},
      {"an Xray document with nothing to convert",
       R"({"outbounds":[{"protocol":"freedom"}]})",
       200,
       {"xray", 0, ""}},
      {"an HTML page", "<html><body>hi</body></html>", 200, {"unknown", 0, ""}},
  };
  auto leftovers = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      if (e.path().filename().string().starts_with("tevr-probe-")) ++n;
    }
    return n;
  };
  int before = leftovers();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    provider_.Serve(k.body, {}, k.status);
    SubProbe p = ProbeSubURL(Context::Background(), provider_.URL(), "TestUA/1", {{"X-A", "1"}});
    EXPECT_EQ(p, k.want) << p.kind << " " << p.nodeCount << " " << p.error;
    EXPECT_EQ(header(provider_.LastRequest(), "X-A"), "1");
  }
  provider_.Serve("nope", {}, 404);
  SubProbe failed = ProbeSubURL(Context::Background(), provider_.URL(), "TestUA/1", {});
  EXPECT_EQ(failed.kind, "unknown");
  EXPECT_NE(failed.error.find("HTTP 404"), std::string::npos) << failed.error;
  EXPECT_EQ(leftovers(), before);

  nlohmann::json j = SubProbe{"clash", 3, ""};
  EXPECT_EQ(j.dump(), R"({"kind":"clash","nodeCount":3})");
  j = failed;
  EXPECT_TRUE(j.contains("error"));
}

// While the core runs the download goes through its proxy port first: the
// provider answers only requests that came through devcore.
TEST_F(SubscriptionTest, ADownloadGoesThroughTheCoresProxyPort) {
  std::unique_ptr<test::Devcore> core = test::Devcore::Start();
  ASSERT_TRUE(core);
  // devcore forwards with "Connection: close"; the downloader's own
  // requests carry no Connection field.
  provider_.Server().Answer("/sub", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Connection") != "close") {
      res.status = 403;
      return;
    }
    res.set_content(kOtherProfile, "text/yaml");
  });
  downloader::DownloadStrategy route{.ProxyURL = core->HttpProxy(), .PreferProxy = true};
  Result<std::string> id =
      DownloadSub(Context::Background(), "", provider_.URL(), "", {}, "TestUA/1", route);
  ASSERT_TRUE(Ok(id));
  EXPECT_EQ(ReadText(working(*id)), kOtherProfile);
  // Without the route only the direct request goes, and it is refused.
  Result<std::string> direct =
      DownloadSub(Context::Background(), "", provider_.URL(), *id, {}, "TestUA/1");
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().Text().find("HTTP 403"), std::string::npos) << direct.error().Text();
  EXPECT_EQ(RouteThroughCore().PreferProxy, true);
  EXPECT_TRUE(RouteThroughCore().ProxyURL.starts_with("http://127.0.0.1:"));
}

}  // namespace
}  // namespace tev::clash
