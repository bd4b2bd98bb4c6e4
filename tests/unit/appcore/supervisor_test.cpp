// The plan of a reconciliation and the readiness probe's verdicts: pure
// decisions, tested as tables. The supervisor's behaviour with a real core
// is in tests/integration/appcore.
#include "core/appcore/supervisor.h"

#include <gtest/gtest.h>

#include "core/appcore/controller.h"
#include "core/appcore/probe.h"

namespace tev::appcore {
namespace {

// The table shows BuildRuntimePlan's rules. The core is wanted when any of the three desired flags
// is set. An empty desired profile falls back to the preferences' profile and mode (pref, direct)
// whatever mode was desired, while a named profile keeps its own mode. A restart is planned only
// for a running core whose TUN flag or profile differs, never for a stopped core nor for a mode
// difference alone.
TEST(RuntimePlan, FromDesiredStatePreferencesAndSnapshot) {
  AppBehavior b;
  b.activeConfig = "pref";
  b.activeMode = "direct";
  struct Case {
    const char* name;
    DesiredState d;
    AppState snap;  // isRunning, tun, activeConfig used
    // The rows of d list a first flag, the proxy flag, the TUN flag, the profile, the mode and the
    // time. The plan lists core wanted, TUN, proxy, profile, mode, restart and the text passed as
    // the last argument.
    RuntimePlan want;
  } cases[] = {
      {"nothing wanted",
       {false, false, false, "", "global", 0},
       {},
       {false, false, false, "pref", "direct", false, "r"}},
      {"proxy alone wants the core",
       {false, true, false, "", "rule", 0},
       {},
       {true, false, true, "pref", "direct", false, "r"}},
      {"tun alone wants the core",
       {false, false, true, "own", "global", 0},
       {},
       {true, true, false, "own", "global", false, "r"}},
      {"own profile keeps its mode",
       {true, false, false, "own", "global", 0},
       {},
       {true, false, false, "own", "global", false, "r"}},
      {"stopped core never needs a restart",
       {true, false, true, "own", "rule", 0},
       [] {
         AppState s;
         s.activeConfig = "pref";
         return s;
       }(),
       {true, true, false, "own", "rule", false, "r"}},
      {"running core with another TUN flag",
       {true, true, true, "", "rule", 0},
       [] {
         AppState s;
         s.isRunning = true;
         s.activeConfig = "pref";
         return s;
       }(),
       {true, true, true, "pref", "direct", true, "r"}},
      {"running core with another profile",
       {true, true, false, "own", "rule", 0},
       [] {
         AppState s;
         s.isRunning = true;
         s.activeConfig = "pref";
         return s;
       }(),
       {true, false, true, "own", "rule", true, "r"}},
      {"running core as wanted but in another mode",
       {true, true, false, "", "rule", 0},
       [] {
         AppState s;
         s.isRunning = true;
         s.activeConfig = "pref";
         // The TUN flag and profile match what is wanted and only the running mode differs, which
         // gives no restart.
         s.mode = "global";
         return s;
       }(),
       {true, false, true, "pref", "direct", false, "r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fourth argument is copied into the plan unchanged, here r in every row.
    EXPECT_EQ(BuildRuntimePlan(c.d, b, c.snap, "r"), c.want);
  }
}

// ClassifyProbeError picks one explanation per error text. No error at all gets the
// did-not-become-available message. The rows map connection refused, a deadline or timeout, an
// HTTP status, an undecodable answer, a reset connection and a bare EOF to their own messages,
// with a fallback for anything else.
TEST(ProbeVerdict, FirstMatchingExplanationWins) {
  struct Case {
    std::optional<Error> err;
    const char* want;
  } cases[] = {
      {std::nullopt, "API не стал доступен за отведённое время"},
      {Error(R"(Get "http://127.0.0.1:9090/configs": connect: connection refused)"),
       "Порт не прослушивается: ядро не привязало API-порт"},
      {Error(
           R"(Get "http://127.0.0.1:9090/configs": context deadline exceeded (Client.Timeout exceeded while awaiting response))"),
       "Таймаут ответа ядра: возможно, слишком большая конфигурация или нехватка ресурсов системы"},
      {Error("/configs failed: HTTP 404"),
       "Порт занят другой программой: получен неожиданный ответ"},
      {Error("cannot decode the core's answer: invalid JSON"),
       "Порт занят другой программой: ответ не в формате ядра"},
      {Error(R"(Get "http://127.0.0.1:9090/configs": read: connection reset by peer)"),
       "Соединение сброшено: ядро, вероятно, аварийно завершилось"},
      {Error(R"(Get "http://127.0.0.1:9090/configs": EOF)"), "Ошибка сетевого соединения"},
      {Error("something else"), "Сбой API-пробы, проверьте конфигурацию ядра"},
      // A timeout that also names an HTTP status is a timeout: order matters.
      {Error("/configs failed: HTTP 504 timeout"),
       "Таймаут ответа ядра: возможно, слишком большая конфигурация или нехватка ресурсов системы"},
  };
  for (const Case& c : cases) {
    // Labels each row with the error's text, or none for the missing error.
    SCOPED_TRACE(c.err ? c.err->Text() : "none");
    EXPECT_EQ(ClassifyProbeError(c.err), c.want);
  }
}

}  // namespace
}  // namespace tev::appcore
