/*
 * Tests the file helpers: temporary files named from a pattern, atomic whole-file writes, copies
 * through a sibling ".tmp" name, filename sanitizing, plain and retrying reads, and a check of the
 * Windows PE "MZ" signature against size bounds. Atomic writes are tested in one process, across
 * four threads, and in a helper child process that is either killed at random moments or left to
 * finish. After every scenario the target must hold one complete payload, and ".tmp" leftovers are
 * counted. Each test works in its own TempDir, so the tests share no files.
 */
#include "core/utils/files.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "support/atomic_payload.h"
#include "support/process.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tev {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

// Lists the direct entries of dir (not recursing) whose extension is exactly ".tmp"; the tests
// count these as leftovers of failed or cut-off writes.
std::vector<fs::path> tempFilesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path());
  }
  return out;
}

// A temporary file is ours alone (two never share a name), follows its
// pattern, and goes with the object that holds it, not with a moved-from one.
TEST(TempFile, NamedByItsPatternAndRemovedWithItsOwner) {
  // Declared outside both blocks so the path can still be checked after every owner of the file is
  // gone.
  fs::path kept;
  {
    // The optional lets the moved-to object outlive the inner block while this block still decides
    // when it is destroyed.
    std::optional<TempFile> moved;
    {
      Result<TempFile> a = TempFile::Create("tevr-test-*.yaml");
      Result<TempFile> b = TempFile::Create("tevr-test-*.yaml");
      ASSERT_TRUE(a && b);
      // Two creations from the same pattern must give different names, so the '*' is filled with
      // something new on each call.
      EXPECT_NE(a->Path(), b->Path());
      std::string name = PathToUtf8(a->Path().filename());
      EXPECT_TRUE(name.starts_with("tevr-test-") && name.ends_with(".yaml")) << name;
      // The name must be strictly longer than the pattern with its '*' removed, which shows the
      // star was replaced by at least one character.
      EXPECT_GT(name.size(), std::string("tevr-test-.yaml").size());
      // The file is created in the system temporary directory and starts empty.
      EXPECT_TRUE(fs::exists(fs::temp_directory_path() / a->Path().filename()));
      EXPECT_EQ(fs::file_size(a->Path()), 0u);
      // Moving out of *a transfers ownership; a is still destroyed at the end of this block and
      // must leave the file in place.
      moved.emplace(std::move(*a));
      kept = moved->Path();
    }  // the moved-from object ends here and must not remove the file
    EXPECT_TRUE(fs::exists(kept));
  }
  // Destroying the moved-to owner is what removes the file.
  EXPECT_FALSE(fs::exists(kept));
  // A pattern with no '*' is refused with an error rather than used as a fixed name.
  EXPECT_FALSE(TempFile::Create("no-star"));
}

TEST(WriteFileAtomic, CreatesParentsReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the write itself must create two parent levels.
  fs::path target = dir / "a" / "b" / "c.json";
  ASSERT_TRUE(WriteFileAtomic(target, "first"));
  // The second write replaces the first one whole, as the read below shows.
  ASSERT_TRUE(WriteFileAtomic(target, "second"));
  EXPECT_EQ(ReadText(target), "second");
  // Once the rename succeeds, no ".tmp" sibling may remain in the target's folder.
  EXPECT_TRUE(tempFilesIn(target.parent_path()).empty());
#ifndef _WIN32
  // On POSIX the file must end up with mode 0644 and a parent folder created by the write with
  // 0755; only the permission bits are compared, through the 0777 mask.
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
}

TEST(WriteFileAtomic, FailedRenameKeepsOldTargetAndRemovesTemporaryFile) {
  TempDir dir;
  // A non-empty folder in the target's place cannot be replaced by a file.
  fs::path target = dir / "busy";
  // WriteText creates "busy" as a folder holding one file, so the target is a non-empty directory.
  WriteText(target / "inside.txt", "keep");
  auto s = WriteFileAtomic(target, "new");
  ASSERT_FALSE(s);
  // rfind(prefix, 0) == 0 is a starts-with test: the error text must begin with the rename-failure
  // prefix.
  EXPECT_EQ(s.error().Text().rfind("atomic rename failed: ", 0), 0u) << s.error().Text();
  EXPECT_EQ(ReadText(target / "inside.txt"), "keep");
  // The temporary file made for the failed write is removed rather than left in dir.
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());
}

