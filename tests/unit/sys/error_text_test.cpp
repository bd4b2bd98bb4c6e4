// Operating-system error texts are UTF-8 whatever the system's code page:
// a Russian Windows writes its ANSI texts in Windows-1251, which would show
// as mojibake and cannot be encoded as JSON. Run under Wine with
// LANG=ru_RU.UTF-8 to see that case.
#include "core/sys/error_text.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "core/sys/file.h"
#include "core/sys/process.h"
#include "support/test_support.h"

namespace tev::sys {
namespace {

namespace fs = std::filesystem;

TEST(ErrorText, SystemErrorsReadAsUTF8) {
  test::TempDir dir;
  const fs::path missing = dir / PathFromUtf8("нет такой папки") / PathFromUtf8("ядро.exe");
  std::error_code ec;
  (void)fs::file_size(missing, ec);
  ASSERT_TRUE(ec);

  Result<ProcessOutput> run = RunProcess(missing, {});
  ASSERT_FALSE(run);
  Status replaced = ReplaceFile(missing, dir / "target");
  ASSERT_FALSE(replaced);

  struct Case {
    const char* what;
    std::string text;
    bool windowsCode;  // a Windows error code on Windows (not a C runtime errno)
  };
  const Case cases[] = {
      {"std::filesystem", ErrorText(ec), ec.category() == std::system_category()},
      {"starting a program", run.error().Text(), true},
      {"replacing a file", replaced.error().Text(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.text.empty());
    EXPECT_EQ(ToValidUTF8(c.text), c.text) << "not UTF-8";
#ifdef _WIN32
    // The system's own text with its code, as every Windows error text here.
    if (c.windowsCode) {
      EXPECT_TRUE(c.text.ends_with("(code 2)") || c.text.ends_with("(code 3)")) << c.text;
    }
#endif
  }
#ifdef _WIN32
  // 5: ERROR_ACCESS_DENIED (<windows.h> would rename ReplaceFile).
  EXPECT_TRUE(ErrorText(std::error_code(5, std::system_category())).ends_with("(code 5)"));
#endif
}

}  // namespace
}  // namespace tev::sys
