// The call decoder and the event frame, on the inputs a hostile page or a
// stray client could send.
#include <gtest/gtest.h>

#include "shell/call.h"

namespace tev::shell {
namespace {

// A name must start with an ASCII letter, followed only by ASCII letters, digits or underscores,
// with at most 64 characters. Empty names, a leading digit or underscore, '-', '/', '%' and bytes
// above 0x7F are refused.
TEST(CallDecoder, MethodNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"GetAppState", true},
      {"a", true},
      {"Get_2", true},
      {"", false},
      {"2Get", false},
      {"_Get", false},
      {"Get-State", false},
      {"Get/State", false},
      {"Get%20", false},
      {"Ge\xd1\x82", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidMethodName(c.name), c.valid) << c.name;
}

// An empty or whitespace-only body decodes to an empty array. Otherwise the body must be exactly
// one JSON array of valid UTF-8. Brackets are counted for depth only outside strings, and 64
// levels pass while 65 fail.
TEST(CallDecoder, Bodies) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", ""},
      {"  \n", ""},
      {"[]", ""},
      {"[1,\"x\",null,{\"a\":[1]}]", ""},
      {"{}", "call arguments must be a JSON array"},
      {"1", "call arguments must be a JSON array"},
      {"[", "call arguments are not valid JSON"},
      {"[\"\xff\"]", "call arguments are not valid JSON"},
      {"[] []", "call arguments are not valid JSON"},
      {std::string(64, '[') + std::string(64, ']'), ""},
      {std::string(65, '[') + std::string(65, ']'), "call arguments nested too deeply"},
      // Brackets inside strings do not count towards the depth.
      {"[\"" + std::string(200, '[') + "\"]", ""},
  };
  for (const Case& c : cases) {
    auto call = DecodeCall("M", c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(call) << c.body << ": " << call.error().Text();
      EXPECT_TRUE(call->args.is_array());
    } else {
      ASSERT_FALSE(call) << c.body;
      EXPECT_EQ(call.error().Text(), c.error);
    }
  }
  // A body one byte over kMaxCallBody is refused even though it is only whitespace.
  EXPECT_FALSE(DecodeCall("M", std::string(kMaxCallBody + 1, ' ')));
}

TEST(CallDecoder, AnswersNeverThrowOnBadText) {
  // Invalid UTF-8 in a result is replaced with U+FFFD instead of causing a throw.
  EXPECT_EQ(EncodeCallResult(nlohmann::json("a\xff")), "{\"result\":\"a\xef\xbf\xbd\"}");
  EXPECT_EQ(EncodeCallResult(Fail("ошибка")), "{\"error\":\"ошибка\"}");
  // A null result is still written under "result".
  EXPECT_EQ(EncodeCallResult(nlohmann::json()), "{\"result\":null}");
}

// A frame is "event: NAME", then "data: " with the compact JSON, then a blank line that ends it.
TEST(EventFrame, Shape) {
  EXPECT_EQ(FormatEventFrame("app-state-sync", nlohmann::json::array({{{"a", 1}}})),
            "event: app-state-sync\ndata: [{\"a\":1}]\n\n");
  EXPECT_EQ(FormatEventFrame("geo-update-all-start", nlohmann::json::array()),
            "event: geo-update-all-start\ndata: []\n\n");
}

TEST(EventFrame, TextAlreadyWrittenOutKeepsToOneFrame) {
  EXPECT_EQ(FormatSerializedEventFrame("connections-update", R"([{"a":"x\ny"}])"),
            "event: connections-update\ndata: [{\"a\":\"x\\ny\"}]\n\n");
  // Line breaks between tokens (and in the name) cannot end the frame early.
  std::string frame = FormatSerializedEventFrame("a\nb", "[1,\r\n2]");
  EXPECT_EQ(frame, "event: ab\ndata: [1,  2]\n\n");
  EXPECT_EQ(nlohmann::json::parse(frame.substr(frame.find("data: ") + 6)),
            nlohmann::json::array({1, 2}));
}

}  // namespace
}  // namespace tev::shell
