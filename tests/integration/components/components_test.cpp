// Core, geodata and Wintun updates against a release server on 127.0.0.1
// that serves release descriptions and archives made here from the real
// devcore. After every failed update the old core is still in place and
// still runs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clash/runtime_settings.h"
#include "core/components/components.h"
#include "core/runtimeassets/runtimeassets.h"
#include "core/runtimeassets/store.h"
#include "core/utils/paths.h"
#include "core/utils/settings.h"
#include "echo_server.h"
#include "harness.h"
#include "support/process.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace tev::components {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Ok;
using test::ReadText;

constexpr std::string_view kAssetEntry = "mihomo-windows-amd64.exe";

// devcore with a trailer that tells copies apart, padded to the least size
// of a core; still the same program.
std::string devcoreMarked(std::string_view mark) {
  std::string bin = ReadText(TEV_DEVCORE_BIN);
  EXPECT_FALSE(bin.empty());
  if (bin.size() < runtimeassets::kCoreMinSize) bin.resize(runtimeassets::kCoreMinSize, '\0');
  return bin + "\n#" + std::string(mark) + "\n";
}

// Answers with `data`, ranges honoured; the first `cuts` answers break off
// after `cutAt` bytes. `ranges` collects the Range header of each request.
test::EchoServer::Handler servedWithCuts(std::shared_ptr<const std::string> data, int cuts,
                                         std::size_t cutAt,
                                         std::shared_ptr<std::vector<std::string>> ranges) {
  auto left = std::make_shared<std::atomic<int>>(cuts);
  auto mu = std::make_shared<std::mutex>();
  return [=](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(*mu);
      ranges->push_back(req.get_header_value("Range"));
    }
    bool cut = left->fetch_sub(1) > 0;
    res.set_content_provider(data->size(), "application/zip",
                             [=](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (cut && offset >= cutAt) return false;
                               std::size_t n = std::min<std::size_t>(length, 16 * 1024);
                               if (cut) n = std::min(n, cutAt - offset);
                               return sink.write(data->data() + offset, n);
                             });
  };
}

