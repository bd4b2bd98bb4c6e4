/*
 * Downloads a subscription profile into its origin file, checks it and converts it when allowed,
 * installs it as the working copy and records it in the subscription index. It also probes a URL
 * without touching any subscription. DownloadSub locks the id, backs up the origin copy and
 * fetches from the primary URL and then its mirrors, validating the temporary file. On a failure
 * before installation it puts the backup back. Header metadata caught by the response callback
 * reaches the index only after the working copy is in place.
 */
#include "core/clash/subscription.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/clash/runtime_config.h"
#include "core/clash/sub_meta.h"
#include "core/clash/yaml_doc.h"
#include "core/sys/device.h"
#include "core/utils/files.h"
#include "core/xrayconv/convert/convert.h"
#include "core/xrayconv/xray/xray.h"

namespace tev::clash {

namespace fs = std::filesystem;

namespace {

// Held for the whole download of one subscription: two at once would share
// its ".bak" copy, and the slower could put back a copy the faster replaced.
struct SubscriptionLock {
  std::shared_ptr<std::mutex> mu;  // declared first: outlives the lock
  std::unique_lock<std::mutex> lock;
};

// Each id gets its own mutex in a static map guarded by mapMu. The map lock is released before
// waiting on the id's mutex, so downloads of different ids do not wait for each other.
SubscriptionLock lockSubscription(const std::string& id) {
  static std::mutex mapMu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard guard(mapMu);
    std::shared_ptr<std::mutex>& slot = locks[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  std::unique_lock lock(*mu);
  return {std::move(mu), std::move(lock)};
}

std::string nowMillis() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock().Now().time_since_epoch())
          .count());
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(SystemClock().Now().time_since_epoch())
      .count();
}

// An Xray document: not a Clash profile, but configurations the Xray reader
// understands.
bool isXrayDocument(std::string_view bytes) {
  Result<std::vector<xray::Config>> configs = xray::ParseConfigs(bytes);
  return configs && !configs->empty();
}

// The proxies and groups of a converted profile: every entry is written as
// "  - name:" or "  - {name:" at the start of a line.
int countProfileEntries(std::string_view yaml) {
  int count = 0;
  for (std::string_view needle : {"\n  - name:", "\n  - {name:"}) {
    for (std::size_t at = yaml.find(needle); at != std::string_view::npos;
         at = yaml.find(needle, at + 1)) {
      ++count;
    }
  }
  return count;
}

// Replaces an Xray document in `text`, and in `path`, by its conversion; a
// Clash profile and anything that is not Xray stay as they are (the check
// that follows judges them).
Status convertIfXray(const fs::path& path, std::string& text) {
  // A text that already passes the strict Clash check is never parsed as Xray, so a valid profile
  // is never rewritten.
  if (StrictVerifyClashConfig(text) || !isXrayDocument(text)) return {};
  Result<std::string> yaml = convert::ToMihomoYAML(text);
  // The conversion is written back to the file so the file and the text checked next stay the
  // same; a conversion failure and a write failure share one error message.
  Status written = yaml ? WriteFileAtomic(path, *yaml) : Status(Fail(yaml.error()));
  if (!written) return Fail(Errorf("конвертация Xray→mihomo не удалась: %w", written.error()));
  text = std::move(*yaml);
  return {};
}

Status validateSubscriptionText(std::string_view text) {
  if (Status st = StrictVerifyClashConfig(text); !st) {
    return Fail(Errorf(
        "проверка конфигурации подписки не пройдена: %v (возможно, скачалась веб-страница, HTML "
        "или мусор)",
        st.error()));
  }
  if (Status st = ValidateClashReferencesBytes(text); !st) {
    return Fail(Errorf("проверка ссылок конфигурации подписки не пройдена: %v", st.error()));
  }
  return {};
}

// The downloaded file in `path`, converted first when `convert` allows it,
// must be a sound Clash profile. One read of up to kMaxSubscriptionBytes
// serves both steps.
Status checkSubscriptionFile(const fs::path& path, bool convert) {
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(text.error());
  if (convert) {
    if (Status st = convertIfXray(path, *text); !st) return st;
  }
  return validateSubscriptionText(*text);
}

// The origin copy as it was before this download: kept beside it as ".bak"
// and put back by Restore until Drop says the new copy is final.
class OriginBackup {
 public:
  static Result<OriginBackup> Take(const fs::path& origin) {
    fs::path bak = origin;
    bak += ".bak";
    std::error_code ec;
    // With no origin copy there is nothing to restore, so bak_ stays empty and Restore and Drop do
    // nothing.
    if (!fs::exists(origin, ec)) return OriginBackup(origin, {});
    // A failed copy stops before the download starts, so an existing origin copy is never
    // overwritten without a backup.
    if (Status st = CopyFile(origin, bak); !st) return Fail(st.error());
    return OriginBackup(origin, bak);
  }
  void Restore() {
    if (bak_.empty()) return;
    std::error_code ec;
    // The rename moves the backup over whatever the failed download left. Errors are ignored, and
    // clearing bak_ makes a second call do nothing.
    fs::rename(bak_, origin_, ec);
    bak_.clear();
  }
  void Drop() {
    if (bak_.empty()) return;
    std::error_code ec;
    fs::remove(bak_, ec);
    bak_.clear();
  }

