#include <system_error>

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "core/runtimeassets/internal.h"
#include "core/runtimeassets/repair.h"
#include "core/sys/error_text.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev::runtimeassets {
namespace fs = std::filesystem;

namespace {

bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return CleanPath(fs::absolute(a, ec)) == CleanPath(fs::absolute(b, ec));
}

bool regularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Renames `from` to `to`; across volumes, copies and deletes the source.
Status moveFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  fs::rename(from, to, ec);
  if (!ec) return {};
  if (auto s = CopyFile(from, to); !s) return s;
  fs::remove(from, ec);
  if (ec) return Fail(Errorf("remove %s: %s", from, sys::ErrorText(ec)));
  return {};
}

std::string stampNow() {
  std::tm t = LocalTime(SystemClock().Now());
  return Sprintf("%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                 t.tm_min, t.tm_sec);
}

// A leftover core or Wintun that differs from the runtime copy may be the
// only copy of something the user chose; it is kept aside, not deleted.
bool worthKeeping(std::string_view file, const fs::path& source, const fs::path& runtime) {
  if (file != CoreFileName() && file != "wintun.dll") return false;
  auto a = FileSHA256(source), b = FileSHA256(runtime);
  return !a || !b || *a != *b;
}

}  // namespace

Status MigrateLegacyAssets() {
  std::lock_guard lock(detail::AssetLock());
  fs::path bin = CoreBinDir();
  std::error_code ec;
  if (fs::create_directories(bin, ec)) fs::permissions(bin, fs::perms(kDirMode), ec);
  // When there is no legacy folder, its core/bin is our own; a source that is
  // the runtime folder itself must never be moved or cleaned up.
  std::vector<fs::path> sources;
  for (const fs::path& dir : {AppDir() / "core" / "bin", GetLegacyDataCoreBinDir(), DataDir()}) {
    if (!dir.empty() && !sameFile(dir, bin)) sources.push_back(dir);
  }
  std::string stamp = stampNow();
  std::vector<Error> errors;
  for (const RequiredAssetDef& def : RequiredAssets()) {
    fs::path name = PathFromUtf8(def.file);
    fs::path runtime = bin / name;
    // A slot whose replacement was interrupted belongs to the journal's
    // recovery: a file moved in now would be neither the old core nor the
    // new one, and the recovery would refuse to touch it for ever.
    if (detail::JournalPending(runtime)) {
      detail::Diagf("замена ядра не завершена, перенос прежней раскладки отложен: %s", runtime);
      continue;
    }
    for (const fs::path& dir : sources) {
      fs::path src = dir / name;
      if (!regularFile(src)) continue;
      if (!fs::exists(runtime, ec)) {
        if (auto s = moveFile(src, runtime); !s) {
          errors.push_back(Errorf("не удалось перенести %s: %v", src, s.error()));
          continue;
        }
        detail::Diagf("перенесён ресурс прежней раскладки: %s -> %s", src, runtime);
        break;  // the other sources wait for the next run
      }
      if (worthKeeping(def.file, src, runtime)) {
        fs::path keep = DataDir() / "backups" / "legacy-migrate" / stamp / name;
        if (auto s = moveFile(src, keep); !s) {
          errors.push_back(Errorf("не удалось сохранить %s: %v", src, s.error()));
        }
        continue;
      }
      fs::remove(src, ec);
      if (ec) errors.push_back(Errorf("не удалось удалить %s: %s", src, sys::ErrorText(ec)));
    }
  }
  return JoinErrors(errors, "; ");
}

}  // namespace tev::runtimeassets