class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDirs(Dirs{root_ / "app", root_ / "data", root_ / "legacy", false});
    CreateDataSkeleton(root_ / "data");
    fs::create_directories(runtimeassets::CoreBinDir());
    oldCore_ = devcoreMarked("old");
    test::WriteText(core(), oldCore_);
    fs::permissions(core(), fs::perms(0755));
    ASSERT_TRUE(server_.Up());
    SetEndpoints({server_.Url(""), "owner/repo", server_.Url("")});
    downloader::SetGitHubBaseURLs(server_.Url(""), server_.Url(""));
    detail::SetReleaseWaitForTests(5s);
  }
  void TearDown() override {
    SetEndpoints({});
    downloader::SetGitHubBaseURLs("https://github.com", "https://api.github.com");
    detail::SetReleaseWaitForTests(5s);
  }

  static fs::path core() { return runtimeassets::RuntimeCorePath(); }
  static fs::path bin() { return runtimeassets::CoreBinDir(); }
  static fs::path staged() { return bin() / (std::string(runtimeassets::CoreFileName()) + ".new"); }

  // The asset's address for `tag`.
  std::string assetURL(const std::string& tag) const {
    return server_.Url("/owner/repo/releases/download/" + tag + "/mihomo-windows-amd64-" + tag +
                       ".zip");
  }
  // Publishes release `tag` as the latest: its description (the archive's
  // digest listed as `digest`, or the true one when empty) and the archive
  // served by `handler` (plainly when none).
  void publish(const std::string& tag, std::shared_ptr<const std::string> archive,
               std::string digest = "", test::EchoServer::Handler handler = nullptr) {
    std::string name = "mihomo-windows-amd64-" + tag + ".zip";
    if (digest.empty()) {
      fs::path copy = root_ / "digest-of";
      test::WriteText(copy, *archive);
      digest = "sha256:" + downloader::FileSHA256(copy).value_or("");
    }
    nlohmann::json release = {
        {"tag_name", tag},
        {"html_url", server_.Url("/owner/repo/releases/tag/" + tag)},
        {"assets",
         nlohmann::json::array(
             {{{"name", "mihomo-linux-amd64-" + tag + ".gz"},
               {"browser_download_url", server_.Url("/elsewhere.gz")}},
              {{"name", name}, {"browser_download_url", assetURL(tag)}, {"digest", digest}}})}};
    server_.Say("/repos/owner/repo/releases/latest", release.dump());
    server_.Say("/repos/owner/repo/releases/tags/" + tag, release.dump());
    if (!handler) {
      handler = [archive](const httplib::Request&, httplib::Response& res) {
        res.set_content(*archive, "application/zip");
      };
    }
    server_.Answer("/owner/repo/releases/download/" + tag + "/" + name, std::move(handler));
  }
  static std::shared_ptr<const std::string> archiveOf(const std::string& entryContent,
                                                      std::string_view entry = kAssetEntry) {
    return std::make_shared<const std::string>(
        test::MakeZip({{"README.md", "notes"}, {std::string(entry), entryContent}}));
  }

  // The old core is in place, nothing staged is left, and it still runs.
  void expectOldCoreRuns() {
    EXPECT_TRUE(ReadText(core()) == oldCore_);
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_FALSE(fs::exists(bin() / "clash.update.zip"));
    EXPECT_FALSE(fs::exists(core().string() + ".bak"));
    auto child = test::ChildProcess::Start({core().string(), "-v"});
    ASSERT_TRUE(Ok(child));
    EXPECT_EQ((*child)->Wait(20s), 0);
    EXPECT_NE((*child)->Stdout().find("Devcore v1.19.2-devcore"), std::string::npos)
        << (*child)->Stdout();
  }

  // The installed core running as a long-lived process: its file is busy.
  std::unique_ptr<test::ChildProcess> runCore() {
    fs::path home = root_ / "home";
    fs::create_directories(home);
    test::WriteText(home / "config.yaml", "external-controller: 127.0.0.1:0\nlog-level: debug\n");
    auto child = test::ChildProcess::Start(
        {core().string(), "-d", home.string(), "-f", (home / "config.yaml").string()});
    EXPECT_TRUE(Ok(child));
    if (!child) return nullptr;
    EXPECT_TRUE((*child)->WaitForOutput("Initial configuration complete", 20s))
        << (*child)->Stdout();
    return std::move(*child);
  }

  test::TempDir root_;
  test::EchoServer server_;
  std::string oldCore_;
};

TEST_F(ComponentsTest, LocalVersion) {
  EXPECT_EQ(GetLocalCoreVersion(Context::Background()), "v1.19.2-devcore");
  test::WriteText(core(), "not a program");
  EXPECT_EQ(GetLocalCoreVersion(Context::Background()), runtimeassets::kVersionUnknown);
  fs::remove(core());
  EXPECT_EQ(GetLocalCoreVersion(Context::Background()), "не установлено");
  fs::create_directories(core());
  EXPECT_EQ(GetLocalCoreVersion(Context::Background()), "не установлено");
}

// The check finds the asset; a newer tag offers an update, the same one
// does not.
TEST_F(ComponentsTest, LatestReleaseCheck) {
  std::string local = GetLocalCoreVersion(Context::Background());
  const std::pair<std::string, int> cases[] = {{"v1.20.0", 1}, {"v1.19.2", 0}, {"v1.18.9", -1}};
  for (const auto& [tag, want] : cases) {
    SCOPED_TRACE(tag);
    publish(tag, archiveOf("x"));
    Result<LatestCore> latest = CheckLatestCore(Context::Background(), std::nullopt);
    ASSERT_TRUE(Ok(latest));
    EXPECT_EQ(latest->tag, tag);
    EXPECT_EQ(latest->assetURL, assetURL(tag));
    EXPECT_EQ(latest->releaseURL, server_.Url("/owner/repo/releases/tag/" + tag));
    EXPECT_EQ(CompareCoreVersion(latest->tag, local).value_or(-9), want);
  }
}

