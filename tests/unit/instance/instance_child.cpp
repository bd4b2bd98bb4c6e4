// Second process for the instance tests. The first argument says what to do:
//   mutex         create the single-instance mutex; exit 3 when it already
//                 existed, 0 when this process was first
//   quit          set the shutdown event
//   listen        wait for the shutdown event (at most a minute); exit 0 when set
//   acquire DIR   take the owner lock of DIR; exit 1 with the start-up message
//                 when it is held
//   focus         find the main window, raise and flash it; exit 1 when
//                 there is none
//   (none)        the program was opened through the shell: write
//                 "opened.txt" beside the executable
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/instance/instance.h"

namespace {

int run(int argc, char** argv) {
  using namespace tev;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode.empty()) {
    std::ofstream(std::filesystem::absolute(argv[0]).parent_path() / "opened.txt") << "opened";
    return 0;
  }
  if (mode == "mutex") {
    auto mutex = instance::CreateSingleInstanceMutex();
    if (!mutex) return 2;
    return mutex->AlreadyExisted() ? 3 : 0;
  }
  if (mode == "quit") {
    instance::RequestExistingInstanceQuit();
    return 0;
  }
  if (mode == "listen") {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(1));
    return instance::ListenForShutdownEvent(ctx) ? 0 : 1;
  }
  if (mode == "focus") {
    if (instance::WaitMainWindowHandle() == 0) return 1;
    instance::FocusMainWindowAndFlashTwiceWin32Only();
    return 0;
  }
  if (mode == "acquire" && argc > 2) {
    auto lock = instance::Acquire(argv[2]);
    if (!lock) {
      std::fputs("data directory is already in use or inaccessible\n", stderr);
      return 1;
    }
    return 0;
  }
  return 64;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
