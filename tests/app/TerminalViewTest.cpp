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

// --yes never hands an incomplete set to the upgrader; --force does.
TEST(TerminalView, AnswersFromThePolicy) {
  const struct {
    const char* name;
    TAnswerPolicy policy;
    TBoxButtons buttons;
    bool forcesUpgrade;
    TBoxAnswer expect;
  } cases[] = {
      {"--yes, hand-over", TAnswerPolicy::Yes, TBoxButtons::OkCancel, false, TBoxAnswer::Ok},
      {"--yes, a plain question", TAnswerPolicy::Yes, TBoxButtons::YesNo, false, TBoxAnswer::Yes},
      {"--yes, forced upgrade", TAnswerPolicy::Yes, TBoxButtons::YesNo, true, TBoxAnswer::No},
      {"--force, forced upgrade", TAnswerPolicy::Force, TBoxButtons::YesNo, true, TBoxAnswer::Yes},
      {"--force, hand-over", TAnswerPolicy::Force, TBoxButtons::OkCancel, false, TBoxAnswer::Ok},
      {"--no, hand-over", TAnswerPolicy::No, TBoxButtons::OkCancel, false, TBoxAnswer::Cancel},
      {"--no, forced upgrade", TAnswerPolicy::No, TBoxButtons::YesNo, true, TBoxAnswer::No},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* out = std::fopen("/dev/null", "w");
    ASSERT_NE(out, nullptr);
    {
      TTerminalView view(c.policy, out, false, -1);
      EXPECT_EQ(view.Ask({.Text = "question",
                          .Caption = {},
                          .Icon = TBoxIcon::Question,
                          .Buttons = c.buttons,
                          .ForcesUpgrade = c.forcesUpgrade}),
                c.expect);
    }
    std::fclose(out);
  }
}

}  // namespace
}  // namespace pellucid::test
