// Child process for the crash-safety test: rewrites one file with
// WriteFileAtomic, again and again, until it is killed or has written
// `count` versions (0 = forever), numbered from `first`. Every version is self-describing, so the
// test can tell a complete file from a torn one.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "core/sys/environment.h"
#include "core/utils/files.h"
#include "support/atomic_payload.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: atomic_writer_child <path> <first> <count>\n";
    return 2;
  }
  const std::vector<std::string> args = tev::sys::CommandLineArgs(argc, argv);
  const std::filesystem::path target = tev::PathFromUtf8(args[1]);
  long first = std::strtol(args[2].c_str(), nullptr, 10);
  long count = std::strtol(args[3].c_str(), nullptr, 10);
  for (long seq = first; count == 0 || seq < first + count; ++seq) {
    auto s = tev::WriteFileAtomic(target, tev::test::AtomicPayload(seq));
    if (!s) {
      std::cerr << s.error().Text() << "\n";
      return 1;
    }
  }
  return 0;
}
