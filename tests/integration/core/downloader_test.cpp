// The downloader against real HTTP servers on 127.0.0.1: mirrors that break
// off, ignore ranges, redirect, answer slowly or not at all, a release API
// with digests, and a forward proxy the download switches to while it runs.
#include "core/downloader/downloader.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "echo_server.h"
#include "harness.h"
#include "support/local_server.h"

namespace tev::downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Handler = test::EchoServer::Handler;

std::string payload(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex(sizeof digest * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return hex;
}

// What a route saw: the Range header of each request, in order.
struct RangeLog {
  std::mutex mu;
  std::vector<std::string> ranges;
  void Add(const httplib::Request& req) {
    std::lock_guard lock(mu);
    ranges.push_back(req.get_header_value("Range"));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return ranges;
  }
};

// `data` with a Content-Length, ranges honoured (206); the first `cuts`
// answers break off after `cutAt` bytes of the body; `pause` between 16 KiB
// pieces makes it slow.
Handler ranged(std::shared_ptr<const std::string> data, std::shared_ptr<RangeLog> log, int cuts = 0,
               std::size_t cutAt = 0, std::chrono::milliseconds pause = 0ms) {
  auto left = std::make_shared<std::atomic<int>>(cuts);
  return [=](const httplib::Request& req, httplib::Response& res) {
    log->Add(req);
    bool cut = left->fetch_sub(1) > 0;
    res.set_content_provider(data->size(), "application/octet-stream",
                             [=](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (cut && offset >= cutAt) return false;  // the connection drops
                               std::size_t n = std::min<std::size_t>(length, 16 * 1024);
                               if (cut) n = std::min(n, cutAt - offset);
                               if (pause.count() > 0) std::this_thread::sleep_for(pause);
                               return sink.write(data->data() + offset, n);
                             });
  };
}

// `data` always whole with status 200, whatever Range asks for; the first
// `cuts` answers break off after about `cutAt` bytes.
Handler rangeless(std::shared_ptr<const std::string> data, std::shared_ptr<RangeLog> log, int cuts,
                  std::size_t cutAt) {
  auto left = std::make_shared<std::atomic<int>>(cuts);
  return [=](const httplib::Request& req, httplib::Response& res) {
    log->Add(req);
    bool cut = left->fetch_sub(1) > 0;
    res.status = 200;
    res.set_chunked_content_provider(
        "application/octet-stream", [=](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= data->size()) {
            sink.done();
            return true;
          }
          if (cut && offset >= cutAt) return false;
          std::size_t n = std::min<std::size_t>(data->size() - offset, 16 * 1024);
          return sink.write(data->data() + offset, n);
        });
  };
}

// A forward HTTP proxy for plain http:// targets that counts what it
// carried; it passes Range on and the answer's status and Content-Range back.
class ForwardProxy {
 public:
  ForwardProxy() {
    server_.Http().new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.Http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string target = req.target;
      if (!target.starts_with("http://")) {
        res.status = 400;
        return;
      }
      std::string rest = target.substr(7);
      std::string hostPort = rest.substr(0, rest.find('/'));
      std::string path = rest.substr(hostPort.size());
      std::size_t colon = hostPort.rfind(':');
      httplib::Client upstream(hostPort.substr(0, colon), std::stoi(hostPort.substr(colon + 1)));
      httplib::Headers headers;
      if (req.has_header("Range")) headers.emplace("Range", req.get_header_value("Range"));
      {
        std::lock_guard lock(mu_);
        carried_.push_back(path + " " + req.get_header_value("Range"));
      }
      auto r = upstream.Get(path, headers);
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      if (r->has_header("Content-Range")) {
        res.set_header("Content-Range", r->get_header_value("Content-Range"));
      }
      auto body = std::make_shared<std::string>(r->body);
      res.set_chunked_content_provider(
          "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            return sink.write(body->data() + offset,
                              std::min<std::size_t>(body->size() - offset, 64 * 1024));
          });
    });
    server_.Start();
  }
  std::string Url() const { return server_.Url(""); }
  std::vector<std::string> Carried() {
    std::lock_guard lock(mu_);
    return carried_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> carried_;
  test::LocalServer server_;  // declared last: stops before what its handler uses
};

// Points the GitHub addresses at local servers for one test.
class GitHubAt {
 public:
  GitHubAt(const std::string& site, const std::string& api) { SetGitHubBaseURLs(site, api); }
  ~GitHubAt() { SetGitHubBaseURLs("https://github.com", "https://api.github.com"); }
  GitHubAt(const GitHubAt&) = delete;
  GitHubAt& operator=(const GitHubAt&) = delete;
};

