// The TUN capability probe against real core processes: devcore refusing
// and accepting "mips" (DEVCORE_TUN_STACKS), devcore accepting anything, a
// core that hangs, a missing core; the validations built on the probe.
#include <cstdlib>
#include <fstream>

#include "core/clash/internal.h"
#include "core/clash/runtime_config.h"
#include "core/clash/tun_probe.h"
#include "core/logger/logger.h"
#include "core/runtimeassets/assets.h"
#include "runtime_fixture.h"

namespace tev::clash {
namespace {

namespace fs = std::filesystem;
using tev::test::ReadText;
using tev::test::WriteText;

// Each expected probe answer is a status plus a reason, and the reason text is compared verbatim.
const TunCapabilities kUnsupported{"unsupported",
                                   "Установленное ядро не поддерживает MIPS; выберите gVisor"};
const TunCapabilities kSupported{"supported", "Ядро принимает MIPS (-t); работа TUN не проверена"};
const TunCapabilities kUnconfirmed{"unknown", "Ядро не подтвердило проверку поля tun.stack"};

// Sets a variable in this process's environment, or removes it when value is null. On Windows a
// null value is passed as an empty string.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// Sets an environment variable for one test; the child cores inherit it.
class ScopedEnv {
 public:
  // name_ keeps the caller's pointer, so the name must outlive the object, as a string literal
  // does. Copying is deleted so the variable is unset exactly once.
  ScopedEnv(const char* name, const char* value) : name_(name) { setEnv(name, value); }
  // The destructor unsets the variable and never restores an earlier value, so this only suits
  // variables a test expects to be unset beforehand.
  ~ScopedEnv() { setEnv(name_, nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Clears DEVCORE_TUN_STACKS both before and after each test, so a value left behind by a failed
// test cannot reach later probes. With the variable unset, the development core refuses mips, as
// the first test shows.
class TunProbe : public test::RuntimeDir {
 protected:
  void SetUp() override {
    test::RuntimeDir::SetUp();
    setEnv("DEVCORE_TUN_STACKS", nullptr);
  }
  void TearDown() override {
    setEnv("DEVCORE_TUN_STACKS", nullptr);
    test::RuntimeDir::TearDown();
  }

  // Copies `from` to `to` as an executable.
  static void install(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
  }
  // Puts the core at the runtime's own core path, which is where GetTunCapabilities and
  // BuildRuntimeConfig look for it.
  void installCore(const fs::path& from = TEV_DEVCORE_BIN) {
    install(from, runtimeassets::RuntimeCorePath());
  }

  void useStack(const std::string& stack) {
    TunConfig tun;
    tun.stack = stack;
    saveSetting("tun", tun);
  }

  // Matches the whole payload of any buffered log entry, not a substring.
  static bool logged(const std::string& payload) {
    for (const auto& e : logger::Buffer().GetAll()) {
      if (e.payload == payload) return true;
    }
    return false;
  }
};

// When the core refuses mips, validation rejects it, yet a saved mips choice still builds. The
// runtime file gets gvisor with TUN enabled, a message is logged, and the saved setting keeps
// mips.
TEST_F(TunProbe, RefusingCoreIsUnsupportedAndTheRuntimeFallsBackToGvisor) {
  installCore();
  EXPECT_EQ(GetTunCapabilities(), kUnsupported);

  TunConfig mips;
  mips.stack = "mips";
  Status s = ValidateTunConfig(&mips);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "MIPS: " + kUnsupported.reason);

  useStack("mips");
  useFreePorts();
  addProfile("p", "local", test::ProfileWithRules({"MATCH,PROXY"}));
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", true));
  YAML::Node tun = YAML::Load(runtimeText())["tun"];
  EXPECT_EQ(tun["stack"].as<std::string>(), "gvisor");
  EXPECT_EQ(tun["enable"].as<std::string>(), "true");
  EXPECT_TRUE(logged("MIPS сохранён, но runtime использует gVisor: " + kUnsupported.reason));
  EXPECT_EQ(GetTunConfig()->stack, "mips");  // the user's choice stays
}

// With mips in the core's accepted list, the probe reports supported, validation passes and the
// runtime file keeps mips.
TEST_F(TunProbe, AcceptingCoreIsSupportedAndGetsMips) {
  ScopedEnv stacks("DEVCORE_TUN_STACKS", "gvisor,system,mixed,mips");
  installCore();
  EXPECT_EQ(GetTunCapabilities(), kSupported);
  TunConfig mips;
  mips.stack = "mips";
  EXPECT_TRUE(ValidateTunConfig(&mips));

  useStack("mips");
  useFreePorts();
  addProfile("p", "local", test::ProfileWithRules({"MATCH,PROXY"}));
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  EXPECT_EQ(YAML::Load(runtimeText())["tun"]["stack"].as<std::string>(), "mips");
}

// A core that takes any stack value proves nothing; such an answer is not
// kept, so the next probe asks again.
TEST_F(TunProbe, CoreAcceptingAnythingIsUnknownAndNotCached) {
  // The first probe runs inside the scope, where an invalid stack is also accepted, and gives
  // kUnconfirmed. The second probe runs after the variable is gone; because the first answer was
  // not cached, the core runs again and now refuses.
  installCore();
  {
    ScopedEnv stacks("DEVCORE_TUN_STACKS", "gvisor,mips,tevrolan-invalid-stack");
    EXPECT_EQ(GetTunCapabilities(), kUnconfirmed);
  }
  EXPECT_EQ(GetTunCapabilities(), kUnsupported);
}

// Answers are cached per core file. Call one gives unsupported. Setting the variable alone leaves
// call two at the cached unsupported. Appending one byte makes a different file, so call three
// runs the core and gets supported.
TEST_F(TunProbe, CacheFollowsTheExecutablesContent) {
  tev::test::TempDir bin;
  fs::path core = bin / "core";
  install(TEV_DEVCORE_BIN, core);
  Context bg;
  EXPECT_EQ(probeTunCapabilities(bg, core, kTunProbeLimit), kUnsupported);
  ScopedEnv stacks("DEVCORE_TUN_STACKS", "gvisor,mips");
  EXPECT_EQ(probeTunCapabilities(bg, core, kTunProbeLimit), kUnsupported);  // cached
  {
    std::ofstream grow(core, std::ios::binary | std::ios::app);
    grow << '\0';  // a different file at the same path
  }
  EXPECT_EQ(probeTunCapabilities(bg, core, kTunProbeLimit), kSupported);
}

// The hanging core is stopped at kTunProbeLimit. The elapsed time must be at least the limit and
// under 30 seconds, and the reason carries the deadline error text.
TEST_F(TunProbe, HangingCoreIsUnknownAtTheLimit) {
  installCore(TEV_HANG_CORE);
  auto started = std::chrono::steady_clock::now();
  TunCapabilities caps = GetTunCapabilities();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(caps, (TunCapabilities{"unknown",
                                   "Проверка gVisor не выполнена: context deadline exceeded"}));
  EXPECT_GE(took, kTunProbeLimit);
  EXPECT_LT(took, std::chrono::seconds(30));  // killed at the limit, not waited for
}

// A context cancelled before the probe gives unknown with the cancellation text. A deleted core
// file gives unknown with a reason that begins with the core-unavailable prefix.
TEST_F(TunProbe, CancelledCallerAndMissingCore) {
  installCore(TEV_HANG_CORE);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(probeTunCapabilities(ctx, runtimeassets::RuntimeCorePath(), kTunProbeLimit),
            (TunCapabilities{"unknown", "Проверка gVisor не выполнена: context canceled"}));

  fs::remove(runtimeassets::RuntimeCorePath());
  TunCapabilities missing = GetTunCapabilities();
  EXPECT_EQ(missing.status, "unknown");
  EXPECT_TRUE(missing.reason.starts_with("Ядро недоступно: ")) << missing.reason;
}

// Counts temp folders with the probe's prefix before and after one probe. Equal counts mean the
// probe removed the folder it created.
TEST_F(TunProbe, TemporaryFoldersAreRemoved) {
  installCore();
  auto probeDirs = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      n += e.path().filename().string().starts_with("tevrolan-tun-probe-") ? 1 : 0;
    }
    return n;
  };
  int before = probeDirs();
  EXPECT_EQ(GetTunCapabilities(), kUnsupported);
  EXPECT_EQ(probeDirs(), before);
}

#ifndef _WIN32
// Variables through which a core reads settings of its own never reach
// the probed core; others (DEVCORE_TUN_STACKS here) do.
TEST_F(TunProbe, CoreSettingVariablesAreNotPassedOn) {
  // The wrapper exits with 3 if grep finds any variable starting with either prefix, ignoring
  // case; otherwise it execs the development core with the same arguments. A supported answer
  // therefore shows that the two prefixed variables were withheld while DEVCORE_TUN_STACKS passed
  // through.
  tev::test::TempDir bin;
  fs::path wrapper = bin / "core";
  WriteText(wrapper,
            std::string("#!/bin/sh\n"
                        "env | grep -qi -e '^clash_' -e '^mihomo_' && { echo leaked; exit 3; }\n"
                        "exec '") +
                TEV_DEVCORE_BIN + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::add);
  ScopedEnv a("CLASH_TEV_PROBE", "1"), b("mihomo_tev_probe", "1");
  ScopedEnv stacks("DEVCORE_TUN_STACKS", "gvisor,mips");
  EXPECT_EQ(probeTunCapabilities(Context::Background(), wrapper, kTunProbeLimit), kSupported);
}
#endif

// A null config is an error. The three built-in stacks validate without any core, names are
// case-sensitive, and mips with no core installed fails with the probe's reason after "MIPS: ".
TEST_F(TunProbe, SettingValidation) {
  EXPECT_EQ(ValidateTunConfig(nullptr).error().Text(), "настройки TUN отсутствуют");
  for (const char* stack : {"gvisor", "system", "mixed"}) {
    TunConfig c;
    c.stack = stack;
    EXPECT_TRUE(ValidateTunConfig(&c)) << stack;  // no core needed
  }
  TunConfig bad;
  bad.stack = "GVISOR";
  EXPECT_EQ(ValidateTunConfig(&bad).error().Text(), "неизвестный стек TUN: \"GVISOR\"");
  TunConfig mips;
  mips.stack = "mips";  // no core installed
  EXPECT_TRUE(ValidateTunConfig(&mips).error().Text().starts_with("MIPS: Ядро недоступно: "));
}

// validateReplacementTun probes the candidate only when mips is the saved stack. A program that is
// not a core fails.
TEST_F(TunProbe, ReplacementAndSmartSwitchChecks) {
  tev::test::TempDir bin;
  fs::path refusing = bin / "refusing";
  install(TEV_DEVCORE_BIN, refusing);
  Context bg;
  // Without "mips" nothing is probed: even a missing file passes.
  EXPECT_TRUE(validateReplacementTun(bg, bin / "missing"));
  EXPECT_TRUE(CheckSmartCoreSwitch());

  useStack("mips");
  Status s = validateReplacementTun(bg, refusing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "замена ядра заблокирована при выбранном MIPS: " + kUnsupported.reason);
  {
    ScopedEnv stacks("DEVCORE_TUN_STACKS", "gvisor,mips");
    fs::path accepting = bin / "accepting";
    install(TEV_RUN_CHILD, accepting);  // not a core at all
    EXPECT_FALSE(validateReplacementTun(bg, accepting));
    install(TEV_DEVCORE_BIN, accepting);
    // `accepting` gets the development core plus one byte, so its contents differ from `refusing`,
    // whose refusal may already be cached, and the probe really runs with the variable set.
    std::ofstream(accepting, std::ios::binary | std::ios::app) << '\0';
    EXPECT_TRUE(validateReplacementTun(bg, accepting));
  }
  // Outside the scope, with mips saved, the switch check fails with the message that the new core
  // has not confirmed mips.
  EXPECT_EQ(CheckSmartCoreSwitch().error().Text(),
            "перед переключением Smart/stock выберите gVisor: поддержка MIPS новым ядром не "
            "подтверждена");
}

}  // namespace
}  // namespace tev::clash
