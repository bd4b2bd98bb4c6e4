// SharedMutex: a reader/writer lock for std::shared_lock and
// std::unique_lock. On Windows it is the system's slim reader/writer lock:
// MinGW's std::shared_mutex sits on winpthreads' rwlock, which races on its
// first use from several threads at once and can crash or deadlock under
// contention. Elsewhere it is std::shared_mutex.
#pragma once

#ifdef _WIN32

namespace tev {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void* state_ = nullptr;  // an SRWLOCK: one pointer, all zero when unlocked
};

}  // namespace tev

#else

#include <shared_mutex>

namespace tev {
using SharedMutex = std::shared_mutex;
}  // namespace tev

#endif
