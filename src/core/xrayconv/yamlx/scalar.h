// Scalar texts of the emitter: when a string must be quoted, how it is
// quoted, and how floats are written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tev::yamlx::detail {

// Where a scalar is written: inside "[...]" (Flow) a plain scalar may not
// contain , [ ] { } or ? anywhere; in block context only its start matters.
enum class Where { Block, Flow };

// True when a plain scalar would read back as a bool, null, number or
// sexagesimal value rather than as this string.
bool LooksLikeNonString(std::string_view s);

bool NeedsQuoting(std::string_view s, Where where);

// True when `s` can only be written double-quoted with escapes: control
// characters, characters YAML readers take for line breaks or refuse to read,
// or bytes that are not UTF-8.
bool NeedsEscapes(std::string_view s);

// `s` as it must appear in the document: plain, single-quoted or double-quoted.
std::string QuoteScalar(std::string_view s, Where where);

// The lines of a comment: split at LF, CR, CRLF, U+0085, U+2028 and U+2029,
// trailing spaces and tabs removed, characters that need escapes replaced by
// U+FFFD (tab excepted).
std::vector<std::string> CommentLines(std::string_view text);

// .inf, -.inf, .nan, or the shortest text that reads back as `d`.
std::string FormatFloat(double d);

}  // namespace tev::yamlx::detail