// A proxy that is preferred but dead: the direct way answers next.
TEST_F(ComponentsTest, LatestReleaseCheckFallsBackToTheNextClient) {
  publish("v1.21.0", archiveOf("x"));
  downloader::DownloadStrategy viaDeadProxy{"http://127.0.0.1:" + std::to_string(test::FreePort()),
                                            true};
  Result<LatestCore> latest = CheckLatestCore(Context::Background(), viaDeadProxy);
  ASSERT_TRUE(Ok(latest));
  EXPECT_EQ(latest->tag, "v1.21.0");
}

TEST_F(ComponentsTest, LatestReleaseCheckFailures) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string wantErr;
  };
  const Case cases[] = {
      {"rate limited", "{}", 403, "GitHub API вернул HTTP 403"},
      {"no tag", R"({"assets":[]})", 200, "не удалось получить сведения о последней версии"},
      {"no windows asset", R"({"tag_name":"v2.0.0","assets":[{"name":"mihomo-linux-amd64.gz"}]})",
       200, "не найден mihomo windows amd64 release asset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Say("/repos/owner/repo/releases/latest", c.body, c.status);
    Result<LatestCore> latest = CheckLatestCore(Context::Background(), std::nullopt);
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error().Text(), c.wantErr);
  }
}

// Prepare stages the new core without touching the live one; commit swaps
// it in and the new file runs.
TEST_F(ComponentsTest, UpdatesTheCore) {
  std::string newCore = devcoreMarked("new v1.20.0");
  publish("v1.20.0-update", archiveOf(newCore));
  std::vector<std::int64_t> progress;
  Result<Staging> staging =
      PrepareCoreUpdate(Context::Background(), assetURL("v1.20.0-update"), std::nullopt,
                        [&](std::int64_t done, std::int64_t, std::int64_t, std::int64_t) {
                          progress.push_back(done);
                        });
  ASSERT_TRUE(Ok(staging));
  EXPECT_EQ(*staging, (Staging{{"stagedExe", staged().string()}, {"exePath", core().string()}}));
  EXPECT_TRUE(ReadText(core()) == oldCore_);
  EXPECT_TRUE(ReadText(staged()) == newCore);
  EXPECT_FALSE(fs::exists(bin() / "clash.update.zip"));
  Result<std::string> version = CommitCoreUpdate(Context::Background(), *staging);
  ASSERT_TRUE(Ok(version));
  EXPECT_EQ(*version, "v1.19.2-devcore");
  EXPECT_TRUE(ReadText(core()) == newCore);
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_FALSE(fs::exists(core().string() + ".bak"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(core()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
#endif
}

// Every way a prepare can fail leaves the old core, nothing staged.
TEST_F(ComponentsTest, FailedPreparesKeepTheOldCore) {
  std::string good = devcoreMarked("new");
  std::string bomb = test::MakeZip(
      {{std::string(kAssetEntry), std::string(runtimeassets::kCoreMaxSize + 1024 * 1024, '\0')}});
  test::ClaimUncompressedSize(bomb, 1024 * 1024);
  struct Case {
    std::string tag;
    std::shared_ptr<const std::string> archive;
    std::string digest;   // empty: the true one
    std::string wantErr;  // part of the error
  };
  const Case cases[] = {
      {"v2-corrupt", std::make_shared<const std::string>("PK\x03\x04 this is no archive"), "",
       "invalid zip archive: "},
      {"v2-digest", archiveOf(good), "sha256:" + std::string(64, 'b'), "SHA256 не совпадает"},
      {"v2-bomb", std::make_shared<const std::string>(bomb), "",
       "mihomo-windows-amd64.exe: entry 0 is larger than 314572800 bytes"},
      {"v2-not-executable", archiveOf(std::string(200 * 1024, 'x')), "", "(нет сигнатуры "},
      {"v2-no-exe", archiveOf(good, "mihomo-windows-amd64.bin"), "",
       "в zip не найден исполняемый файл .exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    publish(c.tag, c.archive, c.digest);
    Result<Staging> staging =
        PrepareCoreUpdate(Context::Background(), assetURL(c.tag), std::nullopt, nullptr);
    ASSERT_FALSE(staging);
    EXPECT_NE(staging.error().Text().find(c.wantErr), std::string::npos) << staging.error().Text();
    expectOldCoreRuns();
  }
  Result<Staging> blank = PrepareCoreUpdate(Context::Background(), "  ", std::nullopt, nullptr);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "URL загрузки ядра пуст");
}

// With the "mips" TUN stack chosen, a core that refuses it (devcore does by
// default) is not staged, and no switch to the smart core starts.
TEST_F(ComponentsTest, TheMipsStackBlocksACoreThatRefusesIt) {
  clash::TunConfig tun;
  tun.stack = "mips";
  ASSERT_TRUE(Ok(SaveSetting("tun", tun)));
  publish("v2-mips", archiveOf(devcoreMarked("new")));
  Result<Staging> staging =
      PrepareCoreUpdate(Context::Background(), assetURL("v2-mips"), std::nullopt, nullptr);
  ASSERT_FALSE(staging);
  EXPECT_TRUE(staging.error().Text().starts_with("замена ядра заблокирована при выбранном MIPS: "))
      << staging.error().Text();
  Status smart = InstallSmartCore(Context::Background());
  ASSERT_FALSE(smart);
  EXPECT_TRUE(smart.error().Text().starts_with("перед переключением Smart/stock выберите gVisor"));
  expectOldCoreRuns();
}

// A cancellation in the middle of the body ends the prepare at once.
TEST_F(ComponentsTest, CancelledDownload) {
  auto archive = archiveOf(devcoreMarked("new"));
  // Shared with the server's handler, which may outlive this test's body.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool finish = false;
  };
  auto gate = std::make_shared<Gate>();
  publish("v2-cancel", archive, "",
          [archive, gate](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                archive->size(), "application/zip",
                [archive, gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                  if (offset == 0) return sink.write(archive->data(), 64 * 1024);
                  // The first piece is out: hold the rest back until the test ends.
                  std::unique_lock lock(gate->mu);
                  gate->started = true;
                  gate->cv.notify_all();
                  gate->cv.wait_for(lock, 60s, [&] { return gate->finish; });
                  return false;
                });
          });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto prepare = std::async(std::launch::async, [&, c = ctx] {
    return PrepareCoreUpdate(c, assetURL("v2-cancel"), std::nullopt, nullptr);
  });
  bool started = false;
  {
    std::unique_lock lock(gate->mu);
    started = gate->cv.wait_for(lock, 30s, [&] { return gate->started; });
  }
  cancel();
  Result<Staging> staging = prepare.get();
  {
    std::lock_guard lock(gate->mu);
    gate->finish = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(started) << "the download never reached the body";
  ASSERT_FALSE(staging);
  EXPECT_TRUE(staging.error().Is(ErrCanceled)) << staging.error().Text();
  expectOldCoreRuns();
}

// A body that breaks off half-way is resumed from where it stopped.
TEST_F(ComponentsTest, ResumesADownloadThatDied) {
  std::string newCore = devcoreMarked("resumed");
  auto archive = archiveOf(newCore);
  auto ranges = std::make_shared<std::vector<std::string>>();
  std::size_t half = archive->size() / 2;
  publish("v2-resume", archive, "", servedWithCuts(archive, 1, half, ranges));
  Result<Staging> staging =
      PrepareCoreUpdate(Context::Background(), assetURL("v2-resume"), std::nullopt, nullptr);
  ASSERT_TRUE(Ok(staging));
  ASSERT_EQ(ranges->size(), 2u);
  EXPECT_EQ((*ranges)[0], "");
  // The second request asks for the rest: from a point past the start, no
  // further than where the first answer broke off.
  ASSERT_TRUE((*ranges)[1].starts_with("bytes=")) << (*ranges)[1];
  std::size_t from = std::stoul((*ranges)[1].substr(6));
  EXPECT_GT(from, 0u);
  EXPECT_LE(from, half);
  ASSERT_TRUE(Ok(CommitCoreUpdate(Context::Background(), *staging)));
  EXPECT_TRUE(ReadText(core()) == newCore);
}

// A running core holds its file: a commit that waits in vain leaves it
// untouched; once the core has ended the same staging goes through.
TEST_F(ComponentsTest, CommitWaitsForTheRunningCore) {
  std::string newCore = devcoreMarked("after lock");
  publish("v2-locked", archiveOf(newCore));
  Result<Staging> staging =
      PrepareCoreUpdate(Context::Background(), assetURL("v2-locked"), std::nullopt, nullptr);
  ASSERT_TRUE(Ok(staging));
  auto running = runCore();
  ASSERT_TRUE(running);
  detail::SetReleaseWaitForTests(1s);
  Result<std::string> held = CommitCoreUpdate(Context::Background(), *staging);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Text().starts_with("не удалось дождаться освобождения целевого файла: "))
      << held.error().Text();
  EXPECT_TRUE(ReadText(core()) == oldCore_);
  EXPECT_TRUE(fs::exists(staged()));
  running->Terminate();
  running->Wait(20s);
  running.reset();
  Result<std::string> version = CommitCoreUpdate(Context::Background(), *staging);
  ASSERT_TRUE(Ok(version));
  EXPECT_TRUE(ReadText(core()) == newCore);
}

TEST_F(ComponentsTest, CommitRefusesForeignStaging) {
  const Staging cases[] = {
      {},
      {{"stagedExe", staged().string()}},
      {{"stagedExe", ""}, {"exePath", core().string()}},
      {{"stagedExe", (root_ / "elsewhere").string()}, {"exePath", core().string()}},
      {{"stagedExe", staged().string()}, {"exePath", (root_ / "victim").string()}},
  };
  test::WriteText(staged(), devcoreMarked("staged"));
  fs::permissions(staged(), fs::perms(0755));
  for (const Staging& s : cases) {
    Result<std::string> r = CommitCoreUpdate(Context::Background(), s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("обновление ядра: ")) << r.error().Text();
  }
  EXPECT_TRUE(ReadText(core()) == oldCore_);
  EXPECT_FALSE(fs::exists(root_ / "victim"));
}

TEST_F(ComponentsTest, GeoData) {
  struct Case {
    std::string key;
    std::string body;
    std::string wantErr;  // empty: replaced
  };
  const Case cases[] = {
      {"geoip", std::string(4096, 'g'), ""},
      {"MMDB", std::string(2048, 'm'), ""},
      {"asn", std::string(100, 'a'),
       "проверка безопасности не пройдена: asn: аномальный размер файла: 100 bytes"},
      {"region", std::string(4096, 'r'), "unknown geo database key: region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    server_.Say("/geo/" + c.key, c.body);
    Result<fs::path> path = GeoDBPath(c.key);
    if (path) test::WriteText(*path, "old");
    Status st = UpdateGeoDB(Context::Background(), c.key, server_.Url("/geo/" + c.key),
                            std::nullopt, nullptr);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(Ok(st));
      EXPECT_EQ(ReadText(*path), c.body);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.wantErr);
      if (path) {
        EXPECT_EQ(ReadText(*path), "old");
      }
    }
  }
}

