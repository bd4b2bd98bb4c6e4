/*
 * Tests ParseConfigs and Decode: stripping comments and trailing commas, the accepted input shapes
 * (an object, an array, a bare outbound, base64), the byte-order mark, the error texts and
 * previews, the limits on nesting and value count, case-insensitive key matching and fields kept
 * as raw source text.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/text.h"
#include "core/xrayconv/xray/xray.h"

namespace tev::xray {
namespace {

// Returns an empty list after recording a failure, so a test continues with zero configurations.
std::vector<Config> parse(std::string_view input) {
  auto r = ParseConfigs(input);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? std::move(*r) : std::vector<Config>{};
}

// Expects a failure and returns its text, or "" if parsing unexpectedly succeeded.
std::string parseError(std::string_view input) {
  auto r = ParseConfigs(input);
  EXPECT_FALSE(r.has_value()) << input;
  return r ? std::string() : r.error().Text();
}

// Returns a static default Outbound when the list is empty or its first entry is null, so tests
// read fields without a null check.
const Outbound& firstOutbound(const Config& c) {
  static const Outbound kNone;
  return !c.outbounds.empty() && c.outbounds[0] ? *c.outbounds[0] : kNone;
}

// sodium_base64_encoded_len counts the terminating NUL, so the buffer is cut at the first NUL that
// sodium_bin2base64 writes.
std::string base64(std::string_view data, int variant) {
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), variant);
  out.resize(out.find('\0'));
  return out;
}

// ---- comments and trailing commas -------------------------------------------------

TEST(StripJSONC, CommentsAndCommasOutsideStringsOnly) {
  struct Case {
    std::string in, out;
  };
  // Comments are removed only outside strings, including after escaped quotes and backslashes. A
  // block comment keeps its newlines so later line numbers still match, an unclosed one drops the
  // rest of the input, and a lone '/' stays. A comma is removed only when the next non-space,
  // non-comment character closes a bracket, and the surrounding space is kept; in "[1,,]" only the
  // last comma goes.
  const Case cases[] = {
      {"{\"a\": 1} // note\n", "{\"a\": 1} \n"},
      {"// only a comment", ""},
      {R"({"url": "https://host//path"})", R"({"url": "https://host//path"})"},
      {R"({"s": "a/*b*/c"})", R"({"s": "a/*b*/c"})"},
      {"{/* one\ntwo\n*/\"a\":1}", "{\n\n\"a\":1}"},
      {"{\"a\":1 /* never closed\n\n", "{\"a\":1 "},
      {R"({"q": "say \"//\" ok"}//c)", R"({"q": "say \"//\" ok"})"},
      {R"({"p": "c:\\"}//x)", R"({"p": "c:\\"})"},
      {"{\"a\":1}/", "{\"a\":1}/"},
      {"[1,2,]", "[1,2]"},
      {"{\"a\":1 , \r\n\t }", "{\"a\":1  \r\n\t }"},
      {"[1, /* gone */ ]", "[1  ]"},
      {"[1,// line\n]", "[1\n]"},
      {R"({"a":"x,}", "b": ",]"})", R"({"a":"x,}", "b": ",]"})"},
      {"[1,,]", "[1,]"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripJSONC(c.in), c.out) << c.in;
}

// Comment markers inside string values survive, and trailing commas after a comment are removed.
TEST(ParseConfigs, CommentInsideAUrlIsNotAComment) {
  auto cs = parse(R"({
    // a configuration with comments
    "remarks": "http://example.com//x /* not a comment */", /* one */
    "outbounds": [
      {"protocol": "vless", "tag": "proxy", /* trailing comma next */},
    ],
  })");
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].remarks, "http://example.com//x /* not a comment */");
  EXPECT_EQ(firstOutbound(cs[0]).protocol, "vless");
}

// ---- input shapes ---------------------------------------------------------------------

constexpr std::string_view kTwoConfigs = R"([
  {"remarks": "first", "outbounds": [{"protocol": "vless", "tag": "a"}]},
  null,
  {"remarks": "second", "outbounds": [{"protocol": "trojan", "tag": "b"}]}
])";

