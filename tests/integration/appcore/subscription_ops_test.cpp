// The subscription operations against devcore as the core and providers on
// 127.0.0.1: a refreshed active profile reaches the running core without a
// restart, a refresh of all skips the broken ones, and profiles published in
// DNS TXT records arrive through a local DNS-over-HTTPS resolver.
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/clash/controller_client.h"
#include "core/clash/profiles.h"
#include "echo_server.h"
#include "harness.h"
#include "supervisor_fixture.h"

namespace tev::appcore::test {
namespace {

using tev::test::EchoServer;

constexpr const char* kSubID = "1700000000002";

std::string freshProfile(const std::string& node) {
  return "proxies:\n"
         "  - {name: " +
         node +
         ", type: http, server: 127.0.0.1, port: 9}\n"
         "proxy-groups:\n"
         "  - {name: PROXY, type: select, proxies: [" +
         node +
         ", DIRECT]}\n"
         "rules:\n"
         "  - MATCH,DIRECT\n";
}

class SubscriptionOpsFixture : public SupervisorFixture {
 protected:
  void SetUp() override {
    SupervisorFixture::SetUp();
    if (HasFatalFailure()) return;
    provider_.Say("/active", freshProfile("node-fresh"));
    provider_.Say("/other", freshProfile("node-other"));
    provider_.Say("/broken", "<html>503</html>");
    // The active profile becomes a subscription; a second one beside it.
    makeRemote(kProfileID, provider_.Url("/active"));
    addProfile(kSubID, ProfileText());
    makeRemote(kSubID, provider_.Url("/other"));
  }
  static void makeRemote(const std::string& id, const std::string& url) {
    ASSERT_TRUE(clash::UpdateSubIndex([&](std::vector<clash::SubIndexItem>& list) -> Status {
      for (auto& item : list) {
        if (item.id == id) {
          item.type = "remote";
          item.url = url;
        }
      }
      return {};
    }));
  }
  // The node names the running core serves.
  static std::vector<std::string> coreNodes() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    Result<nlohmann::json> proxies = clash::GetProxiesWithContext(ctx);
    cancel();
    std::vector<std::string> out;
    if (!proxies) return out;
    for (const auto& [name, p] : proxies->items()) {
      if (name.starts_with("node-")) out.push_back(name);
    }
    return out;
  }
  std::string workingText(const std::string& id) const {
    return ReadText(clash::SubscriptionsDir() / (id + ".yaml"));
  }

  EchoServer provider_;
};

TEST_F(SubscriptionOpsFixture, TheActiveProfileReachesTheRunningCoreWithoutARestart) {
  Controller& c = make(nullptr, QuietProxy());
  runUserCore(c);
  ASSERT_EQ(coreNodes(), std::vector<std::string>{"node-a"});
  std::uint32_t pid = CorePid();

  // Another subscription: stored, the core untouched.
  std::size_t mark = sink_.Events().size();
  ASSERT_TRUE(Ok(c.UpdateSingleSub(Context::Background(), kSubID)));
  EXPECT_EQ(workingText(kSubID), freshProfile("node-other"));
  EXPECT_EQ(coreNodes(), std::vector<std::string>{"node-a"});

  // The active one: the core reads it again in place.
  ASSERT_TRUE(Ok(c.UpdateSingleSub(Context::Background(), kProfileID)));
  EXPECT_EQ(coreNodes(), std::vector<std::string>{"node-fresh"});
  EXPECT_EQ(CorePid(), pid);
  EXPECT_TRUE(restartReasons(eventsSince(mark)).empty());
  EXPECT_TRUE(c.GetAppState().isRunning);
  EXPECT_TRUE(errorsSince(mark).empty());
}

TEST_F(SubscriptionOpsFixture, UnknownAndLocalProfilesAreNotSubscriptions) {
  Controller& c = make(nullptr, QuietProxy());
  addProfile("1700000000003", ProfileText());  // a local profile: no URL
  for (const char* id : {"1700000000003", "nope", ""}) {
    SCOPED_TRACE(id);
    Status st = c.UpdateSingleSub(Context::Background(), id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "subscription not found");
  }
  // A new one by URL: added, named by the caller.
  ASSERT_TRUE(Ok(c.UpdateSub(Context::Background(), "Новая", provider_.Url("/other"))));
  bool found = false;
  for (const clash::SubIndexItem& item : clash::ListSubIndex()) {
    if (item.name == "Новая") found = item.url == provider_.Url("/other") && item.type == "remote";
  }
  EXPECT_TRUE(found);
}

// A broken subscription is skipped; the task still succeeds and the others
// are refreshed. The page hears the task's start and end.
TEST_F(SubscriptionOpsFixture, RefreshingAllSkipsTheBrokenOnes) {
  Controller& c = make(nullptr, QuietProxy());
  makeRemote(kProfileID, provider_.Url("/broken"));
  std::size_t mark = sink_.Events().size();
  c.UpdateAllSubsAsync(Context::Background());
  ASSERT_TRUE(sink_.WaitFor("subs-update-success", std::chrono::seconds(30)));
  std::vector<std::string> names;
  for (const auto& e : eventsSince(mark)) {
    if (e.name.starts_with("subs-update")) names.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"subs-update-start", "subs-update-success"}));
  EXPECT_EQ(workingText(kSubID), freshProfile("node-other"));
  EXPECT_EQ(workingText(kProfileID), ProfileText());
  EXPECT_EQ(provider_.Hits("/broken"), 1);
}

