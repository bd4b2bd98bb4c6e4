/*
 * Keeps the node choices per profile in a map guarded by a shared mutex and mirrors that map to
 * one JSON file. Load replaces the map from the file and accepts either the nested form or the
 * older flat form. Mark changes one entry and rewrites the whole file through Save, which
 * serialises the map under a shared lock and writes after releasing it. MergeOfflineSelection
 * works apart from the store: it applies a Snapshot to group data bound for the page.
 */
#include "core/appcore/offline_nodes.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/utils/files.h"

namespace tev::appcore {

namespace {

using Nested = std::map<std::string, NodeChoices, std::less<>>;

// {group: node}, or nothing when a value is not text.
std::optional<NodeChoices> flatChoices(const nlohmann::json& obj) {
  NodeChoices out;
  for (const auto& [group, node] : obj.items()) {
    // A single non-text value rejects the whole object. A nested document therefore never passes
    // as flat, since its values are objects.
    if (!node.is_string()) return std::nullopt;
    out[group] = node.get<std::string>();
  }
  return out;
}

// {profile: {group: node}}, or nothing when the document has another shape.
std::optional<Nested> nestedChoices(const nlohmann::json& doc) {
  Nested out;
  for (const auto& [profile, choices] : doc.items()) {
    // An empty object {} passes as nested and gives a map with no profiles.
    if (!choices.is_object()) return std::nullopt;
    std::optional<NodeChoices> flat = flatChoices(choices);
    if (!flat) return std::nullopt;
    out[profile] = std::move(*flat);
  }
  return out;
}

}  // namespace

OfflineNodeStore::OfflineNodeStore(std::filesystem::path path) : path_(std::move(path)) {}

std::string OfflineNodeStore::keyOf(std::string_view profileID) {
  return profileID.empty() ? "default" : std::string(profileID);
}

void OfflineNodeStore::Load(std::string_view profileID) {
  Result<std::string> bytes = ReadFile(path_);
  if (!bytes) return;
  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
  // A document that is not an object clears the map.
  if (!doc.is_object()) {
    std::unique_lock lock(mu_);
    nodes_.clear();
    return;
  }
  if (std::optional<Nested> nested = nestedChoices(doc)) {
    std::unique_lock lock(mu_);
    nodes_ = std::move(*nested);
    return;
  }
  std::optional<NodeChoices> flat = flatChoices(doc);
  {
    std::unique_lock lock(mu_);
    nodes_.clear();
    // Example: a flat {"G":"n"} loaded with an empty profile id becomes {"default":{"G":"n"}}. A
    // document of neither shape only clears the map and is not written back.
    if (flat) nodes_[keyOf(profileID)] = std::move(*flat);
  }
  // Save is called after the unique lock is released, because Save takes the shared lock itself.
  if (flat) Save();
}

void OfflineNodeStore::Save() const {
  std::string text;
  {
    std::shared_lock lock(mu_);
    text = nlohmann::json(nodes_).dump(2);
  }
  (void)WriteFileAtomic(path_, text);
}

void OfflineNodeStore::Mark(std::string_view profileID, std::string_view group,
                            std::string_view node) {
  {
    std::unique_lock lock(mu_);
    // operator[] creates the profile's entry on first use; marking the same group again overwrites
    // its node.
    nodes_[keyOf(profileID)][std::string(group)] = std::string(node);
  }
  Save();
}

std::optional<std::string> OfflineNodeStore::Get(std::string_view profileID,
                                                 std::string_view group) const {
  std::shared_lock lock(mu_);
  auto profile = nodes_.find(keyOf(profileID));
  if (profile == nodes_.end()) return std::nullopt;
  auto entry = profile->second.find(group);
  if (entry == profile->second.end()) return std::nullopt;
  return entry->second;
}

NodeChoices OfflineNodeStore::Snapshot(std::string_view profileID) const {
  std::shared_lock lock(mu_);
  auto profile = nodes_.find(keyOf(profileID));
  return profile == nodes_.end() ? NodeChoices{} : profile->second;
}

void MergeOfflineSelection(nlohmann::json& data, const NodeChoices& snapshot) {
  auto groups = data.find("groups");
  if (groups == data.end() || !groups->is_object()) return;
  for (auto& [name, record] : groups->items()) {
    if (!record.is_object()) continue;
    // A remembered choice overwrites "now" whether or not it appears in "all".
    if (auto chosen = snapshot.find(name); chosen != snapshot.end()) record["now"] = chosen->second;
    auto now = record.find("now");
    // Example: {"now":"","all":["a","b"]} with no remembered choice gets now "a". A "now" that is
    // not text also counts as unset.
    bool unset = now == record.end() || !now->is_string() || now->get<std::string>().empty();
    auto all = record.find("all");
    if (unset && all != record.end() && all->is_array() && !all->empty() &&
        all->front().is_string()) {
      record["now"] = all->front();
    }
  }
}

}  // namespace tev::appcore