 private:
  OriginBackup(fs::path origin, fs::path bak) : origin_(std::move(origin)), bak_(std::move(bak)) {}
  fs::path origin_;
  fs::path bak_;  // empty: there was no origin copy, or it is settled
};

// The working copy and its rule overlay follow the new origin copy.
Status installWorkingCopy(const std::string& id, const fs::path& origin) {
  // The copy and the overlay reset happen under one hold of the rule-storage lock, so other
  // holders of that lock see both steps done or neither.
  return WithRuleStorageLock([&]() -> Status {
    Result<fs::path> working = WorkingConfigPath(id);
    if (!working) return Fail(working.error());
    if (Status st = CopyFile(origin, *working); !st) {
      return Fail(Errorf("не удалось перезаписать рабочий файл: %w", st.error()));
    }
    if (Status st = EnsureEmptyOverlay(id); !st) {
      return Fail(Errorf("не удалось инициализировать конфигурацию правил: %w", st.error()));
    }
    return {};
  });
}

// What the provider told about the subscription, written into its entry.
void applyMeta(SubIndexItem& item, const SubMeta& meta) {
  // An answer without Subscription-Userinfo resets all four counters to 0. Title, mirrors and web
  // page keep their stored values when the answer lacks them.
  SubUserinfo info = meta.userinfo.value_or(SubUserinfo{});
  item.upload = info.upload;
  item.download = info.download;
  item.total = info.total;
  item.expire = info.expire;
  item.updated = nowSeconds();
  if (!meta.title.empty()) item.title = meta.title;
  if (!meta.fallbackURLs.empty()) item.fallbackUrls = meta.fallbackURLs;
  if (!meta.webPageURL.empty()) item.webPageUrl = meta.webPageURL;
}

Status recordInIndex(const std::string& id, std::string_view name, std::string_view url,
                     const SubFetchOptions& options, const SubMeta& meta) {
  std::string trimmedName(TrimSpace(name));
  return UpdateSubIndex([&](std::vector<SubIndexItem>& list) -> Status {
    for (SubIndexItem& item : list) {
      if (item.id != id) continue;
      applyMeta(item, meta);
      // An existing entry takes the provider's title only when the caller passes a blank name. A
      // non-blank name does not rename it either.
      if (trimmedName.empty() && !meta.title.empty()) item.name = meta.title;
      item.convert = options.Convert;
      item.headers = options.Headers;
      return {};
    }
    SubIndexItem item;
    item.id = id;
    item.name = !trimmedName.empty() ? trimmedName : !meta.title.empty() ? meta.title : "Подписка";
    item.url = std::string(url);
    item.type = "remote";
    // New entries start with the caller's mirrors, which applyMeta then replaces if the answer
    // listed any.
    item.fallbackUrls = options.FallbackURLs;
    applyMeta(item, meta);
    item.convert = options.Convert;
    item.headers = options.Headers;
    list.push_back(std::move(item));
    return {};
  });
}

downloader::Options fetchOptions(std::vector<std::string> urls, const fs::path& dest,
                                 std::string_view userAgent,
                                 const std::map<std::string, std::string>& headers) {
  downloader::Options o;
  o.URLs = std::move(urls);
  o.DestPath = PathToUtf8(dest);
  o.UserAgent = std::string(userAgent);
  o.Headers = SubRequestHeaders(headers);
  o.MaxBytes = kMaxSubscriptionBytes;
  return o;
}

SubProbe probeFailed(const Error& err) { return {"unknown", 0, err.Text()}; }

}  // namespace

void to_json(nlohmann::json& j, const SubProbe& p) {
  j = nlohmann::json{{"kind", p.kind}, {"nodeCount", p.nodeCount}};
  if (!p.error.empty()) j["error"] = p.error;
}

std::map<std::string, std::string> SubRequestHeaders(
    const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> out = sys::SubscriptionHeaders();
  for (const auto& [rawName, value] : extra) {
    std::string name(TrimSpace(rawName));
    if (name.empty()) continue;
    // A caller's header replaces a default of any case: "user-agent" removes a default
    // "User-Agent" and is sent with the caller's spelling. Names are trimmed; values are not.
    std::erase_if(out, [&](const auto& kv) { return EqualFoldASCII(kv.first, name); });
    out[name] = value;
  }
  return out;
}

