/*
 * Tests the system-proxy module against the real per-user internet settings. EnableSystemProxy
 * writes host:port and a bypass list into the settings and records what it set in a marker file
 * under the data directory. DisableSystemProxy turns the switch off and removes that record.
 * ClearOwnedSystemProxy turns the proxy off only when a valid record exists and the settings still
 * name the recorded proxy. The fixture clears the proxy values and gives each test a fresh data
 * directory. otherProgramSets changes the settings behind the module's back, while state() and
 * lastLog() read back the outcome and the newest log message.
 */
#include "core/sysproxy/sysproxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/logger/logger.h"
#include "core/sys/internet_settings.h"
#include "core/utils/paths.h"
#include "support/process.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace tev::sysproxy {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

// The loopback host passed to every call; marker contents and matched servers are compared with
// this text.
constexpr std::string_view kHost = "127.0.0.1";

// Each test starts from settings without any proxy values and an empty data
// directory. On Windows the settings are the Wine prefix's registry; on Linux
// a store file of the test's own.
class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the marker file into this test's own temporary folder.
    SetDataDir(data_.path());
#ifdef _WIN32
    HKEY key = nullptr;
    // Opens the per-user Internet Settings key with set-value rights only, which is enough to
    // delete the three proxy values so every test starts with them unset.
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"}) {
      ::RegDeleteValueW(key, name);
    }
    ::RegCloseKey(key);
#else
    // An environment variable points the Linux settings store at a file in this test's own folder.
    // The file does not exist yet, so the settings start with no proxy values.
    test::SetEnv("TEV_PROXY_STORE", storePath().string());
#endif
  }

  // Wine's WinINet keeps no bypass list (it ignores that option), so only
  // real Windows and the Linux store can show it.
  static bool bypassIsStored() { return !test::UnderWine(); }

  fs::path marker() const { return data_ / std::string(kMarkerFile); }
  fs::path storePath() const { return store_ / "internet-settings.json"; }

  // What another program (or the user) does to the settings.
  static void otherProgramSets(std::uint32_t flags, const std::string& server) {
    // The flags are passed through unchanged, and the bypass list is always <local>. The tests use
    // kProxyTypeDirect alone for a direct connection and combine it with kProxyTypeProxy to switch
    // a proxy on.
    auto s = sys::ApplyProxyOptions(sys::ProxyOptions{flags, server, "<local>"});
    ASSERT_TRUE(s) << s.error().Text();
  }

  static SystemProxyState state() {
    auto st = GetSystemProxyState();
    EXPECT_TRUE(st) << st.error().Text();
    // A failed read is recorded as a test failure and yields a default-constructed state, so the
    // calling test can still run its remaining checks.
    return st.value_or(SystemProxyState{});
  }

  static std::string lastLog() {
    auto all = logger::Buffer().GetAll();
    // Returns an empty string when nothing has been logged, so the comparisons fail instead of
    // reading past an empty buffer.
    return all.empty() ? "" : all.back().payload;
  }

  // data_ holds the marker file and store_ holds the Linux settings file; each test gets both
  // fresh.
  TempDir data_, store_;
};

TEST_F(SystemProxyTest, EnableSetsTheProxyRecordsItAndLogs) {
  auto before = std::chrono::system_clock::now();
  // Enable must set the server to host:port, set ProxyEnable to 1, store the bypass list and write
  // a marker whose enabledAt is in whole seconds.
  auto s = EnableSystemProxy(kHost, 7890, kBypassList);
  ASSERT_TRUE(s) << s.error().Text();

  SystemProxyState st = state();
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.Server, "127.0.0.1:7890");
  auto values = sys::ReadInternetSettings();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->proxyEnable, 1u);
  if (bypassIsStored()) {
    EXPECT_EQ(values->proxyOverride, std::string(kBypassList));
  }

  std::string text = ReadText(marker());
  // rfind at position 0 checks that the text starts with a brace, a newline and two spaces, which
  // is how a JSON dump indented by two begins.
  EXPECT_EQ(text.rfind("{\n  \"", 0), 0u) << "two-space indentation: " << text;
  json doc = json::parse(text);
  EXPECT_EQ(doc["host"], "127.0.0.1");
  EXPECT_EQ(doc["port"], 7890);
  auto secs = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // enabledAt must lie between the second counts taken before and after the call; both bounds are
  // truncated to whole seconds, so both checks are inclusive.
  EXPECT_GE(doc["enabledAt"].get<std::int64_t>(), secs(before));
  EXPECT_LE(doc["enabledAt"].get<std::int64_t>(), secs(std::chrono::system_clock::now()));
  // The exact log line that Enable writes, ending in the proxy it set.
  EXPECT_EQ(lastLog(), "системный прокси успешно установлен: 127.0.0.1:7890");
}

