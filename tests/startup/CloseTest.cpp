#include <gtest/gtest.h>

#include "tests/startup/StartupFixture.h"

namespace pellucid::test {
namespace {

// A run on the list page in mode 1, shown, with its first tick armed.
class CloseFixture : public StartupFixture {
 protected:
  void SetUp() override {
    WriteOnlineSection("DownLoadType=1\r\n");
    run = &Started();
    ASSERT_TRUE(created_);
    run->FormShow();
    QObject::connect(run, &TUpdateRun::closed, [this] { ++closedSignals; });
    run->FUpdateList->push_back(TUpdate{"a.dll.Zzip", "1.0", "10", "", false});
  }

  void ExpectConfirmQuestion(const TMessageBox& box) const {
    EXPECT_EQ(Utf8(box.Text), "升级尚未全部完成，确实要退出吗？");
    EXPECT_EQ(Utf8(box.Caption), "操作提示");
    EXPECT_EQ(box.Icon, TBoxIcon::Question);
    EXPECT_EQ(box.Buttons, TBoxButtons::YesNo);
  }
  void ExpectClosedAndReleased() const {
    EXPECT_EQ(run->FStage, kStageClosed);
    EXPECT_TRUE(run->FStopDownload);
    EXPECT_FALSE(run->tmrWebDownload.isActive());
    EXPECT_FALSE(run->tmrTcpDown.isActive());
    EXPECT_FALSE(run->FUpdateList.has_value());
    EXPECT_FALSE(run->CanAdvance());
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
  EXPECT_EQ(run->FStage, kStageList);
  EXPECT_TRUE(run->tmrWebDownload.isActive());
  ASSERT_TRUE(run->FUpdateList.has_value());
  EXPECT_EQ(run->FUpdateList->size(), 1u);
  EXPECT_TRUE(run->FAskOnClose);

  view_.Answers = {TBoxAnswer::Yes};
  run->btn2Click();
  EXPECT_EQ(view_.Boxes.size(), 2u);
  EXPECT_TRUE(view_.Closed);
  EXPECT_EQ(closedSignals, 1);
  ExpectClosedAndReleased();
}

TEST_F(CloseFixture, LaunchStageAndClearedFlagCloseWithoutAQuestion) {
  struct Case {
    const char* name;
    std::uint8_t stage;
    bool ask;
  };
  for (const Case& c : {Case{"stage 4", kStageLaunch, true}, Case{"flag cleared", 2, false}}) {
    SCOPED_TRACE(c.name);
    WriteOnlineSection("DownLoadType=1\r\n");
    TUpdateRun& r = Started();
    r.FormShow();
    r.FStage = c.stage;
    r.FAskOnClose = c.ask;
    view_.Boxes.clear();
    EXPECT_TRUE(r.HandleCloseRequest());
    EXPECT_TRUE(view_.Boxes.empty());
    EXPECT_EQ(r.FStage, kStageClosed);
    EXPECT_FALSE(r.FUpdateList.has_value());
    EXPECT_TRUE(r.FAskOnClose);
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
  ExpectClosedAndReleased();
  EXPECT_EQ(closedSignals, 1);
}

TEST_F(CloseFixture, SecondCloseAsksAgainAndReleasesNothingMore) {
  run->FAskOnClose = false;
  EXPECT_TRUE(run->HandleCloseRequest());
  ExpectClosedAndReleased();
  EXPECT_TRUE(run->FAskOnClose);

  view_.Answers = {TBoxAnswer::Yes};
  EXPECT_TRUE(run->HandleCloseRequest());
  ASSERT_EQ(view_.Boxes.size(), 1u);
  ExpectConfirmQuestion(view_.Boxes[0]);
  ExpectClosedAndReleased();
  EXPECT_EQ(closedSignals, 2);
}

TEST_F(CloseFixture, CloseDuringARunningStepDefersTheRelease) {
  {
    TStepScope outer(*run);
    EXPECT_TRUE(run->CanAdvance());
    {
      TStepScope inner(*run);
      TUpdate& entry = run->FUpdateList->front();
      run->FAskOnClose = false;
      run->Close();
      EXPECT_TRUE(view_.Closed);
      EXPECT_EQ(run->FStage, kStageClosed);
      EXPECT_TRUE(run->FStopDownload);
      EXPECT_FALSE(run->tmrWebDownload.isActive());
      // The step still on the stack keeps a valid list.
      ASSERT_TRUE(run->FUpdateList.has_value());
      entry.Downloaded = true;
      EXPECT_EQ(run->FUpdateList->size(), 1u);
    }
    EXPECT_TRUE(run->FUpdateList.has_value());
  }
  ExpectClosedAndReleased();
}

TEST_F(CloseFixture, RefusedCloseInsideAStepReleasesNothingLater) {
  {
    TStepScope scope(*run);
    view_.Answers = {TBoxAnswer::No};
    run->btn2Click();
  }
  EXPECT_EQ(run->FStage, kStageList);
  ASSERT_TRUE(run->FUpdateList.has_value());
  EXPECT_EQ(run->FUpdateList->size(), 1u);
}

}  // namespace
}  // namespace pellucid::test
