// Small text helpers shared by every module.
//
//   DecodeRune / AppendRune   one UTF-8 code point in and out
//   ToValidUTF8               replaces invalid bytes with U+FFFD
//   TrimSpace, IsBlank        Unicode white space at both ends
//   ToLowerASCII, EqualFoldASCII
//   ParseDecimalFloat         a strict decimal floating-point reader
//   PathFromUtf8, PathToUtf8  file-system paths as UTF-8 text
//
// Paths are kept as std::filesystem::path; their text form in messages, JSON
// and settings is UTF-8 on every platform. Going through PathFromUtf8 and
// PathToUtf8 keeps that true on Windows, where a path built from a plain
// std::string would be read in the ANSI code page.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tev {

// Decodes the code point at s[i]; returns its length in bytes, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& out);

// Appends `cp` as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t cp);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD, for
// texts built from outside input that must stay encodable as JSON.
std::string ToValidUTF8(std::string_view s);

// True for the code points Unicode calls White_Space (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpaceRune(char32_t cp);

// `s` without leading and trailing white space (IsSpaceRune). The result
// views `s`: keep the text it came from alive.
std::string_view TrimSpace(std::string_view s);
// True when `s` is empty or only white space.
bool IsBlank(std::string_view s);

std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Reads exactly an optional sign, digits with an optional fraction (".5" and
// "5." included) and an optional exponent, independent of the C locale.
// Nothing for other text or a value too large for a double; a value too
// small for one reads as zero.
std::optional<double> ParseDecimalFloat(std::string_view s);

std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& p);

}  // namespace tev