class DownloaderTest : public ::testing::Test {
 protected:
  std::string Dest(const std::string& name = "core.zip") { return (dir_ / name).string(); }
  std::string Read(const std::string& path) { return test::ReadText(path); }
  bool Exists(const std::string& path) { return fs::exists(path); }
  // One mirror of the origin, one attempt per pass.
  Options OneMirror(const std::string& path, const std::string& dest) {
    Options o;
    o.URLs = {origin_.Url(path)};
    o.DestPath = dest;
    o.AttemptsPerEndpoint = 1;
    return o;
  }
  void ExpectNoLeftovers(const std::string& dest) {
    EXPECT_FALSE(Exists(dest + ".tmp"));
    EXPECT_FALSE(Exists(dest + ".bak"));
    // Nor the body of any one request of a small file ("sub.yaml.tmp.3").
    std::string parts = fs::path(dest).filename().string() + ".tmp.";
    for (const auto& entry : fs::directory_iterator(fs::path(dest).parent_path())) {
      std::string name = entry.path().filename().string();
      if (!name.starts_with(parts)) continue;
      std::string_view rest = std::string_view(name).substr(parts.size());
      EXPECT_FALSE(!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos)
          << name;
    }
  }

  test::TempDir dir_;
  test::EchoServer origin_;
};

// A connection cut in the middle of the body: the next attempt asks for
// the rest with a range and the file ends up whole.
TEST_F(DownloaderTest, ResumesAfterAConnectionCutMidBody) {
  auto data = std::make_shared<const std::string>(payload(1 << 20));
  auto log = std::make_shared<RangeLog>();
  origin_.Answer("/core.zip", ranged(data, log, 1, 300000));
  std::string dest = Dest();
  test::WriteText(dest, "old");
  Options o = OneMirror("/core.zip", dest);
  Status st = DownloadLargeAssetAtomic(Context::Background(), o);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(Read(dest) == *data);
  ExpectNoLeftovers(dest);
  std::vector<std::string> ranges = log->Get();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  ASSERT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];
  std::size_t from = std::stoul(ranges[1].substr(6));
  EXPECT_GT(from, 0u);
  EXPECT_LE(from, 300000u);
}

// A server that ignores ranges sends the whole file again: the partial
// file starts over instead of growing a copy of its beginning.
TEST_F(DownloaderTest, AServerIgnoringRangesRestartsFromZero) {
  auto data = std::make_shared<const std::string>(payload(600000, 7));
  auto log = std::make_shared<RangeLog>();
  origin_.Answer("/geo.dat", rangeless(data, log, 1, 200000));
  std::string dest = Dest("geo.dat");
  Options o = OneMirror("/geo.dat", dest);
  Status st = DownloadLargeAssetAtomic(Context::Background(), o);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Read(dest).size(), data->size());
  EXPECT_TRUE(Read(dest) == *data);
  std::vector<std::string> ranges = log->Get();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];
  ExpectNoLeftovers(dest);
}