// The amd64 DLL out of the distribution archive, its version after commit;
// archives without it, or with a stub, are refused before anything is staged.
TEST_F(ComponentsTest, Wintun) {
#ifndef TEV_PE_VERSIONED
  GTEST_SKIP() << "no MinGW-w64 cross compiler here to build the PE fixture DLL";
#else
  std::string dll = ReadText(TEV_PE_VERSIONED);
  ASSERT_FALSE(dll.empty());
  if (dll.size() < runtimeassets::kWintunMinSize) dll.resize(runtimeassets::kWintunMinSize + 512);
  struct Case {
    std::string name;
    std::vector<test::ZipEntry> entries;
    std::string wantErr;  // part of the error; empty: installed
  };
  const Case cases[] = {
      {"no amd64 build",
       {{"wintun/bin/arm64/wintun.dll", dll}},
       "в архиве не найден amd64 wintun.dll"},
      {"a stub", {{"wintun/bin/amd64/wintun.dll", "MZ"}}, "wintun.dll: аномальный размер"},
      {"not a zip", {}, "недопустимый архив Wintun: "},
      {"good",
       {{"wintun/bin/arm64/wintun.dll", std::string(40000, 'a')},
        {"wintun\\bin\\amd64\\wintun.dll", dll}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = c.entries.empty() ? "not a zip" : test::MakeZip(c.entries);
    server_.Say("/builds/wintun-0.14.1.zip", archive);
    Result<Staging> staging = PrepareWintunRuntime(Context::Background(), std::nullopt, nullptr);
    EXPECT_FALSE(fs::exists(bin() / "wintun.dll.zip"));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(staging);
      EXPECT_NE(staging.error().Text().find(c.wantErr), std::string::npos)
          << staging.error().Text();
      EXPECT_FALSE(fs::exists(bin() / "wintun.dll.new"));
      continue;
    }
    ASSERT_TRUE(Ok(staging));
    Result<std::string> version = CommitWintunRuntime(Context::Background(), *staging);
    ASSERT_TRUE(Ok(version));
    EXPECT_EQ(*version, "0.14.513.65535");
    EXPECT_TRUE(ReadText(bin() / "wintun.dll") == dll);
  }
#endif
}

// The smart core from the first source that answers, the stock core kept;
// back to stock twice in a row, the model gone, the stock copy kept.
TEST_F(ComponentsTest, SmartCoreInstallAndRevert) {
  std::string smart = devcoreMarked("smart");
  server_.Say("/mirror/tevro/mihomo-smart-windows.zip",
              test::MakeZip({{"mihomo-smart.EXE", smart}}));
  server_.Say("/host/tevro/Model.bin", "model");
  Endpoints ep = GetEndpoints();
  ep.smartCoreURLs = {server_.Url("/host/tevro/mihomo-smart-windows.zip"),
                      server_.Url("/mirror/tevro/mihomo-smart-windows.zip")};
  ep.smartModelURLs = {server_.Url("/host/tevro/Model.bin")};
  SetEndpoints(ep);
  fs::path stock = bin() / runtimeassets::StockCoreFileName();

  ASSERT_TRUE(Ok(InstallSmartCore(Context::Background())));
  EXPECT_TRUE(ReadText(core()) == smart);
  EXPECT_TRUE(ReadText(stock) == oldCore_);
  EXPECT_EQ(ReadText(bin() / "Model.bin"), "model");
  EXPECT_TRUE(clash::IsSmartCoreActive());
  for (const char* left : {"smart-core.zip", "Model.bin.new"})
    EXPECT_FALSE(fs::exists(bin() / left));
  EXPECT_EQ(GetLocalCoreVersion(Context::Background()), "v1.19.2-devcore");

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Ok(RevertToStockCore()));
    EXPECT_FALSE(clash::IsSmartCoreActive());
    EXPECT_FALSE(fs::exists(bin() / "Model.bin"));
    EXPECT_TRUE(ReadText(stock) == oldCore_);
    expectOldCoreRuns();
  }
}

