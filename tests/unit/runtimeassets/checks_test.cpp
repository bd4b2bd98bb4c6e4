/*
 * Tests the per-asset health checks for the core, the wintun DLL and the data files. Each
 * table-driven test builds one kind of file per CheckCase in its own folder under data(), runs the
 * check on that path and lets expectCase compare the resulting AssetHealth field by field. The
 * core's accepted signature and wrong-signature message depend on the host platform, while the
 * wintun check expects a PE image on every platform. Further tests cover the version probe, the
 * stock-reconcile flag together with its journal, a FIFO standing in an asset's place, and the
 * JSON form of AssetHealth.
 */
#include <functional>

#include "assets_fixture.h"
#include "core/runtimeassets/internal.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tev::runtimeassets::test {
namespace {

using tev::test::WriteText;

#ifdef _WIN32
// On Windows the core must start with the PE signature, and an ELF header is the foreign format
// that the core check rejects.
constexpr std::string_view kNativeMagic = "MZ";
constexpr std::string_view kForeignMagic =
    "\x7f"
    "ELF";
constexpr std::string_view kWrongMagicError =
    "не является допустимым PE-файлом Windows (нет сигнатуры MZ)";
#else
// On other platforms the roles swap: the core must be ELF, and a file starting with the PE
// signature gets the ELF error text.
constexpr std::string_view kNativeMagic =
    "\x7f"
    "ELF";
constexpr std::string_view kForeignMagic = "MZ";
constexpr std::string_view kWrongMagicError =
    "не является исполняемым файлом ELF (нет сигнатуры ELF)";
#endif
// The core check attaches this hint to every invalid_pe result, and the wintun hint below plays
// the same role for the DLL check.
constexpr std::string_view kCoreBadHint =
    "Файл ядра повреждён или не является исполняемым файлом для текущей ОС.";
constexpr std::string_view kWintunBadHint =
    "Текущий wintun.dll повреждён или не является допустимой DLL Windows.";

// One row of a check table. make builds the file at the path, or is null so that the path stays
// missing. ready is expected for both h.valid and h.ready, and errorCode, error and hint must
// match exactly, with empty strings for a ready file.
struct CheckCase {
  std::string name;
  std::function<void(const fs::path&)> make;  // nothing: the file is missing
  bool exists, ready;
  std::string errorCode, error, hint;
};

// Rebuilds the check's exact size message; for example, tooSmall(32767, 32768) gives the text
// expected for a DLL one byte under 32 KiB.
std::string tooSmall(std::uint64_t size, std::uint64_t min) {
  return "файл слишком мал: " + std::to_string(size) + " байт (минимум " + std::to_string(min) +
         " байт)";
}
std::string tooLarge(std::uint64_t size, std::uint64_t max) {
  return "файл слишком велик: " + std::to_string(size) + " байт (максимум " + std::to_string(max) +
         " байт)";
}

// For a ready file, the check must have hashed it, read its size and read a plausible modification
// time in seconds. For any failing file, sha256 must stay empty, so a rejected file is never
// reported with a hash.
void expectCase(const CheckCase& c, const AssetHealth& h, const fs::path& path) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(h.path, path.string());
  EXPECT_EQ(h.exists, c.exists);
  EXPECT_EQ(h.valid, c.ready);
  EXPECT_EQ(h.ready, c.ready);
  EXPECT_EQ(h.errorCode, c.errorCode);
  EXPECT_EQ(h.error, c.error);
  EXPECT_EQ(h.hint, c.hint);
  if (c.ready) {
    EXPECT_EQ(h.sha256, Sha(path));
    EXPECT_EQ(h.size, static_cast<std::int64_t>(fs::file_size(path)));
    EXPECT_GT(h.modTime, 1600000000);
  } else {
    EXPECT_EQ(h.sha256, "");
  }
}

// Serves as the make step of the "folder" cases: a directory stands where the file should be.
void makeDir(const fs::path& p) { fs::create_directories(p); }

