/*
 * Extracts the file version from a PE image's version resource using only bounds-checked reads.
 * GetFileVersion and the in-memory overload each build a reader and hand it to the reader-based
 * ReadImageFileVersion. That function wraps the reader in Image, finds the sections and the
 * resource directory with readHeaders, walks down to the version data with locateVersionData, and
 * decodes the fixed information with readFixedFileInfo. A read past the declared size fails, so a
 * truncated or malformed file yields an error rather than a partial result.
 */
#include "core/sys/file_version.h"

#include <array>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "core/sys/error_text.h"

namespace tev::sys {
namespace {

constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kMaxSections = 96;  // the loader's own limit
// A resource directory level lists at most this many entries here; real
// images have a handful, and the bound keeps a hostile count from looping.
constexpr std::uint32_t kMaxDirEntries = 4096;

struct Section {
  std::uint32_t va = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
};

// Little-endian reads through the reader, every one bounds-checked.
class Image {
 public:
  Image(const ImageReader& read, std::uint64_t size) : read_(read), size_(size) {}

  std::optional<std::uint32_t> U32(std::uint64_t off) const { return le(off, 4); }
  std::optional<std::uint16_t> U16(std::uint64_t off) const {
    auto v = le(off, 2);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
  }
  bool Bytes(std::uint64_t off, std::span<std::uint8_t> dst) const {
    // The check is written as a subtraction so a huge `off` plus the length cannot wrap; e.g. size
    // 100, off 98 and 4 bytes is refused because 4 > 2.
    if (off > size_ || dst.size() > size_ - off) return false;
    return read_(off, dst);
  }

 private:
  std::optional<std::uint32_t> le(std::uint64_t off, std::size_t n) const {
    std::array<std::uint8_t, 4> b{};
    if (!Bytes(off, std::span(b.data(), n))) return std::nullopt;
    std::uint32_t v = 0;
    // Assembles the bytes from the last one down, which is little-endian order: bytes 01 02 at
    // `off` give 0x0201.
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | b[i];
    return v;
  }