TEST(WriteFileAtomic, ConcurrentWritersOfOneFileEachLandWhole) {
  TempDir dir;
  fs::path target = dir / "shared.txt";
  std::vector<std::jthread> writers;
  for (int t = 1; t <= 4; ++t) {
    // Threads 1 to 4 each write their own payload 20 times, 80 writes in all, racing on one
    // target.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(WriteFileAtomic(target, test::AtomicPayload(t)));
    });
  }
  // jthreads join when destroyed, so clearing the vector waits for all four writers to finish.
  writers.clear();
  // Whichever writer landed last, the file must parse as one whole payload and never as a mix of
  // two.
  EXPECT_TRUE(test::ParseAtomicPayload(ReadText(target)).has_value());
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());
}

// The writer child writes versions first, first+1, ... (forever when count
// is 0) into target.
std::unique_ptr<test::ChildProcess> startWriter(const fs::path& target, long first, long count) {
  // Runs the helper binary with target, first and count as arguments; a start failure is thrown,
  // because the function returns the process itself rather than a Result.
  auto child =
      test::ChildProcess::Start({PathToUtf8(test::HelperPath("atomic_writer_child")),
                                 PathToUtf8(target), std::to_string(first), std::to_string(count)});
  if (!child) throw std::runtime_error(child.error().Text());
  return std::move(*child);
}

TEST(WriteFileAtomic, SurvivesKillAtRandomMoments) {
  TempDir dir;
  fs::path target = dir / "state.json";
  // Version 1 is written first, so the target exists and parses before the first kill.
  ASSERT_TRUE(WriteFileAtomic(target, test::AtomicPayload(1)));

  // The fixed seed makes the kill delays, 0 to 20000 microseconds, the same on every run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  constexpr int kKills = 60;
  // confirmed is the highest version seen on disk so far; each round starts its writer one past
  // it, so the versions on disk can only grow.
  long confirmed = 1;
  for (int round = 0; round < kKills; ++round) {
    // Let the writer land at least one version of its own, then kill it at a
    // random moment of the versions that follow.
    long first = confirmed + 1;
    auto writer = startWriter(target, first, 0);
    // Waits until a version >= first is on disk, which shows that this round's child wrote
    // something of its own before it is killed.
    bool wrote = test::Eventually([&] {
      auto seq = test::ParseAtomicPayload(ReadText(target));
      return seq && *seq >= first;
    });
    // The random delay moves the kill to varying points inside the writes that follow.
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    writer->Kill();
    // The kill and the wait come before the progress assertion, so a round that made no progress
    // still stops its writer first.
    std::optional<int> code = writer->Wait(30s);
    ASSERT_TRUE(code.has_value()) << "writer did not end after the kill";
    ASSERT_TRUE(wrote) << "writer made no progress in round " << round;
    // With count 0 the writer never ends on its own, so any end other than being stopped by the
    // kill is a failure and its exit code is shown.
    ASSERT_TRUE(writer->Stopped()) << "writer ended on its own: " << *code;

    ASSERT_TRUE(fs::exists(target)) << "target missing after kill " << round;
    auto seq = test::ParseAtomicPayload(ReadText(target));
    // A kill in the middle of a write must leave either the old payload or a new complete one,
    // never a partial file.
    ASSERT_TRUE(seq.has_value()) << "torn target after kill " << round;
    // Example: with confirmed at 7, first is 8 and the writer had landed at least 8 before the
    // kill, so reading 7 or less would mean a completed version was lost.
    ASSERT_GE(*seq, first) << "a completed version was lost in round " << round;
    confirmed = *seq;
  }
  // Only the write that was cut off can leave a temporary file behind.
  EXPECT_LE(tempFilesIn(dir.path()).size(), static_cast<std::size_t>(kKills));
}

TEST(WriteFileAtomic, CompletedWritesInAnotherProcessLeaveNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "state.json";
  // This writer writes versions 1 to 25 and then exits by itself.
  auto writer = startWriter(target, 1, 25);
  std::optional<int> code = writer->Wait(60s);
  // The child must exit with 0 within 60 seconds; otherwise its standard error is shown.
  ASSERT_EQ(code, 0) << writer->Stderr();
  // The last version written, 25, is what remains in the target.
  EXPECT_EQ(test::ParseAtomicPayload(ReadText(target)), 25);
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());
}

