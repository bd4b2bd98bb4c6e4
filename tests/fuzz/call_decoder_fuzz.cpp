// A facade call as the bridge receives it: the method name from the path and
// the JSON arguments from the body, and the answer and event frame built
// from what was accepted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "shell/call.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the method name, the rest the body.
  std::size_t cut = input.find('\n');
  std::string_view method = input.substr(0, cut);
  std::string_view body =
      cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

  tev::Result<tev::shell::DecodedCall> call = tev::shell::DecodeCall(method, body);
  if (!call) {
    FUZZ_CHECK(!call.error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(tev::shell::IsValidMethodName(call->method));
  FUZZ_CHECK(call->method == method);
  FUZZ_CHECK(call->args.is_array());

  // Whatever was accepted goes back out as an answer and as an event intact.
  std::string answer = tev::shell::EncodeCallResult(call->args);
  nlohmann::json back = nlohmann::json::parse(answer, nullptr, false);
  FUZZ_CHECK(!back.is_discarded());
  FUZZ_CHECK(back.at("result") == call->args);

  std::string frame = tev::shell::FormatEventFrame(call->method, call->args);
  FUZZ_CHECK(frame.size() >= 2 && frame.ends_with("\n\n"));
  FUZZ_CHECK(frame.find("\n\n") == frame.size() - 2);
  return 0;
}
