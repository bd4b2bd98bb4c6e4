# Cross build for Windows x86-64 with Debian's MinGW-w64 (posix thread model,
# which std::thread, std::jthread and std::mutex need).
#
# Used by the `windows` preset and by scripts/windows-deps.sh for the
# third-party libraries, so both are built by the same compilers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TEV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TEV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TEV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TEV_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TEV_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TEV_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Headers and libraries come from the MinGW sysroot and from the prefixes
# listed in CMAKE_PREFIX_PATH (the static dependency builds); programs from
# the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TEV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables run under Wine without any DLL beside them: the C and C++
# runtimes and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 is the oldest system the product supports.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# GCC 12's libstdc++ has no futex on Windows, and its fallback for atomic
# waits can lose a wake-up (GCC bug 106183): std::stop_callback, and with it
# every stop-token wait and std::jthread, then hangs now and then. This makes
# std::binary_semaphore, which stop tokens use, a winpthreads semaphore
# instead. Every translation unit must agree on it, so it is set here.
# std::atomic<T>::wait, std::latch and std::barrier still use the faulty
# path: do not use them.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -D_GLIBCXX_USE_POSIX_SEMAPHORE=1")
