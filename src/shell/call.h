// The wire form of one facade call: the method name taken from the request
// path and the JSON array of arguments from its body, and the JSON answer.
//
// Everything here is pure and bounded, because it is the first code that
// sees what a page (or anything else that reached the port) sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tev::shell {

// Bodies above this size are refused before they are parsed; the largest
// legitimate argument is a profile's text sent back from the editor.
inline constexpr std::size_t kMaxCallBody = std::size_t{16} * 1024 * 1024;
// Arrays and objects nested deeper than this are refused.
inline constexpr int kMaxCallDepth = 64;

struct DecodedCall {
  std::string method;
  nlohmann::json args;  // always an array
};

// A method name is an ASCII letter followed by up to 63 letters, digits or "_".
bool IsValidMethodName(std::string_view name);

// Checks the name and parses the body: empty means no arguments, anything
// else must be a JSON array within the size and depth limits.
Result<DecodedCall> DecodeCall(std::string_view method, std::string_view body);

// {"result": value} or {"error": "text"}. Never throws: text that is not
// valid UTF-8 has its bad bytes replaced.
std::string EncodeCallResult(const Result<nlohmann::json>& result);

// One Server-Sent Events frame: "event: <name>\ndata: <JSON>\n\n". Line
// breaks in the name are dropped so a name can never forge a second field.
std::string FormatEventFrame(std::string_view name, const nlohmann::json& args);
// The same for arguments already written out as a JSON array. A line break
// in it can only stand between tokens, where a space means the same.
std::string FormatSerializedEventFrame(std::string_view name, std::string_view argsJson);

}  // namespace tev::shell
