// The user's node choices, remembered per profile.
//
// offline_nodes.json in the data folder's root maps a profile identifier to
// {group name: node name}; "GLOBAL" holds the node chosen for global mode
// and an empty identifier is kept under "default". The choices are shown on
// the page while the core is stopped and replayed into the core after every
// start. An older version wrote one flat {group: node} object; loading one
// files it under the profile given to Load.
//
// The in-memory map is authoritative for the run: a file that cannot be
// read or written is ignored.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/shared_mutex.h"

namespace tev::appcore {

// group name -> node name
using NodeChoices = std::map<std::string, std::string, std::less<>>;

inline constexpr const char* kGlobalGroup = "GLOBAL";

class OfflineNodeStore {
 public:
  // A store on `path`, empty until Load.
  explicit OfflineNodeStore(std::filesystem::path path);
  OfflineNodeStore(const OfflineNodeStore&) = delete;
  OfflineNodeStore& operator=(const OfflineNodeStore&) = delete;

  // Reads the file; a legacy flat file is wrapped under `profileID` and
  // written back in the nested form. An unreadable or unparsable file
  // leaves the map as it is.
  void Load(std::string_view profileID);
  // Writes the whole map atomically; errors are ignored.
  void Save() const;
  // Remembers `node` for `group` of the profile, then saves.
  void Mark(std::string_view profileID, std::string_view group, std::string_view node);
  std::optional<std::string> Get(std::string_view profileID, std::string_view group) const;
  // A copy of the profile's choices (empty when it has none).
  NodeChoices Snapshot(std::string_view profileID) const;

 private:
  static std::string keyOf(std::string_view profileID);

  std::filesystem::path path_;
  mutable SharedMutex mu_;  // a leaf lock; never held across file I/O
  std::map<std::string, NodeChoices, std::less<>> nodes_;
};

// Overlays remembered choices onto group data ({"groups": {name: record}}):
// a remembered node becomes the record's "now"; a record still without one
// gets the first entry of its "all".
void MergeOfflineSelection(nlohmann::json& data, const NodeChoices& snapshot);

}  // namespace tev::appcore
