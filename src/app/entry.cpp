/*
 * Runs the start in a fixed order: data directories and the owner lock, the crash guard, argument
 * parsing, the development check and data migration. After that it either sends a quit request to
 * a running copy or runs the application. runApplication takes the single-instance mutex and the
 * emergency watchers outside development mode, builds the shell options around App, and retries
 * once without a window if the windowed shell fails. RunEntry returns 0 on each of its paths.
 */
#include "app/entry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "app/app.h"
#include "app/emergency.h"
#include "base/text.h"
#include "core/instance/instance.h"
#include "core/logger/logger.h"
#include "core/sys/process.h"
#include "core/utils/migration.h"
#include "core/utils/paths.h"
#include "core/utils/settings.h"
#include "shell/run.h"

namespace tev::app {
namespace fs = std::filesystem;

namespace {

constexpr shell::Rgba kLightBackground{242, 242, 242, 255};
constexpr shell::Rgba kDarkBackground{17, 17, 17, 255};

bool hasArg(const std::vector<std::string>& args, std::string_view name) {
  // The search starts after the program name, and min keeps an empty list from starting past its
  // end. Example: {"app", "--silent"} finds "--silent", while {"--silent"} alone does not.
  return std::find(
             args.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(1, args.size())),
             args.end(), name) != args.end();
}

// Logged and printed: a start that fails before any window has only the console.
template <typename... Args>
void say(std::string_view level, std::string_view format, const Args&... args) {
  std::string message = Sprintf(format, args...);
  logger::Log(level, message);
  std::fprintf(stderr, "%s\n", message.c_str());
}

// The data directory's owner lock of a lite start, kept for the process's life.
std::optional<instance::Lock>& ownerLock() {
  // A function-local static keeps the lock held until process exit, with no global constructed
  // before main.
  static std::optional<instance::Lock> lock;
  return lock;
}

shell::WindowOptions windowOptions(const EntryArgs&) {
  shell::WindowOptions w;
  w.title = "Tevrolan";
  w.size = {1024, 768};
  w.minSize = {900, 600};
  w.frameless = true;
  w.startHidden = true;
  w.hideOnClose = true;
  w.background = ThemeBackground(DataDir());
  w.disableGpu = LoadSetting<bool>("gpu_saver", false);
  w.profileDir = PathToUtf8(DataDir() / "webview");
  return w;
}

int runApplication(const EntryArgs& args, bool devMode) {
  std::optional<sys::NamedMutex> guard;
  std::unique_ptr<EmergencyProxyCleanup> emergency;
  if (!devMode) {
    Result<sys::NamedMutex> mutex = instance::CreateSingleInstanceMutex();
    // A second copy only focuses the first copy's window and exits. A mutex that fails to be
    // created is logged, and the run goes on without the guard.
    if (mutex && mutex->AlreadyExisted()) {
      say("info",
          "⚠️ Tevrolan уже запущен в фоне, активируем "
          "существующее "
          "окно...");
      instance::FocusMainWindowAndFlashTwiceWin32Only();
      return 0;
    }
    if (!mutex) {
      say("error", "ошибка при создании мьютекса: %v", mutex.error());
    } else {
      guard.emplace(std::move(*mutex));
    }
    // The watchers are created only after the handover check, so a copy that hands over to a
    // running one never installs them.
    emergency = std::make_unique<EmergencyProxyCleanup>();
  }

  App app(std::string(AppVersion()), {.silent = args.silent, .startup = args.startup});
  shell::ShellOptions options;
  options.window = windowOptions(args);
  options.headless = args.headless;
  options.assets = shell::EmbeddedUi();
  options.handler = &app.Bindings();
  options.onListening = [&](const std::string& url) {
    if (!args.headless) return;
    // The only place the token is shown: the user needs it to open the page.
    std::printf("Tevrolan работает без окна, откройте в браузере: %s\n", url.c_str());
    std::fflush(stdout);
  };
  options.onStartup = [&](std::shared_ptr<shell::ShellContext> ctx) {
    app.Startup(std::move(ctx));
    // The test switch aborts after startup so the crash path, with its proxy cleanup, can be
    // exercised.
    if (args.testAbort) std::abort();
  };
  options.onShutdown = [&] { app.Shutdown(); };

  Status ran = shell::RunShell(options);
  // A failed windowed run is retried once headless. It gets a new printer because the old callback
  // returns early when args.headless is false.
  if (!ran && !args.headless) {
    say("warn", "окно недоступно (%v): запуск без окна", ran.error());
    options.headless = true;
    options.onListening = [](const std::string& url) {
      std::printf("Tevrolan работает без окна, откройте в браузере: %s\n", url.c_str());
      std::fflush(stdout);
    };
    ran = shell::RunShell(options);
  }
  if (!ran) say("error", "Error: %v", ran.error());
  if (guard) guard->Close();
  return 0;
}

}  // namespace

EntryArgs ParseEntryArgs(const std::vector<std::string>& args) {
  EntryArgs a;
  a.shutdownExisting = hasArg(args, "--shutdown-existing");
  a.headless = hasArg(args, "--headless");
  a.silent = hasArg(args, "--silent");
  a.startup = hasArg(args, "--startup");
  a.testAbort = hasArg(args, "--test-abort");
  return a;
}

shell::Rgba ThemeBackground(const fs::path& dataDir) {
  std::ifstream in(dataDir / "theme_setting.txt", std::ios::binary);
  if (!in) return kDarkBackground;
  char buf[16];
  in.read(buf, sizeof buf);
  // gcount gives the bytes actually read. Example: a 6-byte file "light\n" yields "light\n", which
  // trims to "light".
  std::string text(buf, static_cast<std::size_t>(in.gcount()));
  return TrimSpace(text) == "light" ? kLightBackground : kDarkBackground;
}

bool IsDevelopmentMode(const fs::path& executable, const sys::Environment& env) {
  if (PathToUtf8(executable.filename()) == sys::ExecutableFileName("Tevrolan-dev")) return true;
  std::optional<std::string> server = env.Get("TEVROLAN_DEV_SERVER");
  return server && !server->empty();
}

int RunEntry(int argc, char** argv) {
  DirsInput input = DirsInput::ForCurrentProcess(argc, argv);
  // Acquire runs once the data directory is known. Its lock is moved into ownerLock so that it
  // outlives this lambda.
  InitDirs(input, [](const fs::path& dataDir) -> Status {
    Result<instance::Lock> lock = instance::Acquire(dataDir);
    if (!lock) return Fail(lock.error());
    ownerLock().emplace(std::move(*lock));
    return {};
  });
  // From here a crash clears the proxy this program set.
  CrashProxyCleanup crashGuard;

  EntryArgs args = ParseEntryArgs(input.args);
  std::optional<std::string> switches = input.env.Get("TEV_TEST_SWITCHES");
  // --test-abort is cleared unless the variable is exactly "1", so the switch alone never aborts a
  // normal run.
  if (!switches || *switches != "1") args.testAbort = false;

  bool devMode = IsDevelopmentMode(input.executable, input.env);
  if (devMode) say("info", "режим разработки: проверка единственного экземпляра пропущена");

  // Migration runs on every path, a quit request included, and a failure only warns.
  if (auto s = MigrateLegacyAppDataToInstallData(false); !s) {
    say("warn", "не удалось мигрировать старые данные: %v", s.error());
  }
  if (args.shutdownExisting) {
    instance::RequestExistingInstanceQuit();
    return 0;
  }
  return runApplication(args, devMode);
}

}  // namespace tev::app
