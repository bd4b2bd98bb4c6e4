#include "core/utils/files.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "core/sys/error_text.h"
#include "core/sys/file.h"

namespace tev {
namespace fs = std::filesystem;

namespace {

Status makeParentDirs(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(sys::PathError("mkdir", dir, ec));
  return {};
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return Sprintf("%016x", rng());
}

using Filler = std::function<Status(sys::OutputFile&)>;
using RenameError = std::function<Error(const Error&)>;

// Fills the temporary file completely, flushes it, then renames it over the
// target. Any failure after the file exists removes it again.
Status fillThenReplace(sys::OutputFile& file, const fs::path& tmp, const fs::path& target,
                       const Filler& fill, const RenameError& renameError) {
  auto fail = [&](Error err) -> Status {
    (void)file.Close();
    std::error_code ec;
    fs::remove(tmp, ec);
    return Fail(std::move(err));
  };
  if (auto s = fill(file); !s) return fail(s.error());
  if (auto s = file.Sync(); !s) return fail(s.error());
  if (auto s = file.Close(); !s) return fail(s.error());
  if (auto s = sys::ReplaceFile(tmp, target); !s) return fail(renameError(s.error()));
  return {};
}

}  // namespace

Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  if (auto s = makeParentDirs(path); !s) return s;
  fs::path dir = path.parent_path();
  auto base = path.filename().u8string();
  Result<sys::OutputFile> file = Fail("no temporary file");
  fs::path tmp;
  // A name clash with another writer's temporary file is retried with a new name.
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = dir / fs::path(u8"." + base + u8"." + fs::path(randomSuffix()).u8string() + u8".tmp");
    file = sys::OutputFile::Open(tmp, sys::OutputFile::Mode::kCreateNew, mode);
    std::error_code ec;
    if (file || !fs::exists(tmp, ec)) break;
  }
  if (!file) return Fail(file.error());
  return fillThenReplace(
      *file, tmp, path, [data](sys::OutputFile& f) { return f.Write(data); },
      [](const Error& err) { return Errorf("atomic rename failed: %w", err); });
}

Status CopyFile(const fs::path& src, const fs::path& dst) {
  if (auto s = makeParentDirs(dst); !s) return s;
  std::ifstream in(src, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", src, std::generic_category().message(errno)));
  fs::path tmp = dst;
  tmp += ".tmp";
  auto file = sys::OutputFile::Open(tmp, sys::OutputFile::Mode::kCreateOrTruncate, kDirMode);
  if (!file) return Fail(file.error());
  auto copy = [&](sys::OutputFile& f) -> Status {
    std::vector<char> buf(1 << 16);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      if (auto s = f.Write({buf.data(), n}); !s) return s;
    }
    if (in.bad()) return Fail(Errorf("read %s: I/O error", src));
    return {};
  };
  return fillThenReplace(*file, tmp, dst, copy, [&](const Error& err) {
    return Errorf("replace %s failed: %w", dst, err);
  });
}

Result<TempFile> TempFile::Create(std::string_view pattern) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return Fail(Errorf("шаблон %q без *", pattern));
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return Fail(sys::PathError("temp dir", dir, ec));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name(pattern.substr(0, star));
    name += randomSuffix();
    name += pattern.substr(star + 1);
    fs::path path = dir / PathFromUtf8(name);
    auto file = sys::OutputFile::Open(path, sys::OutputFile::Mode::kCreateNew, 0600);
    if (file) {
      if (Status st = file->Close(); !st) {
        fs::remove(path, ec);
        return Fail(st.error());
      }
      return TempFile(std::move(path));
    }
    if (!fs::exists(path, ec)) return Fail(file.error());
  }
  return Fail(Errorf("no unused temporary file name for %q", pattern));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile::~TempFile() {
  std::error_code ec;
  if (!path_.empty()) fs::remove(path_, ec);
}