TEST(ParseConfigs, OneConfiguration) {
  auto cs =
      parse(R"({"remarks": "DE", "outbounds": [{"protocol": "vless"}, {"protocol": "freedom"}],
                     "routing": {"balancers": [{"tag": "b", "selector": ["a"]}]}})");
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(Label(cs[0]), "DE");
  EXPECT_EQ(cs[0].outbounds.size(), 2u);
  ASSERT_TRUE(cs[0].routing);
  EXPECT_EQ(cs[0].routing->balancers.size(), 1u);
}

// Null entries of a top-level array are skipped, so "[null, null]" gives no configurations rather
// than an error.
TEST(ParseConfigs, ListOfConfigurationsSkipsNulls) {
  auto cs = parse(kTwoConfigs);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].remarks, "first");
  EXPECT_EQ(firstOutbound(cs[1]).protocol, "trojan");
  EXPECT_TRUE(parse("[]").empty());
  EXPECT_TRUE(parse("[null, null]").empty());
}

// An object with a protocol key and no outbounds is wrapped as the only outbound of an unlabelled
// configuration. Its remarks do not become the label, and its settings stay raw text.
TEST(ParseConfigs, BareOutboundBecomesAConfigurationWithoutLabel) {
  auto cs = parse(R"({"protocol": "vless", "tag": "solo", "remarks": "ignored",
                     "settings": {"vnext": []}})");
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(Label(cs[0]), "");
  EXPECT_FALSE(cs[0].routing);
  ASSERT_EQ(cs[0].outbounds.size(), 1u);
  EXPECT_EQ(firstOutbound(cs[0]).tag, "solo");
  EXPECT_EQ(firstOutbound(cs[0]).settings, R"({"vnext": []})");
  // The key is recognised like every other key, whatever its letter case.
  EXPECT_EQ(firstOutbound(parse(R"({"Protocol": "trojan"})")[0]).protocol, "trojan");
}

// The singular "outbound" is moved after the listed ones and cleared. A top-level protocol is
// ignored once outbounds exist.
TEST(ParseConfigs, SingularOutboundIsAppendedAfterTheList) {
  auto cs = parse(R"({"outbound": {"tag": "single"}, "outbounds": [{"tag": "listed"}],
                     "protocol": "ignored"})");
  ASSERT_EQ(cs.size(), 1u);
  ASSERT_EQ(cs[0].outbounds.size(), 2u);
  EXPECT_EQ(cs[0].outbounds[0]->tag, "listed");
  EXPECT_EQ(cs[0].outbounds[1]->tag, "single");
  EXPECT_FALSE(cs[0].outbound);
}

TEST(ParseConfigs, ObjectWithoutOutboundsOrProtocolIsAnEmptyConfiguration) {
  auto cs = parse(R"({"remarks": "nothing here", "outbounds": [], "log": {"loglevel": "warn"}})");
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_TRUE(cs[0].outbounds.empty());
  EXPECT_EQ(Label(cs[0]), "nothing here");
}

// Inside an outbounds list a null stays as a null pointer, unlike the skipped nulls of a top-level
// array.
TEST(ParseConfigs, NullListEntriesStayAbsent) {
  auto cs = parse(R"({"outbounds": [null, {"tag": "x"}]})");
  ASSERT_EQ(cs[0].outbounds.size(), 2u);
  EXPECT_FALSE(cs[0].outbounds[0]);
  EXPECT_EQ(cs[0].outbounds[1]->tag, "x");
}

TEST(ParseConfigs, Base64InEveryAlphabetAndWrapping) {
  // Bytes that encode differently in the two alphabets ("?>" gives '+' and '/').
  std::string json = std::string(kTwoConfigs) + "\n// ?>?>\n";
  // All four alphabets, padded or not, are each tried as one line and again wrapped every 20
  // characters with CRLF and surrounding space.
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                      sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
    std::string b64 = base64(json, variant);
    std::string wrapped;
    for (std::size_t i = 0; i < b64.size(); i += 20) wrapped += b64.substr(i, 20) + "\r\n";
    for (const std::string& input : {b64, "  " + wrapped + "\t"}) {
      auto cs = parse(input);
      ASSERT_EQ(cs.size(), 2u) << "variant " << variant;
      EXPECT_EQ(Label(cs[1]), "second");
    }
  }
}

