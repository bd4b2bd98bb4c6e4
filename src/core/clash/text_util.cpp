/*
 * Small string helpers for the clash module: ASCII upper-casing, splitting at a separator with or
 * without trimming, finding the first invalid UTF-8 byte or the first character a profile's YAML
 * may not hold, joining, and strict standard Base64 decoding. Each function works only on its
 * arguments and keeps no state.
 */
#include "core/clash/internal.h"

#include <sodium.h>

#include "base/text.h"

namespace tev::clash::detail {

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> SplitTrimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    std::size_t at = s.find(sep);
    // Every separator yields a field, so "a, b," split at ',' gives "a", "b" and a trailing empty
    // field.
    out.emplace_back(TrimSpace(s.substr(0, at)));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::vector<std::string> SplitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    std::size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::size_t InvalidUTF8At(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = DecodeRune(s, i, cp);
    // DecodeRune gives 0 for a byte that does not start a valid sequence, and that offset is the
    // answer.
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::size_t NonPrintableAt(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone, which relies on the valid-UTF-8 precondition: for
    // "é" (C3 A9) the lead 0xC3 gives 2, the mask 0x1f keeps 0x03, and the continuation byte adds
    // 0x29 to make U+00E9.
    std::size_t len = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
    char32_t cp = len == 1 ? b : b & (0x7f >> len);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    }
    bool control = (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7f;
    bool c1 = cp >= 0x80 && cp <= 0x9f && cp != 0x85;
    // The 0xfffe mask catches U+xFFFE and U+xFFFF in every plane, for example 0x1FFFF & 0xfffe ==
    // 0xfffe.
    bool nonChar = (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe;
    if (control || c1 || nonChar) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<std::string> DecodeBase64Std(std::string_view text) {
  // Decoded bytes are never more than the text's characters, so the text's length is a big enough
  // buffer.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Decoding stops at the first character that is not Base64, and comparing `end` with the text's
  // end refuses text that only begins with valid Base64.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace tev::clash::detail
