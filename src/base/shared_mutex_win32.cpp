/*
 * Implements SharedMutex on Windows by using the pointer-sized state_ field as an SRWLOCK in place
 * and passing each lock call to the matching SRW function.
 */
#include "base/shared_mutex.h"

#include <windows.h>

namespace tev {
namespace {

// srw's reinterpret_cast depends on this size match.
static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");

PSRWLOCK srw(void*& state) { return reinterpret_cast<PSRWLOCK>(&state); }

}  // namespace

void SharedMutex::lock() { ::AcquireSRWLockExclusive(srw(state_)); }
bool SharedMutex::try_lock() { return ::TryAcquireSRWLockExclusive(srw(state_)) != 0; }
void SharedMutex::unlock() { ::ReleaseSRWLockExclusive(srw(state_)); }
void SharedMutex::lock_shared() { ::AcquireSRWLockShared(srw(state_)); }
bool SharedMutex::try_lock_shared() { return ::TryAcquireSRWLockShared(srw(state_)) != 0; }
void SharedMutex::unlock_shared() { ::ReleaseSRWLockShared(srw(state_)); }

}  // namespace tev