// Notepad and PowerShell start a UTF-8 file with a byte-order mark: it is
// skipped at the start of the input and of a base64 payload, nowhere else.
TEST(ParseConfigs, ALeadingByteOrderMarkIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string json = std::string(kTwoConfigs);
  struct Case {
    std::string name, input;
    std::size_t configs;
  };
  const Case cases[] = {
      {"array", bom + json, 2},
      {"object", bom + R"({"remarks": "DE", "outbounds": [{"protocol": "vless"}]})", 1},
      {"before white space", bom + "\r\n  " + json, 2},
      {"before comments", bom + "// exported\n" + json, 2},
      {"before base64", bom + base64(json, sodium_base64_VARIANT_ORIGINAL), 2},
      {"inside base64", base64(bom + json, sodium_base64_VARIANT_ORIGINAL), 2},
      {"null", bom + "null", 0},
  };
  for (const Case& c : cases) {
    Result<std::vector<Config>> got = ParseConfigs(c.input);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->size(), c.configs) << c.name;
  }
  // A mark followed by nothing is empty input. A second mark, or one after a space, is not
  // skipped, and the text then fails to parse.
  EXPECT_EQ(parseError(bom), "input is empty");
  // Only one, and only at the start.
  EXPECT_FALSE(ParseConfigs(bom + bom + json));
  EXPECT_FALSE(ParseConfigs(" " + bom + json));
}

// When decoded base64 is not JSON, the preview shows the input as given, not the decoded bytes.
TEST(ParseConfigs, Base64OfSomethingElseFailsWithThePreview) {
  std::string b64 = base64("hello world", sodium_base64_VARIANT_ORIGINAL);
  EXPECT_EQ(parseError(b64), "expected a JSON object, got " + b64);
  // Comments go before the shape is checked, so a share link loses its "//..." tail.
  EXPECT_EQ(parseError("vless://uuid@host:443"), "expected a JSON object, got vless:");
}

// Input that is blank once comments and white space are gone is an error, but "null" is valid and
// gives zero configurations.
TEST(ParseConfigs, EmptyInputs) {
  EXPECT_EQ(parseError(""), "input is empty");
  EXPECT_EQ(parseError(" \r\n\t"), "input is empty");
  EXPECT_EQ(parseError("// just a comment\n/* and another */"), "input is empty");
  EXPECT_TRUE(parse("null").empty());
  EXPECT_TRUE(parse("  null  ").empty());
}

// In the preview each "\n" becomes a space while "\r" stays. Text over 40 bytes is cut and "..."
// added, and each byte that is not UTF-8 becomes U+FFFD. The parser's own message is also turned
// into valid UTF-8.
TEST(ParseConfigs, PreviewIsOneLineAndAtMostFortyBytes) {
  EXPECT_EQ(parseError("first line\nsecond line"),
            "expected a JSON object, got first line second line");
  EXPECT_EQ(parseError("0123456789012345678901234567890123456789ABC"),
            "expected a JSON object, got 0123456789012345678901234567890123456789...");
  // A cut inside a two-byte character moves back to the character's start.
  EXPECT_EQ(parseError("012345678901234567890123456789012345678\xd0\xaf"
                       "tail"),
            "expected a JSON object, got 012345678901234567890123456789012345678...");
  // Bytes that are not UTF-8 (a binary file) cannot reach the page as they are.
  EXPECT_EQ(parseError("\x89PNG\r\n\x1a"), "expected a JSON object, got \uFFFDPNG\r \x1a");
  // The parser quotes what it stopped at, here the first byte of a character.
  std::string parseErr = parseError("{\"a\": tru\u20ac}");
  EXPECT_TRUE(parseErr.starts_with("parse error at line 1, column 10")) << parseErr;
  EXPECT_EQ(ToValidUTF8(parseErr), parseErr);
}

// Invalid UTF-8 inside values does not fail the parse; each such byte becomes one U+FFFD.
TEST(ParseConfigs, LegacyCodePageTextReadsWithReplacementCharacters) {
  // "Москва" in Windows-1251.
  auto cs = parse("{\"remarks\": \"\xcc\xee\xf1\xea\xe2\xe0 1\"}");
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(Label(cs[0]), "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD 1");
}

