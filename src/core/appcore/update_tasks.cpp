/*
 * Keeps one update task state per key and sends the whole list out after each Set, and after each
 * removal that took something away. Writers take emitMu_ and then mu_, release mu_, and publish
 * while still holding emitMu_, so the lists go out in the order of the changes. Readers share mu_.
 */
#include "core/appcore/update_tasks.h"

#include <shared_mutex>

namespace tev::appcore {

void ComponentUpdateTaskStore::Set(const std::string& key, UpdateTaskState state) {
  std::lock_guard emit(emitMu_);
  {
    std::unique_lock lock(mu_);
    tasks_[key] = std::move(state);
  }
  // The scope above has already released mu_. publishLocked reads through Snapshot, which takes
  // mu_ again in shared mode.
  publishLocked();
}

std::optional<UpdateTaskState> ComponentUpdateTaskStore::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(key);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

std::vector<UpdateTaskState> ComponentUpdateTaskStore::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<UpdateTaskState> out;
  out.reserve(tasks_.size());
  // The list comes out ordered by key, as std::map iterates.
  for (const auto& [key, state] : tasks_) out.push_back(state);
  return out;
}

void ComponentUpdateTaskStore::ClearFinished() {
  std::lock_guard emit(emitMu_);
  std::size_t removed = 0;
  {
    std::unique_lock lock(mu_);
    removed = std::erase_if(tasks_, [](const auto& entry) {
      const std::string& s = entry.second.status;
      // Only these three statuses count as finished; a "running" entry, or one with any other
      // status, stays.
      return s == "success" || s == "error" || s == "cancelled";
    });
  }
  if (removed > 0) publishLocked();
}

void ComponentUpdateTaskStore::Remove(const std::string& key) {
  std::lock_guard emit(emitMu_);
  std::size_t removed = 0;
  {
    std::unique_lock lock(mu_);
    removed = tasks_.erase(key);
  }
  if (removed > 0) publishLocked();
}

void ComponentUpdateTaskStore::publishLocked() {
  events_.Emit("component-update-tasks-sync", Snapshot());
}

}  // namespace tev::appcore
