// Child program for the process-option tests and for anything that needs an
// executable that hangs. It prints one JSON object with its working folder
// and the environment variables named on its command line (null when
// unset), then, given "--hang", sleeps for a minute before exiting. Given
// "--grandchild <file>", it first starts a copy of itself with "--hang" and
// writes that copy's process id to <file>. Given "--close-output", it closes
// its standard output and error after printing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/sys/environment.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>
#endif

namespace {

// Starts "<self> --hang" and returns its process id (0 on failure).
unsigned long startHangingCopy(const char* self) {
#ifdef _WIN32
  (void)self;
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(path) + L"\" --hang";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(path, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return 0;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
#else
  std::string hang = "--hang";
  char* argv[] = {const_cast<char*>(self), hang.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return 0;
  return static_cast<unsigned long>(pid);
#endif
}

void closeStandardOutput() {
#ifdef _WIN32
  // Output and error are one inherited handle.
  ::CloseHandle(::GetStdHandle(STD_OUTPUT_HANDLE));
#else
  ::close(1);
  ::close(2);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments and the printed folder are UTF-8 on every platform.
  const std::vector<std::string> args = tev::sys::CommandLineArgs(argc, argv);
  nlohmann::json out;
  out["cwd"] = tev::PathToUtf8(std::filesystem::current_path());
  out["env"] = nlohmann::json::object();
  bool hang = false, closeOutput = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--hang") {
      hang = true;
      continue;
    }
    if (arg == "--close-output") {
      closeOutput = true;
      continue;
    }
    if (arg == "--grandchild" && i + 1 < args.size()) {
      const std::filesystem::path file = tev::PathFromUtf8(args[++i]);
      // Started before the file is opened, so the copy cannot inherit it.
      unsigned long pid = startHangingCopy(argv[0]);
      std::filesystem::path written = file;
      written += ".tmp";
      std::ofstream(written) << pid;
      std::filesystem::rename(written, file);
      hang = true;
      continue;
    }
    const char* value = std::getenv(arg.c_str());
    out["env"][arg] = value ? nlohmann::json(value) : nlohmann::json(nullptr);
  }
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  if (closeOutput) closeStandardOutput();
  if (hang) std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}
