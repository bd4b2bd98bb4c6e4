// The process entry: decides, in a fixed order, whether this run asks a
// running copy to quit, hands over to a running copy, or is the application,
// and runs the application's window until it quits.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/sys/environment.h"
#include "shell/window.h"

namespace tev::app {

struct EntryArgs {
  bool shutdownExisting = false;  // --shutdown-existing
  bool headless = false;          // --headless: no window, print the URL
  bool silent = false;            // --silent
  bool startup = false;           // --startup
  bool testAbort = false;         // --test-abort, honoured only with TEV_TEST_SWITCHES=1
};

// Each switch counts only as an exact, whole argument, anywhere after the
// program name; unknown arguments are ignored.
EntryArgs ParseEntryArgs(const std::vector<std::string>& args);

// The window's colour before the page paints: (242, 242, 242) when the
// first 16 bytes of theme_setting.txt, trimmed, are exactly "light";
// (17, 17, 17) otherwise, a missing or unreadable file included.
shell::Rgba ThemeBackground(const std::filesystem::path& dataDir);

// Development runs skip the single-instance guard and the emergency
// watchers: the executable is "Tevrolan-dev" (".exe" on Windows), or
// TEVROLAN_DEV_SERVER is set to a non-empty value.
bool IsDevelopmentMode(const std::filesystem::path& executable, const sys::Environment& env);

// The whole start; returns the process's exit code.
int RunEntry(int argc, char** argv);

}  // namespace tev::app
