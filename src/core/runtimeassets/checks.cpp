
/*
 * Builds health records for the runtime core, the wintun DLL and the optional data files. statInto
 * records the path, presence, folder test, size and time, and checkImage adds the regular-file,
 * image-format and SHA-256 tests shared by the core and the DLL. CheckCoreAt then probes the
 * version, reusing the hash it has just computed, and CheckWintunAt reads the file's version
 * resource. A process-wide flag set by SetStockReconcileFlag, together with a pending journal
 * beside the core, marks the core unusable before the file is examined. CheckAssetAt picks the
 * check by the definition's key.
 */
#include <atomic>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "core/downloader/downloader.h"
#include "core/runtimeassets/assets.h"
#include "core/runtimeassets/internal.h"
#include "core/sys/error_text.h"
#include "core/sys/file_version.h"
#include "core/utils/files.h"

namespace tev::runtimeassets {
namespace fs = std::filesystem;

namespace {

// Process-wide and atomic, so checks on any thread see it. Only the test reset clears it again.
std::atomic<bool> stockReconcileFlag{false};

constexpr std::string_view kCoreLabel = "Ядро Mihomo";
constexpr std::string_view kWintunLabel = "DLL драйвера Wintun";

// What the checks share: the entry's identity, presence, folder test and the
// file's size and time. False when there is nothing more to examine.
bool statInto(AssetHealth& h, const fs::path& path, std::string_view missingError,
              std::string_view dirError) {
  // The path is recorded first, so even a missing entry reports where it was looked for.
  h.path = PathToUtf8(path);
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // An error from status is reported as missing, the same as an entry that does not exist.
  if (ec || !fs::exists(st)) {
    h.errorCode = kErrMissing;
    h.error = missingError;
    return false;
  }
  // A folder still counts as existing; only its errorCode tells it apart from a valid file.
  h.exists = true;
  if (fs::is_directory(st)) {
    h.errorCode = kErrIsDir;
    h.error = dirError;
    return false;
  }
  // A pipe or device that exists keeps size and modTime at their defaults, yet the function still
  // returns true. Callers reject it with their own isRegular test.
  if (fs::is_regular_file(st)) {
    // When file_size fails, it returns the all-ones value, which this cast turns into -1. The ec
    // it sets is then overwritten by the next call.
    h.size = static_cast<std::int64_t>(fs::file_size(path, ec));
    auto mtime = fs::last_write_time(path, ec);
    if (!ec) {
      // Converts the file clock to system time and truncates to whole seconds since the Unix
      // epoch, so a write 90.7 s after the epoch gives 90.
      auto sys = std::chrono::file_clock::to_sys(mtime);
      h.modTime = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    }
  }
  return true;
}

// A pipe or a device in an asset's place would block the reads below.
bool isRegular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

AssetHealth newHealth(std::string_view key, std::string_view label, bool required) {
  AssetHealth h;
  h.key = key;
  h.label = label;
  h.required = required;
  return h;
}

// Every content failure of an image shares the kErrInvalidPE code, whether the entry is not a
// regular file, fails the format test or cannot be hashed.
void failInvalid(AssetHealth& h, std::string error, std::string_view hint) {
  h.errorCode = kErrInvalidPE;
  h.error = std::move(error);
  h.hint = hint;
}

}  // namespace

void SetStockReconcileFlag() { stockReconcileFlag.store(true); }

bool StockReconcileFlag() { return stockReconcileFlag.load(); }

void detail::ResetStockReconcileFlagForTests() { stockReconcileFlag.store(false); }

Result<std::string> FileSHA256(const fs::path& path) {
  // Tested first because hashing a pipe or a device would block.
  if (!isRegular(path)) return Fail(Errorf("%s: не является обычным файлом", path));
  return downloader::FileSHA256(path);
}

namespace {

// The texts and the image check that tell the core's and Wintun's checks apart.
struct ImageCheck {
  std::string_view key, label;
  std::string_view missingError, dirError, missingHint;
  std::string_view notRegularError, badHint;
  // A plain function pointer, so only captureless lambdas fit. That is what lets the two table
  // instances be constexpr.
  Status (*validate)(const fs::path& path);
};

// Presence, folder, regular file, image format, then the hash: ready when
// all of them pass.
AssetHealth checkImage(const ImageCheck& c, const fs::path& path) {
  AssetHealth h = newHealth(c.key, c.label, true);
  if (!statInto(h, path, c.missingError, c.dirError)) {
    // Only a missing file gets the repair hint; a folder gets none.
    if (h.errorCode == kErrMissing) h.hint = c.missingHint;
    return h;
  }
  // Needed because statInto returns true for an existing pipe or device.
  if (!isRegular(path)) {
    failInvalid(h, std::string(c.notRegularError), c.badHint);
    return h;
  }
  if (auto s = c.validate(path); !s) {
    failInvalid(h, s.error().Text(), c.badHint);
    return h;
  }
  auto hash = FileSHA256(path);
  if (!hash) {
    failInvalid(h, hash.error().Text(), c.badHint);
    return h;
  }
  // valid and ready are set together, and sha256 is filled, only after all the tests have passed.
  h.valid = h.ready = true;
  h.sha256 = *hash;
  return h;
}

constexpr ImageCheck kCoreCheck{
    .key = "core",
    .label = kCoreLabel,
    .missingError = "файл ядра не найден",
    .dirError = "путь к ядру является каталогом, а не исполняемым файлом",
    .missingHint = "Используйте «Восстановить встроенные компоненты» или «Обновить ядро».",
    .notRegularError = "путь к ядру не является обычным файлом",
    .badHint = "Файл ядра повреждён или не является исполняемым файлом для текущей ОС.",
    .validate = [](const fs::path& p) { return ValidateExecutable(p, kCoreMinSize, kCoreMaxSize); },
};

// The DLL is a Windows image on every platform.
constexpr ImageCheck kWintunCheck{
    .key = "wintun",
    .label = kWintunLabel,
    .missingError = "wintun.dll не найден",
    .dirError = "путь wintun является каталогом, а не DLL-файлом",
    .missingHint = "Используйте «Восстановить встроенные компоненты» или «Установить драйвер».",
    .notRegularError = "путь wintun не является обычным файлом",
    .badHint = "Текущий wintun.dll повреждён или не является допустимой DLL Windows.",
    .validate =
        [](const fs::path& p) { return ValidateWindowsPE(p, kWintunMinSize, kWintunMaxSize); },
};

// While a stock replacement of the core is unfinished, the core is not
// usable whatever the file looks like.
bool stockReplacementPending(const fs::path& path) {
  // Both conditions are required: a journal without the flag does not block the core, and neither
  // does the flag alone.
  return StockReconcileFlag() && detail::JournalPending(path);
}

}  // namespace

AssetHealth CheckCoreAt(const Context& ctx, const fs::path& path) {
  // Returns before any stat, so exists, size and modTime keep their defaults even when the file is
  // present.
  if (stockReplacementPending(path)) {
    AssetHealth h = newHealth(kCoreCheck.key, kCoreCheck.label, true);
    h.path = PathToUtf8(path);
    h.errorCode = kErrInvalidPE;
    h.error = "Замена ядра не завершена; автозапуск отложен до восстановления";
    return h;
  }
  AssetHealth h = checkImage(kCoreCheck, path);
  if (!h.ready) return h;
  // Passes the hash computed by checkImage so the prober need not hash the file again. A failed
  // probe leaves ready true and only sets the version to unknown with a hint.
  if (auto v = detail::ProbeWithHash(ctx, path, h.sha256)) {
    h.version = *v;
    h.versionProbeOK = true;
  } else {
    h.version = kVersionUnknown;
    h.hint =
        "Определение версии не удалось или превышен таймаут, но формат файла ядра корректен; "
        "можно попробовать запустить напрямую.";
  }
  return h;
}

AssetHealth CheckWintunAt(const fs::path& path) {
  AssetHealth h = checkImage(kWintunCheck, path);
  if (!h.ready) return h;
  auto v = sys::GetFileVersion(path);
  // A failed version read does not fail the check; the DLL stays ready with the unknown-version
  // text.
  h.version = v ? *v : std::string(kVersionUnknown);
  return h;
}

AssetHealth CheckDataFileAt(std::string_view key, std::string_view label, const fs::path& path) {
  // Data files are not required. Only the missing and folder cases get an errorCode; the
  // non-regular and hash failures set just the error text, prefixed with the label, e.g. "GeoIP:
  // ...".
  AssetHealth h = newHealth(key, label, false);
  std::string lbl(label);
  if (!statInto(h, path, lbl + ": файл не найден", lbl + ": путь является каталогом")) return h;
  // Any content will do, but hashing a pipe or a device would never end.
  if (!isRegular(path)) {
    h.error = lbl + ": путь не является обычным файлом";
    return h;
  }
  auto hash = FileSHA256(path);
  if (!hash) {
    h.error = lbl + ": " + hash.error().Text();
    return h;
  }
  h.valid = h.ready = true;
  h.sha256 = *hash;
  return h;
}

AssetHealth CheckCore(const Context& ctx) { return CheckCoreAt(ctx, RuntimeCorePath()); }

AssetHealth CheckWintun() { return CheckWintunAt(CoreBinDir() / "wintun.dll"); }

AssetHealth CheckDataFile(std::string_view key, std::string_view label, std::string_view file) {
  return CheckDataFileAt(key, label, CoreBinDir() / PathFromUtf8(file));
}

AssetHealth CheckAssetAt(const Context& ctx, const RequiredAssetDef& def, const fs::path& path) {
  // Any key other than "core" and "wintun" is checked as a data file, including keys that are not
  // in the asset table.
  if (def.key == "core") return CheckCoreAt(ctx, path);
  if (def.key == "wintun") return CheckWintunAt(path);
  return CheckDataFileAt(def.key, def.label, path);
}

}  // namespace tev::runtimeassets
