// Component updates through the controller against a geodata server on
// 127.0.0.1 whose answers a gate can hold: the task list and its events,
// merged requests, the limit of two downloads at once, cancelling and
// removing, the download route, the first-run fetch of missing geodata
// before the core (devcore) starts; and the core update against a release
// server serving archives made from devcore, with the running core stopped,
// swapped and started again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "core/clash/controller_client.h"
#include "core/components/components.h"
#include "core/downloader/downloader.h"
#include "echo_server.h"
#include "supervisor_fixture.h"
#include "support/local_server.h"
#include "support/zip_fixture.h"

namespace tev::appcore::test {
namespace {

// Every geodata answer is this long, and a held answer sends exactly half of it (32768 bytes)
// before it waits. So a non-empty partial file means a download is stuck at the gate, and a file
// of exactly this size means a whole answer replaced it.
constexpr std::size_t kGeoBodySize = 64 * 1024;

// Serves "/geo/<name>" with kGeoBodySize bytes. While held, every answer
// sends its first half and then waits for the gate to open. Names in
// `missing` answer 404. It counts the requests per name and the most
// answers in flight at once.
class GeoServer {
 public:
  // The route's capture group 1 is everything after "/geo/", so the handler sees the file name,
  // such as "asn.dat". The route is registered before Start, so no request can arrive unrouted.
  GeoServer() {
    server_.Http().Get(R"(/geo/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req.matches[1].str(), res);
    });
    EXPECT_TRUE(server_.Start());
  }
  // Opens the gate before stopping, so no content provider is still blocked in cv_.wait when the
  // server shuts down.
  ~GeoServer() {
    Release();
    server_.Stop();
  }

  std::string Url(const std::string& name) const { return server_.Url("/geo/" + name); }
  // Only answers that later ask for their second part block. An answer already past its wait is
  // not affected.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // The flag is cleared under mu_ and the notify follows the unlock. The waiting predicate reads
  // held_ under the same mutex, so a wakeup cannot be missed.
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Takes file names, not update keys. Nothing removes a name again, so the miss lasts for the
  // server's life.
  void Miss(const std::string& name) {
    std::lock_guard lock(mu_);
    missing_.insert(name);
  }
  // Counts every request, 404s included. It uses find rather than operator[], so asking about an
  // unseen name gives 0 without adding an entry.
  int Hits(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(name);
    return it == hits_.end() ? 0 : it->second;
  }
  // An answer counts from the moment it passes the 404 check until its release callback runs. A
  // held download therefore shows up here, which tests poll to know it has reached the gate.
  int InFlight() const {
    std::lock_guard lock(mu_);
    return inFlight_;
  }
  // A high-water mark that is never reset, so it reports the peak over the whole test.
  int MaxInFlight() const {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  void serve(const std::string& name, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      // The count is taken before the missing check, so refused requests count as hits too.
      ++hits_[name];
      if (missing_.contains(name)) {
        res.status = 404;
        return;
      }
      // For example, with one answer held a second one raises inFlight_ to 2 and maxInFlight_ to
      // max(1, 2) = 2.
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    }
    // httplib calls the provider again with offset equal to the bytes sent so far, until
    // kGeoBodySize bytes have gone out.
    res.set_content_provider(
        kGeoBodySize, "application/octet-stream",
        [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // The first call (offset 0) never waits, so every answer delivers its first half even
          // while held. Later calls block; cv_.wait releases mu_ while it sleeps.
          if (offset > 0) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return !held_; });
          }
          // First call: 65536 / 2 = 32768 'g' bytes. The second call comes with offset 32768 and
          // sends 65536 - 32768 = 32768 more. The write's result is handed back as the provider's
          // result.
          std::string part(offset == 0 ? kGeoBodySize / 2 : kGeoBodySize - offset, 'g');
          return sink.write(part.data(), part.size());
        },
        [this](bool) {
          // The releaser runs whether the answer completed or was cut off (the ignored bool tells
          // which). That keeps inFlight_ balanced for cancelled downloads. It is only set up on
          // the non-404 path, which is the path that incremented the count.
          std::lock_guard lock(mu_);
          --inFlight_;
        });
  }

  tev::test::LocalServer server_;
  // Guards held_, missing_, hits_ and the two counters. It is mutable so the const getters can
  // lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::set<std::string> missing_;
  std::map<std::string, int> hits_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
};