// A partial file whose marker names another address is not continued; a
// validator's refusal keeps the old file; success removes a marker.
TEST_F(DownloaderTest, ForeignPartialsAndTheValidator) {
  auto data = std::make_shared<const std::string>(payload(90000, 11));
  auto log = std::make_shared<RangeLog>();
  origin_.Answer("/v2.zip", ranged(data, log));
  std::string dest = Dest();
  test::WriteText(dest, "old");
  test::WriteText(dest + ".tmp", std::string(1000, 'z'));
  test::WriteText(dest + ".tmp.meta.json", R"({"URL": "https://elsewhere.example/v1.zip"})");
  Options o = OneMirror("/v2.zip", dest);
  o.Validator = [](const std::string& path) -> Status {
    if (fs::file_size(path) > 1000) return Fail("не похоже на архив");
    return {};
  };
  Status st = DownloadLargeAssetAtomic(Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "проверка безопасности не пройдена: не похоже на архив");
  EXPECT_EQ(Read(dest), "old");
  EXPECT_FALSE(Exists(dest + ".tmp"));
  EXPECT_FALSE(Exists(dest + ".tmp.meta.json"));  // it went with its partial file
  for (const std::string& r : log->Get()) EXPECT_EQ(r, "") << "continued a foreign partial";

  // A marker of this address stays through a failure and goes with success.
  test::WriteText(dest + ".tmp.meta.json", nlohmann::json{{"URL", o.URLs[0]}}.dump());
  ASSERT_FALSE(DownloadLargeAssetAtomic(Context::Background(), o));
  EXPECT_TRUE(Exists(dest + ".tmp.meta.json"));
  o.Validator = nullptr;
  ASSERT_TRUE(DownloadLargeAssetAtomic(Context::Background(), o));
  EXPECT_TRUE(Read(dest) == *data);
  EXPECT_FALSE(Exists(dest + ".tmp.meta.json"));
  ExpectNoLeftovers(dest);
}

// Redirects are followed, for both shapes of download.
TEST_F(DownloaderTest, FollowsRedirects) {
  auto data = std::make_shared<const std::string>(payload(50000, 3));
  auto log = std::make_shared<RangeLog>();
  origin_.Answer("/real", ranged(data, log));
  origin_.Answer("/moved", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(origin_.Url("/real"));
  });
  Options o;
  o.URLs = {origin_.Url("/moved")};
  o.DestPath = Dest();
  ASSERT_TRUE(DownloadLargeAssetAtomic(Context::Background(), o));
  EXPECT_TRUE(Read(o.DestPath) == *data);
  o.DestPath = Dest("sub.yaml");
  ASSERT_TRUE(FetchSmallFileAtomic(Context::Background(), o));
  EXPECT_TRUE(Read(o.DestPath) == *data);
}

// The release's digest decides: a wrong one refuses the file and keeps the
// old one; one given in capitals with a "SHA256:" prefix matches; a missing
// one fails only when it is required.
TEST_F(DownloaderTest, ReleaseDigests) {
  test::EchoServer api;
  GitHubAt github(origin_.Url(""), api.Url(""));
  auto data = std::make_shared<const std::string>(payload(70000, 9));
  std::string good = sha256Hex(*data);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string tag;
    std::string digest;  // the field as the API lists it; empty: none
    bool require;
    std::string wantErr;  // empty: the file is taken
    bool mirror = false;  // the asset through a mirror that prefixes the GitHub address
  };
  const Case cases[] = {
      {"v1-wrong", "sha256:" + std::string(64, 'a'), false, "SHA256 не совпадает"},
      {"v1-upper", "SHA256:" + upper, true, ""},
      {"v1-none-required", "", true,
       "не удалось получить SHA256: для ассета GitHub release core.zip не предоставлен "
       "digest, проверка SHA256 невозможна"},
      {"v1-none", "", false, ""},
      {"v1-mirror", "sha256:" + good, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    auto log = std::make_shared<RangeLog>();
    std::string assetPath = "/owner/repo/releases/download/" + c.tag + "/core.zip";
    // The mirror is another server (the API's here) whose path carries the
    // whole GitHub address.
    test::EchoServer& host = c.mirror ? api : origin_;
    if (c.mirror) assetPath = "/mirror/" + origin_.Url(assetPath);
    host.Answer(assetPath, ranged(data, log));
    nlohmann::json asset = {{"name", "core.zip"}};
    if (!c.digest.empty()) asset["digest"] = c.digest;
    nlohmann::json release = {{"tag_name", c.tag},
                              {"assets", nlohmann::json::array({{{"name", "other.zip"}}, asset})}};
    api.Say("/repos/owner/repo/releases/tags/" + c.tag, release.dump());
    std::string dest = Dest(c.tag + ".zip");
    test::WriteText(dest, "old");
    Options o;
    o.URLs = {host.Url(assetPath)};
    o.DestPath = dest;
    o.VerifyGitHubSHA = true;
    o.RequireGitHubSHA = c.require;
    o.AttemptsPerEndpoint = 1;
    Status st = DownloadLargeAssetAtomic(Context::Background(), o);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(Read(dest) == *data);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.wantErr);
      EXPECT_EQ(Read(dest), "old");
    }
    ExpectNoLeftovers(dest);
  }
  // The digests of a release are asked for once.
  EXPECT_EQ(api.Hits("/repos/owner/repo/releases/tags/v1-wrong"), 1);
  EXPECT_EQ(api.Hits("/repos/owner/repo/releases/tags/v1-mirror"), 1);
}

