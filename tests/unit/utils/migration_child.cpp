// Child process for the migration tests: migrates with the given folders,
// prints a failure on standard error and exits with 1 when it fails.
//   migration_child <app dir> <legacy dir> <data dir> <force: 0|1>
#include <cstdio>
#include <cstring>

#include "core/utils/migration.h"
#include "core/utils/paths.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: migration_child <app> <legacy> <data> <force>\n");
    return 2;
  }
  tev::SetDirs(tev::Dirs{argv[1], argv[3], argv[2], false});
  auto s = tev::MigrateLegacyAppDataToInstallData(std::strcmp(argv[4], "1") == 0);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  return 0;
}