// A smart install that cannot get a program changes nothing.
TEST_F(ComponentsTest, SmartCoreFailuresChangeNothing) {
  struct Case {
    std::string name;
    std::string archive;  // empty: no source answers
    std::string wantErr;
  };
  const Case cases[] = {
      {"no source", "", "не удалось скачать смарт-ядро: HTTP 404"},
      {"no exe", test::MakeZip({{"core.bin", devcoreMarked("smart")}}),
       "не удалось распаковать смарт-ядро: exe не найден в архиве"},
      {"not a program", test::MakeZip({{"core.exe", std::string(200 * 1024, 'x')}}),
       "не удалось распаковать смарт-ядро: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/smart/" + std::to_string(&c - cases) + ".zip";
    if (!c.archive.empty()) server_.Say(path, c.archive);
    Endpoints ep = GetEndpoints();
    ep.smartCoreURLs = {server_.Url(path)};
    ep.smartModelURLs = {server_.Url("/none")};
    SetEndpoints(ep);
    Status st = InstallSmartCore(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.wantErr)) << st.error().Text();
    EXPECT_FALSE(clash::IsSmartCoreActive());
    EXPECT_FALSE(fs::exists(bin() / runtimeassets::StockCoreFileName()));
    for (const char* left : {"smart-core.zip", "Model.bin", "Model.bin.new"}) {
      EXPECT_FALSE(fs::exists(bin() / left)) << left;
    }
    expectOldCoreRuns();
  }
}