// Maps each update key, as used in event names and the task store, to its file name both in the
// core bin dir and on the server.
const std::map<std::string, std::string> kGeoFiles = {{"geoip", "geoip.metadb"},
                                                      {"geosite", "geosite.dat"},
                                                      {"mmdb", "country.mmdb"},
                                                      {"asn", "asn.dat"}};

// The preferences with every geodata link on `server`.
AppBehavior pointedAt(AppBehavior b, const GeoServer& server) {
  // Changes only the four links on the copy it was given and keeps every other preference. Each
  // URL's name matches a value in kGeoFiles.
  b.geoIpLink = server.Url("geoip.metadb");
  b.geoSiteLink = server.Url("geosite.dat");
  b.mmdbLink = server.Url("country.mmdb");
  b.asnLink = server.Url("asn.dat");
  return b;
}

// Returns 0 both for a missing file and for an empty one, so tests use "> 0" to mean some data was
// written.
std::uintmax_t sizeOf(const fs::path& p) {
  std::error_code ec;
  std::uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

class ComponentUpdates : public SupervisorFixture {
 protected:
  // The links are saved before the test starts any update, so every download goes to geo_. A null
  // clock is passed on to build unchanged.
  Controller& makePointed(Clock* clock = nullptr) {
    Controller& c = build(clock, QuietProxy());
    EXPECT_TRUE(Ok(c.Behavior.SetAndSave(pointedAt(c.Behavior.Get(), geo_))));
    return c;
  }
  // The names of the events that start with `prefix`, in order.
  std::vector<std::string> eventsStarting(std::string_view prefix) const {
    // Keeps the order and the repeats of the recorded names.
    std::vector<std::string> out;
    for (const std::string& n : sink_.Names()) {
      if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
  }
  // The last task list sent to the page, by key.
  std::map<std::string, UpdateTaskState> lastTaskList() const {
    // Each tasks-sync event carries the whole list, so the map is cleared at every such event and
    // only the last one survives. The result is empty if no list was sent or the last list was
    // empty.
    std::map<std::string, UpdateTaskState> out;
    for (const auto& e : sink_.Events()) {
      if (e.name != "component-update-tasks-sync") continue;
      out.clear();
      for (const auto& s : e.args[0]) out[s["key"]] = s.get<UpdateTaskState>();
    }
    return out;
  }

  GeoServer geo_;
};

TEST(ComponentUpdateTaskStore, ChangesSendTheWholeListAndRemovalsOnlyWhenSomethingGoes) {
  tev::test::RecordingSink sink;
  ComponentUpdateTaskStore store(sink);
  auto state = [](std::string key, std::string status) {
    UpdateTaskState s;
    s.key = std::move(key);
    s.status = std::move(status);
    return s;
  };
  store.Set("geoip", state("geoip", "running"));
  store.Set("asn", state("asn", "error"));
  store.Set("core-update", state("core-update", "success"));
  store.Set("mmdb", state("mmdb", "cancelled"));
  // Each Set sends one list, whether it adds a key or not. The fourth list carries all four tasks.
  ASSERT_EQ(sink.Events().size(), 4u);
  EXPECT_EQ(sink.Events().back().args[0].size(), 4u);
  EXPECT_EQ(store.Get("asn")->status, "error");
  EXPECT_FALSE(store.Get("geosite"));

  store.Remove("geosite");  // nothing there: no list
  EXPECT_EQ(sink.Events().size(), 4u);
  // The error, success and cancelled tasks are cleared and only the running one stays, with a
  // single list sent for the change.
  store.ClearFinished();
  ASSERT_EQ(sink.Events().size(), 5u);
  std::vector<UpdateTaskState> left = store.Snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, "geoip");
  store.ClearFinished();  // nothing finished: no list
  EXPECT_EQ(sink.Events().size(), 5u);
  // Removing the last task sends an empty list rather than nothing.
  store.Remove("geoip");
  ASSERT_EQ(sink.Events().size(), 6u);
  EXPECT_TRUE(sink.Events().back().args[0].empty());
  for (const auto& e : sink.Events()) EXPECT_EQ(e.name, "component-update-tasks-sync");
}

TEST_F(ComponentUpdates, AGeodataUpdateReplacesTheFileAndEndsAsAFreshSuccess) {
  // The fake clock is never advanced, so the start time and the finish time both equal its Now.
  FakeClock clock;
  Controller& c = makePointed(&clock);
  c.UpdateGeoDatabaseAsync(Context::Background(), "geosite");
  ASSERT_TRUE(sink_.WaitFor("geo-update-geosite-success"));
  // The job's end follows its success.
  ASSERT_TRUE(Eventually([&] { return eventsStarting("geo-update-").size() >= 4; }));
  // The size matches the full answer, so the whole download replaced the file.
  EXPECT_EQ(sizeOf(runtimeassets::CoreBinDir() / "geosite.dat"), kGeoBodySize);
  // The job is bracketed by active-sync events: one before its start and one after its success.
  EXPECT_EQ(eventsStarting("geo-update-"),
            (std::vector<std::string>{"geo-update-active-sync", "geo-update-geosite-start",
                                      "geo-update-geosite-success", "geo-update-active-sync"}));
  UpdateTaskState done = *c.UpdateTasks.Get("geosite");
  // Seconds since the epoch, the unit the task's timestamps use.
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  EXPECT_EQ(done.title, "Обновление GEOSITE");
  EXPECT_EQ(done.status, "success");
  EXPECT_EQ(done.progress, 1);
  EXPECT_EQ(done.startedAt, 0);
  EXPECT_EQ(done.finishedAt, now);
  EXPECT_EQ(lastTaskList().at("geosite"), done);
  // The first list showed the task running.
  for (const auto& e : sink_.Events()) {
    if (e.name != "component-update-tasks-sync") continue;
    // Only the earliest list is checked, because of the break below. Its first entry is the only
    // task in this test.
    UpdateTaskState first = e.args[0][0].get<UpdateTaskState>();
    EXPECT_EQ(first.status, "running");
    EXPECT_EQ(first.stage, "downloading");
    EXPECT_EQ(first.startedAt, now);
    break;
  }
}

TEST_F(ComponentUpdates, ASecondRequestForOneFileJoinsTheRunningDownload) {
  Controller& c = makePointed();
  // Holding the answer keeps the first download mid-transfer, so the second request surely
  // overlaps it.
  geo_.Hold();
  c.UpdateGeoDatabaseAsync(Context::Background(), "geoip");
  ASSERT_TRUE(Eventually([&] { return geo_.InFlight() == 1; }));
  c.UpdateGeoDatabaseAsync(Context::Background(), "geoip");
  // The second request is answered with busy and adds no second active key.
  ASSERT_TRUE(sink_.WaitFor("geo-update-geoip-busy"));
  EXPECT_EQ(c.GeoUpdates.ActiveKeys(), std::vector<std::string>{"geoip"});
  geo_.Release();
  ASSERT_TRUE(sink_.WaitFor("geo-update-geoip-success"));
  // A single request at the server shows the second call reused the running download.
  EXPECT_EQ(geo_.Hits("geoip.metadb"), 1);
  EXPECT_EQ(eventsStarting("geo-update-geoip-"),
            (std::vector<std::string>{"geo-update-geoip-start", "geo-update-geoip-busy",
                                      "geo-update-geoip-success"}));
  // The key leaves the active set after the success event, so this waits for it.
  ASSERT_TRUE(Eventually([&] { return c.GeoUpdates.ActiveKeys().empty(); }));
}

TEST_F(ComponentUpdates, UpdatingAllRunsTwoDownloadsAtOnceAndJoinsTheRunningOnes) {
  Controller& c = makePointed();
  // geosite is held first. Updating all then has to join geosite's download and queue the rest
  // behind the two-download limit.
  geo_.Hold();
  c.UpdateGeoDatabaseAsync(Context::Background(), "geosite");
  ASSERT_TRUE(Eventually([&] { return geo_.InFlight() == 1; }));
  c.UpdateAllGeoDatabasesAsync(Context::Background());
  ASSERT_TRUE(Eventually([&] { return geo_.InFlight() == 2; }));
  // All four keys count as active and asn has started, yet only two answers have reached the
  // server; the other two are waiting.
  ASSERT_TRUE(sink_.WaitFor("geo-update-asn-start"));
  ASSERT_TRUE(Eventually([&] { return c.GeoUpdates.ActiveKeys().size() == 4; }));
  // Two answers held, the two other updates waiting for a slot.
  EXPECT_EQ(geo_.InFlight(), 2);
  geo_.Release();
  ASSERT_TRUE(sink_.WaitFor("geo-update-all-success", std::chrono::seconds(30)));
  // A peak of 2 shows the limit was never exceeded while the gate was released.
  EXPECT_EQ(geo_.MaxInFlight(), 2);
  for (const auto& [key, file] : kGeoFiles) {
    // One hit per file, geosite included, so the bulk update did not fetch geosite again.
    EXPECT_EQ(geo_.Hits(file), 1) << file;
    EXPECT_EQ(c.UpdateTasks.Get(key)->status, "success") << key;
  }
  EXPECT_EQ(eventsStarting("geo-update-all-"),
            (std::vector<std::string>{"geo-update-all-start", "geo-update-all-success"}));
}

TEST_F(ComponentUpdates, FailuresEndAsErrorsAndUpdatingAllReportsEveryFailedKey) {
  Controller& c = makePointed();
  geo_.Miss("asn.dat");
  geo_.Miss("geoip.metadb");
  // An unknown key gets an error event with a message and never creates a task.
  c.UpdateGeoDatabaseAsync(Context::Background(), "nosuch");
  c.UpdateAllGeoDatabasesAsync(Context::Background());
  ASSERT_TRUE(sink_.WaitFor("geo-update-all-error", std::chrono::seconds(90)));
  std::string text;
  bool unknownReported = false;
  for (const auto& e : sink_.Events()) {
    // Keeps the argument of the last all-error event.
    if (e.name == "geo-update-all-error") text = e.args[0];
    if (e.name == "geo-update-nosuch-error") {
      unknownReported = e.args[0] == "Неизвестный тип базы: nosuch";
    }
  }
  EXPECT_TRUE(unknownReported);
  EXPECT_FALSE(c.UpdateTasks.Get("nosuch"));
  // The failed entries are "key: message" joined by "; ". Either geoip or asn may come first, so
  // both prefixes are accepted.
  EXPECT_TRUE(text.starts_with("geoip: ") || text.starts_with("asn: ")) << text;
  EXPECT_NE(text.find("; "), std::string::npos) << text;
  EXPECT_NE(text.find("asn: "), std::string::npos) << text;
  for (const char* key : {"geoip", "asn"}) {
    UpdateTaskState failed = *c.UpdateTasks.Get(key);
    EXPECT_EQ(failed.status, "error") << key;
    EXPECT_FALSE(failed.error.empty()) << key;
    EXPECT_NE(failed.finishedAt, 0) << key;
  }
  // geosite is not refused, so one failing file does not stop the others.
  EXPECT_EQ(c.UpdateTasks.Get("geosite")->status, "success");
  EXPECT_EQ(eventsStarting("geo-update-asn-").back(), "geo-update-asn-error");
}

TEST_F(ComponentUpdates, ACancelledDownloadIsPausedAndRemovingItDeletesThePartialFile) {
  Controller& c = makePointed();
  geo_.Hold();
  fs::path partial = runtimeassets::CoreBinDir() / "asn.dat.tmp";
  c.UpdateGeoDatabaseAsync(Context::Background(), "asn");
  ASSERT_TRUE(Eventually([&] { return sizeOf(partial) > 0; }));
  // Cancelling ends the task as cancelled with the pause text, and leaves both the partial file
  // and the old asn.dat as they were.
  c.CancelUpdateTask("asn");
  ASSERT_TRUE(sink_.WaitFor("geo-update-asn-cancelled"));
  UpdateTaskState paused = *c.UpdateTasks.Get("asn");
  EXPECT_EQ(paused.status, "cancelled");
  EXPECT_EQ(paused.error, "Приостановлено");
  EXPECT_TRUE(fs::exists(partial));  // kept for resumption
  EXPECT_EQ(ReadText(runtimeassets::CoreBinDir() / "asn.dat"), "stand-in geodata");

  // Removal deletes the partial file and the task entry.
  c.RemoveUpdateTask("asn");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(c.UpdateTasks.Get("asn"));

  // Removed while it runs: nothing of it is left once the call returns.
  c.UpdateGeoDatabaseAsync(Context::Background(), "asn");
  ASSERT_TRUE(Eventually([&] { return sizeOf(partial) > 0; }));
  c.RemoveUpdateTask("asn");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(c.UpdateTasks.Get("asn"));
  // No later list brings the removed task back.
  EXPECT_TRUE(lastTaskList().empty());
}

TEST_F(ComponentUpdates, DownloadsGoThroughTheRunningCore) {
  Controller& c = makePointed();
  // With no core running, the strategy is the default value.
  EXPECT_EQ(c.getDynamicStrategy(), downloader::DownloadStrategy{});
  runUserCore(c);
  // Once the user core runs, downloads go through its mixed port, with the second field false.
  EXPECT_EQ(c.getDynamicStrategy(), (downloader::DownloadStrategy{
                                        "http://127.0.0.1:" + std::to_string(mixedPort_), false}));
}

TEST_F(ComponentUpdates, AFirstStartFetchesMissingGeodataBeforeTheCoreStarts) {
  // Removes all four files, then creates an empty geosite.dat and a non-empty country.mmdb.
  for (const auto& [key, file] : kGeoFiles) fs::remove(runtimeassets::CoreBinDir() / file);
  WriteText(runtimeassets::CoreBinDir() / "geosite.dat", "");  // empty counts as missing
  WriteText(runtimeassets::CoreBinDir() / "country.mmdb", "kept");
  Controller& c = makePointed();
  runUserCore(c);
  EXPECT_EQ(sizeOf(runtimeassets::CoreBinDir() / "geoip.metadb"), kGeoBodySize);
  EXPECT_EQ(sizeOf(runtimeassets::CoreBinDir() / "geosite.dat"), kGeoBodySize);
  EXPECT_EQ(sizeOf(runtimeassets::CoreBinDir() / "asn.dat"), kGeoBodySize);
  // country.mmdb keeps its content and was never requested, so only missing or empty files are
  // fetched.
  EXPECT_EQ(ReadText(runtimeassets::CoreBinDir() / "country.mmdb"), "kept");
  EXPECT_EQ(geo_.Hits("country.mmdb"), 0);
}

TEST_F(ComponentUpdates, AFailedFirstRunFetchIsOnlyLogged) {
  // geoip.metadb is both absent and refused, so its first-run fetch must fail.
  fs::remove(runtimeassets::CoreBinDir() / "geoip.metadb");
  geo_.Miss("geoip.metadb");
  Controller& c = makePointed();
  runUserCore(c);
  bool warned = false;
  // Looks through every log entry for the warning that names the failed file.
  for (const auto& e : logger::Buffer().GetAll()) {
    warned = warned || e.payload.starts_with(
                           "Не удалось подготовить рабочие ресурсы: Не удалось загрузить "
                           "geoip.metadb: ");
  }
  EXPECT_TRUE(warned);
}

// A host that takes the request and never answers (a blocked download
// site): the fetch gets half of the start's time, and the core still starts
// within the start's deadline.
TEST_F(ComponentUpdates, AFetchThatNeverEndsLeavesTheStartItsTime) {
  fs::remove(runtimeassets::CoreBinDir() / "geoip.metadb");
  // Accepts connections and never answers, so the geoip fetch can only end by timing out.
  tev::test::BlackHole hole;
  Controller& c = makePointed();
  AppBehavior b = c.Behavior.Get();
  b.geoIpLink = Sprintf("http://127.0.0.1:%d/geoip.metadb", hole.Port());
  ASSERT_TRUE(Ok(c.Behavior.SetAndSave(b)));
  // Saves a desired state with the core on for kProfileID, so EnsureCoreRunning has a start to
  // make.
  ASSERT_TRUE(Ok(c.Desired.SetAndSave(true, false, false, kProfileID, "rule")));
  // The whole start, fetch included, must fit in these 10 s.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(Ok(c.EnsureCoreRunning(ctx)));
  cancel();
  EXPECT_TRUE(c.GetAppState().isRunning);
  // The fetch never completed, so no geoip file appears.
  EXPECT_FALSE(fs::exists(runtimeassets::CoreBinDir() / "geoip.metadb"));
  bool warned = false;
  for (const auto& e : logger::Buffer().GetAll()) {
    warned = warned || e.payload.starts_with("Не удалось подготовить рабочие ресурсы: ");
  }
  EXPECT_TRUE(warned);
}

TEST_F(ComponentUpdates, ABlankLinkSkipsItsFile) {
  for (const auto& [key, file] : kGeoFiles) fs::remove(runtimeassets::CoreBinDir() / file);
  AppBehavior b = pointedAt(AppBehavior{}, geo_);
  // A link of only spaces counts as blank.
  b.asnLink = "  ";
  // Calls the asset preparation directly, without a controller.
  ASSERT_TRUE(Ok(EnsureRuntimeAssets(Context::Background(), b)));
  EXPECT_FALSE(fs::exists(runtimeassets::CoreBinDir() / "asn.dat"));
  EXPECT_EQ(geo_.Hits("asn.dat"), 0);
  // The other links are still fetched, once each.
  EXPECT_EQ(geo_.Hits("geoip.metadb"), 1);
}

// devcore with a trailer that tells copies apart, padded to the least size
// of a core; still the same program.
std::string markedDevcore(std::string_view mark) {
  std::string bin = ReadText(TEV_DEVCORE_BIN);
  // The padding goes before the trailer, so the result is at least kCoreMinSize plus the trailer's
  // length.
  if (bin.size() < runtimeassets::kCoreMinSize) bin.resize(runtimeassets::kCoreMinSize, '\0');
  return bin + "\n#" + std::string(mark) + "\n";
}

class CoreUpdates : public ComponentUpdates {
 protected:
  // The base SetUp runs first. Then the release server is started and both the component endpoints
  // and the GitHub base URLs are pointed at it, so checks and downloads stay local.
  void SetUp() override {
    ComponentUpdates::SetUp();
    ASSERT_TRUE(release_.Up());
    components::SetEndpoints({release_.Url(""), "owner/repo", release_.Url("")});
    downloader::SetGitHubBaseURLs(release_.Url(""), release_.Url(""));
  }
  // Opens the gate before the base TearDown, so no held archive answer stays blocked. It then
  // restores the empty endpoints and the public GitHub URLs for later tests.
  void TearDown() override {
    holdArchive(false);
    ComponentUpdates::TearDown();
    components::SetEndpoints({});
    downloader::SetGitHubBaseURLs("https://github.com", "https://api.github.com");
  }
  // Publishes `tag` as the latest release with an archive holding `exe`;
  // its listed digest is the archive's unless `digest` is given.
  void publish(const std::string& tag, const std::string& exe, std::string digest = "") {
    // A shared pointer to const is captured by the handler and by each provider, so the archive
    // outlives publish and is shared by every request.
    auto archive = std::make_shared<const std::string>(
        tev::test::MakeZip({{"README.md", "notes"}, {"mihomo-windows-amd64.exe", exe}}));
    // The digest comes from hashing a written copy of the archive. If hashing fails, value_or
    // leaves "sha256:" with nothing after it.
    if (digest.empty()) {
      WriteText(root_ / "digest-of", *archive);
      digest = "sha256:" + downloader::FileSHA256(root_ / "digest-of").value_or("");
    }
    std::string name = "mihomo-windows-amd64-" + tag + ".zip";
    // The download path follows GitHub's release-asset layout under the owner/repo set in SetUp.
    std::string path = "/owner/repo/releases/download/" + tag + "/" + name;
    nlohmann::json release = {
        {"tag_name", tag},
        {"html_url", release_.Url("/owner/repo/releases/tag/" + tag)},
        {"assets", nlohmann::json::array({{{"name", name},
                                           {"browser_download_url", release_.Url(path)},
                                           {"digest", digest}}})}};
    // The same release JSON answers both the latest-release and the by-tag lookup. A later publish
    // replaces the latest.
    release_.Say("/repos/owner/repo/releases/latest", release.dump());
    release_.Say("/repos/owner/repo/releases/tags/" + tag, release.dump());
    release_.Answer(path, [this, archive](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          archive->size(), "application/zip",
          [this, archive](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // Half the archive, then the rest once the gate opens.
            if (offset > 0) {
              std::unique_lock lock(gateMu_);
              gateCv_.wait(lock, [this] { return !gateHeld_; });
            }
            // Sends real archive bytes from offset. For example, a 1001-byte archive goes out as
            // 500 bytes, then the remaining 501 once the gate opens.
            std::size_t n = offset == 0 ? archive->size() / 2 : archive->size() - offset;
            return sink.write(archive->data() + offset, n);
          });
    });
  }
  // Works like GeoServer's gate: the flag is set under gateMu_ and the notify follows the unlock.
  void holdArchive(bool held) {
    {
      std::lock_guard lock(gateMu_);
      gateHeld_ = held;
    }
    gateCv_.notify_all();
  }
  // Waits for the task to end; its final state.
  UpdateTaskState finished(Controller& c, const std::string& key) {
    // Requires both a non-running state and the runner no longer running the key, so the runner's
    // own end is included. It waits up to 60 s.
    EXPECT_TRUE(Eventually(
        [&] {
          auto s = c.UpdateTasks.Get(key);
          return s && s->status != "running" && !c.Tasks.IsRunning(key);
        },
        std::chrono::seconds(60)));
    // Returns an empty state if none exists, so the later expectations fail instead of
    // dereferencing nothing.
    return c.UpdateTasks.Get(key).value_or(UpdateTaskState{});
  }
  // The stages the task went through, as the page saw them, repeats dropped.
  std::vector<std::string> stagesOf(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& e : sink_.Events()) {
      if (e.name != "component-update-tasks-sync") continue;
      for (const auto& s : e.args[0]) {
        if (s["key"] != key) continue;
        // Each step reads "status/stage". A success with an empty stage gives "success/".
        std::string step = s["status"].get<std::string>() + "/" + s["stage"].get<std::string>();
        if (out.empty() || out.back() != step) out.push_back(step);
      }
    }
    return out;
  }

  // Guards gateHeld_ for the archive providers.
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateHeld_ = false;
  tev::test::EchoServer release_;  // last: stopped before the gate goes
};

