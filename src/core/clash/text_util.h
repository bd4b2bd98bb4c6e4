// Small text helpers private to the clash module; general ones (trimming,
// UTF-8 decoding, paths as UTF-8) live in base/text.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tev::clash::detail {

std::string UpperASCII(std::string_view s);
// `s` split at every `sep`, each field trimmed (TrimSpace); an empty `s`
// gives one empty field.
std::vector<std::string> SplitTrimmed(std::string_view s, char sep);
// `s` split at every `sep`, fields as they are.
std::vector<std::string> SplitAt(std::string_view s, char sep);
// The offset of the first byte that does not start a valid UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid), or
// std::string_view::npos when all of `s` is valid.
std::size_t InvalidUTF8At(std::string_view s);
// The offset of the first character that a profile's YAML text may not
// hold, or npos: C0 controls other than tab, line feed and carriage return,
// DEL, C1 controls other than NEL, and the Unicode noncharacters (which
// yaml-cpp's writer turns into U+FFFD). `s` must be valid UTF-8.
std::size_t NonPrintableAt(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// The bytes of standard Base64 (with padding); nothing when `text` is not
// that, all of it.
std::optional<std::string> DecodeBase64Std(std::string_view text);

}  // namespace tev::clash::detail
