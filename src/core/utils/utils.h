// utils: small file services every other module uses.
//
//   paths.h        the application, data and legacy directories, InitDirs
//   migration.h    moving older versions' data into the data directory
//   permissions.h  repairing folder access rights
//   version.h      version text normalisation
//   files.h        WriteFileAtomic, CopyFile, TempFile, SanitizeFilename, the executable checks
//   settings.h     LoadSetting / SaveSetting, the JSON settings store
//   theme.h        the global theme name
#pragma once

#include "core/utils/files.h"
#include "core/utils/migration.h"
#include "core/utils/paths.h"
#include "core/utils/permissions.h"
#include "core/utils/settings.h"
#include "core/utils/theme.h"
#include "core/utils/version.h"
