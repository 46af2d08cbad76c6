#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/TerminalView.h"

namespace pellucid::test {
namespace {

// What the terminal shows of one call on a view printing into memory.
template <typename Call>
std::string Printed(Call call) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  {
    TTerminalView view(TAnswerPolicy::No, out, false, -1);
    call(view);
  }
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

TEST(TerminalView, ServerTextCannotForgeLinesOrDriveTheTerminal) {
  struct TCase {
    const char* Name;
    std::string Field;
    std::string Shown;
  };
  const std::vector<TCase> cases = {
      {"line feed", "a.dll\nlog: forged", "a.dll\\x0alog: forged"},
      {"carriage return", "a.dll\rrow: x", "a.dll\\x0drow: x"},
      {"escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"bell and delete", "a\a\x7f", "a\\x07\\x7f"},
      {"plain text", "bin\\trade.dll", "bin\\trade.dll"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Printed([&](TTerminalView& v) { v.AddListRow(c.Field, c.Field, c.Field); }),
              "row: " + c.Shown + " | " + c.Shown + " | " + c.Shown + "\n");
    EXPECT_EQ(Printed([&](TTerminalView& v) { v.AddHint(c.Field); }), "log: " + c.Shown + "\n");
    EXPECT_EQ(Printed([&](TTerminalView& v) { v.SetCaption(TControl::lblDownFileName, c.Field); }),
              "file: " + c.Shown + "\n");
  }
}

}  // namespace
}  // namespace pellucid::test