// A body over MaxBytes is deleted and never replaces the destination.
TEST_F(DownloaderTest, ABodyOverTheLimitIsRefused) {
  auto data = std::make_shared<const std::string>(payload(300000, 4));
  auto log = std::make_shared<RangeLog>();
  origin_.Answer("/big", ranged(data, log));
  std::string dest = Dest();
  test::WriteText(dest, "old");
  Options o;
  o.URLs = {origin_.Url("/big")};
  o.DestPath = dest;
  o.MaxBytes = 100000;
  o.AttemptsPerEndpoint = 1;
  Status st = DownloadLargeAssetAtomic(Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "загруженный файл превышает лимит размера");
  EXPECT_EQ(Read(dest), "old");
  ExpectNoLeftovers(dest);

  st = FetchSmallFileAtomic(Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "загруженный файл превышает лимит размера");
  EXPECT_EQ(Read(dest), "old");

  o.MaxBytes = static_cast<std::int64_t>(data->size());  // exactly at the limit
  ASSERT_TRUE(FetchSmallFileAtomic(Context::Background(), o));
  EXPECT_TRUE(Read(dest) == *data);
}

// The byte at `offset` of a generated body: a body of any size is served
// and checked without being held in memory.
char generated(std::uint64_t offset) { return static_cast<char>((offset * 131u) ^ (offset >> 13)); }

// `size` generated bytes in 64 KiB pieces, with a Content-Length or chunked.
Handler generatedBody(std::uint64_t size, bool chunked) {
  return [=](const httplib::Request&, httplib::Response& res) {
    auto piece = [size](std::size_t offset, httplib::DataSink& sink) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 64 * 1024));
      std::string buf(n, '\0');
      for (std::size_t i = 0; i < n; ++i) buf[i] = generated(offset + i);
      return sink.write(buf.data(), n);
    };
    if (!chunked) {
      res.set_content_provider(size, "text/yaml",
                               [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return piece(offset, sink);
                               });
      return;
    }
    res.set_chunked_content_provider("text/yaml",
                                     [piece, size](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= size) {
                                         sink.done();
                                         return true;
                                       }
                                       return piece(offset, sink);
                                     });
  };
}

// Whether the file holds exactly `size` generated bytes.
::testing::AssertionResult holdsGenerated(const std::string& path, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  std::uint64_t at = 0;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    auto n = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] != generated(at + i)) {
        return ::testing::AssertionFailure() << "byte " << at + i << " differs";
      }
    }
    at += n;
  }
  if (at != size) return ::testing::AssertionFailure() << at << " bytes, not " << size;
  return ::testing::AssertionSuccess();
}

// A subscription's limit of 50 MiB: one byte more is refused, with or
// without a Content-Length, leaving the old file and nothing else in its
// folder; exactly 50 MiB is taken.
TEST_F(DownloaderTest, TheFiftyMiBLimitOfASmallFile) {
  constexpr std::uint64_t kLimit = 52428800;
  struct Case {
    std::uint64_t size;
    bool chunked;
    bool fits;
  };
  const Case cases[] = {
      {kLimit + 1, false, false},
      {kLimit + 1, true, false},
      {kLimit, false, true},
      {kLimit, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with a length"));
    test::TempDir dir;
    std::string dest = (dir / "sub.yaml").string();
    test::WriteText(dest, "old");
    std::string path = "/sub" + std::to_string(c.size) + (c.chunked ? "c" : "l");
    origin_.Answer(path, generatedBody(c.size, c.chunked));
    Options o;
    o.URLs = {origin_.Url(path)};
    o.DestPath = dest;
    o.MaxBytes = kLimit;
    Status st = FetchSmallFileAtomic(Context::Background(), o);
    if (c.fits) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(holdsGenerated(dest, c.size));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "загруженный файл превышает лимит размера");
      EXPECT_EQ(Read(dest), "old");
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"sub.yaml"});
  }
}

