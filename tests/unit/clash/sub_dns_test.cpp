// The TXT lookup against resolvers on 127.0.0.1: what is asked, which answer
// wins, and what a lookup that finds nothing says.
#include <httplib.h>

#include <mutex>

#include <gtest/gtest.h>

#include "core/clash/sub_dns.h"
#include "support/local_server.h"

namespace tev::clash {
namespace {

// One DoH resolver: answers every question with `status` and `body`, and
// records the questions.
class FakeResolver {
 public:
  // The handler runs on the server's threads while tests call Questions() from their own, so every
  // touch of names_ goes through mu_. Each question is stored as name, type and Accept header
  // joined by spaces, for example "cfg.example TXT application/dns-json". status and body are
  // captured by value, so they outlive the constructor's arguments.
  FakeResolver(int status, std::string body) {
    server_.Http().Get(
        "/resolve", [this, status, body](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mu_);
            names_.push_back(req.get_param_value("name") + " " + req.get_param_value("type") + " " +
                             req.get_header_value("Accept"));
          }
          res.status = status;
          res.set_content(body, "application/dns-json");
        });
    server_.Start();
  }
  std::string URL() const { return server_.Url("/resolve"); }
  // Returns a copy made under the lock, so requests that arrive later never change what the caller
  // holds.
  std::vector<std::string> Questions() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  // Mutable so that the const Questions() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  tev::test::LocalServer server_;  // declared last: stops before what its handler uses
};

// Builds a DoH answer with Status 0 and one record of type 16 (TXT). `data` is pasted in verbatim,
// so a caller must escape any quotes itself, as the first test does with \"...\".
std::string txtAnswer(const std::string& data) {
  return R"({"Status":0,"Answer":[{"name":"cfg.example.","type":16,"TTL":60,"data":")" + data +
         R"("}]})";
}

// A lookup passes over a resolver that fails with HTTP 500 and one that answers with DNS status 3,
// and returns the third resolver's quoted data without its quotes. The input is a padded URL, but
// each resolver is asked once, only for the host "cfg.example".
TEST(TxtResolver, AsksEachResolverUntilOneKnows) {
  FakeResolver broken(500, "oops");
  FakeResolver nxdomain(200, R"({"Status":3})");
  FakeResolver good(200, txtAnswer(R"(\"https://sub.example/x\")"));
  TxtResolver r({broken.URL(), nxdomain.URL(), good.URL()});
  Result<std::string> text = r.Resolve(Context::Background(), " https://cfg.example/path?q=1 ");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "https://sub.example/x");
  // An identical single question at every resolver shows that the failing ones were asked exactly
  // once and were not retried.
  for (const FakeResolver* f : {&broken, &nxdomain, &good}) {
    EXPECT_EQ(f->Questions(), std::vector<std::string>{"cfg.example TXT application/dns-json"});
  }
}

// When every resolver fails, the error comes from the last one asked. An empty answer gives the
// no-records text with the domain, and a transport failure gives the HTTP status with that
// resolver's URL.
TEST(TxtResolver, TheLastErrorWhenNoneKnows) {
  FakeResolver nxdomain(200, R"({"Status":3})");
  FakeResolver empty(200, R"({"Status":0,"Answer":[]})");
  Result<std::string> text =
      TxtResolver({nxdomain.URL(), empty.URL()}).Resolve(Context::Background(), "cfg.example");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "TXT-записи не найдены для cfg.example");

  FakeResolver broken(502, "");
  text = TxtResolver({empty.URL(), broken.URL()}).Resolve(Context::Background(), "cfg.example");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "DoH " + broken.URL() + ": HTTP 502");

  // A domain that is blank after trimming is rejected before any request. `broken` still shows
  // only the one question from the lookup just above.
  text = TxtResolver({broken.URL()}).Resolve(Context::Background(), "   ");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "пустой домен");
  EXPECT_TRUE(broken.Questions().size() == 1);
}

// The context is cancelled before Resolve starts. The lookup fails, and `second` is never asked
// even though it would have answered.
TEST(TxtResolver, ACancelledLookupAsksNoFurther) {
  FakeResolver first(500, "");
  FakeResolver second(200, txtAnswer("x"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<std::string> text = TxtResolver({first.URL(), second.URL()}).Resolve(ctx, "cfg.example");
  ASSERT_FALSE(text);
  EXPECT_TRUE(second.Questions().empty());
}

// After trimming, only http and https URLs count as subscriptions. A "base64:" prefix or bare
// Base64 is decoded into the profile text, and anything else becomes the profile as trimmed, ftp
// URLs included.
TEST(ReadTXTProfile, TellsASubscriptionFromAProfileText) {
  const std::string yaml = "proxies: []\n";
  const std::string b64 = "cHJveGllczogW10K";  // yaml
  struct Case {
    std::string txt;
    std::string wantURL;
    std::string wantConfig;
  } cases[] = {
      {"  https://sub.example/a?t=1 ", "https://sub.example/a?t=1", ""},
      {"http://sub.example", "http://sub.example", ""},
      {"base64:" + b64, "", yaml},
      {"base64:  " + b64 + " ", "", yaml},
      {b64, "", yaml},
      {" mixed-port: 1 ", "", "mixed-port: 1"},
      // Not Base64 after the prefix: the whole text, prefix and all.
      {"base64:!!!", "", "base64:!!!"},
      {"ftp://sub.example", "", "ftp://sub.example"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.txt);
    Result<TXTProfile> got = ReadTXTProfile(k.txt);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, (TXTProfile{k.wantURL, k.wantConfig}));
  }
  // Empty and whitespace-only records are errors, never an empty profile.
  for (const char* blank : {"", "  \t"}) {
    Result<TXTProfile> got = ReadTXTProfile(blank);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "TXT-запись пуста");
  }
}

}  // namespace
}  // namespace tev::clash
