// Child program for the process-option tests and for anything that needs an
// executable that hangs. It prints one JSON object with its working folder
// and the environment variables named on its command line (null when
// unset), then, given "--hang", sleeps for a minute before exiting.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  nlohmann::json out;
  out["cwd"] = std::filesystem::current_path().string();
  out["env"] = nlohmann::json::object();
  bool hang = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--hang") {
      hang = true;
      continue;
    }
    const char* value = std::getenv(argv[i]);
    out["env"][arg] = value ? nlohmann::json(value) : nlohmann::json(nullptr);
  }
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  if (hang) std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}
