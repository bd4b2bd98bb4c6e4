// Small text helpers shared by every module: white-space trimming, ASCII case
// handling, and the conversion between UTF-8 text and file-system paths.
//
// Paths are kept as std::filesystem::path; their text form in messages,
// JSON and settings is UTF-8 on every platform. Going through these two
// functions keeps that true on Windows, where a path built from a plain
// std::string would be read in the ANSI code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tev {

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

std::string AsciiLower(std::string_view s);
// Compares ignoring the case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& p);

}  // namespace tev