// Errors inside a top-level array carry the zero-based entry index, including errors from the
// lenient decoders.
TEST(ParseConfigs, ArrayEntryErrorsNameTheEntry) {
  EXPECT_EQ(parseError(R"([{"outbounds": []}, "vless://x"])"),
            R"(entry 1: expected a JSON object, got "vless://x")");
  EXPECT_EQ(parseError(R"([{"outbounds": [{"mux": {"concurrency": "many"}}]}])"),
            R"(entry 0: cannot parse "many" as an integer)");
  EXPECT_EQ(parseError("[{}, 42]"), "entry 1: expected a JSON object, got 42");
}

// Line and column are counted after stripping, and content after the first value is a parse error.
TEST(ParseConfigs, MalformedJSON) {
  std::string arrayErr = parseError(R"([{"a": 1}, {"b": ])");
  EXPECT_TRUE(arrayErr.starts_with("parsing the top-level JSON array: parse error at line 1"))
      << arrayErr;
  std::string objectErr = parseError("{\"a\": 1,\n \"b\" 2}");
  EXPECT_TRUE(objectErr.starts_with("parse error at line 2, column 6")) << objectErr;
  std::string trailing = parseError(R"({"a": 1} {"b": 2})");
  EXPECT_TRUE(trailing.starts_with("parse error")) << trailing;
}

// Type errors name the field by its path from the root record, without array indexes, together
// with the expected kind.
TEST(ParseConfigs, TypeErrorsOfPlainFields) {
  struct Case {
    std::string input, error;
  };
  const Case cases[] = {
      {R"({"outbounds": [{"tag": 5}]})",
       "json: cannot unmarshal number 5 into field Config.outbounds.tag of type string"},
      {R"({"protocol": ["vless"]})",
       "json: cannot unmarshal array into field Outbound.protocol of type string"},
      {R"({"outbounds": "proxy"})",
       "json: cannot unmarshal string into field Config.outbounds of type array of Outbound"},
      {R"({"outbounds": [{"streamSettings": "ws"}]})",
       "json: cannot unmarshal string into field Config.outbounds.streamSettings of type "
       "StreamSettings"},
      {R"({"outbounds": [{"streamSettings": {"finalmask": {"quicParams":
            {"initStreamReceiveWindow": -1}}}}]})",
       "json: cannot unmarshal number -1 into field "
       "Config.outbounds.streamSettings.finalmask.quicParams.initStreamReceiveWindow of type "
       "uint64"},
      {R"({"outbounds": [{"streamSettings": {"finalmask": {"quicParams": {"congestion": 1}}}}]})",
       "json: cannot unmarshal number 1 into field "
       "Config.outbounds.streamSettings.finalmask.quicParams.congestion of type string"},
      {R"({"outbounds": [{"streamSettings": {"wsSettings": {"headers": ["Host"]}}}]})",
       "json: cannot unmarshal array into field Config.outbounds.streamSettings.wsSettings.headers "
       "of type object"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.input), c.error) << c.input;
}

// Errors from the lenient decoders carry no field path.
TEST(ParseConfigs, FlexibleKindErrorsAreReturnedAsTheyAre) {
  EXPECT_EQ(parseError(R"({"outbounds": [{"mux": {"enabled": "sometimes"}}]})"),
            R"(cannot parse "sometimes" as a boolean)");
  EXPECT_EQ(parseError(R"({"outbounds": [{"streamSettings": {"xhttpSettings":
                            {"xPaddingBytes": "abc"}}}]})"),
            R"(invalid range "abc")");
}

