#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "tests/app/RunHarness.h"
#include "tests/support/RunProbe.h"

namespace pellucid::test {
namespace {

// Goes through the same translation as the run, so the expected box text holds with or without an
// active language library.
std::string Shown(Txt text) { return TranslateText(Builtin(text), '0'); }

TEST(ConfirmHandOver, OkArmsTheLaunch) {
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    TRunHarness h(mode);
    TRunProbe(h.run).WalkToStage(kStageConfirm);
    TRunProbe(h.run).FAskOnClose() = true;
    h.view.Answers = {TBoxAnswer::Ok};
    h.run.ConfirmHandOver();

    ASSERT_EQ(h.view.Boxes.size(), 1U);
    const TMessageBox& box = h.view.Boxes[0];
    EXPECT_EQ(box.Text, Shown(Txt::HandOverLine1) + "\r\n" + Shown(Txt::HandOverLine2) + "\r\n" +
                            Shown(Txt::HandOverLine3));
    EXPECT_EQ(box.Caption, Shown(Txt::OperationHint));
    EXPECT_EQ(box.Icon, TBoxIcon::Information);
    EXPECT_EQ(box.Buttons, TBoxButtons::OkCancel);
    EXPECT_EQ(h.run.Stage(), kStageLaunch);
    EXPECT_TRUE(TRunProbe(h.run).StageClockArmed());
    EXPECT_FALSE(h.view.Closed);
  }
}

TEST(ConfirmHandOver, CancelClosesWithoutTheQuestion) {
  TRunHarness h;
  TRunProbe(h.run).WalkToStage(kStageConfirm);
  TRunProbe(h.run).FAskOnClose() = true;
  h.Write("DownLoad/a.dll", "prepared");
  h.view.Answers = {TBoxAnswer::Cancel};
  h.run.ConfirmHandOver();
  EXPECT_EQ(h.view.Boxes.size(), 1U);  // no close question after the hand-over box
  EXPECT_TRUE(h.view.Closed);
  EXPECT_EQ(h.run.Stage(), kStageClosed);
  EXPECT_FALSE(TRunProbe(h.run).StageClockArmed());
  EXPECT_TRUE(h.Exists("DownLoad/a.dll"));
}

TEST(ConfirmHandOver, CloseWhileAskedLeavesTheRunClosed) {
  TRunHarness h;
  TRunProbe(h.run).WalkToStage(kStageConfirm);
  h.view.OnAsk = [&h](const TMessageBox&) { h.run.Close(); };
  h.view.Answers = {TBoxAnswer::Ok};
  h.run.ConfirmHandOver();
  EXPECT_EQ(h.run.Stage(), kStageClosed);
  EXPECT_FALSE(TRunProbe(h.run).StageClockArmed());
}

// --- starting the upgrader

// A stand-in upgrader that records its arguments, one per line, and its working directory.
void WriteRecordingUpgrader(const TRunHarness& h) {
  // The arguments go to a temporary name that is renamed as the last step. Once args.txt exists,
  // it and cwd.txt are therefore complete. The relative names make both files land in the
  // directory the upgrader was started in.
  h.Write("Upgrade.exe",
          "#!/bin/sh\n"
          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.tmp\n"
          "pwd -P > cwd.txt\n"
          "mv args.tmp args.txt\n");
  // The script is started as a program through its first line, which needs the execute permission.
  std::filesystem::permissions(h.Path("Upgrade.exe"), std::filesystem::perms::owner_all);
}

// Args is the expected content of args.txt, with one line for each argument the upgrader received.
struct TLaunchCase {
  const char* Name;
  std::string ClientExe, Args;
};

TEST(RunUpgrader, StartsTheUpgraderWithTheClientsArgument) {
  const std::vector<TLaunchCase> cases = {
      {"one word", "Sorvantdesk.exe", "Sorvantdesk.exe\n"},
      {"blanks split into words", "my client.exe  -x", "my\nclient.exe\n-x\n"},
      {"GBK name in the native encoding", Gbk("客户端 专业版.exe"), "客户端\n专业版.exe\n"},
      {"no shell", "a;touch pwned$(touch pwned2)", "a;touch\npwned$(touch\npwned2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunHarness h;
    WriteRecordingUpgrader(h);
    TRunProbe(h.run).WalkToStage(kStageLaunch);
    TRunProbe(h.run).FClientExe() = c.ClientExe;
    h.run.RunUpgrader();
    EXPECT_TRUE(h.run.UpgraderStarted());
    ASSERT_TRUE(RunEventsUntil([&h] { return h.Exists("args.txt"); }, 10000));
    EXPECT_EQ(h.Read("args.txt"), c.Args);
    EXPECT_EQ(h.Read("cwd.txt"), std::filesystem::canonical(h.Root()).string() + "\n");
    EXPECT_FALSE(h.Exists("pwned"));
    EXPECT_FALSE(h.Exists("pwned2"));
  }
}

TEST(RunUpgrader, NoUpgraderStartsNothing) {
  TRunHarness h;
  TRunProbe(h.run).WalkToStage(kStageLaunch);
  h.run.RunUpgrader();
  EXPECT_FALSE(h.run.UpgraderStarted());
  EXPECT_TRUE(h.view.Boxes.empty());
}

}  // namespace
}  // namespace pellucid::test