// Every mirror failing: AttemptsPerEndpoint 1 makes two passes over both
// mirrors, and the last error comes back without the signed parameters.
TEST_F(DownloaderTest, AllMirrorsFailing) {
  origin_.Say("/gone", "not here", 404);
  int closed = test::FreePort();
  std::string refused = "http://127.0.0.1:" + std::to_string(closed) + "/f?sig=SECRET&se=1";
  std::string dest = Dest();
  Options o;
  o.URLs = {origin_.Url("/gone"), refused};
  o.DestPath = dest;
  o.AttemptsPerEndpoint = 1;
  Status st = DownloadLargeAssetAtomic(Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Get \"http://127.0.0.1:" + std::to_string(closed) + "/f connect: connection refused");
  EXPECT_EQ(origin_.Hits("/gone"), 2);
  EXPECT_FALSE(Exists(dest));

  origin_.Say("/busy", "", 503);
  o.URLs = {origin_.Url("/busy"), origin_.Url("/busy")};
  st = FetchSmallFileAtomic(Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "HTTP 503");
  o.URLs.clear();
  st = FetchSmallFileAtomic(Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "загрузка не удалась");
  o.DestPath = " ";
  EXPECT_EQ(DownloadLargeAssetAtomic(Context::Background(), o).error().Text(), "DestPath пуст");
  EXPECT_EQ(FetchSmallFileAtomic(Context::Background(), o).error().Text(), "DestPath пуст");
  o.DestPath = dest;
  EXPECT_EQ(DownloadLargeAssetAtomic(Context::Background(), o).error().Text(),
            "адрес загрузки пуст");
}

// Small files: the first good answer wins while a slower mirror still
// holds its answer back; an empty body never wins; the winner's headers
// reach OnResponse and the validator sees the file.
TEST_F(DownloaderTest, SmallFileFromTheFirstGoodMirror) {
  origin_.Hold("/slow", "slow body");
  origin_.Say("/empty", "");
  // Begun but far from done when the fast mirror answers: its part goes too.
  auto trickling = std::make_shared<std::atomic<bool>>(false);
  origin_.Answer("/trickle", [trickling](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/plain",
                             [trickling](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) std::this_thread::sleep_for(50ms);
                               bool ok = sink.write("x", 1);
                               *trickling = true;
                               return ok;
                             });
  });
  origin_.Answer("/fast", [trickling](const httplib::Request& req, httplib::Response& res) {
    test::Eventually([&] { return trickling->load(); }, 10s);
    res.set_header("X-Mirror", "fast " + req.get_header_value("X-Token"));
    res.set_content("fast body", "text/plain");
  });
  origin_.Say("/html", "<html>login</html>");
  std::string dest = Dest("sub.yaml");
  test::WriteText(dest, "old");
  std::string mirrorHeader;
  Options o;
  o.URLs = {origin_.Url("/slow"), origin_.Url("/empty"), origin_.Url("/html"),
            origin_.Url("/trickle"), origin_.Url("/fast")};
  o.DestPath = dest;
  o.Headers = {{"X-Token", "t1"}};
  o.OnResponse = [&](const net::HttpResponse& r) { mirrorHeader = r.Header("X-Mirror"); };
  o.Validator = [](const std::string& path) -> Status {
    if (test::ReadText(path).starts_with("<html>")) return Fail("HTML вместо конфигурации");
    return {};
  };
  Status st = FetchSmallFileAtomic(Context::Background(), o);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Read(dest), "fast body");
  EXPECT_EQ(mirrorHeader, "fast t1");
  ExpectNoLeftovers(dest);

  // Only empty and refused answers: nothing wins, the old file stays.
  o.URLs = {origin_.Url("/empty"), origin_.Url("/html")};
  st = FetchSmallFileAtomic(Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "HTML вместо конфигурации");
  EXPECT_EQ(Read(dest), "fast body");
  ExpectNoLeftovers(dest);
  origin_.Release();
}

// Cancelling a large download ends it at once and leaves the destination
// alone; the partial file stays for a later resume.
TEST_F(DownloaderTest, CancellationMidDownload) {
  auto data = std::make_shared<const std::string>(payload(8 << 20, 5));
  auto log = std::make_shared<RangeLog>();
  origin_.Answer("/slow.zip", ranged(data, log, 0, 0, 20ms));
  std::string dest = Dest();
  test::WriteText(dest, "old");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<std::int64_t> seen{0};
  Options o;
  o.URLs = {origin_.Url("/slow.zip")};
  o.DestPath = dest;
  o.OnProgress = [&](std::int64_t done, std::int64_t total, std::int64_t, std::int64_t) {
    if (done > 0) {
      EXPECT_EQ(total, static_cast<std::int64_t>(data->size()));
    }
    seen = done;
  };
  std::atomic<bool> finished{false};
  std::chrono::steady_clock::time_point endedAt;
  Status st;
  std::thread run([&] {
    st = DownloadLargeAssetAtomic(ctx, o);
    endedAt = std::chrono::steady_clock::now();
    finished = true;
  });
  ASSERT_TRUE(test::Eventually([&] { return seen.load() > 0; }, 60s));
  auto cancelledAt = std::chrono::steady_clock::now();
  cancel();
  run.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), ErrCanceled)) << st.error().Text();
  EXPECT_LT(endedAt - cancelledAt, 5s);  // not a pass's back-off or a time-out
  EXPECT_EQ(Read(dest), "old");
  EXPECT_TRUE(Exists(dest + ".tmp"));
}