// A seed beside the application: devcore marked "seed", a Wintun image and
// the four data files, with their manifest.
std::string writeSeed() {
  fs::path seed = runtimeassets::SeedCoreBinDir();
  fs::create_directories(seed);
  std::string core = devcoreMarked("seed");
  test::WriteText(seed / std::string(runtimeassets::CoreFileName()), core);
  fs::permissions(seed / std::string(runtimeassets::CoreFileName()), fs::perms(0755));
  test::WriteText(seed / "wintun.dll", "MZ" + std::string(40 * 1024, '\0'));
  runtimeassets::SeedManifest manifest{"2025-01-01T00:00:00Z", {}};
  for (std::string name : {std::string(runtimeassets::CoreFileName()), std::string("wintun.dll"),
                           std::string("geoip.metadb"), std::string("geosite.dat"),
                           std::string("country.mmdb"), std::string("asn.dat")}) {
    if (!fs::exists(seed / name)) test::WriteText(seed / name, "seed data of " + name);
    runtimeassets::SeedAssetMeta m;
    m.name = name;
    m.path = "core/bin/" + name;
    m.source = "test";
    m.version = name == runtimeassets::CoreFileName() ? "v1.19.2-devcore" : "";
    m.size = static_cast<std::int64_t>(fs::file_size(seed / name));
    m.sha256 = runtimeassets::FileSHA256(seed / name).value_or("");
    manifest.assets.push_back(m);
  }
  test::WriteText(runtimeassets::SeedManifestPath(), nlohmann::json(manifest).dump(2));
  return core;
}

