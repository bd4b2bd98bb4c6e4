// The ZIP reader on libzip. An entry goes to the caller's path only, and
// its size is counted while it is unpacked: the size an archive claims is
// never trusted.
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/components/components.h"
#include "internal.h"

namespace tev::components {

namespace fs = std::filesystem;

namespace {

Error archiveError(zip* z) { return Error(zip_error_strerror(zip_get_error(z))); }

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

void ZipReader::Closer::operator()(zip* z) const { zip_discard(z); }

ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::Open(const fs::path& path) {
  // libzip reads an empty file as an archive without entries.
  std::error_code sizeErr;
  if (fs::file_size(path, sizeErr) == 0 && !sizeErr) {
    return Fail(Errorf("%s: empty file", PathToUtf8(path)));
  }
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = nullptr;
#ifdef _WIN32
  src = zip_source_win32w_create(path.c_str(), 0, -1, &err);
#else
  src = zip_source_file_create(path.c_str(), 0, -1, &err);
#endif
  zip* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  if (!z) {
    if (src) zip_source_free(src);
    Error e = Errorf("%s: %s", PathToUtf8(path), zip_error_strerror(&err));
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_error_fini(&err);
  return ZipReader(z);
}

Result<ZipReader> ZipReader::OpenBuffer(std::string_view data) {
  if (data.empty()) return Fail("empty archive");
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  zip* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  if (!z) {
    if (src) zip_source_free(src);
    Error e(zip_error_strerror(&err));
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_error_fini(&err);
  return ZipReader(z);
}

std::vector<ZipEntryInfo> ZipReader::Entries() const {
  std::vector<ZipEntryInfo> out;
  zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    ZipEntryInfo e;
    e.index = static_cast<std::uint64_t>(i);
    if (st.valid & ZIP_STAT_NAME) e.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<ZipEntryInfo> ZipReader::Find(
    const std::function<bool(const ZipEntryInfo&)>& match) const {
  for (ZipEntryInfo& e : Entries()) {
    if (match(e)) return std::move(e);
  }
  return std::nullopt;
}

Status ZipReader::Extract(std::uint64_t index, const fs::path& dest, std::uint64_t maxBytes,
                          unsigned mode) const {
  std::unique_ptr<zip_file_t, FileCloser> in(zip_fopen_index(zip_.get(), index, 0));
  if (!in) return Fail(Errorf("open entry %d: %w", index, archiveError(zip_.get())));
  // Whatever lies at `dest` (a link planted there included) goes first, so
  // the content lands in a new file of that name and nowhere else.
  detail::RemoveQuietly(dest);
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(Sprintf("create %s", PathToUtf8(dest)));
  auto fail = [&](Error err) -> Status {
    out.close();
    detail::RemoveQuietly(dest);
    return Fail(std::move(err));
  };
  std::error_code ec;
  fs::permissions(dest, static_cast<fs::perms>(mode), ec);
  if (ec) return fail(Errorf("chmod %s: %s", PathToUtf8(dest), ec.message()));
  std::vector<char> buf(std::size_t{64} * 1024);
  std::uint64_t written = 0;
  for (;;) {
    // Never ask for more than one byte past the limit: that byte proves
    // the entry too large without unpacking the rest of it.
    std::uint64_t room = maxBytes - written;
    std::uint64_t want = room < buf.size() ? room + 1 : buf.size();
    zip_int64_t n = zip_fread(in.get(), buf.data(), want);
    if (n < 0) {
      return fail(
          Errorf("read entry %d: %s", index, zip_error_strerror(zip_file_get_error(in.get()))));
    }
    if (n == 0) break;
    if (written + static_cast<std::uint64_t>(n) > maxBytes) {
      return fail(Errorf("entry %d is larger than %d bytes", index, maxBytes));
    }
    out.write(buf.data(), n);
    if (!out) return fail(Errorf("write %s", PathToUtf8(dest)));
    written += static_cast<std::uint64_t>(n);
  }
  out.close();
  if (!out) return fail(Errorf("write %s", PathToUtf8(dest)));
  return {};
}

}  // namespace tev::components