TEST_F(CoreUpdates, AnUpdateStopsTheRunningCoreSwapsItAndStartsItAgain) {
  Controller& c = makePointed();
  runUserCore(c);
  std::uint32_t before = CorePid();
  ASSERT_NE(before, 0u);
  // A copy of devcore whose bytes differ from the running core, so the swap can be seen in the
  // file.
  std::string newCore = markedDevcore("new v1.20.0");
  publish("v1.20.0", newCore);
  c.UpdateCoreComponentAsync(Context::Background());
  UpdateTaskState done = finished(c, "core-update");
  EXPECT_EQ(done.status, "success") << done.error;
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(done.title, "Обновление ядра Mihomo");
  // The runtime core is now byte for byte the published executable.
  EXPECT_TRUE(ReadText(runtimeassets::RuntimeCorePath()) == newCore);
  AppState s = c.GetAppState();
  EXPECT_TRUE(s.isRunning);
  EXPECT_EQ(s.activeConfig, kProfileID);
  // A different pid shows the core was stopped and started again, and the /configs call shows its
  // controller API answers.
  EXPECT_NE(CorePid(), before);
  EXPECT_TRUE(Ok(clash::doKernelGetWithContext(Context::Background(), "/configs")));
  std::vector<std::string> stages = stagesOf("core-update");
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages.front(), "running/preparing");
  // The second-to-last step is committing, right before the success.
  EXPECT_EQ(stages[stages.size() - 2], "running/committing");
  EXPECT_EQ(stages.back(), "success/");
  std::vector<std::string> order;
  for (const std::string& n : sink_.Names()) {
    // Keeps the core-* events except core-restarted, plus delay-cache-clear, in the order they
    // were sent.
    if (n.starts_with("core-") && n != "core-restarted") order.push_back(n);
    if (n == "delay-cache-clear") order.push_back(n);
  }
  // The runner's start and end around the transaction's own.
  EXPECT_EQ(order, (std::vector<std::string>{"core-update-start", "core-update-start",
                                             "core-version-updated", "delay-cache-clear",
                                             "core-update-success", "core-update-success"}));
}