// Two large downloads of the same file run one after the other, also when
// the path is spelt differently.
TEST_F(DownloaderTest, DownloadsOfOneFileAreSerialised) {
  auto data = std::make_shared<const std::string>(payload(200000, 6));
  std::atomic<int> inFlight{0}, most{0};
  auto log = std::make_shared<RangeLog>();
  Handler inner = ranged(data, log, 0, 0, 5ms);
  origin_.Answer("/same", [&, inner](const httplib::Request& req, httplib::Response& res) {
    int now = ++inFlight;
    int prev = most.load();
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    inner(req, res);
    // The body goes out after the handler: count it as running a little.
    std::this_thread::sleep_for(50ms);
    --inFlight;
  });
  std::string dest = Dest();
  Options a, b;
  a.URLs = b.URLs = {origin_.Url("/same")};
  a.DestPath = dest;
  b.DestPath = (dir_.path() / "." / "core.zip").string();
  Status sa, sb;
  std::thread ta([&] { sa = DownloadLargeAssetAtomic(Context::Background(), a); });
  std::thread tb([&] { sb = DownloadLargeAssetAtomic(Context::Background(), b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(sa) << sa.error().Text();
  ASSERT_TRUE(sb) << sb.error().Text();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(origin_.Hits("/same"), 2);
  EXPECT_TRUE(Read(dest) == *data);
}

// A proxy appearing while a direct download runs: the download stops,
// starts the next pass through the proxy first, and resumes there.
TEST_F(DownloaderTest, SwitchesToTheProxyWhileRunning) {
  ForwardProxy proxy;
  auto data = std::make_shared<const std::string>(payload(3 << 20, 8));
  auto log = std::make_shared<RangeLog>();
  origin_.Answer("/asset.zip", ranged(data, log, 0, 0, 20ms));  // about 4 s
  std::mutex mu;
  DownloadStrategy current;  // no proxy yet
  std::atomic<std::int64_t> progress{0};
  std::atomic<int> reports{0};
  Options o;
  o.URLs = {origin_.Url("/asset.zip")};
  o.DestPath = Dest();
  o.Strategy = [&] {
    std::lock_guard lock(mu);
    return current;
  };
  o.OnProgress = [&](std::int64_t done, std::int64_t, std::int64_t, std::int64_t) {
    progress = done;
    ++reports;
  };
  Status st;
  std::thread run([&] { st = DownloadLargeAssetAtomic(Context::Background(), o); });
  ASSERT_TRUE(test::Eventually([&] { return progress.load() > 0; }, 60s));
  {
    std::lock_guard lock(mu);
    current = DownloadStrategy{proxy.Url(), true};
  }
  run.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(Read(o.DestPath) == *data);
  std::vector<std::string> carried = proxy.Carried();
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_TRUE(carried[0].starts_with("/asset.zip bytes=")) << carried[0];
  EXPECT_GE(reports.load(), 1);
  ExpectNoLeftovers(o.DestPath);
}

// At most four attempts at once go to GitHub hosts.
TEST_F(DownloaderTest, GitHubHostsTakeFourAtOnce) {
  GitHubAt github(origin_.Url(""), origin_.Url(""));
  std::atomic<int> inFlight{0}, most{0};
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  origin_.Answer("/gh", [&](const httplib::Request&, httplib::Response& res) {
    int now = ++inFlight;
    int prev = most.load();
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    {
      // Hold the answer until five have arrived (which must not happen) or
      // a while has passed.
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 1s, [&] { return arrived >= 5; });
    }
    --inFlight;
    res.set_content("gh", "application/octet-stream");
  });
  std::vector<std::thread> runs;
  std::vector<Status> results(6);
  for (int i = 0; i < 6; ++i) {
    runs.emplace_back([&, i] {
      Options o;
      o.URLs = {origin_.Url("/gh")};
      o.DestPath = Dest("gh" + std::to_string(i));
      results[static_cast<std::size_t>(i)] = DownloadLargeAssetAtomic(Context::Background(), o);
    });
  }
  for (std::thread& t : runs) t.join();
  for (const Status& s : results) EXPECT_TRUE(s) << s.error().Text();
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 2);
}

}  // namespace
}  // namespace tev::downloader
