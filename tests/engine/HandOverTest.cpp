#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "tests/engine/RunHarness.h"
#include "tests/support/RunProbe.h"
#include "toolkit/ZlibDeflater.h"

namespace pellucid::test {
namespace {

std::string Shown(Txt text) { return TranslateText(Builtin(text), '0'); }

// A release of one package that already waits in the download directory: the run comes to
// the hand-over without a fetch, and leaves DownLoad/a.dll prepared.
void WaitingRelease(TRunHarness& h) { h.Waiting("a.dll.Zzip", DeflateBytes("prepared")); }

bool Changed(const TRecordingView& view, int from, int to) {
  const std::pair<int, int> change{from, to};
  return std::find(view.StageChanges.begin(), view.StageChanges.end(), change) !=
         view.StageChanges.end();
}

TEST(ConfirmHandOver, OkArmsTheLaunch) {
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    TRunHarness h{TRunHarness::TDrive::Scripted};
    h.Mode = mode;
    WaitingRelease(h);
    h.view.Answers = {TBoxAnswer::Ok};
    ASSERT_TRUE(h.Start());
    h.run.FormShow();
    ASSERT_TRUE(h.Finish());

    ASSERT_EQ(h.view.Boxes.size(), 1U);
    const TMessageBox& box = h.view.Boxes[0];
    EXPECT_EQ(box.Text, Shown(Txt::HandOverLine1) + "\r\n" + Shown(Txt::HandOverLine2) + "\r\n" +
                            Shown(Txt::HandOverLine3));
    EXPECT_EQ(box.Caption, Shown(Txt::OperationHint));
    EXPECT_EQ(box.Icon, TBoxIcon::Information);
    EXPECT_EQ(box.Buttons, TBoxButtons::OkCancel);
    // The launch stage was entered and its clock ran the launch, which alone closed the run.
    EXPECT_TRUE(Changed(h.view, StageNumber(TStage::Confirm), StageNumber(TStage::Launch)));
    EXPECT_EQ(h.view.StageChanges.back(),
              (std::pair<int, int>{StageNumber(TStage::Launch), StageNumber(TStage::Closed)}));
    EXPECT_EQ(h.run.Outcome().Cause.Text(), "Upgrade.exe is missing");
  }
}

TEST(ConfirmHandOver, CancelClosesWithoutTheQuestion) {
  TRunHarness h{TRunHarness::TDrive::Scripted};
  WaitingRelease(h);
  h.view.Answers = {TBoxAnswer::Cancel};
  ASSERT_TRUE(h.Start());
  h.run.FormShow();
  ASSERT_TRUE(h.Finish());
  EXPECT_EQ(h.view.Boxes.size(), 1U);  // no close question after the hand-over box
  EXPECT_TRUE(h.view.Closed);
  EXPECT_EQ(h.run.Stage(), TStage::Closed);
  EXPECT_FALSE(TRunProbe(h.run).StageClockArmed());
  EXPECT_TRUE(h.Exists("DownLoad/a.dll"));
}

TEST(ConfirmHandOver, CloseWhileAskedLeavesTheRunClosed) {
  TRunHarness h{TRunHarness::TDrive::Scripted};
  WaitingRelease(h);
  h.view.OnAsk = [&h](const TMessageBox&) { h.run.Close(); };
  h.view.Answers = {TBoxAnswer::Ok};
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Finish());
  EXPECT_EQ(h.run.Stage(), TStage::Closed);
  EXPECT_FALSE(TRunProbe(h.run).StageClockArmed());
  EXPECT_FALSE(Changed(h.view, StageNumber(TStage::Confirm), StageNumber(TStage::Launch)));
}

// --- starting the upgrader

// A stand-in upgrader that records its arguments, one per line, and its working directory.
void WriteRecordingUpgrader(const TRunHarness& h) {
  h.Write("Upgrade.exe",
          "#!/bin/sh\n"
          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.tmp\n"
          "pwd -P > cwd.txt\n"
          "mv args.tmp args.txt\n");
  std::filesystem::permissions(h.Path("Upgrade.exe"), std::filesystem::perms::owner_all);
}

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
    TRunHarness h{TRunHarness::TDrive::Scripted};
    WriteRecordingUpgrader(h);
    WaitingRelease(h);
    h.view.Answers = {TBoxAnswer::Ok};
    ASSERT_TRUE(h.Start(c.ClientExe));
    ASSERT_TRUE(h.Finish());
    EXPECT_TRUE(h.run.Outcome().End == TRunEnd::UpgraderStarted);
    ASSERT_TRUE(RunEventsUntil([&h] { return h.Exists("args.txt"); }, 10000));
    EXPECT_EQ(h.Read("args.txt"), c.Args);
    EXPECT_EQ(h.Read("cwd.txt"), std::filesystem::canonical(h.Root()).string() + "\n");
    EXPECT_FALSE(h.Exists("pwned"));
    EXPECT_FALSE(h.Exists("pwned2"));
  }
}

TEST(RunUpgrader, NoUpgraderStartsNothing) {
  TRunHarness h{TRunHarness::TDrive::Scripted};
  WaitingRelease(h);
  h.view.Answers = {TBoxAnswer::Ok};
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Finish());
  EXPECT_FALSE(h.run.Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_EQ(h.view.Boxes.size(), 1U);  // the hand-over alone
}

}  // namespace
}  // namespace pellucid::test
