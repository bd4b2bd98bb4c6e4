#include "core/appcore/probe.h"

#include <array>
#include <string_view>

namespace tev::appcore {

namespace {

struct Verdict {
  std::array<std::string_view, 4> needles;  // any of them, in the error's text
  std::string_view message;
};

// First match wins: a foreign server's HTTP answer is told apart from an
// answer that is not the core's JSON before the socket-level failures.
constexpr std::array<Verdict, 5> kVerdicts = {{
    {{"connection refused"}, "Порт не прослушивается: ядро не привязало API-порт"},
    {{"timeout", "deadline exceeded"},
     "Таймаут ответа ядра: возможно, слишком большая конфигурация или нехватка ресурсов системы"},
    {{"failed: HTTP", "HTTP "}, "Порт занят другой программой: получен неожиданный ответ"},
    {{"unexpected end", "invalid character", "cannot decode", "JSON"},
     "Порт занят другой программой: ответ не в формате ядра"},
    {{"connection reset", "broken pipe"},
     "Соединение сброшено: ядро, вероятно, аварийно завершилось"},
}};

bool contains(std::string_view text, std::string_view needle) {
  return !needle.empty() && text.find(needle) != std::string_view::npos;
}

// The HTTP client reports a request that got no response as `<Method>
// "<url>": <cause>`; an HTTP status or a decoding failure reads otherwise.
bool isNetworkOperationError(std::string_view text) {
  for (std::string_view op : {"Get \"", "Post \"", "Put \"", "Patch \"", "Delete \""}) {
    if (text.starts_with(op)) return true;
  }
  return false;
}

}  // namespace

std::string ClassifyProbeError(const std::optional<Error>& last) {
  if (!last) return "API не стал доступен за отведённое время";
  const std::string& text = last->Text();
  for (const Verdict& v : kVerdicts) {
    for (std::string_view needle : v.needles) {
      if (contains(text, needle)) return std::string(v.message);
    }
  }
  if (isNetworkOperationError(text)) return "Ошибка сетевого соединения";
  return "Сбой API-пробы, проверьте конфигурацию ядра";
}

}  // namespace tev::appcore
