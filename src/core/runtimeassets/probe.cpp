/*
 * Learns the core's version by running it with -v, caching the answer per absolute path and file
 * hash for a minute. A single process-wide prober serialises the runs under its mutex.
 * ParseCoreVersion pulls the first dotted version out of the output and prefixes it with "v".
 * compareStockVersion orders strict three-part versions.
 */
#include <charconv>
#include <regex>

#include "base/format.h"
#include "base/text.h"
#include "core/runtimeassets/assets.h"
#include "core/runtimeassets/internal.h"
#include "core/sys/process.h"

namespace tev::runtimeassets {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kCacheAge = 60s;

CoreVersionProber& processProber() {
  // The one instance behind both probe entry points; its mutex therefore serialises every probe in
  // the process.
  static CoreVersionProber prober;
  return prober;
}

// The time left for a run: the probe's own limit, or less when the caller's
// context ends sooner.
std::chrono::milliseconds runLimit(const Context& ctx, std::chrono::milliseconds limit) {
  // For example, with a limit of 5000 ms and a deadline 1200 ms away the run gets 1200 ms; a
  // deadline already past gives 1 ms, never zero or negative.
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *dl - std::chrono::steady_clock::now());
    if (left < limit) return std::max(left, std::chrono::milliseconds(1));
  }
  return limit;
}

std::optional<std::uint64_t> parseNumber(const std::string& s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects trailing characters and values too large for 64 bits, for which from_chars reports
  // result_out_of_range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

CoreVersionProber::CoreVersionProber(Clock& clock, std::chrono::milliseconds limit)
    : clock_(clock), limit_(limit) {}

Result<std::string> CoreVersionProber::Probe(const Context& ctx, const fs::path& executable,
                                             std::string_view knownSha256) {
  // Held across the whole child run, so concurrent callers wait for each other.
  std::lock_guard lock(mu_);
  std::error_code ec;
  fs::path abs = fs::absolute(executable, ec);
  // Falls back to the given path when it cannot be made absolute.
  if (ec) abs = executable;
  std::string hash(knownSha256);
  if (hash.empty()) {
    auto h = FileSHA256(executable);
    if (!h) return Fail(Errorf("не удалось выполнить ядро -v: %w", h.error()));
    hash = *h;
  }
  std::string key = PathToUtf8(abs);
  // The NUL separator keeps the path and the hash from running together in the key.
  key += '\0';
  key += hash;
  WallTime now = clock_.Now();
  // A changed file hashes differently and so misses the cache; the same file is re-run once its
  // entry is 60 s old.
  if (auto it = cache_.find(key); it != cache_.end() && now - it->second.at < kCacheAge) {
    return it->second.version;
  }
  // Checked after the cache, so a cancelled context still gets a cached answer.
  if (auto err = ctx.Err()) return Fail(Errorf("не удалось выполнить ядро -v: %w", *err));
  // The core runs in its own folder, as it does when started for real.
  sys::RunOptions opts;
  opts.workingDir = abs.parent_path();
  opts.ctx = ctx;
  auto run = sys::RunProcess(abs, {"-v"}, runLimit(ctx, limit_), opts);
  if (!run) return Fail(Errorf("не удалось выполнить ядро -v: %w", run.error()));
  auto version = detail::ParseCoreVersion(TrimSpace(run->output));
  if (!version) return Fail("версия ядра неизвестна");
  // Re-hashes after the run; if the file changed meanwhile, the version is neither cached nor
  // returned.
  auto after = FileSHA256(executable);
  if (!after || *after != hash) return Fail("ядро изменилось во время проверки версии");
  // The entry is stamped with the time taken before the run, not after it.
  cache_[key] = Cached{*version, now};
  return *version;
}

Result<std::string> ProbeCoreVersion(const Context& ctx, const fs::path& executable) {
  return processProber().Probe(ctx, executable);
}

Result<std::string> detail::ProbeWithHash(const Context& ctx, const fs::path& executable,
                                          std::string_view sha256) {
  return processProber().Probe(ctx, executable, sha256);
}

std::optional<std::string> detail::ParseCoreVersion(std::string_view output) {
  // Takes the first x.y.z with an optional - or + suffix; "core 1.18.5-alpha+b linux" gives
  // "v1.18.5-alpha+b", and a leading "v" is not doubled.
  static const std::regex re(R"(v?\d+\.\d+\.\d+(?:[-+][^\s]+)?)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(output.begin(), output.end(), m, re)) return std::nullopt;
  std::string found = m.str(0);
  if (found.starts_with('v')) found.erase(0, 1);
  return "v" + found;
}

Result<int> compareStockVersion(std::string_view a, std::string_view b) {
  // Accepts only plain x.y.z numbers with no leading zeros and no suffix, so "1.18.05" and
  // "v1.18.5-alpha" fail. The arrays compare part by part: 1.9.0 against 1.10.0 gives -1.
  static const std::regex re(R"(^v?(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)");
  auto parts = [](std::string_view v) -> std::optional<std::array<std::uint64_t, 3>> {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(v.begin(), v.end(), m, re)) return std::nullopt;
    std::array<std::uint64_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
      auto n = parseNumber(m.str(i + 1));
      if (!n) return std::nullopt;
      out[static_cast<std::size_t>(i)] = *n;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  if (!pa || !pb) return Fail("неизвестная или нестабильная версия ядра");
  if (*pa < *pb) return -1;
  if (*pa > *pb) return 1;
  return 0;
}

}  // namespace tev::runtimeassets
