// Child process for the start-up tests: resolves the directories from its
// own command line and environment exactly as the program does at start,
// then prints them as JSON. Its owner lock is an exclusive flock on
// <data dir>/.owner.lock, held until it exits.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "core/utils/paths.h"

int main(int argc, char** argv) {
  auto lock = [](const std::filesystem::path& dir) -> tev::Status {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    int fd = ::open((dir / ".owner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return tev::Fail("owner lock busy");
    return {};  // the descriptor stays open for the life of the process
  };
  tev::InitDirs(tev::DirsInput::ForCurrentProcess(argc, argv), lock);
  nlohmann::json out{{"appDir", tev::PathToUtf8(tev::AppDir())},
                     {"dataDir", tev::PathToUtf8(tev::DataDir())},
                     {"legacyDataDir", tev::PathToUtf8(tev::LegacyDataDir())}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