TEST_F(CoreUpdates, AFailedPrepareLeavesTheOldCoreRunning) {
  Controller& c = makePointed();
  runUserCore(c);
  std::uint32_t before = CorePid();
  std::string oldCore = ReadText(runtimeassets::RuntimeCorePath());
  // Its own tag: the downloader remembers a release's digests by address.
  publish("v1.20.1", markedDevcore("new"), "sha256:" + std::string(64, 'b'));
  c.UpdateCoreComponentAsync(Context::Background());
  UpdateTaskState failed = finished(c, "core-update");
  EXPECT_EQ(failed.status, "error");
  EXPECT_TRUE(failed.error.starts_with("Ошибка подготовки: ")) << failed.error;
  EXPECT_NE(failed.finishedAt, 0);
  // Neither the file nor the pid changed: a failed prepare never touched the running core.
  EXPECT_TRUE(ReadText(runtimeassets::RuntimeCorePath()) == oldCore);
  EXPECT_EQ(CorePid(), before);
  EXPECT_TRUE(c.GetAppState().isRunning);
  EXPECT_TRUE(sink_.WaitFor("core-update-error"));
}

TEST_F(CoreUpdates, ACancelledUpdateIsPausedAndTheCoreKeepsRunning) {
  Controller& c = makePointed();
  runUserCore(c);
  std::uint32_t before = CorePid();
  std::string oldCore = ReadText(runtimeassets::RuntimeCorePath());
  // The gate is held before publishing, so the archive download stops halfway.
  holdArchive(true);
  publish("v1.20.2", markedDevcore("new"));
  c.UpdateCoreComponentAsync(Context::Background());
  ASSERT_TRUE(Eventually([&] {
    auto s = c.UpdateTasks.Get("core-update");
    // Cancels only once bytes have arrived, so the cancel hits a download in progress.
    return s && s->stage == "downloading" && s->bytesDone > 0;
  }));
  c.CancelUpdateTask("core-update");
  ASSERT_TRUE(Eventually([&] {
    auto s = c.UpdateTasks.Get("core-update");
    return s && s->status == "cancelled";
  }));
  UpdateTaskState paused = *c.UpdateTasks.Get("core-update");
  // The same pause text as a cancelled geodata download.
  EXPECT_EQ(paused.error, "Приостановлено");
  EXPECT_NE(paused.finishedAt, 0);
  EXPECT_TRUE(ReadText(runtimeassets::RuntimeCorePath()) == oldCore);
  EXPECT_EQ(CorePid(), before);
  EXPECT_TRUE(c.GetAppState().isRunning);
}

