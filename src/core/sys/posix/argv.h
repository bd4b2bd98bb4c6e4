// The argument and environment arrays posix_spawn takes, built over strings
// the caller keeps alive for the call.
#pragma once

#include <string>
#include <vector>

namespace tev::sys::posix {

// Pointers to each string's characters, then the terminating null pointer.
inline std::vector<char*> CStringArray(std::vector<std::string>& storage) {
  std::vector<char*> out;
  out.reserve(storage.size() + 1);
  for (std::string& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace tev::sys::posix