namespace {

// Lexical path cleaning over "/"-separated text: drops empty and "."
// elements and resolves ".." against the preceding element.
std::string cleanSlashPath(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Names Windows keeps for devices: "NUL" and "nul.yaml" both open the
// device, whatever the extension, and trailing blanks of the stem do not
// count. Superscript digits count as digits there.
bool reservedDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualFoldASCII(stem, device)) return true;
  }
  for (std::string_view port : {"COM", "LPT"}) {
    if (stem.size() < 4 || !EqualFoldASCII(stem.substr(0, 3), port)) continue;
    std::string_view digit = stem.substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    if (digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3") return true;
  }
  return false;
}

// A file name Windows cannot hold: a device name, a control character, or
// one of the characters it refuses in names. Such a name is refused on every
// platform, since the data folder reaches Windows machines through backups.
bool windowsCannotHold(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return true;
  }
  return reservedDeviceName(name);
}

}  // namespace

Result<std::string> SanitizeFilename(std::string_view name) {
  // The system cuts a name at its first NUL byte, so such a name would
  // address a different file than the one it spells.
  if (name.find('\0') != std::string_view::npos) {
    return Fail("недопустимое имя файла, доступ отклонён");
  }
  std::string p(name);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // A drive prefix such as "C:" names no folder of ours.
  std::string_view rest = p;
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    rest.remove_prefix(2);
  }
  std::string cleaned = cleanSlashPath(rest);
  std::string_view base = std::string_view(cleaned).substr(cleaned.find_last_of('/') + 1);
  // An empty last element means the name was only a root ("/"). ".." is
  // refused as well: as a file name it would leave the folder.
  if (base.empty() || base == "." || base == ".." || windowsCannotHold(base)) {
    return Fail("недопустимое имя файла, доступ отклонён");
  }
  return std::string(base);
}

namespace {

// An executable image: it starts with `magic` (else `wrongMagic`) and has
// `minSize` to `maxSize` bytes (0: no limit).
Status checkImage(const fs::path& path, std::string_view magic, std::string_view wrongMagic,
                  std::uint64_t minSize, std::uint64_t maxSize) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::generic_category().message(errno)));
  std::string head(magic.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.gcount() == 0) return Fail("EOF");
  if (static_cast<std::size_t>(in.gcount()) < magic.size()) return Fail("unexpected EOF");
  if (head != magic) return Fail(std::string(wrongMagic));
  std::error_code ec;
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) return Fail(sys::PathError("stat", path, ec));
  if (minSize > 0 && size < minSize) {
    return Fail(Errorf("файл слишком мал: %d байт (минимум %d байт)", size, minSize));
  }
  if (maxSize > 0 && size > maxSize) {
    return Fail(Errorf("файл слишком велик: %d байт (максимум %d байт)", size, maxSize));
  }
  return {};
}

}  // namespace

Status ValidateWindowsPE(const fs::path& path, std::uint64_t minSize, std::uint64_t maxSize) {
  return checkImage(path, "MZ", "не является допустимым PE-файлом Windows (нет сигнатуры MZ)",
                    minSize, maxSize);
}

Status ValidateELF(const fs::path& path, std::uint64_t minSize, std::uint64_t maxSize) {
  return checkImage(path,
                    "\x7f"
                    "ELF",
                    "не является исполняемым файлом ELF (нет сигнатуры ELF)", minSize, maxSize);
}

Status ValidateExecutable(const fs::path& path, std::uint64_t minSize, std::uint64_t maxSize) {
#ifdef _WIN32
  return ValidateWindowsPE(path, minSize, maxSize);
#else
  return ValidateELF(path, minSize, maxSize);
#endif
}

Result<std::string> ReadFile(const fs::path& path) {
  // libstdc++ opens a folder on Linux without complaint and throws once it is
  // read; Windows refuses with a vaguer text. Either way the caller learns why.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Fail(Errorf("read %s: is a directory", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::generic_category().message(errno)));
  std::string data;
  try {
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    return Fail(Errorf("read %s: %s", path, e.what()));
  }
  if (in.bad()) return Fail(Errorf("read %s: I/O error", path));
  return data;
}

Result<std::string> ReadFileRetrying(const fs::path& path, const ReadRetry& retry) {
  Result<std::string> text = ReadFile(path);
  for (int i = 1; !text && i < retry.attempts; ++i) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) break;
    if (retry.pause) {
      retry.pause();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    text = ReadFile(path);
  }
  return text;
}

}  // namespace tev