TEST_F(CoreUpdates, AFailedCommitStartsTheOldCoreAgain) {
  Controller& c = makePointed();
  runUserCore(c);
  std::uint32_t before = CorePid();
  std::string oldCore = ReadText(runtimeassets::RuntimeCorePath());
  publish("v1.20.3", markedDevcore("new"));
  // A core file nobody may replace.
  if (!tev::test::SetImmutable(runtimeassets::RuntimeCorePath(), true)) {
    GTEST_SKIP() << "no immutable files here";
  }
  // Set to 500 ms for this update and back to 5 s once it has finished.
  components::detail::SetReleaseWaitForTests(500ms);
  c.UpdateCoreComponentAsync(Context::Background());
  UpdateTaskState failed = finished(c, "core-update");
  // Immutability is cleared right after the task ends, so later tests and teardown can write the
  // file.
  tev::test::SetImmutable(runtimeassets::RuntimeCorePath(), false);
  components::detail::SetReleaseWaitForTests(5s);
  EXPECT_EQ(failed.status, "error");
  EXPECT_TRUE(failed.error.starts_with("Ошибка применения: ")) << failed.error;
  EXPECT_EQ(failed.startedAt, 0);
  EXPECT_TRUE(ReadText(runtimeassets::RuntimeCorePath()) == oldCore);
  EXPECT_TRUE(c.GetAppState().isRunning);
  // The old core file is kept but the pid changed, so the old core was stopped and started again.
  EXPECT_NE(CorePid(), before);
  EXPECT_TRUE(Ok(clash::doKernelGetWithContext(Context::Background(), "/configs")));
}

