// Child program for the long-running child tests:
//   sleep_child <ms> <exit code>
// writes "started" into the file "marker" of its working folder, sleeps,
// then exits with the code.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ofstream("marker") << "started";
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[1])));
  return std::atoi(argv[2]);
}
