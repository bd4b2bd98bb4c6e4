/*
 * Provides the file operations around a finished download. FileSHA256 streams a file through
 * libsodium's SHA-256 in 64 KiB reads and returns lower-case hex. VerifySHA256 compares that
 * result with an expected digest. ReplaceFile swaps a finished file into place by first renaming
 * the old one to ".bak", so it can be moved back if the final rename fails. RemoveQuietly deletes
 * a file and ignores every error.
 */
#include <sodium.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "core/downloader/internal.h"

namespace tev::downloader {

namespace fs = std::filesystem;

namespace {

// Produces "<op> <a> <b>: <system message>", for example "rename x.tmp x: ..." for a failed
// rename.
Error fsError(std::string_view op, const std::string& a, const std::string& b,
              const std::error_code& ec) {
  return Errorf("%s %s %s: %s", op, a, b, ec.message());
}

}  // namespace

Result<std::string> FileSHA256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::generic_category().message(errno)));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<char> buf(1 << 16);
  // A final short read sets eof and fail, but gcount still reports the bytes read, so they are
  // hashed before the loop stops; a zero count ends the loop at once.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()), n);
  }
  // bad() separates a real I/O error from the ordinary eof and fail state left by the last read.
  if (in.bad()) return Fail(Errorf("read %s: I/O error", path));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  // sodium_bin2hex writes 64 hex characters plus a terminating NUL, so the buffer is 65 bytes long
  // and the NUL is popped, leaving exactly 64.
  std::string hex(crypto_hash_sha256_BYTES * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return hex;
}

namespace detail {

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(PathFromUtf8(path), ec);  // gone already or not removable: nothing to add
}

}  // namespace detail

Status VerifySHA256(const std::string& path, std::string_view expected) {
  // Surrounding spaces are trimmed and the result lower-cased. A blank expected digest returns
  // success without opening the file, and the comparison ignores case.
  std::string want = ToLowerASCII(TrimSpace(expected));
  if (want.empty()) return {};
  Result<std::string> got = FileSHA256(PathFromUtf8(path));
  if (!got) return Fail(got.error());
  if (!EqualFoldASCII(*got, want)) return Fail("SHA256 не совпадает");
  return {};
}

Status ReplaceFile(const std::string& source, const std::string& destination) {
  fs::path src = PathFromUtf8(source);
  fs::path dst = PathFromUtf8(destination);
  std::string backupText = destination + ".bak";
  fs::path backup = PathFromUtf8(backupText);
  std::error_code ec;
  // Any leftover ".bak" is removed first, so the rename of the current file to the backup name
  // does not collide with it.
  fs::remove(backup, ec);
  bool hadOld = fs::exists(dst, ec);
  if (hadOld) {
    fs::rename(dst, backup, ec);
    if (ec) {
      return Fail(Errorf("не удалось создать резервную копию старого файла: %w",
                         fsError("rename", destination, backupText, ec)));
    }
  }
  // If this rename fails, the old file is renamed back from ".bak". The outcome of that restore is
  // not reported; the error returned describes the failed swap.
  fs::rename(src, dst, ec);
  if (ec) {
    Error cause = fsError("rename", source, destination, ec);
    if (hadOld) {
      std::error_code back;
      fs::rename(backup, dst, back);
    }
    return Fail(Errorf("не удалось заменить целевой файл: %w", cause));
  }
  // The backup is deleted only after the new file is in place.
  fs::remove(backup, ec);
  return {};
}

}  // namespace tev::downloader
