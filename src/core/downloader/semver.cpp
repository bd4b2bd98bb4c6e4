/*
 * Parses and compares semantic version strings of releases. `parse` drops one leading "v", checks
 * and then discards the build metadata after "+", cuts the prerelease part at the first "-", and
 * requires exactly three digit core parts without leading zeros. `CompareReleaseVersions` compares
 * the core parts as numbers, then the prerelease lists via `comparePre`, and returns -1, 0 or 1,
 * or the first parse error. Every `SemVer` field is a view into the caller's text, so a parsed
 * value must not outlive that text.
 */
#include <cctype>
#include <optional>
#include <vector>

#include "base/format.h"
#include "core/downloader/downloader.h"

namespace tev::downloader {

namespace {

struct SemVer {
  std::string_view major, minor, patch;
  std::vector<std::string_view> pre;
  std::string_view preText;
};

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool identifierChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// Empty pieces are kept, so "1..2" gives {"1", "", "2"}; the empty piece is then rejected by
// `allDigits` or `identifierChars`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

Result<SemVer> parse(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  Error invalid = Errorf("некорректная semver: %q", text);
  // Build metadata is validated but plays no part in comparison: "1.0.0+build.5" equals "1.0.0".
  if (std::size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(s.substr(plus + 1), '.')) {
      if (!identifierChars(id)) return Fail(invalid);
    }
    s = s.substr(0, plus);
  }
  SemVer v;
  // Only the first "-" splits, so in "1.0.0-rc-1" the prerelease is the single identifier "rc-1".
  if (std::size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.preText = s.substr(dash + 1);
    v.pre = split(v.preText, '.');
    for (std::string_view id : v.pre) {
      if (!identifierChars(id)) return Fail(invalid);
    }
    s = s.substr(0, dash);
  }
  std::vector<std::string_view> core = split(s, '.');
  if (core.size() != 3) return Fail(invalid);
  for (std::string_view n : core) {
    // "0" is accepted, but "01" is rejected.
    if (!allDigits(n) || (n.size() > 1 && n[0] == '0')) return Fail(invalid);
  }
  for (std::string_view id : v.pre) {
    // A numeric prerelease identifier such as "01" fails with its own message; alphanumeric ones
    // such as "0a" pass.
    if (allDigits(id) && id.size() > 1 && id[0] == '0') {
      return Fail(Errorf("некорректная prerelease semver: %q", text));
    }
  }
  v.major = core[0];
  v.minor = core[1];
  v.patch = core[2];
  return v;
}

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Digit strings without leading zeros: the longer is larger.
int compareNumbers(std::string_view a, std::string_view b) {
  // This is valid only because `parse` bans leading zeros: "10" against "9" differs in length (2 >
  // 1) and so returns 1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

int comparePre(const SemVer& a, const SemVer& b) {
  if (a.preText == b.preText) return 0;
  // A version without a prerelease ranks above one with it: 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    std::string_view x = a.pre[i], y = b.pre[i];
    bool xNum = allDigits(x), yNum = allDigits(y);
    int c = 0;
    if (xNum && yNum) {
      c = compareNumbers(x, y);
    } else if (xNum != yNum) {
      // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
      c = xNum ? -1 : 1;
    } else {
      c = sign(x.compare(y));
    }
    if (c != 0) return c;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // When every shared identifier is equal, the shorter list is lower: "alpha" < "alpha.1".
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace

Result<int> CompareReleaseVersions(std::string_view a, std::string_view b) {
  Result<SemVer> x = parse(a);
  if (!x) return Fail(x.error());
  Result<SemVer> y = parse(b);
  if (!y) return Fail(y.error());
  // Each pointer to member picks the same field in both versions; the first difference decides.
  for (auto part : {&SemVer::major, &SemVer::minor, &SemVer::patch}) {
    if (int c = compareNumbers((*x).*part, (*y).*part); c != 0) return c;
  }
  return comparePre(*x, *y);
}

}  // namespace tev::downloader
