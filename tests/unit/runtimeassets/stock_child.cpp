// Child process for the stock-transaction crash tests: reconciles the seed
// core into the runtime folder and, when asked, stops for good at one step
// boundary of the commit so that the test can kill it there.
//   stock_child <app dir> <data dir> <step|->
// Prints "STOPPED <step>" when it stops, the outcome's message on success
// (exit 0), the error on standard error otherwise (exit 1).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "core/runtimeassets/runtimeassets.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace ra = tev::runtimeassets;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: stock_child <app> <data> <step|->\n");
    return 2;
  }
#ifdef _WIN32
  // The test compares the output byte for byte: no "\r" before each "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  tev::SetDirs(tev::Dirs{argv[1], argv[2], {}, false});
  const std::string stopAt = argv[3];
  ra::detail::SetStockStepHookForTests([&](std::string_view step) {
    if (step != stopAt) return;
    std::printf("STOPPED %s\n", stopAt.c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  auto validate = [](const std::filesystem::path& p) {
    return tev::ValidateExecutable(p, ra::kCoreMinSize, ra::kCoreMaxSize);
  };
  auto r =
      ra::reconcileBundledStock(tev::Context::Background(), ra::RuntimeCorePath(), validate, false);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("%s changed=%d\n", r->message.c_str(), r->changed ? 1 : 0);
  return 0;
}
