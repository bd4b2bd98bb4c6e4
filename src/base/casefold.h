// Case-insensitive matching of UTF-8 texts in any script with case, by
// Unicode simple case folding: every code point maps to at most one other
// ("Ё" and "ё" to "ё", "Σ", "σ" and "ς" to "σ"), so folding both texts and
// comparing bytes ignores case. Bytes that are not valid UTF-8 are kept as
// they are and match only themselves.
#pragma once

#include <string>
#include <string_view>

namespace tev {

// The simple case folding of one code point (itself when it has none).
char32_t SimpleFoldRune(char32_t cp);

// `s` with every code point folded.
std::string FoldCase(std::string_view s);

// True when `needle` occurs in `haystack` ignoring case (an empty needle
// occurs everywhere).
bool ContainsFold(std::string_view haystack, std::string_view needle);

}  // namespace tev
