// The smart core: installed from its archive in place of the stock core,
// which is kept beside it, and switched back.
#include <fstream>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/runtime_settings.h"
#include "core/clash/tun_probe.h"
#include "core/runtimeassets/runtimeassets.h"
#include "core/sys/process.h"
#include "core/utils/files.h"
#include "core/utils/settings.h"
#include "internal.h"

namespace tev::components {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Neither the archive nor the model has a digest to check against; the
// size cap keeps a broken source from filling the disk.
constexpr std::uint64_t kSmartDownloadMax = std::uint64_t{300} * 1024 * 1024;

// GET `url` into `dest` (truncated); any status but 200 fails.
Status fetchTo(const Context& ctx, const downloader::HttpClient& client, const std::string& url,
               const fs::path& dest) {
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(Sprintf("create %s", PathToUtf8(dest)));
  std::uint64_t written = 0;
  bool tooLarge = false;
  net::HttpRequest req;
  req.url = url;
  req.headers = {"User-Agent: tevrolan"};
  req.maxRedirects = 10;
  req.onData = [&](long status, std::string_view chunk) {
    if (status != 200) return true;  // the body of an error is not kept
    written += chunk.size();
    if (written > kSmartDownloadMax) {
      tooLarge = true;
      return false;
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return static_cast<bool>(out);
  };
  Result<net::HttpResponse> res = client.Do(ctx, std::move(req));
  out.close();
  if (tooLarge) return Fail(Sprintf("больше %d bytes", kSmartDownloadMax));
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail(Sprintf("HTTP %d", res->status));
  if (!out) return Fail(Sprintf("write %s", PathToUtf8(dest)));
  return {};
}

// The first source that answers 200, into `dest`.
Status fetchFirst(const Context& ctx, const std::vector<std::string>& urls, const fs::path& dest) {
  downloader::HttpClient client;
  client.timeout = 120s;
  std::optional<Error> last;
  for (const std::string& url : urls) {
    Status st = fetchTo(ctx, client, url, dest);
    if (st) return {};
    last = st.error();
    if (ctx.Done()) break;
  }
  detail::RemoveQuietly(dest);
  if (last) return Fail(*last);
  return Fail("нет источников");
}

Status unpackSmart(const fs::path& zipPath, const fs::path& exe) {
  Result<ZipReader> zip = ZipReader::Open(zipPath);
  if (!zip) return Fail(zip.error());
  std::optional<ZipEntryInfo> entry =
      zip->Find([](const ZipEntryInfo& e) { return ToLowerASCII(e.name).ends_with(".exe"); });
  if (!entry) return Fail("exe не найден в архиве");
  if (Status st = zip->Extract(entry->index, exe, runtimeassets::kCoreMaxSize, 0755); !st) {
    return st;
  }
  // Code from a source without a digest: it must at least be a program of
  // a core's size before it replaces ours.
  return ValidateExecutable(exe, runtimeassets::kCoreMinSize, runtimeassets::kCoreMaxSize);
}

// The model is optional: a failure leaves the old one (or none).
void installModel(const Context& ctx, const std::vector<std::string>& urls, const fs::path& bin) {
  fs::path staged = bin / "Model.bin.new";
  if (!fetchFirst(ctx, urls, staged)) return;
  std::error_code ec;
  fs::rename(staged, bin / "Model.bin", ec);
  if (ec) detail::RemoveQuietly(staged);
}

fs::path stockCore() { return runtimeassets::CoreBinDir() / runtimeassets::StockCoreFileName(); }

}  // namespace

Status InstallSmartCore(const Context& ctx) {
  std::lock_guard lock(clash::CoreProbeLock());
  if (Status st = clash::CheckSmartCoreSwitch(); !st) return st;
  fs::path bin = runtimeassets::CoreBinDir();
  std::error_code ec;
  fs::create_directories(bin, ec);
  Endpoints ep = GetEndpoints();
  detail::RemoveOnExit zip{bin / "smart-core.zip"};
  if (Status st = fetchFirst(ctx, ep.smartCoreURLs, zip.path); !st) {
    return Fail(Errorf("не удалось скачать смарт-ядро: %w", st.error()));
  }
  detail::RemoveOnExit exe{bin / sys::ExecutableFileName("clash.smart.new")};
  if (Status st = unpackSmart(zip.path, exe.path); !st) {
    return Fail(Errorf("не удалось распаковать смарт-ядро: %w", st.error()));
  }
  installModel(ctx, ep.smartModelURLs, bin);
  fs::path core = runtimeassets::RuntimeCorePath();
  if (!fs::exists(stockCore(), ec)) {
    if (Status st = CopyFile(core, stockCore()); !st) {
      return Fail(Errorf("не удалось сохранить резервную копию стокового ядра: %w", st.error()));
    }
  }
  if (Status st = ReplaceFileWithBackup(exe.path, core); !st) {
    return Fail(Errorf("не удалось заменить ядро: %w", st.error()));
  }
  return SaveSetting("smart_core", true);
}

Status RevertToStockCore() {
  std::lock_guard lock(clash::CoreProbeLock());
  if (Status st = clash::CheckSmartCoreSwitch(); !st) return st;
  std::error_code ec;
  if (fs::exists(stockCore(), ec)) {
    fs::path core = runtimeassets::RuntimeCorePath();
    fs::path tmp = core;
    tmp += ".stock.tmp";
    Status st = CopyFile(stockCore(), tmp);
    if (st) st = ReplaceFileWithBackup(tmp, core);
    if (!st) {
      detail::RemoveQuietly(tmp);
      return st;
    }
    detail::RemoveQuietly(runtimeassets::CoreBinDir() / "Model.bin");
  }
  return SaveSetting("smart_core", false);
}

}  // namespace tev::components