// The start-up reconcile never replaces a core the user put there; with the
// smart core active it works on the stock copy and says so.
TEST_F(ComponentsTest, ReconcileKeepsTheUsersCore) {
  writeSeed();
  Result<ReconcileOutcome> out = ReconcileBundledCore(Context::Background());
  ASSERT_TRUE(Ok(out));
  EXPECT_FALSE(out->changed) << out->message;
  EXPECT_TRUE(ReadText(core()) == oldCore_);
  EXPECT_TRUE(runtimeassets::StockReconcileFlag());

  ASSERT_TRUE(Ok(SaveSetting("smart_core", true)));
  out = ReconcileBundledCore(Context::Background());
  ASSERT_TRUE(Ok(out));
  EXPECT_TRUE(out->message.starts_with("Smart сохранён; stock backup: ")) << out->message;
  EXPECT_TRUE(ReadText(core()) == oldCore_);
}

// The explicit repair puts the seed core in place whatever was there; a
// seed core that no longer matches its manifest fails the repair, the core
// entry saying why, the live core untouched.
TEST_F(ComponentsTest, RepairFromTheSeed) {
  std::string seedCore = writeSeed();
  RepairOutcome first = RepairRuntimeAssets(Context::Background());
  ASSERT_FALSE(first.error) << first.error->Text();
  EXPECT_TRUE(first.status.coreReady);
  EXPECT_TRUE(ReadText(core()) == seedCore);
  EXPECT_TRUE(fs::exists(bin() / "geoip.metadb"));

  test::WriteText(runtimeassets::SeedCoreBinDir() / std::string(runtimeassets::CoreFileName()),
                  devcoreMarked("tampered"));
  RepairOutcome second = RepairRuntimeAssets(Context::Background());
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.status.assets["core"].errorCode, "exec_failed");
  EXPECT_EQ(second.status.assets["core"].error, second.error->Text());
  EXPECT_FALSE(second.status.coreReady);
  EXPECT_FALSE(second.status.ready);
  EXPECT_TRUE(ReadText(core()) == seedCore);

  ASSERT_TRUE(Ok(SaveSetting("smart_core", true)));
  RepairOutcome smart = RepairRuntimeAssets(Context::Background());
  ASSERT_TRUE(smart.error);
  EXPECT_TRUE(smart.error->Text().starts_with("Smart сохранён: восстановление активного Smart"));
}

}  // namespace
}  // namespace tev::components
