#include "core/utils/migration.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/casefold.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "core/logger/logger.h"
#include "core/sys/error_text.h"
#include "core/sys/file.h"
#include "core/sys/process.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr const char* kMetaFile = ".migration.json";
constexpr const char* kErrorFile = ".migration_error.json";
constexpr const char* kLockFile = ".migration.lock";
constexpr const char* kBackupFolder = "Norvikan_data_migration_backup";
constexpr const char* kAsideSuffix = ".migrated_delete_me";
constexpr auto kStaleLockAge = std::chrono::seconds(600);
// A migration that runs long keeps its lock fresh, so that no other process
// mistakes it for an abandoned one and starts a second copy beside it.
constexpr auto kLockRefreshEvery = std::chrono::seconds(60);

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(SystemClock().Now().time_since_epoch())
      .count();
}

std::string backupStamp() {
  std::tm tm = LocalTime(SystemClock().Now());
  return Sprintf("%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Lower-cased UTF-8 text of a path with "/" separators on every platform.
std::string genericKey(const fs::path& p) {
  auto u8 = p.generic_u8string();
  return ToLowerASCII(std::string(u8.begin(), u8.end()));
}

// ---- walking ------------------------------------------------------------

enum class Kind { kDir, kFile, kOther };

// Directories are walked only when they are real folders (a link to a folder
// could lead in a circle); files are copied through links; sockets, pipes and
// devices are passed over, since opening them could block for ever.
Result<Kind> kindOf(const fs::path& p) {
  std::error_code ec;
  fs::file_status ls = fs::symlink_status(p, ec);
  if (ec) return Fail(sys::PathError("lstat", p, ec));
  if (fs::is_directory(ls)) return Kind::kDir;
  if (fs::is_regular_file(ls)) return Kind::kFile;
  if (fs::is_symlink(ls)) {
    fs::file_status st = fs::status(p, ec);
    if (!ec && fs::is_regular_file(st)) return Kind::kFile;
  }
  return Kind::kOther;
}

Result<std::vector<fs::path>> sortedChildren(const fs::path& dir) {
  std::vector<fs::path> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(sys::PathError("open", dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return Fail(sys::PathError("readdir", dir, ec));
  std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) {
    return a.generic_u8string() < b.generic_u8string();
  });
  return names;
}

using Visitor = std::function<Status(const fs::path& rel, Kind kind)>;

// Visits every entry below `root` in lexical order, except skipped ones;
// a skipped folder is not entered.
Status walkTree(const fs::path& root, const fs::path& rel, const Visitor& visit) {
  auto children = sortedChildren(root / rel);
  if (!children) return Fail(children.error());
  for (const fs::path& name : *children) {
    fs::path childRel = rel.empty() ? name : rel / name;
    if (detail::ShouldSkipMigrationFile(childRel)) continue;
    auto kind = kindOf(root / childRel);
    if (!kind) return Fail(kind.error());
    if (auto s = visit(childRel, *kind); !s) return s;
    if (*kind == Kind::kDir) {
      if (auto s = walkTree(root, childRel, visit); !s) return s;
    }
  }
  return {};
}

// ---- copying -------------------------------------------------------------

unsigned permBits(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec) return kFileMode;
  return static_cast<unsigned>(st.permissions() & fs::perms::mask);
}

// A folder the copy creates takes the source folder's mode, but stays
// usable by its owner so the copy can go on into it; a folder that exists
// already (the data folder itself, its standard folders) keeps its mode.
Status makeDirLike(const fs::path& dst, const fs::path& src) {
  std::error_code ec;
  bool created = fs::create_directories(dst, ec);
  if (ec) return Fail(sys::PathError("mkdir", dst, ec));
  if (created) fs::permissions(dst, static_cast<fs::perms>(permBits(src) | 0700), ec);
  return {};
}

// Whether `dst` is `src` itself (a hard link, or a path that leads back
// through a link): opening it for writing would empty the source.
bool sameFile(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  return fs::equivalent(src, dst, ec) && !ec;
}

Status copyFileBytes(const fs::path& src, const fs::path& dst) {
  if (sameFile(src, dst)) return Fail(Errorf("файл копируется сам в себя: %s", dst));
  std::ifstream in(src, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", src, std::generic_category().message(errno)));
  // The copy stays writable by its owner, so that a later migration can
  // overwrite it even when the legacy file was read-only.
  auto out =
      sys::OutputFile::Open(dst, sys::OutputFile::Mode::kCreateOrTruncate, permBits(src) | 0600);
  if (!out) return Fail(out.error());
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (auto s = out->Write({buf.data(), n}); !s) return s;
  }
  if (in.bad()) return Fail(Errorf("read %s: I/O error", src));
  // The legacy folder is deleted once the copy is verified: the copy must
  // be on the disk by then, not in a cache a power cut would empty.
  if (auto s = out->Sync(); !s) return s;
  return out->Close();
}

// Whether two files hold the same bytes; an error when either cannot be read.
Result<bool> sameContents(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x) return Fail(Errorf("open %s: %s", a, std::generic_category().message(errno)));
  if (!y) return Fail(Errorf("open %s: %s", b, std::generic_category().message(errno)));
  std::vector<char> bx(1 << 16), by(1 << 16);
  while (true) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.bad() || y.bad()) return Fail(Errorf("read %s: I/O error", x.bad() ? a : b));
    if (x.gcount() != y.gcount()) return false;
    if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    if (x.gcount() == 0 || !x || !y) return !x && !y;
  }
}

