// The core executable: its local version, the latest release, and the
// prepare and commit of an update.
#include <mutex>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/tun_probe.h"
#include "core/runtimeassets/runtimeassets.h"
#include "core/utils/files.h"
#include "internal.h"

namespace tev::components {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Cap passed to the downloader as maxDownload: 200 × 1024 × 1024 = 209,715,200 bytes. The first
// factor is int64, so the product is computed in 64 bits.
constexpr std::int64_t kCoreDownloadMax = std::int64_t{200} * 1024 * 1024;

// gEndpoints is read and written only through SetEndpoints and GetEndpoints under this mutex.
// GetEndpoints returns a copy, so callers work on a snapshot without holding the lock.
std::mutex gEndpointsMu;  // guards gEndpoints; taken alone
Endpoints gEndpoints;

// The core's file name with ".new" appended, in the core bin folder. Prepare and commit both build
// the path this way, so commit can compare the record against it.
std::string stagedCoreName() { return std::string(runtimeassets::CoreFileName()) + ".new"; }

// Asks one client for the latest release.
Result<CoreReleaseInfo> fetchLatest(const Context& ctx, const downloader::HttpClient& client,
                                    const Endpoints& ep) {
  net::HttpRequest req;
  // The host and repository come from the endpoints snapshot, giving
  // "<gitHubAPI>/repos/<coreRepository>/releases/latest".
  req.url = ep.gitHubAPI + "/repos/" + ep.coreRepository + "/releases/latest";
  req.headers = {"User-Agent: Tevrolan-CoreUpdateChecker", "Accept: application/vnd.github+json"};
  Result<net::HttpResponse> res = client.Do(ctx, std::move(req));
  if (!res) return Fail(res.error());
  // Any status outside 200–299 fails before decoding, so an error body is never parsed as a
  // release.
  if (res->status < 200 || res->status > 299) {
    return Fail(Sprintf("GitHub API вернул HTTP %d", res->status));
  }
  return DecodeCoreRelease(res->body);
}

// The executable checks a new core must pass before it may replace ours.
Status checkNewCore(const Context& ctx, const fs::path& exe) {
  // The size bounds are checked first, then the TUN replacement check. The first failing status is
  // returned unchanged.
  if (Status st = ValidateExecutable(exe, runtimeassets::kCoreMinSize, runtimeassets::kCoreMaxSize);
      !st) {
    return st;
  }
  return clash::validateReplacementTun(ctx, exe);
}

// Case-insensitive suffix test: "Mihomo.EXE" matches, "mihomo.exe.txt" does not.
bool isExeEntry(const ZipEntryInfo& e) { return ToLowerASCII(e.name).ends_with(".exe"); }

}  // namespace

void SetEndpoints(Endpoints endpoints) {
  std::lock_guard lock(gEndpointsMu);
  gEndpoints = std::move(endpoints);
}

Endpoints GetEndpoints() {
  std::lock_guard lock(gEndpointsMu);
  return gEndpoints;
}

namespace {

std::string localCoreVersion(const Context& ctx) {
  fs::path core = runtimeassets::RuntimeCorePath();
  std::error_code ec;
  // Uses error_code overloads, so a filesystem error does not throw. If exists() fails it returns
  // false, and the result is the "not installed" text.
  if (!fs::exists(core, ec) || fs::is_directory(core, ec)) return "не установлено";
  Result<std::string> v = runtimeassets::ProbeCoreVersion(ctx, core);
  // A failed probe and an empty version string both map to kVersionUnknown.
  if (!v || v->empty()) return std::string(runtimeassets::kVersionUnknown);
  return *v;
}

}  // namespace

std::string GetLocalCoreVersion(const Context& ctx) {
  // Holds CoreProbeLock, the lock that prepare, commit and the smart-core switch also take, so a
  // probe never runs in the middle of a replacement.
  std::lock_guard lock(clash::CoreProbeLock());
  return localCoreVersion(ctx);
}