// One resolver that answers TXT questions from a table of names.
class Resolver {
 public:
  explicit Resolver(std::map<std::string, std::string> records) : records_(std::move(records)) {
    server_.Answer("/resolve", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = records_.find(req.get_param_value("name"));
      if (it == records_.end()) {
        res.set_content(R"({"Status":3})", "application/dns-json");
        return;
      }
      nlohmann::json answer = {{"Status", 0},
                               {"Answer", {{{"type", 16}, {"data", "\"" + it->second + "\""}}}}};
      res.set_content(answer.dump(), "application/dns-json");
    });
  }
  std::string URL() const { return server_.Url("/resolve"); }

 private:
  std::map<std::string, std::string> records_;
  EchoServer server_;
};

TEST_F(SubscriptionOpsFixture, ProfilesPublishedInTXTRecords) {
  Resolver resolver({{"cfg.test", "base64:" + tev::test::Base64(freshProfile("node-dns"))},
                     {"url.test", provider_.Url("/other")},
                     {"blank.test", "   "}});
  txtResolvers_ = {resolver.URL()};
  Controller& c = make(nullptr, QuietProxy());

  // The profile itself: imported under the default name.
  Result<std::string> id = c.AddSubscriptionViaDNS(Context::Background(), "cfg.test", " ");
  ASSERT_TRUE(Ok(id));
  std::optional<clash::SubIndexItem> item = clash::FindSubIndexByID(*id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "DNS-конфиг");
  EXPECT_EQ(item->type, "local");
  EXPECT_EQ(workingText(*id), freshProfile("node-dns"));

  // A URL: a subscription to it, named by the caller; the URL comes back.
  Result<std::string> url =
      c.AddSubscriptionViaDNS(Context::Background(), "https://url.test/any", "Из DNS");
  ASSERT_TRUE(Ok(url));
  EXPECT_EQ(*url, provider_.Url("/other"));
  int added = 0;
  for (const clash::SubIndexItem& s : clash::ListSubIndex()) {
    if (s.name == "Из DNS" && s.url == *url) ++added;
  }
  EXPECT_EQ(added, 1);

  struct Case {
    std::string domain;
    std::string want;
  } failures[] = {
      {"blank.test", "TXT-запись пуста"},
      {"missing.test", "DoH статус 3"},
      {"", "пустой домен"},
  };
  std::size_t before = clash::ListSubIndex().size();
  for (const Case& k : failures) {
    SCOPED_TRACE(k.domain);
    Result<std::string> r = c.AddSubscriptionViaDNS(Context::Background(), k.domain, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.want);
  }
  EXPECT_EQ(clash::ListSubIndex().size(), before);
}

TEST_F(SubscriptionOpsFixture, TheProbeUsesTheUsersAgent) {
  Controller& c = make(nullptr, QuietProxy());
  AppBehavior b = c.Behavior.Get();
  b.subUA = "MyAgent/2";
  ASSERT_TRUE(Ok(c.Behavior.SetAndSave(b)));
  std::string agent;
  provider_.Answer("/ua", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.set_content(freshProfile("node-ua"), "text/yaml");
  });
  clash::SubProbe p = c.ProbeSubscription(Context::Background(), provider_.Url("/ua"), {});
  EXPECT_EQ(p, (clash::SubProbe{"clash", 1, ""}));
  EXPECT_EQ(agent, "MyAgent/2");
}

}  // namespace
}  // namespace tev::appcore::test