// The too-small and too-large cases keep the native signature, so only the size fails. The
// wrong-magic case uses exactly kCoreMinSize bytes, so the lower bound is inclusive and only the
// signature fails. An empty file reports "EOF" rather than the too-small message.
TEST_F(AssetsTest, CoreCheckDescribesEveryKindOfFile) {
  const std::string missingHint =
      "Используйте «Восстановить встроенные компоненты» или «Обновить ядро».";
  std::vector<CheckCase> cases = {
      {"missing", nullptr, false, false, "missing", "файл ядра не найден", missingHint},
      {"folder", makeDir, true, false, "is_dir",
       "путь к ядру является каталогом, а не исполняемым файлом", ""},
      {"too small", [](const fs::path& p) { WriteSized(p, kNativeMagic, kCoreMinSize - 1); }, true,
       false, "invalid_pe", tooSmall(kCoreMinSize - 1, kCoreMinSize), std::string(kCoreBadHint)},
      {"too large", [](const fs::path& p) { WriteSized(p, kNativeMagic, kCoreMaxSize + 1); }, true,
       false, "invalid_pe", tooLarge(kCoreMaxSize + 1, kCoreMaxSize), std::string(kCoreBadHint)},
      {"wrong magic", [](const fs::path& p) { WriteSized(p, kForeignMagic, kCoreMinSize); }, true,
       false, "invalid_pe", std::string(kWrongMagicError), std::string(kCoreBadHint)},
      {"empty", [](const fs::path& p) { WriteText(p, ""); }, true, false, "invalid_pe", "EOF",
       std::string(kCoreBadHint)},
      {"valid", [](const fs::path& p) { WriteFakeCore(p, "version=v1.19.2"); }, true, true, "", "",
       ""},
  };
  // Each case gets its own caseN folder, so a file from one case never affects the next. key,
  // label and required are checked to be the same for every outcome, including a missing file.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::path path = data() / ("case" + std::to_string(i)) / std::string(CoreFileName());
    fs::create_directories(path.parent_path());
    if (cases[i].make) cases[i].make(path);
    AssetHealth h = CheckCoreAt(Context::Background(), path);
    expectCase(cases[i], h, path);
    EXPECT_EQ(h.key, "core");
    EXPECT_EQ(h.label, "Ядро Mihomo");
    EXPECT_TRUE(h.required);
  }
}

// The core's version comes from running it: the fake core answers from the version word in its
// trailer. With "no-version" the probe fails, yet valid and ready stay true, version holds the
// placeholder text and the hint explains that the format was still accepted.
TEST_F(AssetsTest, CoreCheckProbesTheVersionButAFailedProbeKeepsTheCoreReady) {
  WriteFakeCore(core(), "version=v1.19.2");
  AssetHealth h = CheckCore(Context::Background());
  EXPECT_TRUE(h.ready);
  EXPECT_EQ(h.version, "v1.19.2");
  EXPECT_TRUE(h.versionProbeOK);

  fs::path silent = data() / "silent" / std::string(CoreFileName());
  WriteFakeCore(silent, "no-version");
  h = CheckCoreAt(Context::Background(), silent);
  EXPECT_TRUE(h.ready);
  EXPECT_TRUE(h.valid);
  EXPECT_EQ(h.version, "установлено, версия неизвестна");
  EXPECT_FALSE(h.versionProbeOK);
  EXPECT_EQ(h.hint,
            "Определение версии не удалось или превышен таймаут, но формат файла ядра "
            "корректен; можно попробовать запустить напрямую.");
}

