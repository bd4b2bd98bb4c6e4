// What a subscription's header fields and a DNS TXT answer are read as, in
// the forms providers really send.
#include "core/clash/sub_meta.h"

#include <gtest/gtest.h>

namespace tev::clash {

void PrintTo(const SubUserinfo& u, std::ostream* os) {
  *os << "{" << u.upload << ", " << u.download << ", " << u.total << ", " << u.expire << "}";
}

namespace {

TEST(SubMeta, UserinfoForms) {
  struct Case {
    std::string value;
    SubUserinfo want;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=1700000000", {1, 2, 3, 1700000000}},
      {"upload=10;download=20;total=30", {10, 20, 30, 0}},
      {" Upload = 5 ; DOWNLOAD=6 ; Total=7 ; Expire=8 ; extra=9", {5, 6, 7, 8}},
      // Garbage and negative numbers count as 0; the rest still reads.
      {"upload=abc; download=1.5e9; total=9223372036854775808; expire=-1", {0, 0, 0, 0}},
      {"upload=-100; download=7", {0, 7, 0, 0}},
      {"upload; download==3; =4; total=5", {0, 0, 5, 0}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSubscriptionUserinfo(c.value), c.want) << c.value;
  }
}

TEST(SubMeta, TitleForms) {
  struct Case {
    std::string title;
    std::string disposition;
    std::string want;
  } cases[] = {
      {"  Мой VPN  ", "", "Мой VPN"},
      // "base64:" in any case, the decoded text trimmed.
      {"base64:INCc0L7QuSBWUE4g", "", "Мой VPN"},
      {"BASE64:0J/RgNC+0LLQsNC50LTQtdGA", "", "Провайдер"},
      // A tail that is not Base64 leaves the header as it came.
      {"base64:не base64!", "", "base64:не base64!"},
      // Without a title the file name of Content-Disposition, extension cut.
      {"", "attachment; filename=\"work.profile.yaml\"", "work.profile"},
      {"", "attachment; filename=plain.yml", "plain"},
      {"", "attachment; filename*=UTF-8''%D0%94%D0%BE%D0%BC.yaml", "Дом"},
      {"", "attachment; name=x; filename=\"a\\\"b.yaml\"", "a\"b"},
      {"", "inline", ""},
  };
  for (const Case& c : cases) {
    HeaderFields h;
    if (!c.title.empty()) h.emplace_back("Profile-Title", c.title);
    if (!c.disposition.empty()) h.emplace_back("content-disposition", c.disposition);
    EXPECT_EQ(ParseSubMeta(h).title, c.want) << c.title << " | " << c.disposition;
  }
  // A title present wins over the file name.
  EXPECT_EQ(
      ParseSubMeta({{"profile-title", "T"}, {"Content-Disposition", "attachment; filename=f.yaml"}})
          .title,
      "T");
}

TEST(SubMeta, MirrorsAndWebPage) {
  HeaderFields h = {
      {"X-Sub-Fallback", "https://a.example/s, https://b.example/s;ftp://no.example"},
      {"x-fallback-url", "https://a.example/s\nhttp://c.example\t https://d.example"},
      {"profile-fallback-url", "  not-a-url  "},
      {"x-renew-url", "  javascript:alert(1) "},
      {"x-subscription-web-page", " https://panel.example/ "},
      {"profile-web-page-url", "https://later.example/"},
  };
  SubMeta meta = ParseSubMeta(h);
  EXPECT_EQ(meta.fallbackURLs,
            (std::vector<std::string>{"https://a.example/s", "https://b.example/s",
                                      "http://c.example", "https://d.example"}));
  EXPECT_EQ(meta.webPageURL, "https://panel.example/");
  EXPECT_FALSE(meta.userinfo);
  EXPECT_TRUE(ParseSubMeta({{"subscription-userinfo", ""}}).userinfo);
}

TEST(SubMeta, FallbackResolution) {
  struct Case {
    std::string primary, fallback, want;
  } cases[] = {
      // A bare host takes the primary's path and query.
      {"https://main.example/api/sub?token=abc", "https://mirror.example",
       "https://mirror.example/api/sub?token=abc"},
      {"https://main.example/api/sub?token=abc", "https://mirror.example:8443/",
       "https://mirror.example:8443/api/sub?token=abc"},
      // One with a path or query of its own stays as it is.
      {"https://main.example/api/sub?token=abc", "https://mirror.example/other",
       "https://mirror.example/other"},
      {"https://main.example/api/sub", "https://mirror.example/?t=1",
       "https://mirror.example/?t=1"},
      // A primary without a path has nothing to lend.
      {"https://main.example", "https://mirror.example", "https://mirror.example"},
      // Not a URL with a host: dropped.
      {"https://main.example/s", "mirror.example/s", ""},
      {"https://main.example/s", "https:///s", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveFallbackURL(c.primary, c.fallback), c.want) << c.fallback;
  }
}

TEST(SubMeta, TXTData) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"  https://sub.example/x  ", "https://sub.example/x"},
      {"\"https://sub.example/x\"", "https://sub.example/x"},
      // Chunks of a long record join without separators.
      {"\"cHJveGllczog\" \"W10K\"", "cHJveGllczogW10K"},
      {"\"a\\\"b\" c \"d\"", "a\"bd"},
      {"\"\"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanTXT(c.data), c.want) << c.data;
  }
}

TEST(SubMeta, DoHAnswers) {
  struct Case {
    std::string body;
    std::string want;   // the text, when it succeeds
    std::string error;  // else the error
  } cases[] = {
      {R"({"Status":0,"Answer":[{"type":16,"data":"\"short\""},)"
       R"({"type":5,"data":"a much longer CNAME target"},)"
       R"({"type":16,"data":"\"longer one\""},{"type":16,"data":"\"equal len\""}]})",
       "longer one", ""},
      {R"({"Status":3})", "", "DoH статус 3"},
      {R"({"Status":"0"})", "", "DoH статус \"0\""},
      {R"({"Status":0,"Answer":[{"type":16,"data":"\"\""}]})", "",
       "TXT-записи не найдены для cfg.example"},
      {R"({"Status":0,"Answer":[{"type":"16","data":1}, 7]})", "",
       "TXT-записи не найдены для cfg.example"},
      {R"({"Status":0})", "", "TXT-записи не найдены для cfg.example"},
      {"<html>", "", "DoH: ответ не является JSON"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ParseDoHAnswer(c.body, "cfg.example");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tev::clash