TEST(CopyFile, CopiesThroughFixedTemporaryName) {
  TempDir dir;
  // The tail after 200000 'x' bytes shows that the end of a large file arrives as well as its
  // start.
  WriteText(dir / "src.bin", std::string(200000, 'x') + "tail");
  // The destination already holds "old", which the copy must replace.
  WriteText(dir / "out" / "dst.bin", "old");
  ASSERT_TRUE(CopyFile(dir / "src.bin", dir / "out" / "dst.bin"));
  EXPECT_EQ(ReadText(dir / "out" / "dst.bin"), std::string(200000, 'x') + "tail");
  // The copy goes through "dst.bin.tmp" beside the destination, and that name must be gone after
  // the rename.
  EXPECT_FALSE(fs::exists(dir / "out" / "dst.bin.tmp"));
}

TEST(CopyFile, MissingSourceLeavesDestinationAlone) {
  TempDir dir;
  WriteText(dir / "dst.bin", "old");
  // With the source missing, the copy fails, the destination keeps "old" and no "dst.bin.tmp" is
  // left.
  EXPECT_FALSE(CopyFile(dir / "nope.bin", dir / "dst.bin"));
  EXPECT_EQ(ReadText(dir / "dst.bin"), "old");
  EXPECT_FALSE(fs::exists(dir / "dst.bin.tmp"));
}

TEST(CopyFile, FailedRenameIsReportedWithDestination) {
  TempDir dir;
  WriteText(dir / "src.bin", "data");
  // "dst" becomes a non-empty folder, so the final rename of the copy onto it fails.
  WriteText(dir / "dst" / "occupied", "x");
  auto s = CopyFile(dir / "src.bin", dir / "dst");
  ASSERT_FALSE(s);
  // The error names the destination: it must start with "replace <dst> failed: ".
  EXPECT_EQ(s.error().Text().rfind("replace " + (dir / "dst").string() + " failed: ", 0), 0u)
      << s.error().Text();
  // The temporary "dst.tmp" is removed after the failed rename.
  EXPECT_FALSE(fs::exists(dir / "dst.tmp"));
}

TEST(SanitizeFilename, Table) {
  struct {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"theme.json", "theme.json"},
      {"../x", "x"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"..\\..\\Windows\\evil.dll", "evil.dll"},
      {"C:\\Users\\x.txt", "x.txt"},
      {"dir/", "dir"},
      {"a/b/..", "a"},
      {"a/.", "a"},
      {"...", "..."},
      {"имя файла.yaml", "имя файла.yaml"},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"../..", nullptr},
      {"/", nullptr},
      {"\\", nullptr},
      {"///", nullptr},
      {"C:", nullptr},
      {"C:\\", nullptr},
      {"a/../..", nullptr},
      // Names Windows cannot hold, refused everywhere: the file would reach
      // Windows through a backup.
      {"CON", nullptr},
      {"con.yaml", nullptr},
      {"Nul", nullptr},
      {"nul.tar.gz", nullptr},
      {"AUX .txt", nullptr},
      {"prn", nullptr},
      {"COM1", nullptr},
      {"com0.yaml", nullptr},
      {"LPT9", nullptr},
      {"lpt\u00b9", nullptr},
      {"CONIN$", nullptr},
      {"dir/CON", nullptr},
      {"profile:stream", nullptr},
      {"a<b", nullptr},
      {"a>b", nullptr},
      {"a|b", nullptr},
      {"a?b", nullptr},
      {"a*b", nullptr},
      {"a\"b", nullptr},
      {"tab\there", nullptr},
      {"line\nbreak", nullptr},
      // Only the whole stem is a device name.
      {"CONSOLE", "CONSOLE"},
      {"COM10", "COM10"},
      {"LPT", "LPT"},
      {"x.con", "x.con"},
      {"nul_profile.yaml", "nul_profile.yaml"},
  };
  // Accepted names come out as their last path component, with '/' or '\' as separator, drive
  // prefixes dropped and trailing "." or ".." steps resolved; for example "a/b/.." gives "a",
  // while "a/../.." leaves nothing and is refused.
  for (const auto& c : cases) {
    auto got = SanitizeFilename(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      // Every refused name gets the same fixed message, whatever the reason for the refusal.
      EXPECT_EQ(got.error().Text(), "недопустимое имя файла, доступ отклонён");
    }
  }
}

