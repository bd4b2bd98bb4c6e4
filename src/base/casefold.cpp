#include "base/casefold.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/text.h"

namespace tev {
namespace {

struct Folding {
  char32_t from;
  std::array<char32_t, 3> to;  // zero-padded
};

constexpr Folding kFoldings[] = {
#include "base/casefold_table.inc"
};

static_assert(std::is_sorted(std::begin(kFoldings), std::end(kFoldings),
                             [](const Folding& a, const Folding& b) { return a.from < b.from; }));

void appendFolded(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    return;
  }
  const Folding* it = std::lower_bound(std::begin(kFoldings), std::end(kFoldings), cp,
                                       [](const Folding& f, char32_t c) { return f.from < c; });
  if (it == std::end(kFoldings) || it->from != cp) {
    AppendRune(out, cp);
    return;
  }
  for (char32_t c : it->to) {
    if (c != 0) AppendRune(out, c);
  }
}

}  // namespace

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    appendFolded(out, cp);
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

}  // namespace tev
