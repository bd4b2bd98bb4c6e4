// The facade through its binding table with a real data folder: the start
// hook, the event sink before and after it, theme and window operations.
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app.h"
#include "core/utils/paths.h"
#include "core/utils/theme.h"
#include "support/test_support.h"

namespace tev::app {
namespace {

using json = nlohmann::json;

// A shell without a bridge: events are recorded, the window is headless.
class RecordingShell final : public shell::ShellContext {
 public:
  // The window is headless, built with default options.
  RecordingShell() : window_(shell::NewHeadlessWindow({})) {}
  void Emit(std::string_view name, const json& args) override {
    // The name "explode" stands for a page that fails: the throw lets the test check that the app
    // catches it and logs it.
    if (name == "explode") throw std::runtime_error("page gone");
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), args});
  }
  shell::Window& GetWindow() override { return *window_; }
  // `quits` counts Quit calls; mu_ does not guard it.
  void Quit() override { ++quits; }

  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.first);
    return out;
  }
  int quits = 0;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
  std::unique_ptr<shell::Window> window_;
};

class AppTest : public ::testing::Test {
 protected:
  // Each test points the data folder at its own fresh temporary folder.
  void SetUp() override { SetDataDir(dir.path()); }
  test::TempDir dir;
};

TEST_F(AppTest, EventsBeforeTheStartHookAreDroppedAndAfterItReachThePage) {
  App app("1.2.3", {});
  auto shell = std::make_shared<RecordingShell>();
  // Sent before Startup, this event has no shell to go to and is dropped.
  app.Events().Emit("notify-error", "рано");
  app.Startup(shell);
  app.Events().Emit("notify-error", "поздно");
  app.Events().EmitSerialized("connections-update", R"([{"connections":[]}])");
  // A failing page does not reach the emitting code.
  app.Events().Emit("explode");

  std::vector<std::string> names = shell->names();
  // Only the event sent after Startup arrives, so the count is 1.
  EXPECT_EQ(std::ranges::count(names, "notify-error"), 1);
  auto events = shell->events();
  auto update = std::ranges::find(events, std::string("connections-update"),
                                  &std::pair<std::string, json>::first);
  ASSERT_NE(update, events.end());
  EXPECT_EQ(update->second, json::parse(R"([{"connections":[]}])"));
  // The start hook reports the components, then the first state.
  auto assets = std::ranges::find(names, "runtime-assets-status");
  auto state = std::ranges::find(names, "app-state-sync");
  EXPECT_NE(assets, names.end());
  EXPECT_NE(state, names.end());
  // Iterator order is emission order: the assets report comes before the first state sync.
  EXPECT_LT(assets, state);
  // The exception thrown for "explode" ends up in the log buffer with its message.
  auto logs = logger::Buffer().Search("page gone");
  EXPECT_FALSE(logs.empty());

  app.Shutdown();
  // After Shutdown events are dropped again, so the count stays 1.
  app.Events().Emit("notify-error", "после выхода");
  EXPECT_EQ(std::ranges::count(shell->names(), "notify-error"), 1);
}

