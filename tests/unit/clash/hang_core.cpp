// A "core" that never answers: whatever its arguments, it sleeps for a
// minute. The TUN probe must give up on it at its time limit.
#include <chrono>
#include <thread>

int main() {
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}
