// Files left by older versions: settings kept in the data directory's root
// move into Settings, and obsolete files are deleted at start.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tev::appcore {

// Moves dataDir/<oldName> to dataDir/Settings/<newName> when that does not
// exist yet (a rename, or an atomic copy and delete where the rename fails);
// when it exists, the old file is deleted. Nothing to do when there is no
// old file. The old file is removed only once its content is safe.
Status MoveLegacySettingsFile(const std::filesystem::path& dataDir, std::string_view oldName,
                              std::string_view newName);

// behavior.json, dns.json, network.json and tun.json of the data directory's
// root into Settings/user_<name>.json. A failed move is logged as a warning
// and the others still run.
void MigrateLegacyRootSettings();

// Deletes the files of older versions: active_config.txt and active_mode.txt,
// the "*.old" cores in core/bin, the updater's leftovers (the downloaded
// update only when it is the running version), and download temporaries in
// core/bin (*.tmp, *.zip, *.meta.json). Errors are ignored.
void CleanLegacyFiles(std::string_view runningVersion);

}  // namespace tev::appcore
