// utils: small file services every other module uses.
//
//   paths.h     the data directory
//   files.h     WriteFileAtomic, CopyFile, SanitizeFilename, ValidateWindowsPE
//   settings.h  LoadSetting / SaveSetting, the JSON settings store
//   theme.h     the global theme name
#pragma once

#include "core/utils/files.h"
#include "core/utils/paths.h"
#include "core/utils/settings.h"
#include "core/utils/theme.h"