std::vector<std::string> SubscriptionURLs(std::string_view primary,
                                          const std::vector<std::string>& fallbacks) {
  std::vector<std::string> urls;
  std::set<std::string> seen;
  auto add = [&](std::string_view u) {
    std::string url(TrimSpace(u));
    // Duplicates after trimming are dropped and the first position is kept. Mirrors that
    // ResolveFallbackURL rejects come back empty and are skipped.
    if (!url.empty() && seen.insert(url).second) urls.push_back(std::move(url));
  };
  add(primary);
  for (const std::string& f : fallbacks) add(ResolveFallbackURL(TrimSpace(primary), f));
  return urls;
}

downloader::DownloadStrategy RouteThroughCore() {
  return {.ProxyURL = Sprintf("http://127.0.0.1:%d", GetProxyPort()), .PreferProxy = true};
}

Result<std::string> DownloadSub(const Context& ctx, std::string_view name, std::string_view url,
                                std::string id, const SubFetchOptions& options,
                                std::string_view userAgent,
                                const downloader::DownloadStrategy& route) {
  // A blank id means a new subscription, named by the current time in milliseconds.
  if (id.empty()) id = nowMillis();
  std::error_code ec;
  fs::create_directories(SubscriptionsDir(), ec);
  if (Result<std::string> clean = ProfileFileID(id); !clean) return Fail(clean.error());
  Result<fs::path> origin = OriginConfigPath(id);
  if (!origin) return Fail(origin.error());
  fs::create_directories(origin->parent_path(), ec);

  // The lock is taken before the backup, so no other download of this id can replace the .bak
  // between Take and Restore or Drop.
  SubscriptionLock held = lockSubscription(id);
  Result<OriginBackup> backup = OriginBackup::Take(*origin);
  if (!backup) return Fail(backup.error());

  SubMeta meta;
  downloader::Options o = fetchOptions(SubscriptionURLs(url, options.FallbackURLs), *origin,
                                       userAgent, options.Headers);
  o.Strategy = [route] { return route; };
  // meta is reassigned on every response the downloader reports, so only the last response's
  // headers reach the index.
  o.OnResponse = [&meta](const net::HttpResponse& resp) { meta = ParseSubMeta(resp.headers); };
  // The validator runs on the temporary download and may rewrite it as converted YAML before it is
  // accepted.
  o.Validator = [convert = options.Convert](const std::string& tmp) {
    return checkSubscriptionFile(PathFromUtf8(tmp), convert);
  };
  if (Status st = downloader::FetchSmallFileAtomic(ctx, o); !st) {
    // Any failure before the working copy is in place brings the old origin copy back, so the
    // origin and working copies do not diverge.
    backup->Restore();
    return Fail(st.error());
  }
  if (Status st = installWorkingCopy(id, *origin); !st) {
    backup->Restore();
    return Fail(st.error());
  }
  // From here the new origin copy is final: an index failure leaves the files installed and only
  // returns the error.
  backup->Drop();
  if (Status st = recordInIndex(id, name, url, options, meta); !st) return Fail(st.error());
  return id;
}

SubProbe ProbeSubURL(const Context& ctx, std::string_view url, std::string_view userAgent,
                     const std::map<std::string, std::string>& headers) {
  Result<TempFile> tmp = TempFile::Create("tevr-probe-*");
  if (!tmp) return probeFailed(tmp.error());
  downloader::Options o =
      fetchOptions({std::string(TrimSpace(url))}, tmp->Path(), userAgent, headers);
  // Only one URL is used, and no strategy, mirrors or validator are set, so any body within the
  // size limit is downloaded and then classified.
  o.Client = downloader::HttpClient{};
  if (Status st = downloader::FetchSmallFileAtomic(ctx, o); !st) {
    return probeFailed(st.error());
  }
  Result<std::string> bytes = ReadFile(tmp->Path());
  if (!bytes) return probeFailed(bytes.error());
  // A Clash profile counts only its proxies list. An Xray document is converted so that proxies
  // and groups are counted, and a failed conversion reports 0 nodes but still the kind "xray".
  if (Result<YAML::Node> doc = ParseYamlMap(*bytes); doc && VerifyClashShape(*doc)) {
    YAML::Node proxies = Field(*doc, "proxies");
    return {"clash", proxies.IsSequence() ? int(proxies.size()) : 0, ""};
  }
  if (isXrayDocument(*bytes)) {
    Result<std::string> yaml = convert::ToMihomoYAML(*bytes);
    return {"xray", yaml ? countProfileEntries(*yaml) : 0, ""};
  }
  return {"unknown", 0, ""};
}

}  // namespace tev::clash
