/*
 * Folds case by looking code points up in a sorted table of runs. Each run maps either every code
 * point of a range or every other one by one fixed offset. FoldCase applies that mapping across a
 * UTF-8 string, and ContainsFold compares the folded texts byte by byte.
 */
#include "base/casefold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text.h"

namespace tev {
namespace {

struct FoldRun {
  char32_t first, last;
  std::int32_t offset;
  char32_t stride;  // 1: every code point of the run; 2: every other one
};

constexpr FoldRun kRuns[] = {
#include "base/casefold_table.inc"
};

}  // namespace

char32_t SimpleFoldRune(char32_t cp) {
  // ASCII skips the table: only 'A' to 'Z' change, by adding 32.
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  // The last run that starts at or before cp.
  const FoldRun* run = std::upper_bound(std::begin(kRuns), std::end(kRuns), cp,
                                        [](char32_t c, const FoldRun& r) { return c < r.first; });
  if (run == std::begin(kRuns)) return cp;
  --run;
  // With stride 2 only code points an even distance from the run's first are mapped, so the one
  // right after `first` folds to itself.
  if (cp > run->last || (cp - run->first) % run->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->offset);
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = DecodeRune(s, i, cp);
    // A byte that does not start valid UTF-8 is copied as it is, and decoding resumes at the next
    // byte.
    if (len == 0) {
      out += s[i++];
      continue;
    }
    AppendRune(out, SimpleFoldRune(cp));
    i += len;
  }
  return out;
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return FoldCase(haystack).find(FoldCase(needle)) != std::string::npos;
}

}  // namespace tev
