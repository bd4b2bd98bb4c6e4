/*
 * Answers whether a core executable accepts the TUN stack "mips" by running its configuration test
 * three times in a throwaway folder: "gvisor" must pass, then a made-up stack must be refused with
 * "invalid tun stack", and only then is "mips" judged by that same message. Only supported and
 * unsupported answers are cached, keyed by absolute path plus the SHA-256 of the file's bytes, so
 * a file replaced at the same path is probed again. GetTunCapabilities probes the installed core
 * under the core-probe lock, and the three checks below turn the answer or the chosen stack into a
 * refusal.
 */
#include "core/clash/tun_probe.h"

#include <sodium.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/internal.h"
#include "core/runtimeassets/assets.h"
#include "core/sys/environment.h"
#include "core/sys/error_text.h"
#include "core/sys/process.h"

namespace tev::clash {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSupported = "supported";
constexpr std::string_view kUnsupported = "unsupported";
constexpr std::string_view kUnknown = "unknown";

TunCapabilities unknown(std::string reason) { return {std::string(kUnknown), std::move(reason)}; }

// The last definite answer and the executable it is about.
struct ProbeCache {
  std::mutex mu;  // taken inside the core-probe lock when a caller holds it
  std::string key;
  TunCapabilities answer;
};

ProbeCache& probeCache() {
  static ProbeCache cache;
  return cache;
}

// "<absolute path>:<sha-256 in hex>", or the answer to give when the file
// cannot be read.
std::variant<std::string, TunCapabilities> executableKey(const fs::path& executable) {
  std::error_code ec;
  // Absolute, so one file reached through different relative paths gets one key.
  fs::path abs = fs::absolute(executable, ec);
  if (ec) return unknown(sys::ErrorText(ec));
  std::ifstream in(abs, std::ios::binary);
  if (!in) {
    return unknown("Ядро недоступно: " +
                   sys::ErrorText(std::error_code(errno, std::generic_category())));
  }
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<char> buf(std::size_t{64} * 1024);
  // The last read is short and sets eof, but gcount still counts its bytes, so the file's tail is
  // hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  // bad() tells a read error apart from the normal end of file, which sets only eof and fail.
  if (in.bad()) return unknown(Sprintf("read %s: input/output error", abs));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  // Two hex digits per digest byte, plus the NUL that sodium_bin2hex writes.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return PathToUtf8(abs) + ":" + hex;
}

// An empty folder for the core's home during the test runs, removed with
// this object.
class ProbeDir {
 public:
  static Result<ProbeDir> Create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return Fail(sys::ErrorText(ec));
    std::random_device rd;
    // create_directory returns false with no error when the name is taken, so that case retries
    // with a new random name; any real error stops at once, and ten taken names in a row fail.
    for (int attempt = 0; attempt < 10; ++attempt) {
      fs::path dir = base / Sprintf("tevrolan-tun-probe-%08x%08x", rd(), rd());
      if (fs::create_directory(dir, ec)) return ProbeDir(dir);
      if (ec) return Fail(Errorf("mkdir %s: %s", dir, sys::ErrorText(ec)));
    }
    return Fail("mkdir: no unused temporary folder name");
  }
  // The source's path is emptied so only one object removes the folder; with assignment deleted, a
  // ProbeDir is never overwritten while it owns a folder.
  ProbeDir(ProbeDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ProbeDir& operator=(ProbeDir&&) = delete;
  ~ProbeDir() {
    std::error_code ec;
    // Removal errors are ignored, since a destructor has no way to report them.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ProbeDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// This process's environment without the variables through which the core
// would read settings of its own.
sys::Environment probeEnvironment() {
  sys::Environment env;
  for (const std::string& entry : sys::Environment::Current().Entries()) {
    // Starting the search at index 1 keeps a leading '=' inside the name: "=C:=C:\\dir" gives the
    // name "=C:". Entries with no '=' are dropped.
    std::size_t eq = entry.find('=', 1);  // Windows keeps names like "=C:"
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    std::string lower = ToLowerASCII(name);
    // Compared in lower case, so CLASH_X and Mihomo_y are both kept out of the child's
    // environment.
    if (lower.starts_with("clash_") || lower.starts_with("mihomo_")) continue;
    env.Set(name, std::string_view(entry).substr(eq + 1));
  }
  return env;
}

std::string base64(std::string_view text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN includes room for the NUL that sodium_bin2base64 writes.
  out.pop_back();  // the terminating NUL
  return out;
}

struct TestRun {
  std::string output;  // lower case
  std::optional<Error> err;
};

TestRun testStack(const Context& ctx, const fs::path& exe, const fs::path& dir,
                  std::chrono::milliseconds limit, std::string_view stack) {
  // Only the stack line differs between the three runs, so a different outcome can only come from
  // the stack value.
  std::string config =
      "mode: direct\nlog-level: silent\ngeodata-mode: false\ndns:\n  enable: false\ntun:\n"
      "  enable: false\n  stack: " +
      std::string(stack) + "\nrules: []\n";
  // Each run gets its own deadline of `limit` under the caller's context, and cancel releases it
  // as soon as the process returns.
  auto [runCtx, cancel] = WithTimeout(ctx, limit);
  sys::RunOptions opts;
  opts.workingDir = dir;
  opts.environment = probeEnvironment();
  opts.ctx = runCtx;
  opts.drainAfterKill = std::chrono::milliseconds(100);
  Result<sys::ProcessOutput> r =
      sys::RunProcess(exe, {"-t", "-config", base64(config), "-d", PathToUtf8(dir)}, opts);
  cancel();
  // A process that could not be run gives an error with empty output, which refusedStack never
  // counts as a refusal.
  if (!r) return {"", r.error()};
  // Lower-cased so that the message match in refusedStack ignores letter case.
  TestRun run{ToLowerASCII(r->output), std::nullopt};
  // A non-zero exit is an error, but the output is kept so refusedStack can read it.
  if (r->exitCode != 0) run.err = Errorf("exit status %d", r->exitCode);
  return run;
}

bool refusedStack(const TestRun& run) {
  return run.err && run.output.find("invalid tun stack") != std::string::npos;
}

TunCapabilities runProbe(const Context& ctx, const fs::path& exe, std::chrono::milliseconds limit,
                         bool& definite) {
  // definite stays false on every unknown answer, so only supported and unsupported answers reach
  // the cache.
  definite = false;
  Result<ProbeDir> dir = ProbeDir::Create();
  if (!dir) return unknown(dir.error().Text());
  TestRun gvisor = testStack(ctx, exe, dir->path(), limit, "gvisor");
  if (gvisor.err) return unknown("Проверка gVisor не выполнена: " + gvisor.err->Text());
  // A core that takes any value proves nothing about "mips".
  if (!refusedStack(testStack(ctx, exe, dir->path(), limit, "tevrolan-invalid-stack"))) {
    return unknown("Ядро не подтвердило проверку поля tun.stack");
  }
  TestRun mips = testStack(ctx, exe, dir->path(), limit, "mips");
  if (!mips.err) {
    definite = true;
    return {std::string(kSupported), "Ядро принимает MIPS (-t); работа TUN не проверена"};
  }
  if (refusedStack(mips)) {
    definite = true;
    return {std::string(kUnsupported), "Установленное ядро не поддерживает MIPS; выберите gVisor"};
  }
  // A mips failure without that message, such as a timeout or crash, stays unknown and is probed
  // again next time.
  return unknown("Проверка MIPS не выполнена: " + mips.err->Text());
}

}  // namespace

std::mutex& CoreProbeLock() {
  static std::mutex mu;
  return mu;
}

TunCapabilities probeTunCapabilities(const Context& ctx, const fs::path& executable,
                                     std::chrono::milliseconds limit) {
  // Hashing needs libsodium initialised; sodium_init also returns a non-negative value when it has
  // already run.
  if (sodium_init() < 0) return unknown("libsodium: initialisation failed");
  auto key = executableKey(executable);
  if (auto* answer = std::get_if<TunCapabilities>(&key)) return *answer;
  const std::string& k = std::get<std::string>(key);
  ProbeCache& cache = probeCache();
  {
    std::lock_guard lock(cache.mu);
    // The cache lock is held only for the lookup and the store, never while the core runs, which
    // can take several seconds.
    if (cache.key == k) return cache.answer;
  }
  bool definite = false;
  TunCapabilities answer = runProbe(ctx, fs::absolute(executable), limit, definite);
  if (definite) {
    std::lock_guard lock(cache.mu);
    cache.key = k;
    cache.answer = answer;
  }
  return answer;
}

// The core-probe lock stays held for all three runs, so nothing else runs or replaces the core
// file while they go on.
TunCapabilities GetTunCapabilities() {
  std::lock_guard lock(CoreProbeLock());
  return probeTunCapabilities(Context::Background(), runtimeassets::RuntimeCorePath(),
                              kTunProbeLimit);
}

Status ValidateTunConfig(const TunConfig* config) {
  if (!config) return Fail("настройки TUN отсутствуют");
  const std::string& stack = config->stack;
  // These three stacks pass without running the core; only "mips" depends on the probe.
  if (stack == "gvisor" || stack == "system" || stack == "mixed") return {};
  if (stack != "mips") return Fail(Errorf("неизвестный стек TUN: %q", stack));
  TunCapabilities caps = GetTunCapabilities();
  // An unknown answer is refused too, and the probe's reason is shown after "MIPS:".
  if (caps.status != kSupported) return Fail(Errorf("MIPS: %s", caps.reason));
  return {};
}

Status validateReplacementTun(const Context& ctx, const fs::path& newExecutable) {
  Result<TunConfig> tun = GetTunConfig();
  if (!tun) return Fail(tun.error());
  // Any stack other than "mips" lets the replacement through without probing the new file.
  if (tun->stack != "mips") return {};
  TunCapabilities caps = probeTunCapabilities(ctx, newExecutable, kTunProbeLimit);
  if (caps.status != kSupported) {
    return Fail(Errorf("замена ядра заблокирована при выбранном MIPS: %s", caps.reason));
  }
  return {};
}

Status CheckSmartCoreSwitch() {
  Result<TunConfig> tun = GetTunConfig();
  if (!tun) return Fail(tun.error());
  // The other core's answer is not known, so "mips" must be dropped first, whatever the cache
  // holds.
  if (tun->stack == "mips") {
    return Fail(
        "перед переключением Smart/stock выберите gVisor: поддержка MIPS новым ядром не "
        "подтверждена");
  }
  return {};
}

namespace detail {
void resetTunProbeCache() {
  ProbeCache& cache = probeCache();
  std::lock_guard lock(cache.mu);
  // With the key cleared, the next probe of any executable runs the core again.
  cache.key.clear();
  cache.answer = {};
}
}  // namespace detail

}  // namespace tev::clash