// The limit counts bracket levels, so 600 opening brackets are refused before the text is parsed
// further.
TEST(ParseConfigs, RefusesHostileNesting) {
  std::string deep = "{\"outbounds\": ";
  for (int i = 0; i < 600; ++i) deep += "[";
  EXPECT_EQ(parseError(deep), "JSON nesting is deeper than 512 levels");
  // Download settings nest stream settings, which nest download settings...
  auto chain = [](int links) {
    std::string open = "{\"outbounds\": [{\"streamSettings\": ";
    std::string close;
    for (int i = 0; i < links; ++i) {
      open += R"({"xhttpSettings": {"downloadSettings": )";
      close += "}}";
    }
    return open + "{\"address\": \"end\"}" + close + "}]}";
  };
  auto cs = parse(chain(253));
  const StreamSettings* s = cs.at(0).outbounds.at(0)->streamSettings.get();
  int depth = 0;
  while (s != nullptr && s->xhttpSettings && s->xhttpSettings->downloadSettings) {
    s = s->xhttpSettings->downloadSettings.get();
    ++depth;
  }
  EXPECT_EQ(depth, 253);
  // The loop stops at the innermost download settings, a StreamConfig whose address is "end".
  EXPECT_EQ(static_cast<const StreamConfig*>(s)->address, "end");
  EXPECT_EQ(parseError(chain(300)), "JSON nesting is deeper than 512 levels");
}

// A subscription of millions of empty objects would cost gigabytes in
// nodes and records: a document is refused beyond a million values.
TEST(ParseConfigs, RefusesDocumentsOfTooManyValues) {
  constexpr std::size_t kLimit = 1'000'000;
  std::string many = "[";
  many.reserve(3 * kLimit + 2);
  // The reservation covers three bytes per "{}," plus the brackets; the extra "{}" appended below
  // pushes the count past the limit.
  for (std::size_t i = 0; i < kLimit; ++i) many += "{},";  // with the array: one too many
  EXPECT_EQ(parseError(many + "{}]"),
            "parsing the top-level JSON array: the document has more than 1000000 JSON values");
}

// ---- key matching ---------------------------------------------------------------------------

TEST(KeyMatching, ExactFirstThenIgnoringCase) {
  // A key is matched exactly first and then without regard to case, so "wssettings" and "NETWORK"
  // are found. Unknown keys are ignored.
  auto cs = parse(R"({"OUTBOUNDS": [{"Protocol": "vless", "TAG": "a",
      "StreamSettings": {"NETWORK": "WS", "wssettings": {"Path": "/x"}, "unknownKey": 1}}]})");
  const Outbound& o = firstOutbound(cs[0]);
  EXPECT_EQ(o.protocol, "vless");
  EXPECT_EQ(o.tag, "a");
  ASSERT_TRUE(o.streamSettings);
  EXPECT_EQ(NetworkName(o.streamSettings.get()), "ws");
  ASSERT_TRUE(o.streamSettings->wsSettings);
  EXPECT_EQ(o.streamSettings->wsSettings->path, "/x");
}

TEST(KeyMatching, AliasesThatDifferOnlyInCase) {
  struct Case {
    std::string user;
    std::int64_t alterId, alterid;
  };
  // Each exact spelling fills its own field. A key matching neither exactly goes to the first
  // listed field, alterId.
  const Case cases[] = {
      {R"({"alterId": 1, "alterid": 2})", 1, 2},
      {R"({"alterid": 2, "alterId": 1})", 1, 2},
      {R"({"ALTERID": 3})", 3, 0},  // the first listed key takes a key of other case
      {R"({"alterid": 4})", 0, 4},
  };
  for (const auto& c : cases) {
    auto s = Decode<VMessSettings>(R"({"vnext": [{"users": [)" + c.user + "]}]}");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    const VMessUser& u = *s->vnext[0]->users[0];
    EXPECT_EQ(u.alterId, c.alterId) << c.user;
    EXPECT_EQ(u.alterid, c.alterid) << c.user;
  }
}

TEST(KeyMatching, LastOccurrenceWinsAcrossLetterCase) {
  struct Case {
    std::string json, tag;
  };
  // The last occurrence wins even when the spelling differs. A null leaves a string field
  // unchanged but resets a record to absent, as nulled shows.
  const Case cases[] = {
      {R"({"tag": "a", "tag": "b"})", "b"},
      {R"({"Tag": "a", "tag": "b"})", "b"},
      {R"({"tag": "b", "TAG": "a"})", "a"},
      {R"({"tag": "a", "tag": null})", "a"},  // null leaves a plain string as it was
  };
  for (const auto& c : cases) {
    auto o = Decode<Outbound>(c.json);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->tag, c.tag) << c.json;
  }
  // A repeated record is replaced as a whole, not merged.
  auto s = Decode<StreamSettings>(R"({"tlsSettings": {"serverName": "a"},
                                      "TLSSettings": {"alpn": "h2"}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->tlsSettings->serverName, "");
  EXPECT_EQ(s->tlsSettings->alpn, std::vector<std::string>{"h2"});
  auto nulled =
      Decode<StreamSettings>(R"({"tlsSettings": {"serverName": "a"}, "tlsSettings": null})");
  EXPECT_FALSE(nulled->tlsSettings);
}

