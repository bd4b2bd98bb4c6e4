// devcore's streams: /logs and /traffic send nothing, not even headers, before
// their first item; then newline-delimited JSON objects in the core's field
// order, filtered by level (logs) or carrying the real rates (traffic).
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace tev::test {
namespace {

struct TrafficItem {
  long up, down, upTotal, downTotal;
};

std::vector<TrafficItem> trafficItems(const std::string& raw) {
  static const std::regex item(
      R"re(\{"up":(\d+),"down":(\d+),"upTotal":(\d+),"downTotal":(\d+)\})re");
  std::vector<TrafficItem> out;
  for (std::sregex_iterator it(raw.begin(), raw.end(), item), end; it != end; ++it) {
    out.push_back(
        {std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3]), std::stol((*it)[4])});
  }
  return out;
}

TEST(DevcoreStreams, LogsStaySilentUntilAnEventAndFilterByLevel) {
  OriginServer origin;
  std::uint16_t closedPort = FreePort();
  auto dc = Devcore::Start("proxies:\n  - {name: gone, type: http, server: 127.0.0.1, port: " +
                           std::to_string(closedPort) +
                           "}\n"
                           "rules:\n  - DOMAIN,gone.test,gone\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(dc);
  EXPECT_EQ(dc->Api("GET", "/logs?level=loud").body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(dc->Api("GET", "/logs?level=INFO").status, 400);  // levels are exact in the query

  RawConn warnings(dc->ApiPort()), infos(dc->ApiPort()), debugs(dc->ApiPort());
  ASSERT_TRUE(warnings.Send(StreamRequest(*dc, "/logs?level=warning")));
  ASSERT_TRUE(infos.Send(StreamRequest(*dc, "/logs?level=info")));
  ASSERT_TRUE(debugs.Send(StreamRequest(*dc, "/logs")));  // info by default
  // Nothing at or above "warning" has happened: the stream says nothing at all.
  EXPECT_EQ(warnings.ReadFor(400ms), "");

  RequestOptions via;
  via.proxy = dc->HttpProxy();
  EXPECT_EQ(Fetch("http://gone.test/x", via).status, 502);  // a dial error is a warning
  std::string got = warnings.ReadUntil("}\n", 5s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(got.find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      got, std::regex(
               R"re(\{"type":"warning","payload":"\[TCP\] dial gone .*connection refused"\}\n)re")))
      << got;

  EXPECT_EQ(Fetch(origin.Url("/page"), via).body, OriginServer::kPage);
  std::string info = infos.ReadUntil("match Match using DIRECT", 5s);
  EXPECT_NE(info.find("{\"type\":\"info\",\"payload\":\"[TCP] 127.0.0.1:"), std::string::npos)
      << info;
  EXPECT_NE(info.find("{\"type\":\"warning\""), std::string::npos);  // warnings pass an info filter
  EXPECT_EQ(info.find("\"type\":\"debug\""), std::string::npos);
  EXPECT_EQ(warnings.ReadFor(200ms).find("\"type\":\"info\""), std::string::npos);
}

TEST(DevcoreStreams, TrafficStartsAfterOneIntervalAndReportsRealRates) {
  OriginServer origin;
  auto dc = Devcore::Start();
  ASSERT_TRUE(dc);
  RawConn slow(dc->ApiPort()), fast(dc->ApiPort());
  ASSERT_TRUE(slow.Send(StreamRequest(*dc, "/traffic")));
  ASSERT_TRUE(fast.Send(StreamRequest(*dc, "/traffic?interval=200")));
  // The first item (and with it the headers) comes after about a second.
  EXPECT_EQ(slow.ReadFor(300ms), "");
  std::string first = slow.ReadUntil("}\n", 5s);
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  ASSERT_EQ(trafficItems(first).size(), 1u) << first;
  EXPECT_EQ(trafficItems(first)[0].down, 0);

  RequestOptions via;
  via.proxy = dc->SocksProxy();
  const long size = 3'000'000;
  HttpReply r = Fetch(origin.Url("/bytes?n=" + std::to_string(size)), via);
  ASSERT_EQ(static_cast<long>(r.body.size()), size) << r.error;
  // Rates are per second of real traffic: some item shows the download, and
  // the totals add up to at least the body.
  EXPECT_TRUE(Eventually([&] {
    fast.ReadFor(100ms);
    auto items = trafficItems(fast.Buffer());
    long peak = 0;
    for (const auto& i : items) peak = std::max(peak, i.down);
    return peak > 0 && !items.empty() && items.back().downTotal >= size;
  }));
  long sum = 0;
  for (const auto& i : trafficItems(fast.Buffer())) sum += i.down;
  EXPECT_GE(sum, size);
  EXPECT_GE(dc->ApiJson("/connections")["downloadTotal"].get<long>(), size);
}

TEST(DevcoreStreams, MemoryStreamStartsAtZero) {
  auto dc = Devcore::Start();
  ASSERT_TRUE(dc);
  RawConn m(dc->ApiPort());
  ASSERT_TRUE(m.Send(StreamRequest(*dc, "/memory?interval=100")));
  std::string got = m.ReadUntil("}\n", 5s);
  EXPECT_NE(got.find("{\"inuse\":0,\"oslimit\":0}\n"), std::string::npos) << got;
  const std::regex later(R"re(\{"inuse":[1-9]\d*,"oslimit":0\})re");
  EXPECT_TRUE(Eventually(
      [&] {
        return std::regex_search(m.ReadFor(100ms), later) || std::regex_search(m.Buffer(), later);
      },
      5s))
      << m.Buffer();
}

}  // namespace
}  // namespace tev::test
