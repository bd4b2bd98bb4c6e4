// The profile index in memory and in profiles/index.json.
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/shared_mutex.h"
#include "core/clash/profiles.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev::clash {
namespace {

using json = nlohmann::json;

// The keys in the order of the record, the order index.json has always had.
template <typename Json>
void encodeItem(Json& j, const SubIndexItem& item) {
  j["id"] = item.id;
  j["name"] = item.name;
  if (!item.title.empty()) j["title"] = item.title;
  j["url"] = item.url;
  j["type"] = item.type;
  j["upload"] = item.upload;
  j["download"] = item.download;
  j["total"] = item.total;
  j["expire"] = item.expire;
  j["updated"] = item.updated;
  if (!item.fallbackUrls.empty()) j["fallbackUrls"] = item.fallbackUrls;
  if (!item.headers.empty()) j["headers"] = item.headers;
  if (!item.webPageUrl.empty()) j["webPageUrl"] = item.webPageUrl;
  if (item.convert) j["convert"] = true;
}

// Every save encodes the newest list while holding the file lock, so that of
// two saves racing each other the one that lands last has both changes.
class IndexStore {
 public:
  Status Load();
  Status Save();
  std::vector<SubIndexItem> List() const {
    std::shared_lock lock(mu_);
    return items_;
  }
  std::optional<SubIndexItem> Find(std::string_view id) const {
    std::shared_lock lock(mu_);
    for (const SubIndexItem& item : items_) {
      if (item.id == id) return item;
    }
    return std::nullopt;
  }
  void Replace(std::vector<SubIndexItem> list) {
    std::unique_lock lock(mu_);
    items_ = std::move(list);
  }
  Status Update(const std::function<Status(std::vector<SubIndexItem>&)>& fn) {
    std::unique_lock lock(mu_);
    std::vector<SubIndexItem> copy = items_;
    if (auto s = fn(copy); !s) return s;
    items_ = std::move(copy);
    return {};
  }

 private:
  // Lock order: fileMu_ before mu_; both after the rule-storage lock.
  std::mutex fileMu_;  // serialises reads and writes of index.json
  // Why saves are refused since the last load (it found a file that it could
  // neither read nor keep a copy of); empty when they are not. Guarded by fileMu_.
  std::string blocked_;
  mutable SharedMutex mu_;  // guards items_
  std::vector<SubIndexItem> items_;
};

Result<std::vector<SubIndexItem>> decodeIndex(const std::string& text) {
  try {
    json doc = json::parse(text);
    if (doc.is_null()) return std::vector<SubIndexItem>{};
    if (!doc.is_array())
      return Fail(Errorf("index.json: expected an array, got %s", doc.type_name()));
    return doc.get<std::vector<SubIndexItem>>();
  } catch (const json::exception& e) {
    return Fail(Errorf("index.json: %s", e.what()));
  }
}

Status IndexStore::Load() {
  std::lock_guard file(fileMu_);
  std::error_code ec;
  if (!std::filesystem::exists(IndexPath(), ec) && !ec) {
    Replace({});
    blocked_.clear();
    return {};
  }
  Result<std::string> text = ReadFileRetrying(IndexPath());
  if (!text) {
    // An empty list saved over a file that exists but could not be read
    // would drop every profile: the list stays, and saves are refused until
    // a load succeeds.
    blocked_ = "не удалось прочитать index.json при загрузке; файл не перезаписывается";
    return Fail(Errorf("index.json: %w", text.error()));
  }
  blocked_.clear();
  Result<std::vector<SubIndexItem>> list = decodeIndex(*text);
  if (!list) {
    // The damaged file may be the only record of the user's subscriptions:
    // it is overwritten only once a copy of it is kept.
    std::filesystem::path backup = IndexPath();
    backup += ".corrupt.bak";
    if (auto s = WriteFileAtomic(backup, *text, kFileMode); !s) {
      blocked_ =
          "index.json повреждён, а его резервную копию сохранить не удалось; файл не "
          "перезаписывается";
      return Fail(Errorf("%w; резервная копия не сохранена: %v", list.error(), s.error()));
    }
    return Fail(list.error());
  }
  Replace(std::move(*list));
  return {};
}

Status IndexStore::Save() {
  std::lock_guard file(fileMu_);
  if (!blocked_.empty()) return Fail(blocked_);
  std::string text;
  {
    std::shared_lock lock(mu_);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const SubIndexItem& item : items_) encodeItem(list.emplace_back(), item);
    text = list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return WriteFileAtomic(IndexPath(), text, kFileMode);
}

IndexStore& store() {
  static IndexStore s;
  return s;
}

template <typename T>
void readField(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(json& j, const SubIndexItem& item) { encodeItem(j, item); }

void from_json(const json& j, SubIndexItem& item) {
  if (!j.is_object()) {
    throw json::type_error::create(302, "a profile entry must be an object", &j);
  }
  item = SubIndexItem{};
  readField(j, "id", item.id);
  readField(j, "name", item.name);
  readField(j, "title", item.title);
  readField(j, "url", item.url);
  readField(j, "type", item.type);
  readField(j, "upload", item.upload);
  readField(j, "download", item.download);
  readField(j, "total", item.total);
  readField(j, "expire", item.expire);
  readField(j, "updated", item.updated);
  readField(j, "fallbackUrls", item.fallbackUrls);
  readField(j, "headers", item.headers);
  readField(j, "webPageUrl", item.webPageUrl);
  readField(j, "convert", item.convert);
}

Status LoadIndex() { return store().Load(); }
Status SaveIndex() { return store().Save(); }
std::vector<SubIndexItem> ListSubIndex() { return store().List(); }
std::optional<SubIndexItem> FindSubIndexByID(std::string_view id) { return store().Find(id); }

Status ReplaceSubIndex(std::vector<SubIndexItem> list) {
  store().Replace(std::move(list));
  return store().Save();
}

Status UpdateSubIndex(const std::function<Status(std::vector<SubIndexItem>&)>& fn) {
  if (auto s = store().Update(fn); !s) return s;
  return store().Save();
}

}  // namespace tev::clash