TEST(ReadFile, ReadsFilesAndRefusesFolders) {
  TempDir dir;
  // The content has a NUL in the middle, 3 bytes in all, so the read must go by size and not stop
  // at a terminator.
  WriteText(dir / "f.txt", std::string("a\0b", 3));
  ASSERT_TRUE(ReadFile(dir / "f.txt"));
  EXPECT_EQ(*ReadFile(dir / "f.txt"), std::string("a\0b", 3));
  // Reading a directory fails, and the error text contains "is a directory".
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().Text().find("is a directory"), std::string::npos);
  // A missing file fails as well.
  EXPECT_FALSE(ReadFile(dir / "missing"));
}

// A folder stands in for a file another program holds open: it exists and
// cannot be read.
TEST(ReadFileRetrying, RetriesWhileTheFileExistsAndIsUnreadable) {
  TempDir dir;
  const fs::path path = dir / "index.json";
  // Counts the calls of the pause hook, which ReadFileRetrying makes between attempts.
  int pauses = 0;

  fs::create_directories(path);
  // At the second pause the folder is replaced by a real file, so the third attempt reads
  // "content" and no further pause follows.
  auto released = ReadFileRetrying(path, {.attempts = 5, .pause = [&] {
                                            if (++pauses == 2) {
                                              fs::remove(path);
                                              WriteText(path, "content");
                                            }
                                          }});
  ASSERT_TRUE(released) << released.error().Text();
  EXPECT_EQ(*released, "content");
  EXPECT_EQ(pauses, 2);

  pauses = 0;
  fs::remove(path);
  fs::create_directories(path);
  // This time the folder stays, so all 5 attempts fail: 4 pauses, one between each pair of
  // attempts, and the last error is the directory error.
  auto held = ReadFileRetrying(path, {.attempts = 5, .pause = [&] { ++pauses; }});
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().Text().find("is a directory"), std::string::npos) << held.error().Text();
  EXPECT_EQ(pauses, 4) << "every attempt after the first waits once";

  pauses = 0;
  // A missing path fails at once without a pause, because retries only happen while the path
  // exists.
  auto missing = ReadFileRetrying(dir / "missing", {.attempts = 5, .pause = [&] { ++pauses; }});
  EXPECT_FALSE(missing);
  EXPECT_EQ(pauses, 0) << "a missing file is not waited for";
}

TEST(SanitizeFilename, RefusesNamesWithNulBytes) {
  using namespace std::string_literals;
  // Each name holds a NUL byte: in the middle, after "..", in front of a second extension, or as
  // the whole name; every one must be refused with the usual message.
  for (const std::string& name : {"a\0b"s, "..\0"s, "x.yaml\0.txt"s, "\0"s}) {
    auto got = SanitizeFilename(name);
    // QuoteString makes the NUL bytes visible in the failure output.
    ASSERT_FALSE(got.has_value()) << QuoteString(name) << " gave " << QuoteString(*got);
    EXPECT_EQ(got.error().Text(), "недопустимое имя файла, доступ отклонён");
  }
}

TEST(ValidateWindowsPE, Table) {
  TempDir dir;
  // A 1000-byte file whose first two bytes are 'M' and 'Z' and whose other bytes are zero.
  std::string mz(1000, '\0');
  mz[0] = 'M';
  mz[1] = 'Z';
  // "empty" and "one", a single 'M', are too short to hold the two-byte signature.
  WriteText(dir / "empty", "");
  WriteText(dir / "one", "M");
  // A 2004-byte file that starts with the ELF header instead of "MZ", so it is long enough but of
  // another format.
  WriteText(dir / "elf",
            "\x7f"
            "ELF" +
                std::string(2000, '\0'));
  WriteText(dir / "mz", mz);
  struct {
    const char* file;
    std::uint64_t min, max;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"mz", 0, 0, nullptr},
      {"mz", 1000, 1000, nullptr},
      {"mz", 1001, 0, "файл слишком мал: 1000 байт (минимум 1001 байт)"},
      {"mz", 0, 999, "файл слишком велик: 1000 байт (максимум 999 байт)"},
      {"elf", 0, 0, "не является допустимым PE-файлом Windows (нет сигнатуры MZ)"},
      {"one", 0, 0, "unexpected EOF"},
      {"empty", 0, 0, "EOF"},
  };
  for (const auto& c : cases) {
    auto s = ValidateWindowsPE(dir / c.file, c.min, c.max);
    if (!c.want) {
      EXPECT_TRUE(s) << c.file << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.file;
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
  // A missing file fails, and the error names that file.
  auto missing = ValidateWindowsPE(dir / "absent.exe", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("absent.exe"), std::string::npos);
}

}  // namespace
}  // namespace tev
