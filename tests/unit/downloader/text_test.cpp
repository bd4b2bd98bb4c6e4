// The downloader's pure parts: version order, the error cleaner, the
// digest check, the file swap and the order of clients.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "core/downloader/downloader.h"
#include "support/test_support.h"

namespace tev::downloader {
namespace {

namespace fs = std::filesystem;

// Every pair of the chain is compared in both orders, so the expected sign comes from the
// positions alone. With 13 entries that is 169 comparisons, and an entry against itself must give
// 0.
TEST(CompareReleaseVersions, OrdersAChainAndIgnoresBuildAndV) {
  const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                          "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                          "1.2.0",       "1.10.0",        "2.0.0",
                                          "10.0.0"};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      Result<int> c = CompareReleaseVersions(chain[i], chain[j]);
      ASSERT_TRUE(c) << c.error().Text();
      // For example, i=0 and j=3 compare "1.0.0-alpha" with "1.0.0-beta" and expect -1.
      EXPECT_EQ(*c, i < j ? -1 : (i > j ? 1 : 0)) << chain[i] << " vs " << chain[j];
    }
  }
  struct Case {
    std::string a, b;
    int want;
  };
  // A leading "v" and any "+build" part do not change the order. A numeric prerelease identifier
  // sorts below an alphanumeric one. "x-y" against "x" is a string comparison in which the longer
  // string wins. Numeric identifiers compare by value, so 2 is below 10. A twenty-digit major,
  // above what a 64-bit integer holds, still orders above 9.
  const Case cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3+build", "1.2.3", 0},
      {"v1.2.3+b.7", "1.2.3+other", 0},
      {"1.0.0-1", "1.0.0-a", -1},
      {"1.0.0-x-y", "1.0.0-x", 1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"99999999999999999999.0.0", "9.0.0", 1},
  };
  for (const Case& c : cases) {
    Result<int> got = CompareReleaseVersions(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " " << c.b << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
}

// Each bad string is tried as the first argument and as the second, and both must fail with the
// same text naming the string in quotes.
TEST(CompareReleaseVersions, RefusesWhatIsNotSemver) {
  struct Case {
    std::string bad, want;
  };
  // Leading zeros in a core number are refused with the general message. Leading zeros in a
  // numeric prerelease identifier ("01", "007") get the prerelease-specific message.
  const Case cases[] = {
      {"1.2", "некорректная semver: \"1.2\""},
      {"01.2.3", "некорректная semver: \"01.2.3\""},
      {"1.02.3", "некорректная semver: \"1.02.3\""},
      {"1.2.3.4", "некорректная semver: \"1.2.3.4\""},
      {"", "некорректная semver: \"\""},
      {"vv1.2.3", "некорректная semver: \"vv1.2.3\""},
      {"1.2.3-", "некорректная semver: \"1.2.3-\""},
      {"1.2.3-a..b", "некорректная semver: \"1.2.3-a..b\""},
      {"1.2.3+", "некорректная semver: \"1.2.3+\""},
      {"1.2.3-a_b", "некорректная semver: \"1.2.3-a_b\""},
      {" 1.2.3", "некорректная semver: \" 1.2.3\""},
      {"1.2.3-01", "некорректная prerelease semver: \"1.2.3-01\""},
      {"1.2.3-rc.007", "некорректная prerelease semver: \"1.2.3-rc.007\""},
  };
  for (const Case& c : cases) {
    for (bool first : {true, false}) {
      Result<int> got =
          first ? CompareReleaseVersions(c.bad, "1.0.0") : CompareReleaseVersions("1.0.0", c.bad);
      ASSERT_FALSE(got) << c.bad;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(SanitizeDownloadError, TakesSignedAddressesOutOfTheText) {
  struct Case {
    std::string in, want;
  };
  // The limit shown here is 360 bytes: a 400-byte text keeps its first 360 bytes and gains "...".
  const std::string longText(400, 'x');
  // Cutting at byte 360 would split the two-byte letter, so the cut falls back to 359 bytes and
  // the letter is dropped whole.
  const std::string cyrillic = std::string(359, 'a') + "ж";  // "ж" spans bytes 359 and 360
  // Addresses on the release-asset download hosts are replaced entirely by a phrase. A github.com
  // release link keeps its path and fragment but loses its query. A release-download address with
  // a bad percent escape becomes a generic phrase. On other hosts only sig, se and sv are cut, and
  // the query goes with them when nothing unsigned comes before them. "signature" and "spx" stay,
  // so only exact names count.
  const Case cases[] = {
      {"Get \"https://objects.githubusercontent.com/github-production-release-asset/1?X=1\": EOF",
       "Get \"адрес загрузки ассета GitHub Release\": EOF"},
      {"Get https://release-assets.githubusercontent.com/a/b?sp=r&sig=abc failed",
       "Get адрес загрузки ассета GitHub Release failed"},
      {"Get \"https://github.com/o/r/releases/download/v1/a.zip?token=1#frag\": EOF",
       "Get \"https://github.com/o/r/releases/download/v1/a.zip#frag\": EOF"},
      {"Get \"https://mirror.example/o/r/releases/download/v1/a%zz.zip?x=1\": EOF",
       "Get \"адрес загрузки GitHub Release\": EOF"},
      {"Get https://cdn.example/f?a=1&sig=SECRET&x=2 EOF", "Get https://cdn.example/f?a=1 EOF"},
      {"Get https://cdn.example/f?se=2025&sv=1 failed", "Get https://cdn.example/f failed"},
      {"Get https://cdn.example/f?signature=keep&spx=1 done",
       "Get https://cdn.example/f?signature=keep&spx=1 done"},
      {"plain text", "plain text"},
      {longText, std::string(360, 'x') + "..."},
      {cyrillic, std::string(359, 'a') + "..."},
  };
  for (const Case& c : cases) {
    Error out = SanitizeDownloadError(Error(c.in));
    EXPECT_EQ(out.Text(), c.want) << c.in;
  }
}

// A cancellation comes back with its text unchanged even though it holds a "sig" parameter. A
// deadline error is cleaned, and in both cases the wrapped sentinel is still found by IsError.
TEST(SanitizeDownloadError, KeepsCancellationAndIdentity) {
  Error cancelled = Errorf("Get \"https://x/?sig=1\": %w", ErrCanceled);
  Error out = SanitizeDownloadError(cancelled);
  EXPECT_EQ(out.Text(), cancelled.Text());
  EXPECT_TRUE(IsError(out, ErrCanceled));
  Error late = SanitizeDownloadError(Errorf("Get \"https://x/?sig=1\": %w", ErrDeadlineExceeded));
  // The value of a signed parameter runs to the next space.
  EXPECT_EQ(late.Text(), "Get \"https://x/ context deadline exceeded");
  EXPECT_TRUE(IsError(late, ErrDeadlineExceeded));
}

// The digest is compared without regard to case, after surrounding spaces and the newline are
// trimmed.
TEST(VerifySHA256, ComparesTheWholeFileInAnyCase) {
  test::TempDir dir;
  std::string path = (dir / "f.bin").string();
  test::WriteText(path, "abc");
  // SHA-256 of "abc".
  const std::string hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(VerifySHA256(path, hash));
  EXPECT_TRUE(VerifySHA256(path, "  " + upper + "\n"));
  // A blank digest passes even for a file that does not exist, so the file is never opened in that
  // case.
  EXPECT_TRUE(VerifySHA256((dir / "missing").string(), "   "));  // blank: no check at all
  // Sixty-four zeros is a well-formed digest that does not match, which exercises the mismatch
  // message rather than a format error.
  Status wrong = VerifySHA256(path, std::string(64, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "SHA256 не совпадает");
  // A real digest with a missing file fails at opening, and the error text begins with "open ".
  Status missing = VerifySHA256((dir / "missing").string(), hash);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("open ")) << missing.error().Text();
}

// The three calls depend on one another: the second call consumes the source, and the third relies
// on its absence.
TEST(ReplaceFile, SwapsAndRestoresTheOldFileOnFailure) {
  test::TempDir dir;
  std::string dest = (dir / "core.bin").string();
  std::string src = (dir / "core.bin.tmp").string();

  test::WriteText(src, "new");
  ASSERT_TRUE(ReplaceFile(src, dest));  // no old file
  EXPECT_EQ(test::ReadText(dest), "new");

  test::WriteText(src, "newer");
  // A leftover ".bak" from an earlier swap must not block the swap, and after a success no backup
  // is left behind.
  test::WriteText(dest + ".bak", "stale backup");
  ASSERT_TRUE(ReplaceFile(src, dest));
  EXPECT_EQ(test::ReadText(dest), "newer");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(dest + ".bak"));

  // The source is gone: the swap fails after the old file was moved aside,
  // and the old file comes back.
  Status failed = ReplaceFile(src, dest);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("не удалось заменить целевой файл: rename "))
      << failed.error().Text();
  EXPECT_EQ(test::ReadText(dest), "newer");
  EXPECT_FALSE(fs::exists(dest + ".bak"));
}

// With no strategy or an empty proxy there is a single direct client. A proxy that is named but
// not preferred comes second, and a preferred one comes first.
TEST(BuildOrderedClients, ProxyFirstOnlyWhenPreferredAndNamed) {
  struct Case {
    std::optional<DownloadStrategy> strategy;
    std::vector<std::string> proxies;  // of the clients in order; "" goes direct
    std::size_t direct;                // the index of the direct client
  };
  const Case cases[] = {
      {std::nullopt, {""}, 0},
      {DownloadStrategy{"", true}, {""}, 0},
      {DownloadStrategy{"http://127.0.0.1:7890", false}, {"", "http://127.0.0.1:7890"}, 0},
      {DownloadStrategy{"http://127.0.0.1:7890", true}, {"http://127.0.0.1:7890", ""}, 1},
      // A proxy address that does not read as one: that client goes the
      // environment's way.
      {DownloadStrategy{"127.0.0.1 7890", true}, {"", ""}, 1},
  };
  for (const Case& c : cases) {
    // The timeout passed in goes only to the direct client. A proxy client keeps 30 s, which the
    // check below reads from the other index.
    std::vector<HttpClient> got = BuildOrderedClients(c.strategy, std::chrono::seconds(10));
    std::vector<std::string> proxies;
    for (const HttpClient& h : got) proxies.push_back(h.proxy);
    EXPECT_EQ(proxies, c.proxies);
    ASSERT_LT(c.direct, got.size());
    EXPECT_EQ(got[c.direct].timeout, std::chrono::seconds(10));
    if (got.size() == 2) {
      EXPECT_EQ(got[1 - c.direct].timeout, std::chrono::seconds(30));  // the proxy client's own
    }
  }
}

TEST(ResolveGitHubAssetSHA256, RefusesAddressesThatAreNotReleaseAssets) {
  // Refused in turn: a host other than github.com, a release page that is not a download, a
  // download path with an empty asset name, and a path missing the repository segment.
  const std::string cases[] = {
      "https://example.com/o/r/releases/download/v1/a.zip",
      "https://github.com/o/r/releases/latest",
      "https://github.com/o/r/releases/download/v1/",
      "https://github.com/o/releases/download/v1/a.zip",
  };
  for (const std::string& url : cases) {
    Result<std::string> got =
        ResolveGitHubAssetSHA256(Context::Background(), HttpClient{}, url, "");
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().Text(), "не является URL ассета GitHub release: " + url);
  }
  // A malformed percent escape reports the URL parser's error itself, not the refusal message.
  Result<std::string> badEscape = ResolveGitHubAssetSHA256(
      Context::Background(), HttpClient{}, "https://github.com/o/r/releases/download/v1/a%zz", "");
  ASSERT_FALSE(badEscape);
  EXPECT_EQ(badEscape.error().Text(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace tev::downloader