Result<LatestCore> CheckLatestCore(const Context& ctx,
                                   const std::optional<downloader::DownloadStrategy>& strategy) {
  // Works on a snapshot: a SetEndpoints call during the loop does not change this check.
  Endpoints ep = GetEndpoints();
  std::optional<Error> lastErr;
  std::optional<CoreReleaseInfo> release;
  for (const downloader::HttpClient& client : downloader::BuildOrderedClients(strategy, 60s)) {
    Result<CoreReleaseInfo> r = fetchLatest(ctx, client, ep);
    if (!r) {
      lastErr = r.error();
      // Once the context is done, the remaining clients are skipped, and lastErr keeps this
      // client's error.
      if (ctx.Done()) break;
      continue;
    }
    // A release without a tag_name is skipped without recording an error. If every client answers
    // like that, the generic message below is returned.
    if (!r->tag_name.empty()) {
      release = std::move(*r);
      break;
    }
  }
  if (!release) {
    if (lastErr) return Fail(*lastErr);
    return Fail("не удалось получить сведения о последней версии");
  }
  // The pointer points into `release`, which lives until the return below copies the fields it
  // needs.
  const ReleaseAsset* asset = ChooseCoreAsset(*release);
  if (!asset) return Fail("не найден mihomo windows amd64 release asset");
  return LatestCore{release->tag_name, asset->browser_download_url, release->html_url};
}

Result<Staging> PrepareCoreUpdate(const Context& ctx, std::string_view url,
                                  const std::optional<downloader::DownloadStrategy>& strategy,
                                  const ProgressFunc& onProgress) {
  // The lock is held through the download and unpack, so a version probe waits until staging ends.
  std::lock_guard lock(clash::CoreProbeLock());
  fs::path bin = runtimeassets::CoreBinDir();
  detail::ArchiveStage stage;
  stage.url = std::string(TrimSpace(url));
  stage.zipPath = bin / "clash.update.zip";
  stage.stagedPath = bin / stagedCoreName();
  // A blank or whitespace-only URL also deletes the leftovers of an earlier prepare, so a later
  // commit cannot install a stale staged core.
  if (stage.url.empty()) {
    std::error_code ec;
    fs::remove(stage.zipPath, ec);
    fs::remove(stage.stagedPath, ec);
    return Fail("URL загрузки ядра пуст");
  }
  stage.userAgent = "Tevrolan-CoreUpdater";
  stage.maxDownload = kCoreDownloadMax;
  stage.maxEntry = runtimeassets::kCoreMaxSize;
  stage.mode = 0755;
  // A core runs with the user's rights: the release's own digest is checked
  // when the release lists one.
  stage.verifyGitHubSHA = true;
  stage.match = isExeEntry;
  stage.invalidArchive = "invalid zip archive: %v";
  stage.noEntry = "в zip не найден исполняемый файл .exe";
  // Captures ctx by reference. StageFromArchive calls it only within this function, while ctx is
  // still alive.
  stage.checkStaged = [&ctx](const fs::path& exe) { return checkNewCore(ctx, exe); };
  std::error_code ec;
  // The error is ignored here; a missing folder shows up as a download failure.
  fs::create_directories(bin, ec);
  if (Status st = detail::StageFromArchive(ctx, stage, strategy, onProgress); !st) {
    return Fail(st.error());
  }
  // CommitCoreUpdate looks up exactly these two keys; both paths are stored as UTF-8.
  return Staging{{"stagedExe", PathToUtf8(stage.stagedPath)},
                 {"exePath", PathToUtf8(runtimeassets::RuntimeCorePath())}};
}

Result<std::string> CommitCoreUpdate(const Context& ctx, const Staging& staging) {
  std::lock_guard lock(clash::CoreProbeLock());
  auto staged = staging.find("stagedExe");
  auto target = staging.find("exePath");
  // A missing or empty key fails before any file is touched.
  if (staged == staging.end() || target == staging.end() || staged->second.empty() ||
      target->second.empty()) {
    return Fail("обновление ядра: отсутствует staging-информация");
  }
  // Only the files a prepare stages and replaces: the record passes through
  // other hands on its way here.
  fs::path stagedPath = runtimeassets::CoreBinDir() / stagedCoreName();
  fs::path targetPath = runtimeassets::RuntimeCorePath();
  // Only the path that stagedCoreName gives and the runtime core path are accepted. A record
  // naming any other file is rejected.
  if (PathFromUtf8(staged->second) != stagedPath || PathFromUtf8(target->second) != targetPath) {
    return Fail("обновление ядра: staging-информация не относится к подготовленному ядру");
  }
  // Checked again because the staged file sat on disk between prepare and commit.
  if (Status st = checkNewCore(ctx, stagedPath); !st) return Fail(st.error());
  if (Status st = detail::InstallStaged(stagedPath, targetPath,
                                        "не удалось заменить ядро через Helper: %w");
      !st) {
    return Fail(st.error());
  }
  // Calls localCoreVersion directly because CoreProbeLock is already held. The result is probed
  // from the newly installed core.
  return localCoreVersion(ctx);
}

}  // namespace tev::components