// Blocking needs both a journal next to the core and the stock-reconcile flag. The journal alone
// does not block, and removing it after the flag is set makes the core ready again. While both are
// present, exists is false because the check returns before the file is examined.
TEST_F(AssetsTest, AnUnfinishedStockReplacementBlocksTheCoreOnlyOnceTheFlagIsSet) {
  WriteFakeCore(core(), "version=v1.19.2");
  WriteText(detail::JournalPath(core()), "{}");
  EXPECT_TRUE(CheckCore(Context::Background()).ready) << "the flag is not set yet";
  SetStockReconcileFlag();
  AssetHealth h = CheckCore(Context::Background());
  EXPECT_FALSE(h.ready);
  EXPECT_FALSE(h.exists) << "nothing else is examined";
  EXPECT_EQ(h.errorCode, "invalid_pe");
  EXPECT_EQ(h.error, "Замена ядра не завершена; автозапуск отложен до восстановления");
  fs::remove(detail::JournalPath(core()));
  EXPECT_TRUE(CheckCore(Context::Background()).ready);
}

// The DLL size limits are inclusive: 32767 bytes fails while exactly 32 KiB passes (the last
// case), and 5 MiB + 1 fails. The wrong-magic case uses 40 KiB, inside the limits, so only the
// signature is at fault.
TEST_F(AssetsTest, WintunCheckDescribesEveryKindOfFile) {
  const std::string missingHint =
      "Используйте «Восстановить встроенные компоненты» или «Установить драйвер».";
  std::vector<CheckCase> cases = {
      {"missing", nullptr, false, false, "missing", "wintun.dll не найден", missingHint},
      {"folder", makeDir, true, false, "is_dir", "путь wintun является каталогом, а не DLL-файлом",
       ""},
      {"below 32 KiB", [](const fs::path& p) { WriteSized(p, "MZ", 32 * 1024 - 1); }, true, false,
       "invalid_pe", tooSmall(32767, 32768), std::string(kWintunBadHint)},
      {"above 5 MiB", [](const fs::path& p) { WriteSized(p, "MZ", 5 * kMiB + 1); }, true, false,
       "invalid_pe", tooLarge(5 * kMiB + 1, 5 * kMiB), std::string(kWintunBadHint)},
      // A Windows DLL on every platform: an ELF image is no Wintun.
      {"wrong magic",
       [](const fs::path& p) {
         WriteSized(p,
                    "\x7f"
                    "ELF",
                    40 * 1024);
       },
       true, false, "invalid_pe", "не является допустимым PE-файлом Windows (нет сигнатуры MZ)",
       std::string(kWintunBadHint)},
      {"valid, no version resource", [](const fs::path& p) { WriteSized(p, "MZ", 32 * 1024); },
       true, true, "", "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::path path = data() / ("case" + std::to_string(i)) / "wintun.dll";
    fs::create_directories(path.parent_path());
    if (cases[i].make) cases[i].make(path);
    // A ready DLL without a version resource still gets the placeholder version, as checked below.
    AssetHealth h = CheckWintunAt(path);
    expectCase(cases[i], h, path);
    EXPECT_EQ(h.key, "wintun");
    EXPECT_EQ(h.label, "DLL драйвера Wintun");
    if (h.ready) {
      EXPECT_EQ(h.version, "установлено, версия неизвестна");
    }
  }
}

// TEV_PE_VERSIONED is defined by the build only when a PE fixture with a version resource exists.
// The version is read from that resource, and versionProbeOK stays false even though a version was
// found.
TEST_F(AssetsTest, WintunVersionComesFromTheDllsVersionResource) {
#ifndef TEV_PE_VERSIONED
  GTEST_SKIP() << "the PE fixtures need the MinGW-w64 cross compiler, which is not installed";
#else
  fs::copy_file(TEV_PE_VERSIONED, bin() / "wintun.dll");
  AssetHealth h = CheckWintun();
  EXPECT_TRUE(h.ready);
  EXPECT_EQ(h.version, "0.14.513.65535");
  EXPECT_FALSE(h.versionProbeOK);
#endif
}

// Any regular file is ready here, including an empty one and one with binary bytes. The
// two-argument std::string keeps all 7 bytes, including the leading NUL. Error texts are prefixed
// with the label passed in, and data files are never required.
TEST_F(AssetsTest, DataFileCheckAcceptsAnyRegularFile) {
  std::vector<CheckCase> cases = {
      {"missing", nullptr, false, false, "missing", "GeoIP: файл не найден", ""},
      {"folder", makeDir, true, false, "is_dir", "GeoIP: путь является каталогом", ""},
      {"empty", [](const fs::path& p) { WriteText(p, ""); }, true, true, "", "", ""},
      {"any bytes", [](const fs::path& p) { WriteText(p, std::string("\0\xff text", 7)); }, true,
       true, "", "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::path path = data() / ("case" + std::to_string(i)) / "geoip.metadb";
    fs::create_directories(path.parent_path());
    if (cases[i].make) cases[i].make(path);
    AssetHealth h = CheckDataFileAt("geoip", "GeoIP", path);
    expectCase(cases[i], h, path);
    EXPECT_FALSE(h.required);
  }
  // CheckDataFile resolves the bare file name inside bin(), and sha256 is reported as lowercase
  // hex of the file's contents.
  WriteText(bin() / "asn.dat", "x");
  EXPECT_TRUE(CheckDataFile("asn", "ASN", "asn.dat").ready);
  EXPECT_EQ(CheckDataFile("asn", "ASN", "asn.dat").sha256,
            "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
}

#ifndef _WIN32
// Reading a pipe in an asset's place would block the check for ever.
TEST_F(AssetsTest, APipeInAnAssetsPlaceIsNotReadAndNotReady) {
  // A FIFO exists but is no regular file: the data check reports exists with its own error, and
  // the core, created with mode 0755, is still rejected as invalid_pe. Because each check returns,
  // none of them opened a FIFO for reading.
  for (const char* name : {"geoip.metadb", "wintun.dll"}) {
    ASSERT_EQ(::mkfifo((bin() / name).c_str(), 0644), 0);
  }
  ASSERT_EQ(::mkfifo(core().c_str(), 0755), 0);
  AssetHealth d = CheckDataFile("geoip", "GeoIP", "geoip.metadb");
  EXPECT_TRUE(d.exists);
  EXPECT_FALSE(d.ready);
  EXPECT_EQ(d.error, "GeoIP: путь не является обычным файлом");
  EXPECT_FALSE(CheckWintun().ready);
  AssetHealth c = CheckCore(Context::Background());
  EXPECT_FALSE(c.ready);
  EXPECT_EQ(c.errorCode, "invalid_pe");
}
#endif

// In the serialized form, empty strings (hint, sha256, version) and a false versionProbeOK are
// left out, while booleans and numeric zeros stay in. The second object checks that a size beyond
// 32 bits survives and that parsing the JSON back gives an equal AssetHealth.
TEST(AssetHealthJson, LeavesOutEmptyFieldsAndKeepsTheRest) {
  AssetHealth missing;
  missing.key = "core";
  missing.label = "Ядро Mihomo";
  missing.path = "/d/core/bin/clash";
  missing.required = true;
  missing.errorCode = "missing";
  missing.error = "файл ядра не найден";
  EXPECT_EQ(nlohmann::json(missing),
            nlohmann::json::parse(R"({"key":"core","label":"Ядро Mihomo","path":"/d/core/bin/clash",
              "exists":false,"valid":false,"ready":false,"required":true,"size":0,"modTime":0,
              "errorCode":"missing","error":"файл ядра не найден"})"));
  AssetHealth ok = missing;
  ok.errorCode = ok.error = "";
  ok.exists = ok.valid = ok.ready = ok.versionProbeOK = true;
  ok.size = 6000000000;
  ok.modTime = 1700000000;
  ok.sha256 = "ab";
  ok.version = "v1.19.2";
  nlohmann::json j = ok;
  EXPECT_EQ(j["versionProbeOK"], true);
  EXPECT_EQ(j["size"], 6000000000);
  EXPECT_FALSE(j.contains("hint"));
  EXPECT_EQ(j.get<AssetHealth>(), ok);
}

}  // namespace
}  // namespace tev::runtimeassets::test