TEST_F(CoreUpdates, TheCheckTellsWhetherANewerCoreExists) {
  Controller& c = makePointed();
  struct Case {
    std::string tag;
    std::string event;
  };
  // Compared with the local "v1.19.2-devcore": v1.20.0 reports an update, and v1.19.2 reports
  // none.
  for (const Case& k :
       {Case{"v1.20.0", "core-update-available"}, Case{"v1.19.2", "core-update-none"}}) {
    publish(k.tag, markedDevcore(k.tag));
    c.CheckCoreUpdateAsync(Context::Background());
    ASSERT_TRUE(sink_.WaitFor(k.event)) << k.tag;
    nlohmann::json arg;
    for (const auto& e : sink_.Events()) {
      // Takes the argument of the last event with that name, so each pass reads its own result.
      if (e.name == k.event) arg = e.args[0];
    }
    EXPECT_EQ(arg["local"], "v1.19.2-devcore") << arg.dump();
    EXPECT_EQ(arg["remote"], k.tag) << arg.dump();
  }
}

TEST_F(CoreUpdates, WithoutWriteAccessTheUpdateIsRefused) {
  Controller& c = makePointed();
  // 0555 takes away write permission on the core bin dir.
  fs::permissions(runtimeassets::CoreBinDir(), fs::perms(0555));
  bool writable = c.IsCoreBinWritable();
  // The refusal is synchronous: the state is read right after the call, without waiting.
  if (!writable) {
    c.UpdateCoreComponentAsync(Context::Background());
    UpdateTaskState refused = *c.UpdateTasks.Get("core-update");
    EXPECT_EQ(refused.status, "error");
    EXPECT_TRUE(refused.error.starts_with("Для обновления ядра нужны права администратора"));
    EXPECT_TRUE(sink_.WaitFor("notify-error"));
    EXPECT_FALSE(c.Tasks.IsRunning("core-update"));
  }
  // Permissions are restored before any skip, so teardown can still clean the directory.
  fs::permissions(runtimeassets::CoreBinDir(), fs::perms(0755));
  EXPECT_TRUE(c.IsCoreBinWritable());
  // A user who can still write despite 0555 cannot test the refusal, so the test is skipped.
  if (writable) GTEST_SKIP() << "this user writes everywhere";
}

}  // namespace
}  // namespace tev::appcore::test
