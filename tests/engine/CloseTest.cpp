#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/engine/RunHarness.h"
#include "tests/engine/StartupFixture.h"
#include "tests/support/RunProbe.h"
#include "toolkit/ZlibDeflater.h"

namespace pellucid::test {
namespace {

class CloseFixture : public StartupFixture {
 protected:
  void SetUp() override { StartRun(true); }

  // A run on the list page in mode 1 with its first tick armed and one entry read from a
  // list; shown when asked.
  void StartRun(bool shown) {
    WriteOnlineSection("DownLoadType=1\r\n");
    run = &Started();
    ASSERT_TRUE(created_);
    if (shown) run->FormShow();
    closedSignals = 0;
    QObject::connect(run, &TUpdateRun::closed, [this] { ++closedSignals; });
    ASSERT_TRUE(run->List().ParseUpdateList(
        "[update]<FileCount>1</FileCount><FileName1>a.dll.Zzip</FileName1><Ver1>1.0</Ver1>"
        "<Size1>10</Size1>[/update]"));
  }

  void ExpectConfirmQuestion(const TMessageBox& box) const {
    EXPECT_EQ(Utf8(box.Text), "升级尚未全部完成，确实要退出吗？");
    EXPECT_EQ(Utf8(box.Caption), "操作提示");
    EXPECT_EQ(box.Icon, TBoxIcon::Question);
    EXPECT_EQ(box.Buttons, TBoxButtons::YesNo);
  }
  // Closed: nothing can move the run on, and the list stays valid until the run goes.
  void ExpectClosed() const {
    EXPECT_EQ(run->Stage(), TStage::Closed);
    EXPECT_FALSE(TRunProbe(*run).StageClockArmed());
    EXPECT_TRUE(run->Ended());
    EXPECT_EQ(run->Entries().size(), 1u);
  }

  TUpdateRun* run = nullptr;
  int closedSignals = 0;
};

TEST_F(CloseFixture, CancelOnTheListPageAsksAndNoKeepsTheRun) {
  view_.Answers = {TBoxAnswer::No};
  run->btn2Click();
  ASSERT_EQ(view_.Boxes.size(), 1u);
  ExpectConfirmQuestion(view_.Boxes[0]);
  EXPECT_FALSE(view_.Closed);
  EXPECT_EQ(closedSignals, 0);
  EXPECT_EQ(run->Stage(), TStage::List);
  EXPECT_TRUE(TRunProbe(*run).StageClockArmed());
  EXPECT_EQ(run->Entries().size(), 1u);
  EXPECT_TRUE(TRunProbe(*run).FAskOnClose());

  view_.Answers = {TBoxAnswer::Yes};
  run->btn2Click();
  EXPECT_EQ(view_.Boxes.size(), 2u);
  EXPECT_TRUE(view_.Closed);
  EXPECT_EQ(closedSignals, 1);
  ExpectClosed();
}

// The run closes itself after the launch, and after the declined hand-over that cleared the
// flag; neither close asks, and the next close would ask again.
TEST(CloseQuery, LaunchStageAndClearedFlagCloseWithoutAQuestion) {
  struct Case {
    const char* name;
    TBoxAnswer handOver;
    TStage closedFrom;
  };
  for (const Case& c : {Case{"stage 4", TBoxAnswer::Ok, TStage::Launch},
                        Case{"flag cleared", TBoxAnswer::Cancel, TStage::Confirm}}) {
    SCOPED_TRACE(c.name);
    TRunHarness h{TRunHarness::TDrive::Scripted};
    h.Waiting("a.dll.Zzip", DeflateBytes("a"));
    h.view.Answers = {c.handOver};
    ASSERT_TRUE(h.Start());
    h.run.FormShow();
    ASSERT_TRUE(h.Finish());
    EXPECT_EQ(h.view.Boxes.size(), 1u);  // the hand-over alone
    EXPECT_TRUE(h.view.Closed);
    EXPECT_EQ(h.view.StageChanges.back(),
              (std::pair<int, int>{StageNumber(c.closedFrom), StageNumber(TStage::Closed)}));
    EXPECT_TRUE(TRunProbe(h.run).FAskOnClose());
  }
}

TEST_F(CloseFixture, CloseRaisedWhileTheQuestionIsOpenClosesAtOnce) {
  bool innerClosed = false;
  view_.OnAsk = [&](const TMessageBox&) {
    view_.OnAsk = nullptr;
    innerClosed = run->HandleCloseRequest();
  };
  view_.Answers = {TBoxAnswer::No};
  run->btn2Click();
  EXPECT_TRUE(innerClosed);
  ASSERT_EQ(view_.Boxes.size(), 1u);  // no second question
  ExpectClosed();
  EXPECT_EQ(closedSignals, 1);
}

TEST_F(CloseFixture, SecondCloseAsksAgainAndReleasesNothingMore) {
  // Never shown, the run closes unasked the first time.
  StartRun(false);
  EXPECT_TRUE(run->HandleCloseRequest());
  ExpectClosed();
  EXPECT_TRUE(TRunProbe(*run).FAskOnClose());

  view_.Answers = {TBoxAnswer::Yes};
  EXPECT_TRUE(run->HandleCloseRequest());
  ASSERT_EQ(view_.Boxes.size(), 1u);
  ExpectConfirmQuestion(view_.Boxes[0]);
  ExpectClosed();
  EXPECT_EQ(closedSignals, 2);
}

std::vector<std::string>* stageLines = nullptr;

void KeepStageLines(QtMsgType, const QMessageLogContext& context, const QString& message) {
  if (stageLines != nullptr && context.category != nullptr &&
      std::string_view(context.category) == "pellucidsync.stage") {
    stageLines->push_back(message.toStdString());
  }
}

TEST_F(CloseFixture, StageChangesAreTracedWithWhereFrom) {
  std::vector<std::string> lines;
  stageLines = &lines;
  QLoggingCategory::setFilterRules(QStringLiteral("pellucidsync.stage.debug=true"));
  const QtMessageHandler previous = qInstallMessageHandler(KeepStageLines);
  run->FormClose();
  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules({});
  stageLines = nullptr;

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("0 -> 5 in ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("FormClose"), std::string::npos) << lines[0];
}

// A change outside the table is a fault of the run: refused, and logged where the run log
// keeps its lines. The hand-over accepted on the list page would lead to the launch.
TEST_F(CloseFixture, StageChangeOutsideTheTableIsRefusedAsAFault) {
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  view_.Answers = {TBoxAnswer::Ok};
  run->Work(TStage::Confirm).Tick();
  qInstallMessageHandler(previous);
  EXPECT_EQ(run->Stage(), TStage::List);
  ASSERT_EQ(view_.Faults.size(), 1u);
  EXPECT_EQ(view_.Faults[0].rfind("stage fault: 0 -> 4 refused in ", 0), 0u) << view_.Faults[0];
  EXPECT_NE(view_.Faults[0].find("TConfirmStage::Tick"), std::string::npos) << view_.Faults[0];
  const std::pair<int, int> refused{0, 4};
  EXPECT_TRUE(view_.StageChanges.empty() || view_.StageChanges.back() != refused);
}

}  // namespace
}  // namespace pellucid::test