TEST_F(SystemProxyTest, ClearAfterEnableTurnsTheProxyOffAndForgetsIt) {
  ASSERT_TRUE(EnableSystemProxy(kHost, 7890, kBypassList));
  ClearOwnedSystemProxy();

  SystemProxyState st = state();
  EXPECT_FALSE(st.Enabled);
  // Clear changes only the enable switch, and the server value stays.
  EXPECT_EQ(st.Server, "127.0.0.1:7890") << "only the switch is turned off";
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(lastLog(), "системный прокси отключён");
}

TEST_F(SystemProxyTest, ClearLeavesAProxyThatSomeoneElseChanged) {
  for (const char* other : {"127.0.0.1:7891", "127.0.0.1:78901", "127.0.0.2:7890",
                            "http=127.0.0.1:17890;https=127.0.0.1:17890"}) {
    ASSERT_TRUE(EnableSystemProxy(kHost, 7890, kBypassList));
    otherProgramSets(sys::kProxyTypeDirect | sys::kProxyTypeProxy, other);
    ClearOwnedSystemProxy();
    SystemProxyState st = state();
    EXPECT_TRUE(st.Enabled) << other;
    EXPECT_EQ(st.Server, other);
    EXPECT_FALSE(fs::exists(marker())) << other;
  }
}

TEST_F(SystemProxyTest, ClearWhenTheProxyIsAlreadyOffOnlyForgetsIt) {
  ASSERT_TRUE(EnableSystemProxy(kHost, 7890, kBypassList));
  // The settings still name the recorded server, but the switch is already off.
  otherProgramSets(sys::kProxyTypeDirect, "127.0.0.1:7890");
  ClearOwnedSystemProxy();
  EXPECT_FALSE(state().Enabled);
  EXPECT_FALSE(fs::exists(marker()));
  // The last log line is still Enable's, which shows that Clear ran no disable step.
  EXPECT_EQ(lastLog(), "системный прокси успешно установлен: 127.0.0.1:7890")
      << "no disable step may run";
}

TEST_F(SystemProxyTest, ClearIgnoresAnInvalidRecordAndKeepsIt) {
  // Records with a zero, negative or string port, an empty or missing host, an array instead of an
  // object, text that is not JSON, or an empty file. Each must count as not owned, so the proxy
  // stays on and the file stays byte for byte the same.
  const char* records[] = {
      R"({"host": "127.0.0.1", "port": 0, "enabledAt": 1})",
      R"({"host": "", "port": 7890, "enabledAt": 1})",
      R"({"host": "127.0.0.1", "port": -7890})",
      R"({"host": "127.0.0.1", "port": "7890"})",
      R"({"port": 7890})",
      R"(["127.0.0.1", 7890])",
      "not json at all",
      "",
  };
  otherProgramSets(sys::kProxyTypeDirect | sys::kProxyTypeProxy, "127.0.0.1:7890");
  for (const char* record : records) {
    WriteText(marker(), record);
    ClearOwnedSystemProxy();
    EXPECT_TRUE(state().Enabled) << record;
    EXPECT_EQ(ReadText(marker()), record);
  }
}

TEST_F(SystemProxyTest, ClearWithoutARecordLeavesALookalikeProxyAlone) {
  // With no marker, even a server identical to what Enable would set counts as not owned.
  otherProgramSets(sys::kProxyTypeDirect | sys::kProxyTypeProxy, "127.0.0.1:7890");
  ClearOwnedSystemProxy();
  EXPECT_TRUE(state().Enabled);
}

TEST_F(SystemProxyTest, DisableWorksWithoutEnableAndKeepsServerAndBypass) {
  otherProgramSets(sys::kProxyTypeDirect | sys::kProxyTypeProxy, "10.1.1.1:3128");
  WriteText(marker(), R"({"host": "127.0.0.1", "port": 7890, "enabledAt": 1})");
  auto s = DisableSystemProxy();
  ASSERT_TRUE(s) << s.error().Text();
  auto values = sys::ReadInternetSettings();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->proxyEnable, 0u);
  EXPECT_EQ(values->proxyServer, "10.1.1.1:3128");
  if (bypassIsStored()) {
    EXPECT_EQ(values->proxyOverride, "<local>");
  }
  EXPECT_FALSE(fs::exists(marker()));

  // A missing record is no error either.
  EXPECT_TRUE(DisableSystemProxy());
}

TEST_F(SystemProxyTest, StateNeedsTheEnableValue) {
  auto st = GetSystemProxyState();
  // SetUp deleted ProxyEnable, so reading the state is an error, and a match check reports false
  // instead of failing.
  ASSERT_FALSE(st) << "fresh settings have no ProxyEnable value";
  EXPECT_FALSE(currentProxyMatches(kHost, 7890));
}