TEST(KeyMatching, MapKeysAreKeptAsWritten) {
  // Map keys are case-sensitive and the last duplicate wins. A number value is stored as its text,
  // and the map's ordering puts "Host", "X" and "host" in byte order.
  auto ws = Decode<WSConfig>(R"({"headers": {"Host": "a", "host": "b", "Host": "c", "X": 1}})");
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->headers, (StringMap{{"Host", "c"}, {"X", "1"}, {"host", "b"}}));
}

// ---- raw fields --------------------------------------------------------------------------

TEST(RawFields, KeepTheSourceText) {
  // Raw fields keep the exact source text of the value, inner spacing and escapes included, and
  // can be decoded later. A null is kept as "null".
  auto cs = parse(R"([{"outbounds": [
      {"settings" : { "vnext" : [ {"address": "h", "port": "443"} ] } },
      {"settings": null},
      {"settings": 1.50},
      {"settings": "a\u0041"},
      {"settings":[1,2]   }
  ]}])");
  ASSERT_EQ(cs[0].outbounds.size(), 5u);
  EXPECT_EQ(cs[0].outbounds[0]->settings, R"({ "vnext" : [ {"address": "h", "port": "443"} ] })");
  EXPECT_EQ(cs[0].outbounds[1]->settings, "null");
  EXPECT_EQ(cs[0].outbounds[2]->settings, "1.50");
  EXPECT_EQ(cs[0].outbounds[3]->settings, R"("a\u0041")");
  EXPECT_EQ(cs[0].outbounds[4]->settings, "[1,2]");
  auto vless = Decode<VLESSSettings>(cs[0].outbounds[0]->settings);
  ASSERT_TRUE(vless.has_value());
  EXPECT_EQ(vless->vnext[0]->port, 443);
}

TEST(RawFields, NonStringValuesOfStringFieldsKeepTheirText) {
  auto t = Decode<TLSConfig>(R"({"serverName": 443, "fingerprint": {"a": [1, 2]},
                                  "echConfigList": true, "minVersion": 1.20})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->serverName, "443");
  EXPECT_EQ(t->fingerprint, R"({"a": [1, 2]})");
  EXPECT_EQ(t->echConfigList, "true");
  EXPECT_EQ(t->minVersion, "1.20");
}

// "null" decodes to a default record, a wrong top-level kind names the target type, and blank
// input fails as an unexpected end.
TEST(Decode, NullEmptyAndWrongShapes) {
  auto empty = Decode<VLESSSettings>("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->vnext.empty());
  auto number = Decode<VLESSSettings>("5");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().Text(),
            "json: cannot unmarshal number 5 into value of type VLESSSettings");
  auto blank = Decode<VLESSSettings>("  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "unexpected end of JSON input");
}

// The lenient decoders also apply inside protocol settings: numeric strings, "yes",
// comma-separated alpn and 1 as true.
TEST(Decode, LenientValuesInProtocolSettings) {
  auto ss = Decode<ShadowsocksSettings>(R"({"servers": [{"address": "1.2.3.4", "port": "8388",
      "method": "aes-128-gcm", "uot": "yes", "UoTVersion": "2"}]})");
  ASSERT_TRUE(ss.has_value());
  EXPECT_EQ(ss->servers[0]->port, 8388);
  EXPECT_TRUE(ss->servers[0]->uot);
  EXPECT_EQ(ss->servers[0]->UoTVersion, 2);
  auto tls = Decode<TLSConfig>(R"({"alpn": "h2, http/1.1", "allowInsecure": 1})");
  EXPECT_EQ(tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(tls->allowInsecure);
}

}  // namespace
}  // namespace tev::xray
