// Child program for the process tests: prints its arguments (after the
// program name) as a JSON array, so a test can see exactly what arrived.
#include <cstdio>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::printf("%s", args.dump().c_str());
  return argc > 1 ? 0 : 7;
}