TEST_F(SystemProxyTest, CurrentProxyMatchesOnlyThatHostAndPort) {
  struct {
    std::uint32_t flags;
    const char* server;
    bool want;
  } cases[] = {
      {3, "127.0.0.1:7890", true},        {3, "http=127.0.0.1:7890;https=127.0.0.1:7890", true},
      {3, "socks=127.0.0.1:7890", true},  {3, "http=10.0.0.1:80;https=127.0.0.1:7890", true},
      {3, "http://127.0.0.1:7890", true}, {3, "127.0.0.1:78901", false},
      {3, "127.0.0.1:789", false},        {3, "127.0.0.10:7890", false},
      {3, "227.0.0.1:7890", false},       {3, "", false},
      {1, "127.0.0.1:7890", false},
  };
  for (const auto& c : cases) {
    otherProgramSets(c.flags, c.server);
    EXPECT_EQ(currentProxyMatches(kHost, 7890), c.want) << c.server << " flags " << c.flags;
  }
}

// Without the module lock an Enable could write its record after another
// Enable's settings, and the record would then name a proxy that is not set.
TEST_F(SystemProxyTest, ConcurrentCallsKeepRecordAndSettingsInStep) {
  // Four threads with fixed seeds make 25 random calls each. Thread t enables port 20000 + t, so
  // the final record shows which Enable ran last.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < 25; ++i) {
        switch (rng() % 3) {
          case 0: EXPECT_TRUE(EnableSystemProxy(kHost, 20000 + t, kBypassList)); break;
          case 1: EXPECT_TRUE(DisableSystemProxy()); break;
          default: ClearOwnedSystemProxy(); break;
        }
      }
    });
  }
  // Clearing the vector destroys each jthread, which joins it, before the final checks run.
  threads.clear();
  SystemProxyState st = state();
  // The rule under test: a marker exists only while the proxy is on and names that marker's port;
  // with no marker the proxy must be off.
  if (fs::exists(marker())) {
    json doc = json::parse(ReadText(marker()));
    EXPECT_TRUE(st.Enabled);
    EXPECT_EQ(st.Server, Sprintf("127.0.0.1:%d", doc["port"].get<int>()));
  } else {
    EXPECT_FALSE(st.Enabled);
  }
}

#ifndef _WIN32
// The Linux store can fail where the registry would not; the failure texts
// and the all-or-nothing behaviour are the same code on both.
TEST_F(SystemProxyTest, FailureOnTheDefaultConnectionChangesNothing) {
  // A plain file where the store's folder should be makes every write to the store fail.
  WriteText(store_ / "blocker", "a file, not a folder");
  test::SetEnv("TEV_PROXY_STORE", (store_ / "blocker" / "internet-settings.json").string());
  auto s = EnableSystemProxy(kHost, 7890, kBypassList);
  ASSERT_FALSE(s);
  // The error must start with the default-connection prefix, and a failed Enable must not write a
  // marker.
  EXPECT_EQ(s.error().Text().rfind("не удалось задать прокси для подключения по умолчанию: ", 0),
            0u)
      << s.error().Text();
  EXPECT_FALSE(fs::exists(marker()));

  WriteText(marker(), R"({"host": "127.0.0.1", "port": 7890, "enabledAt": 1})");
  // Disable on the same broken store must fail with its own prefix and leave the record in place.
  auto d = DisableSystemProxy();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text().rfind("не удалось отключить параметры прокси: ", 0), 0u)
      << d.error().Text();
  EXPECT_TRUE(fs::exists(marker())) << "a failed disable keeps the record";
}

TEST_F(SystemProxyTest, DamagedStoreIsReportedNotOverwritten) {
  // Unparseable JSON in the store: Enable, the state read and the match check all fail, and the
  // file keeps its damaged bytes.
  WriteText(storePath(), "{ damaged");
  EXPECT_FALSE(EnableSystemProxy(kHost, 7890, kBypassList));
  EXPECT_FALSE(GetSystemProxyState());
  EXPECT_FALSE(currentProxyMatches(kHost, 7890));
  EXPECT_EQ(ReadText(storePath()), "{ damaged");
}

TEST_F(SystemProxyTest, TheOnlyPhoneBookEntryGetsTheSameSettings) {
  // A store with one named connection entry. Enable must copy the flags, server and bypass into
  // that entry as well, and Disable must set its Flags back to 1 while keeping the server.
  WriteText(storePath(), R"({"Connections": {"Office VPN": {}}})");
  ASSERT_TRUE(EnableSystemProxy(kHost, 7890, kBypassList));
  json entry = json::parse(ReadText(storePath()))["Connections"]["Office VPN"];
  EXPECT_EQ(entry["Flags"], 3);
  EXPECT_EQ(entry["ProxyServer"], "127.0.0.1:7890");
  EXPECT_EQ(entry["ProxyOverride"], std::string(kBypassList));

  ASSERT_TRUE(DisableSystemProxy());
  entry = json::parse(ReadText(storePath()))["Connections"]["Office VPN"];
  EXPECT_EQ(entry["Flags"], 1);
  EXPECT_EQ(entry["ProxyServer"], "127.0.0.1:7890");
}
#endif

}  // namespace
}  // namespace tev::sysproxy