// ---- records -------------------------------------------------------------

std::string encode(const ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status writeMeta(const fs::path& dataDir, const MigrationMeta& m) {
  ordered_json j{{"version", m.version},
                 {"from", m.from},
                 {"to", m.to},
                 {"migratedAt", m.migratedAt},
                 {"sourceDeleted", m.sourceDeleted}};
  if (!m.deleteError.empty()) j["deleteError"] = m.deleteError;
  return WriteFileAtomic(dataDir / kMetaFile, encode(j), kFileMode);
}

void writeMigrationError(const fs::path& legacy, const fs::path& dataDir, const std::string& text) {
  ordered_json j{{"from", PathToUtf8(legacy)},
                 {"to", PathToUtf8(dataDir)},
                 {"at", nowUnix()},
                 {"error", text},
                 {"recoverable", true}};
  (void)WriteFileAtomic(dataDir / kErrorFile, encode(j), kFileMode);
}

std::optional<ordered_json> readJsonObject(const fs::path& p) {
  auto text = ReadFile(p);
  if (!text) return std::nullopt;
  ordered_json j = ordered_json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

template <typename T>
bool field(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// ---- the lock ------------------------------------------------------------

class MigrationLock {
 public:
  static Result<MigrationLock> Acquire(const fs::path& dataDir);
  MigrationLock(MigrationLock&& o) noexcept
      : path_(std::exchange(o.path_, {})), touched_(o.touched_) {}
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;
  MigrationLock& operator=(MigrationLock&&) = delete;
  ~MigrationLock() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  void KeepFresh();

 private:
  explicit MigrationLock(fs::path p)
      : path_(std::move(p)), touched_(std::chrono::steady_clock::now()) {}
  fs::path path_;
  std::chrono::steady_clock::time_point touched_;
};

// A lock left by a process that no longer runs, or one that nobody has
// refreshed for ten minutes, belongs to nobody.
bool lockIsStale(const fs::path& lock) {
  std::error_code ec;
  auto mtime = fs::last_write_time(lock, ec);
  if (ec) return false;
  if (fs::file_time_type::clock::now() - mtime > kStaleLockAge) return true;
  auto text = ReadFile(lock);
  if (!text) return false;
  std::string t(TrimSpace(*text));
  std::uint32_t pid = 0;
  auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (err != std::errc() || end != t.data() + t.size() || pid == 0) return false;
  return !sys::ProcessAlive(pid);
}

Result<MigrationLock> MigrationLock::Acquire(const fs::path& dataDir) {
  fs::path path = dataDir / kLockFile;
  std::error_code ec;
  if (fs::exists(path, ec) && lockIsStale(path)) fs::remove(path, ec);
  auto file = sys::OutputFile::Open(path, sys::OutputFile::Mode::kCreateNew, 0600);
  if (!file) return Fail(file.error());
  MigrationLock lock(path);
  if (auto s = file->Write(Sprintf("%d\n", sys::CurrentProcessId())); !s) return Fail(s.error());
  if (auto s = file->Close(); !s) return Fail(s.error());
  return lock;
}

void MigrationLock::KeepFresh() {
  auto now = std::chrono::steady_clock::now();
  if (now - touched_ < kLockRefreshEvery) return;
  touched_ = now;
  std::error_code ec;
  fs::last_write_time(path_, fs::file_time_type::clock::now(), ec);
}

// ---- steps ---------------------------------------------------------------

std::string absoluteText(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  return PathToUtf8(CleanPath(abs));
}

// Whether two paths name one folder. When both exist the file system decides,
// which sees through links, junctions, short 8.3 names and relative paths;
// otherwise their absolute texts are compared without regard to letter case
// in any script, as the file systems of Windows compare names.
bool sameDirectory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  return EqualFold(absoluteText(a), absoluteText(b));
}

// True when `inner` lies below `outer`: one of its ancestors is `outer`.
bool below(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path p = fs::absolute(inner, ec);
  if (ec) p = inner;
  p = CleanPath(p);
  for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
    if (sameDirectory(up, outer)) return true;
    if (up == up.parent_path()) break;
  }
  return false;
}

// True when one folder lies inside the other: copying one into the other
// would copy into itself, and removing the legacy folder would remove data.
bool nested(const fs::path& a, const fs::path& b) { return below(a, b) || below(b, a); }

fs::path asidePath(const fs::path& legacy) {
  fs::path p = legacy;
  p += kAsideSuffix;
  return p;
}

void moveAside(const fs::path& legacy) {
  std::error_code ec;
  fs::rename(legacy, asidePath(legacy), ec);
}

// Retries the removal of a migrated legacy folder, as recorded in the
// data directory.
void tryDeleteLegacyDir(const fs::path& legacy, const fs::path& dataDir) {
  auto meta = ReadMigrationMeta(dataDir);
  if (!meta || meta->sourceDeleted) return;
  std::error_code ec;
  fs::remove_all(legacy, ec);
  if (ec) {
    moveAside(legacy);
    return;
  }
  meta->sourceDeleted = true;
  meta->deleteError.clear();
  (void)writeMeta(dataDir, *meta);
}

Status failStep(const fs::path& legacy, const fs::path& dataDir, std::string_view prefix,
                const Error& cause) {
  writeMigrationError(legacy, dataDir, std::string(prefix) + cause.Text());
  return Fail(Errorf("%s%w", prefix, cause));
}

Status finishMigration(const fs::path& legacy, const fs::path& dataDir) {
  MigrationMeta meta{1, PathToUtf8(legacy), PathToUtf8(dataDir), nowUnix(), false, ""};
  if (auto s = writeMeta(dataDir, meta); !s) return s;
  std::error_code ec;
  fs::remove(dataDir / kErrorFile, ec);
  fs::remove_all(legacy, ec);
  if (!ec) {
    meta.sourceDeleted = true;
    return writeMeta(dataDir, meta);
  }
  moveAside(legacy);
  meta.deleteError = sys::ErrorText(ec);
  (void)writeMeta(dataDir, meta);
  logger::Warnf("не удалось удалить старый каталог AppData, удалите вручную: %s, err=%v", legacy,
                meta.deleteError);
  return {};
}

Status copyAndVerify(const fs::path& legacy, const fs::path& dataDir, MigrationLock& lock) {
  auto keepFresh = [&lock] { lock.KeepFresh(); };
  if (detail::HasMeaningfulData(dataDir)) {
    fs::path parent = dataDir.parent_path().empty() ? fs::path(".") : dataDir.parent_path();
    fs::path backup = parent / kBackupFolder / backupStamp();
    if (auto s = detail::CopyMigrationTree(dataDir, backup, keepFresh); !s) {
      return failStep(legacy, dataDir,
                      "не удалось создать резервную копию целевого каталога данных: ", s.error());
    }
  }
  if (auto s = detail::CopyMigrationTree(legacy, dataDir, keepFresh); !s) {
    return failStep(legacy, dataDir,
                    "не удалось скопировать данные из старого AppData: ", s.error());
  }
  if (auto s = detail::VerifyMigrationTree(legacy, dataDir); !s) {
    return failStep(legacy, dataDir, "проверка миграции не пройдена: ", s.error());
  }
  return finishMigration(legacy, dataDir);
}

}  // namespace

