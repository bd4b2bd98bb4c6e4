/*
 * Decodes and encodes the call wire format and builds Server-Sent Events frames, all as pure
 * functions. DecodeCall checks the name, size and nesting depth before parsing, so no tree is
 * built from oversized or overdeep input. EncodeCallResult and the frame builders dump JSON with
 * invalid UTF-8 replaced, so bad text does not make them throw.
 */
#include "shell/call.h"

#include <algorithm>

#include "base/format.h"
#include "base/json_nesting.h"

namespace tev::shell {
namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// nlohmann's parser is iterative, but dumping and comparing are not: a
// hostile depth is refused before a tree is ever built.
bool depthWithin(std::string_view text, int limit) {
  // Stops at the first character where JsonNesting's Step reports more than the limit, before
  // nlohmann sees the text.
  JsonNesting nesting;
  for (char c : text) {
    if (nesting.Step(c) > limit) return false;
  }
  return true;
}

std::string dumpSafe(const nlohmann::json& value) {
  // The output is compact (indent -1), and bad UTF-8 is replaced instead of raising an exception.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool IsValidMethodName(std::string_view name) {
  // For example "", "1abc" and any 65-character name are refused, while "get_Profile2" passes.
  if (name.empty() || name.size() > 64 || !isAsciiLetter(name.front())) return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') return false;
  }
  return true;
}

Result<DecodedCall> DecodeCall(std::string_view method, std::string_view body) {
  if (!IsValidMethodName(method)) return Fail("invalid method name");
  if (body.size() > kMaxCallBody) return Fail("call arguments too large");
  DecodedCall call{std::string(method), nlohmann::json::array()};
  // A body that is empty or only whitespace means no arguments, and args stays the empty array.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return call;
  if (!depthWithin(body, kMaxCallDepth)) return Fail("call arguments nested too deeply");
  // With exceptions turned off, invalid JSON comes back as a discarded value instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return Fail("call arguments are not valid JSON");
  // A body such as "{}" or "5" is refused.
  if (!parsed.is_array()) return Fail("call arguments must be a JSON array");
  call.args = std::move(parsed);
  return call;
}

std::string EncodeCallResult(const Result<nlohmann::json>& result) {
  nlohmann::json out = nlohmann::json::object();
  if (result) {
    out["result"] = *result;
  } else {
    out["error"] = result.error().Text();
  }
  return dumpSafe(out);
}

// With name "a\nb" and argsJson "[1,\n2]" the frame is "event: ab\ndata: [1, 2]\n\n". Breaks in
// the name are dropped, and breaks from offset `data` onward become spaces.
std::string FormatSerializedEventFrame(std::string_view name, std::string_view argsJson) {
  std::string frame = "event: ";
  for (char c : name) {
    if (c != '\r' && c != '\n') frame += c;
  }
  frame += "\ndata: ";
  std::size_t data = frame.size();
  frame += argsJson;
  std::replace_if(
      frame.begin() + static_cast<std::ptrdiff_t>(data), frame.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  frame += "\n\n";
  return frame;
}

// A value that is not an array is wrapped, so 5 is sent as [5], while [5] stays [5].
std::string FormatEventFrame(std::string_view name, const nlohmann::json& args) {
  // A compact dump never contains a raw line break: JSON escapes them.
  return FormatSerializedEventFrame(
      name, dumpSafe(args.is_array() ? args : nlohmann::json::array({args})));
}

}  // namespace tev::shell
