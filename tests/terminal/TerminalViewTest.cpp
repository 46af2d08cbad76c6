#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "terminal/TerminalView.h"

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

// Unpacking counts the files unpacked, not the bytes of the last transfer.
TEST(TerminalView, UnpackingShowsTheFilesUnpacked) {
  const std::string printed = Printed([](TTerminalView& view) {
    view.TransferStarted(2, 2, "b.txt.Zzip");
    view.ShowProgress(1, 1, TProgressRule::Unpacked);
    for (int done = 0; done <= 2; ++done) view.ShowUnpacked(done, 2);
  });
  EXPECT_EQ(printed, "unpacked 2/2 files\n");
}

// Without a terminal every second of a wait is a line of its own; its end adds none.
TEST(TerminalView, AWaitCountsDownLineByLine) {
  const std::string printed = Printed([](TTerminalView& view) {
    view.ShowWaiting("\xB7\xFE\xCE\xF1\xC6\xF7 2");
    view.ShowWaiting("\xB7\xFE\xCE\xF1\xC6\xF7 1");
    view.ShowWaiting({});
  });
  EXPECT_EQ(printed, "wait: 服务器 2\nwait: 服务器 1\n");
}

// On a terminal the progress line ends with the rate since the transfer's first report: the
// part a resumed file already had does not count.
TEST(TerminalView, TheProgressLineEndsWithTheMeasuredRate) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  {
    TTerminalView view(TAnswerPolicy::No, out, true, -1);
    view.SetCaption(TControl::lblDownFileName, "a.dll.Zzip");
    view.TransferStarted(1, 1, "a.dll.Zzip");
    constexpr std::int64_t kMiB = 1024 * 1024;
    view.ShowProgress(kMiB, 4 * kMiB, TProgressRule::Bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    view.ShowProgress(2 * kMiB, 4 * kMiB, TProgressRule::Bytes);
  }
  std::fclose(out);
  const std::string printed(buffer, size);
  std::free(buffer);
  const std::size_t last = printed.rfind('\r');
  ASSERT_NE(last, std::string::npos) << printed;
  const std::string line = printed.substr(last + 1);
  EXPECT_TRUE(line.starts_with("1/1 a.dll.Zzip 50% 2.0 MiB / 4.0 MiB ")) << line;
  // 1 MiB in a little over 0.6 s (1.7 MiB/s at most); counting the resumed part would make
  // it twice as much.
  const std::size_t rate = line.find(" MiB/s");
  ASSERT_NE(rate, std::string::npos) << line;
  const double shown = std::stod(line.substr(line.rfind(' ', rate - 1) + 1));
  EXPECT_GT(shown, 0.2) << line;
  EXPECT_LT(shown, 2.0) << line;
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

// A question answered at the prompt is on screen already: only the answer follows it. One
// answered by a flag is printed whole with its answer.
TEST(TerminalView, PrintsTheQuestionOnce) {
  const struct {
    const char* name;
    TAnswerPolicy policy;
    TBoxButtons buttons;
    std::string typed;  // then the input ends
    std::string shown;
    TBoxAnswer expect;
  } cases[] = {
      {"y at the prompt", TAnswerPolicy::Terminal, TBoxButtons::YesNo, "y\n",
       "[Update] Go on? (y/n) -> Yes\n", TBoxAnswer::Yes},
      {"n to OK/Cancel", TAnswerPolicy::Terminal, TBoxButtons::OkCancel, "n\n",
       "[Update] Go on? (y = OK, n = Cancel) -> Cancel\n", TBoxAnswer::Cancel},
      {"asked again after a word it does not take", TAnswerPolicy::Terminal, TBoxButtons::YesNo,
       "maybe\nYes\n", "[Update] Go on? (y/n) [Update] Go on? (y/n) -> Yes\n", TBoxAnswer::Yes},
      {"input ends unanswered", TAnswerPolicy::Terminal, TBoxButtons::YesNo, "",
       "[Update] Go on? (y/n) \n-> No\n", TBoxAnswer::No},
      {"--yes", TAnswerPolicy::Yes, TBoxButtons::OkCancel, "", "[Update] Go on? -> OK\n",
       TBoxAnswer::Ok},
      {"declined without a terminal", TAnswerPolicy::No, TBoxButtons::YesNo, "",
       "[Update] Go on? -> No\n", TBoxAnswer::No},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::write(input[1], c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    ::close(input[1]);
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    {
      TTerminalView view(c.policy, out, false, input[0]);
      EXPECT_EQ(view.Ask({.Text = "Go on?",
                          .Caption = "Update",
                          .Icon = TBoxIcon::Question,
                          .Buttons = c.buttons,
                          .ForcesUpgrade = false}),
                c.expect);
    }
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, size), c.shown);
    std::free(buffer);
    ::close(input[0]);
  }
}

}  // namespace
}  // namespace pellucid::test