namespace detail {

bool ShouldSkipMigrationFile(const fs::path& rel) {
  std::string key = "/" + genericKey(rel.lexically_normal());
  for (std::string_view seg : {"/logs/", "/_migration_backup/", "/core/bin/"}) {
    if (key.find(seg) != std::string::npos) return true;
  }
  for (std::string_view ext : {".tmp", ".old", ".zip", ".db", ".metadb", ".meta.json", ".lock"}) {
    if (key.ends_with(ext)) return true;
  }
  return false;
}

namespace {

bool isNonEmptyRegular(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

// Depth-first search for one meaningful file; unreadable entries are passed over.
bool hasAnyMeaningfulFile(const fs::path& root, const fs::path& rel) {
  fs::path p = root / rel;
  auto kind = kindOf(p);
  if (!kind) return false;
  if (*kind == Kind::kFile) return !ShouldSkipMigrationFile(rel) && isNonEmptyRegular(p);
  if (*kind != Kind::kDir) return false;
  std::string name = ToLowerASCII(PathToUtf8(rel.filename()));
  if (name == "logs" || name == "_migration_backup") return false;
  std::error_code ec;
  for (fs::directory_iterator it(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (hasAnyMeaningfulFile(root, rel / it->path().filename())) return true;
  }
  return false;
}

}  // namespace

bool HasMeaningfulData(const fs::path& dir) {
  if (dir.empty()) return false;
  for (const char* f : {"config.yaml", "desired_state.json", "theme_setting.txt", kMetaFile}) {
    if (isNonEmptyRegular(dir / f)) return true;
  }
  for (const char* sub : {"Settings", "Subscriptions", "profiles"}) {
    if (hasAnyMeaningfulFile(dir, sub)) return true;
  }
  return false;
}

Status CopyMigrationTree(const fs::path& src, const fs::path& dst,
                         const std::function<void()>& afterFile) {
  if (sameDirectory(src, dst) || nested(src, dst)) {
    return Fail(Errorf("каталог копируется сам в себя: %s -> %s", src, dst));
  }
  if (auto s = makeDirLike(dst, src); !s) return s;
  return walkTree(src, {}, [&](const fs::path& rel, Kind kind) -> Status {
    if (kind == Kind::kDir) return makeDirLike(dst / rel, src / rel);
    if (kind != Kind::kFile) return {};
    if (auto s = copyFileBytes(src / rel, dst / rel); !s) return s;
    if (afterFile) afterFile();
    return {};
  });
}

Status VerifyMigrationTree(const fs::path& src, const fs::path& dst) {
  return walkTree(src, {}, [&](const fs::path& rel, Kind kind) -> Status {
    if (kind != Kind::kFile) return {};
    std::error_code ec;
    auto want = fs::file_size(src / rel, ec);
    if (ec) return Fail(sys::PathError("stat", src / rel, ec));
    auto st = fs::status(dst / rel, ec);
    if (ec || !fs::is_regular_file(st)) return Fail(Errorf("отсутствует файл: %s", rel));
    auto got = fs::file_size(dst / rel, ec);
    if (ec || got != want) return Fail(Errorf("размер файла не совпадает: %s", rel));
    auto same = sameContents(src / rel, dst / rel);
    if (!same) return Fail(same.error());
    if (!*same) return Fail(Errorf("содержимое файла не совпадает: %s", rel));
    return {};
  });
}

}  // namespace detail

std::optional<MigrationMeta> ReadMigrationMeta(const fs::path& dataDir) {
  auto j = readJsonObject(dataDir / kMetaFile);
  if (!j) return std::nullopt;
  MigrationMeta m;
  m.version = 0;
  if (!field(*j, "version", m.version) || !field(*j, "from", m.from) || !field(*j, "to", m.to) ||
      !field(*j, "migratedAt", m.migratedAt) || !field(*j, "sourceDeleted", m.sourceDeleted) ||
      !field(*j, "deleteError", m.deleteError)) {
    return std::nullopt;
  }
  return m;
}

std::optional<MigrationErrorMeta> ReadMigrationErrorMeta(const fs::path& dataDir) {
  auto j = readJsonObject(dataDir / kErrorFile);
  if (!j) return std::nullopt;
  MigrationErrorMeta m;
  m.recoverable = false;
  if (!field(*j, "from", m.from) || !field(*j, "to", m.to) || !field(*j, "at", m.at) ||
      !field(*j, "error", m.error) || !field(*j, "recoverable", m.recoverable)) {
    return std::nullopt;
  }
  return m;
}

Status MigrateLegacyAppDataToInstallData(bool force) {
  const fs::path legacy = LegacyDataDir(), dataDir = DataDir();
  if (legacy.empty() || dataDir.empty() || sameDirectory(legacy, dataDir)) return {};
  std::error_code ec;
  if (!force && !fs::exists(AppDir() / ".installed", ec) && !ec) return {};
  if (!detail::HasMeaningfulData(legacy)) return {};
  if (nested(legacy, dataDir)) {
    return Fail(Errorf("каталог данных и старый каталог AppData вложены друг в друга: %s, %s",
                       legacy, dataDir));
  }
  fs::create_directories(dataDir, ec);
  if (ec)
    return Fail(Errorf("не удалось создать целевой каталог данных: %w",
                       sys::PathError("mkdir", dataDir, ec)));
  auto lock = MigrationLock::Acquire(dataDir);
  if (!lock)
    return Fail(Errorf("миграция данных уже выполняется или lock-файл занят: %w", lock.error()));
  if (!force && fs::exists(dataDir / kMetaFile, ec)) {
    tryDeleteLegacyDir(legacy, dataDir);
    return {};
  }
  return copyAndVerify(legacy, dataDir, *lock);
}

}  // namespace tev