TEST_F(AppTest, StateThemeAndWindowThroughTheTable) {
  App app("1.2.3", {});
  auto shell = std::make_shared<RecordingShell>();
  // Window operations before the start hook do nothing and fail nothing.
  BindingTable& t = app.Bindings();
  // The call succeeds even though no shell is attached yet.
  ASSERT_TRUE(t.Call("WindowSetSize", json::array({400, 720})));
  app.Startup(shell);

  Result<json> state = t.Call("GetAppState", json::array());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["appVersion"], "1.2.3");
  EXPECT_EQ((*state)["isRunning"], false);
  // No core, no connections: the empty snapshot, with the page's keys.
  EXPECT_EQ(*t.Call("GetLongConnectionSnapshot", json::array()),
            (json{{"hasActiveLongConnection", false},
                  {"count", 0},
                  {"hosts", json::array()},
                  {"maxDurationSeconds", 0}}));

  ASSERT_TRUE(t.Call("SaveThemePreference", json::array({false})));
  EXPECT_EQ(GetGlobalTheme(), "light");
  auto events = shell->events();
  // Saving a theme sends a fresh app-state-sync as the newest event, whose first argument carries
  // the theme.
  ASSERT_EQ(events.back().first, "app-state-sync");
  EXPECT_EQ(events.back().second[0]["theme"], "light");

  ASSERT_TRUE(t.Call("WindowSetMinSize", json::array({360, 560})));
  ASSERT_TRUE(t.Call("WindowSetSize", json::array({400, 720})));
  // 400x720 is above the minimum set just before, so the size is kept as asked.
  EXPECT_EQ(*t.Call("WindowGetSize", json::array()), (json{{"width", 400}, {"height", 720}}));
  ASSERT_TRUE(t.Call("WindowToggleMaximise", json::array()));
  EXPECT_EQ(*t.Call("WindowIsMaximised", json::array()), true);

  ASSERT_TRUE(t.Call("SetGpuSaver", json::array({true})));
  EXPECT_EQ(*t.Call("GetGpuSaver", json::array()), true);

  // A file: address is refused with an error naming the address.
  Result<json> refused = t.Call("BrowserOpenURL", json::array({"file:///etc/passwd"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "refusing to open \"file:///etc/passwd\": only http and https addresses");

  ASSERT_TRUE(t.Call("Quit", json::array()));
  EXPECT_EQ(shell->quits, 1);
  app.Shutdown();
}

TEST_F(AppTest, ComponentUpdatesThroughTheTable) {
  App app("1.2.3", {});
  auto shell = std::make_shared<RecordingShell>();
  app.Startup(shell);
  BindingTable& t = app.Bindings();
  // An unknown database type does not fail the call itself; the failure arrives later as a
  // geo-update-nosuch-error event.
  ASSERT_TRUE(t.Call("UpdateGeoDatabaseAsync", json::array({"nosuch"})));
  ASSERT_TRUE(t.Call("ClearFinishedUpdateTasks", json::array()));
  for (const char* name : {"CheckCoreUpdateAsync", "UpdateCoreComponentAsync",
                           "InstallTunDriverAsync", "UpdateAllGeoDatabasesAsync"}) {
    // Called with a wrong argument count: refused for the count, not the name.
    Result<json> refused = t.Call(name, json::array({1, 2, 3}));
    ASSERT_FALSE(refused) << name;
    // An error about the argument count, not "unknown method", shows that each name is bound.
    EXPECT_FALSE(refused.error().Text().starts_with("unknown method")) << refused.error().Text();
  }
  auto events = shell->events();
  auto it = std::ranges::find_if(
      events, [](const auto& e) { return e.first == "geo-update-nosuch-error"; });
  ASSERT_NE(it, events.end());
  EXPECT_EQ(it->second, json::array({"Неизвестный тип базы: nosuch"}));
  app.Shutdown();
}

TEST_F(AppTest, LogsReadSearchAndClear) {
  App app("1.2.3", {});
  // The log buffer is shared by the process, so it is cleared before counting these two entries.
  logger::Buffer().Clear();
  app.Core().LogApp("warning", "первая запись");
  app.Core().LogApp("error", "вторая запись");
  BindingTable& t = app.Bindings();
  json all = *t.Call("GetRecentLogs", json::array());
  ASSERT_EQ(all.size(), 2u);
  // A "warning" level is reported with the type "warn", and the source is "app".
  EXPECT_EQ(all[0]["type"], "warn");
  EXPECT_EQ(all[0]["source"], "app");
  EXPECT_EQ(all[1]["payload"], "вторая запись");
  // "ERR" finds exactly one of the two entries.
  EXPECT_EQ(t.Call("SearchLogs", json::array({"ERR"}))->size(), 1u);
  ASSERT_TRUE(t.Call("ClearLogs", json::array()));
  EXPECT_TRUE(t.Call("GetRecentLogs", json::array())->empty());
}

}  // namespace
}  // namespace tev::app