  const ImageReader& read_;
  std::uint64_t size_;
};

Error truncated() { return Error("not a PE image: truncated headers"); }

struct Headers {
  std::vector<Section> sections;
  std::uint32_t resourceRva = 0;
  std::uint32_t resourceSize = 0;
};

Result<Headers> readHeaders(const Image& img) {
  std::array<std::uint8_t, 2> mz{};
  if (!img.Bytes(0, mz) || mz[0] != 'M' || mz[1] != 'Z') {
    return Fail("not a PE image: no MZ signature");
  }
  auto peOff = img.U32(0x3C);
  if (!peOff) return Fail(truncated());
  auto sig = img.U32(*peOff);
  if (!sig || *sig != 0x00004550) return Fail("not a PE image: no PE signature");
  // The COFF file header follows the 4-byte signature: the section count is at +2, the optional
  // header's size at +16, and the optional header itself starts at +20.
  std::uint64_t coff = std::uint64_t{*peOff} + 4;
  auto nSections = img.U16(coff + 2);
  auto optSize = img.U16(coff + 16);
  std::uint64_t opt = coff + 20;
  auto magic = img.U16(opt);
  if (!nSections || !optSize || !magic) return Fail(truncated());
  std::uint64_t ddCountOff = 0;
  // The magic tells PE32 from PE32+, whose optional headers place the data-directory count at
  // different offsets (92 and 108); the directories follow that count.
  if (*magic == 0x10b) {
    ddCountOff = 92;
  } else if (*magic == 0x20b) {
    ddCountOff = 108;
  } else {
    return Fail(Errorf("not a PE image: unknown optional header magic %#x", *magic));
  }
  Headers h;
  auto ddCount = img.U16(opt + ddCountOff);
  // Data directory 2 (of 8 bytes each) is the resource table; it must lie
  // inside the optional header.
  constexpr std::uint64_t kResourceDirOffset = 4 + 2 * 8;
  // For PE32+ this is opt + 108 + 20 = opt + 128. Requiring a count above 2, and the 8 bytes to
  // lie inside the declared optional header, keeps the read out of the section table.
  std::uint64_t resEntry = opt + ddCountOff + kResourceDirOffset;
  if (ddCount && *ddCount > 2 && resEntry + 8 <= opt + *optSize) {
    h.resourceRva = img.U32(resEntry).value_or(0);
    h.resourceSize = img.U32(resEntry + 4).value_or(0);
  }
  // Checked before the loop so a hostile count cannot make it read and store tens of thousands of
  // entries.
  if (*nSections > kMaxSections) return Fail("not a PE image: too many sections");
  std::uint64_t table = opt + *optSize;
  for (std::uint16_t i = 0; i < *nSections; ++i) {
    std::uint64_t s = table + i * kSectionHeaderSize;
    auto vsize = img.U32(s + 8), va = img.U32(s + 12), raw = img.U32(s + 16),
         rawOff = img.U32(s + 20);
    if (!vsize || !va || !raw || !rawOff) return Fail(truncated());
    h.sections.push_back({*va, *vsize, *raw, *rawOff});
  }
  return h;
}

// The file offset of `rva`, when `len` bytes from there lie in one section's
// raw data.
std::optional<std::uint64_t> rvaToOffset(const std::vector<Section>& sections, std::uint32_t rva,
                                         std::uint32_t len) {
  for (const Section& s : sections) {
    if (rva < s.va) continue;
    std::uint64_t delta = rva - s.va;
    // Only the section's raw data is accepted, and delta is 64-bit so delta + len cannot overflow;
    // e.g. va 0x2000, raw offset 0x600, rva 0x2010 maps to 0x610.
    if (delta + len > s.rawSize) continue;
    return std::uint64_t{s.rawOffset} + delta;
  }
  return std::nullopt;
}

// One level of the resource tree: the entry with the given id, or the
// first entry when `id` is empty. Returns its raw OffsetToData.
std::optional<std::uint32_t> findEntry(const Image& img, std::uint64_t base, std::uint32_t dirOff,
                                       std::optional<std::uint32_t> id) {
  // A directory has a 16-byte header whose last two words count named and ID entries; its 8-byte
  // entries follow, named ones first.
  auto named = img.U16(base + dirOff + 12), ids = img.U16(base + dirOff + 14);
  if (!named || !ids) return std::nullopt;
  std::uint32_t total = std::uint32_t{*named} + *ids;
  if (total > kMaxDirEntries) return std::nullopt;
  for (std::uint32_t i = 0; i < total; ++i) {
    std::uint64_t e = base + dirOff + 16 + std::uint64_t{i} * 8;
    auto name = img.U32(e), data = img.U32(e + 4);
    if (!name || !data) return std::nullopt;
    // A set high bit marks a named entry, which never matches a wanted id but can be taken as the
    // first entry.
    bool isId = (*name & 0x80000000u) == 0;
    if (!id || (isId && *name == *id)) return *data;
  }
  return std::nullopt;
}

// Walks type -> name -> language down to the version resource's data entry
// and returns the file offset and size of its bytes.
Result<std::pair<std::uint64_t, std::uint32_t>> locateVersionData(const Image& img,
                                                                  const Headers& h) {
  if (h.resourceRva == 0 || h.resourceSize == 0) return Fail(ErrNoVersionResource);
  auto base = rvaToOffset(h.sections, h.resourceRva, 16);
  if (!base) return Fail(ErrNoVersionResource);
  std::uint32_t dir = 0;
  std::optional<std::uint32_t> want = kRtVersion;
  // The three levels are type, name and language: the type must be RT_VERSION, and at the name and
  // language levels the first entry is taken.
  for (int level = 0; level < 3; ++level) {
    auto entry = findEntry(img, *base, dir, want);
    if (!entry) return Fail(ErrNoVersionResource);
    bool isDir = (*entry & 0x80000000u) != 0;
    std::uint32_t off = *entry & 0x7fffffffu;
    // The upper two levels must point to subdirectories (high bit set); their offsets are relative
    // to the resource directory's start.
    if (level < 2) {
      if (!isDir) return Fail("malformed resource directory");
      dir = off;
      want.reset();
      continue;
    }
    if (isDir) return Fail("malformed resource directory");
    // The data entry holds an image RVA and a size, so the bytes are located through the section
    // table again rather than from `base`.
    auto rva = img.U32(*base + off), size = img.U32(*base + off + 4);
    if (!rva || !size) return Fail("malformed resource directory");
    auto at = rvaToOffset(h.sections, *rva, *size);
    if (!at) return Fail("malformed version resource");
    return std::pair{*at, *size};
  }
  return Fail(ErrNoVersionResource);
}

// VS_VERSIONINFO: lengths and type, the key "VS_VERSION_INFO" in UTF-16 with
// its terminator, padding to 32 bits, then VS_FIXEDFILEINFO.
Result<std::string> readFixedFileInfo(const Image& img, std::uint64_t at, std::uint32_t size) {
  static constexpr std::u16string_view kKey = u"VS_VERSION_INFO";
  // The 15-character key plus its terminator ends at 6 + 16*2 = 38 bytes; rounding to 32 bits puts
  // the fixed information at 40, so a resource needs at least 92 bytes.
  constexpr std::uint32_t kKeyEnd = 6 + (kKey.size() + 1) * 2;
  constexpr std::uint32_t kValue = (kKeyEnd + 3) & ~3u;
  constexpr std::uint32_t kFixedSize = 52;
  auto valueLen = img.U16(at + 2);
  if (!valueLen || size < kValue + kFixedSize || *valueLen < kFixedSize) {
    return Fail("malformed version resource");
  }
  for (std::size_t i = 0; i <= kKey.size(); ++i) {
    auto c = img.U16(at + 6 + i * 2);
    char16_t want = i < kKey.size() ? kKey[i] : u'\0';
    if (!c || *c != want) return Fail("malformed version resource");
  }
  // After the signature and the structure version, offsets 8 and 12 hold dwFileVersionMS and
  // dwFileVersionLS.
  auto sig = img.U32(at + kValue), ms = img.U32(at + kValue + 8), ls = img.U32(at + kValue + 12);
  if (!sig || *sig != kFixedFileInfoSignature || !ms || !ls) {
    return Fail("malformed version resource");
  }
  return Sprintf("%d.%d.%d.%d", *ms >> 16, *ms & 0xffff, *ls >> 16, *ls & 0xffff);
}

}  // namespace

Result<std::string> ReadImageFileVersion(const ImageReader& read, std::uint64_t size) {
  Image img(read, size);
  auto h = readHeaders(img);
  if (!h) return Fail(h.error());
  auto data = locateVersionData(img, *h);
  if (!data) return Fail(data.error());
  return readFixedFileInfo(img, data->first, data->second);
}

Result<std::string> ReadImageFileVersion(std::string_view image) {
  // The view is captured by value but still points at the caller's bytes, which only need to
  // outlive this synchronous call.
  ImageReader read = [image](std::uint64_t off, std::span<std::uint8_t> dst) {
    if (off > image.size() || dst.size() > image.size() - off) return false;
    for (std::size_t i = 0; i < dst.size(); ++i) {
      dst[i] = static_cast<std::uint8_t>(image[off + i]);
    }
    return true;
  };
  return ReadImageFileVersion(read, image.size());
}

Result<std::string> GetFileVersion(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Fail(Errorf("%s: not a regular file", path));
  }
  std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(Errorf("stat %s: %s", path, ErrorText(ec)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::generic_category().message(errno)));
  ImageReader read = [&in](std::uint64_t off, std::span<std::uint8_t> dst) {
    // A previous short read sets eof and fail, which would make later seeks fail, so the state is
    // cleared first; gcount then detects a short read.
    in.clear();
    in.seekg(static_cast<std::streamoff>(off));
    in.read(reinterpret_cast<char*>(dst.data()), static_cast<std::streamsize>(dst.size()));
    return in.gcount() == static_cast<std::streamsize>(dst.size());
  };
  auto v = ReadImageFileVersion(read, size);
  if (!v) return Fail(Errorf("%s: %w", path, v.error()));
  return v;
}

}  // namespace tev::sys
