// devcore: a small stand-in for the proxy core, for development and tests.
// It runs, tests a configuration or prints its version, as its command line asks.
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "config.h"
#include "core.h"
#include "log_hub.h"
#include "net.h"
#include "signals.h"

namespace fs = std::filesystem;

namespace {

using devcore::LogHub;

// Everything run needs after loading: the parsed configuration and the absolute file path, which
// is then passed on to the core.
struct Loaded {
  devcore::Config cfg;
  std::string path;  // the file read, "" for inline text
};

// Base64 text, when given, takes priority over any file. Otherwise the file is the command-line
// path or config.yaml in the home directory, made absolute where possible and left as given when
// that fails.
tev::Result<Loaded> loadConfig(const devcore::CommandLine& cl, const fs::path& home) {
  if (cl.configBase64) {
    auto text = devcore::DecodeBase64(*cl.configBase64);
    if (!text) return tev::Fail(tev::Errorf("can't decode base64 config: %w", text.error()));
    auto cfg = devcore::ParseConfig(*text);
    if (!cfg) return tev::Fail(cfg.error());
    return Loaded{std::move(*cfg), ""};
  }
  fs::path file = cl.configFile.empty() ? home / "config.yaml" : fs::path(cl.configFile);
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  if (ec) abs = file;
  auto cfg = devcore::LoadConfigFile(abs.string());
  if (!cfg) return tev::Fail(cfg.error());
  return Loaded{std::move(*cfg), abs.string()};
}

int run(const devcore::CommandLine& cl, LogHub& log) {
  std::error_code ec;
  // A missing home directory is created; the run fails when the path cannot be resolved or exists
  // as something other than a directory.
  fs::path home = cl.homeDir.empty() ? fs::current_path(ec) : fs::absolute(cl.homeDir, ec);
  if (ec || (!fs::is_directory(home) && !fs::create_directories(home, ec))) {
    log.Errorf("Parse config error: home directory %s: %s", home.string(),
               ec ? ec.message() : "not a directory");
    return 1;
  }
  auto loaded = loadConfig(cl, home);
  // This is the name that test mode prints. Inline configs report home/config.yaml, and a failed
  // load falls back to the path as it was given.
  std::string shown =
      cl.configBase64 ? (home / "config.yaml").string() : (loaded ? loaded->path : cl.configFile);
  // Test mode only reports the load result and exits without starting the core.
  if (cl.test) {
    if (!loaded) {
      log.Errorf("%s", loaded.error().Text());
      std::printf("configuration test failed\n");
      return 1;
    }
    std::printf("configuration file %s test is successful\n", shown.c_str());
    return 0;
  }
  if (!loaded) {
    log.Errorf("Parse config error: %s", loaded.error().Text());
    return 1;
  }
  devcore::BlockTerminationSignals();
  devcore::Core core(devcore::CoreOptions{home.string(), loaded->path, cl.extCtl, cl.secret});
  if (auto st = core.Start(std::move(loaded->cfg)); !st) {
    core.Logs().Errorf("%s", st.error().Text());
    // Interrupt makes every pending socket wait fail at once, so Stop does not sit out dials or
    // handshakes that have long deadlines.
    devcore::net::Interrupt();
    core.Stop();
    return 1;
  }
  int sig = devcore::WaitForTerminationSignal();
  core.Logs().Warnf("received signal %d, devcore is stopping", sig);
  devcore::net::Interrupt();
  core.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "devcore: libsodium failed to start\n");
    return 1;
  }
  devcore::net::Init();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = devcore::ParseCommandLine(args);
  if (!cl) {
    std::fprintf(stderr, "%s\n%s", cl.error().Text().c_str(), devcore::Usage().c_str());
    // A bad command line exits with status 2, after printing the error and the usage text.
    return 2;
  }
  if (cl->help) {
    std::fprintf(stderr, "%s", devcore::Usage().c_str());
    return 0;
  }
  if (cl->version) {
    std::printf("%s\n", devcore::VersionLine().c_str());
    return 0;
  }
  // The hub runs at its default Info level.
  LogHub log;
  return run(*cl, log);
}
