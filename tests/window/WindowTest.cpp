#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QFontDatabase>
#include <QFrame>
#include <QHeaderView>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "engine/UpdateRun.h"
#include "i18n/uTranslation.h"
#include "tests/support/RecordingView.h"
#include "window/Artwork.h"
#include "window/TfrmMain.h"
#include "wiring/TransportChoice.h"

namespace pellucid {
namespace {

using test::Gbk;

// The window is a member, so each test starts from the design state and cannot see captions or
// rows set by another.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.show();
    // Lets the show and layout events run before a test measures positions or grabs pixels.
    QApplication::processEvents();
  }

  template <typename T = QWidget>
  T* Find(const char* name) {
    // The search goes through all levels below the window and matches the class as well as the
    // name, so asking for a QLabel does not find a frame of that name. A miss is recorded as a
    // failure and gives null; it does not end the test.
    T* widget = window.findChild<T*>(QLatin1String(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  // Pixel of pnl2 as drawn, to see how much of the bar picture is uncovered.
  QRgb BarPixel(int x) { return Find("pnl2")->grab().toImage().pixel(x, 8); }

  TfrmMain window;
};

// Counts the events of the given types that reach the objects it filters, per object.
class TEventCounter : public QObject {
 public:
  explicit TEventCounter(std::set<QEvent::Type> types) : types_(std::move(types)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (types_.contains(event->type())) ++counts_[watched];
    // False lets the event go on to its object, so counting does not change what the window does.
    return false;
  }
  // The lookup adds a zero for an object that had no event yet, which is why this method is not
  // const.
  int Count(QObject* watched) { return counts_[watched]; }

 private:
  std::set<QEvent::Type> types_;
  std::map<QObject*, int> counts_;
};

// Runs act on the next message box other than `other` once it is open (the box's exec() is
// what waits); gives up after ten seconds.
QPointer<QTimer> OnNextBox(std::function<void(QMessageBox*)> act, QMessageBox* other = nullptr) {
  // The timer belongs to the application, so it can outlive the function that armed it. The
  // QPointer turns null when the timer is deleted, and callers may therefore delete it at any
  // time.
  QPointer<QTimer> poll = new QTimer(qApp);
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, other, act = std::move(act)] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The cast also gives null when there is no modal widget or when it is not a message box;
    // polling then goes on.
    if (box == nullptr || box == other) return;
    // Stopped before act runs: act may open another box, whose event loop would otherwise fire
    // this timer again. deleteLater keeps the timer, and the lambda it owns, alive until act has
    // returned.
    poll->stop();
    poll->deleteLater();
    act(box);
  });
  // The timer is also the receiver here, so the limit lapses by itself if a box was found and the
  // timer is already gone.
  QTimer::singleShot(10000, poll, &QObject::deleteLater);
  poll->start();
  return poll;
}

// --- layout

struct Placement {
  const char* name;
  const char* parent;
  // Relative to the parent's top left corner, as QWidget::geometry() gives it.
  QRect geometry;
};

TEST_F(WindowTest, EveryControlSitsAtItsDesignedPlaceAndSize) {
  const Placement layout[] = {
      {"pnl1", "frmMain", {0, -1, 492, 233}},
      {"Image1", "pnl1", {1, 2, 115, 229}},
      {"pgcDownFile", "pnl1", {119, -20, 372, 252}},
      {"lv1", "ts1", {0, 6, 358, 183}},
      {"lblHint1", "ts1", {0, 200, 156, 12}},
      {"lbl2", "ts2", {0, 8, 60, 12}},
      {"lblDownFileName", "ts2", {70, 8, 36, 12}},
      {"lblSpeed", "ts2", {271, 10, 18, 12}},
      {"lblPosition", "ts2", {333, 27, 30, 12}},
      {"pnl2", "ts2", {0, 25, 329, 17}},
      {"img1", "pnl2", {1, 1, 326, 15}},
      {"pnlProcessBar", "pnl2", {1, 1, 326, 15}},
      {"lblUnZipHint", "ts2", {0, 133, 42, 12}},
      {"redtHint", "ts2", {0, 54, 329, 167}},
      {"btn2", "frmMain", {416, 240, 75, 25}},
  };
  for (const Placement& row : layout) {
    SCOPED_TRACE(row.name);
    QWidget* widget = Find(row.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->parentWidget()->objectName(), QLatin1String(row.parent));
    QRect expected = row.geometry;
    // Text labels are as high as a line of the font in use (12 with SimSun) and never
    // narrower than their text.
    if (auto* label = qobject_cast<QLabel*>(widget); label && label->pixmap().isNull()) {
      // The picture labels Image1 and img1 do not come here and must match exactly. An empty label
      // has a text width of 0 and keeps its designed width, such as 36 for lblDownFileName.
      const QFontMetrics metrics = label->fontMetrics();
      expected.setWidth(std::max(expected.width(), metrics.horizontalAdvance(label->text())));
      expected.setHeight(std::max(expected.height(), metrics.height()));
    }
    EXPECT_EQ(widget->geometry(), expected);
  }
}

TEST_F(WindowTest, PagesStartBelowTheTabRowWhichLiesOutsidePnl1) {
  auto* pages = Find<QTabWidget>("pgcDownFile");
  auto* pnl1 = Find("pnl1");
  ASSERT_EQ(pages->count(), 2);
  for (const char* name : {"ts1", "ts2"}) {
    SCOPED_TRACE(name);
    QWidget* page = Find(name);
    // The order counts, because ShowPage takes the index: 0 is the list page and 1 the download
    // page.
    EXPECT_EQ(pages->indexOf(page), name == std::string("ts1") ? 0 : 1);
    EXPECT_EQ(pages->tabText(pages->indexOf(page)), QLatin1String(name));
  }
  pages->setCurrentIndex(1);
  QApplication::processEvents();
  for (int index : {0, 1}) {
    pages->setCurrentIndex(index);
    // pgcDownFile stands at (119, -20) in pnl1. A page starting at y = 0 therefore begins 20
    // pixels below the top of the tab widget, and those 20 pixels are cut off by pnl1. Each page
    // is measured while it is the current one.
    EXPECT_EQ(pages->currentWidget()->mapTo(pnl1, QPoint(0, 0)), QPoint(119, 0));
  }
  // The page ends above pnl1's lower bevel.
  EXPECT_LE(pages->currentWidget()->mapTo(pnl1, QPoint(0, pages->currentWidget()->height())).y(),
            232);
}

TEST_F(WindowTest, TabsAreNeverSeenAndOnlyTheProgramSwitchesPages) {
  auto* pages = Find<QTabWidget>("pgcDownFile");
  EXPECT_TRUE(pages->tabBar()->isHidden());
  EXPECT_EQ(pages->currentWidget(), Find("ts1"));

  // QTabWidget normally moves to the next page on Ctrl+Tab. The event is sent straight to it, so
  // the result does not depend on which control has the focus.
  QKeyEvent ctrlTab(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier);
  QApplication::sendEvent(pages, &ctrlTab);
  EXPECT_EQ(pages->currentIndex(), 0);

  window.ShowPage(1);
  EXPECT_EQ(pages->currentWidget(), Find("ts2"));
  window.ShowPage(0);
  EXPECT_EQ(pages->currentWidget(), Find("ts1"));
}

TEST_F(WindowTest, WindowIsAFixedCentredDialogWithoutMaximiseBox) {
  EXPECT_EQ(window.objectName(), QLatin1String("frmMain"));
  EXPECT_EQ(window.size(), QSize(502, 271));
  // Equal minimum and maximum sizes are what keeps the user from resizing the window.
  EXPECT_EQ(window.minimumSize(), QSize(502, 271));
  EXPECT_EQ(window.maximumSize(), QSize(502, 271));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("在线升级"));

  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);

  // availableGeometry leaves out task bars and the like. The tolerance of 2 allows one pixel of
  // rounding in each direction.
  const QPoint desktopCentre = window.screen()->availableGeometry().center();
  EXPECT_LE((window.geometry().center() - desktopCentre).manhattanLength(), 2);
}

TEST_F(WindowTest, EveryControlUsesTheTwelvePixelWindowFont) {
  const QString family = window.font().family();
  // The fonts stand in order of preference, so the first one installed must be in use and the loop
  // ends there. With neither installed the family is left open, but the controls below must still
  // share it.
  for (const char* installed : {"SimSun", "WenQuanYi Zen Hei"}) {
    if (QFontDatabase::families().contains(QLatin1String(installed))) {
      EXPECT_EQ(family, QLatin1String(installed));
      break;
    }
  }
  EXPECT_EQ(window.font().weight(), QFont::Normal);
  // This includes the widgets Qt creates itself, such as scroll bars. They may have no object
  // name, so the trace gives the class too.
  for (const QWidget* widget : window.findChildren<QWidget*>()) {
    SCOPED_TRACE(widget->objectName().toStdString() + " " + widget->metaObject()->className());
    EXPECT_EQ(widget->font().pixelSize(), 12);
    EXPECT_EQ(widget->font().family(), family);
  }
}

TEST_F(WindowTest, DesignTextsAndBlankLabels) {
  EXPECT_EQ(Find<QLabel>("lblHint1")->text(), QStringLiteral("正在获取升级文件列表......"));
  EXPECT_EQ(Find<QLabel>("lbl2")->text(), QStringLiteral("正在下载："));
  EXPECT_EQ(Find<QPushButton>("btn2")->text(), QStringLiteral("取消"));
  for (const char* name : {"lblDownFileName", "lblSpeed", "lblPosition", "lblUnZipHint"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Find<QLabel>(name)->text().isEmpty());
  }
  for (const char* name :
       {"lblHint1", "lbl2", "lblDownFileName", "lblSpeed", "lblPosition", "lblUnZipHint"}) {
    SCOPED_TRACE(name);
    // Without a fill of its own a label lets its parent's background through. Plain text keeps a
    // file name with angle brackets from being read as markup.
    EXPECT_FALSE(Find<QLabel>(name)->autoFillBackground());
    EXPECT_EQ(Find<QLabel>(name)->textFormat(), Qt::PlainText);
  }
}

TEST_F(WindowTest, PanelsHaveTheirBevels) {
  auto* pnl1 = Find<QFrame>("pnl1");
  EXPECT_EQ(pnl1->frameShape(), QFrame::Panel);
  EXPECT_EQ(pnl1->frameShadow(), QFrame::Raised);
  auto* pnl2 = Find<QFrame>("pnl2");
  EXPECT_EQ(pnl2->frameShape(), QFrame::Panel);
  EXPECT_EQ(pnl2->frameShadow(), QFrame::Sunken);
  EXPECT_EQ(pnl2->lineWidth(), 1);
  EXPECT_EQ(Find<QFrame>("pnlProcessBar")->frameShape(), QFrame::NoFrame);
}

// --- list and log

TEST_F(WindowTest, ListIsAReadOnlyReportOfThreeColumnsOfHundredPixels) {
  auto* list = Find<QTreeWidget>("lv1");
  ASSERT_EQ(list->columnCount(), 3);
  EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_FALSE(list->rootIsDecorated());

  window.SetColumnCaptions(Gbk("文件名"), Gbk("大小"), Gbk("版本"));
  window.AddListRow(Gbk("行情.dll"), "1024", "1.0.0.7");
  window.AddListRow("b.exe", "2", "");
  // Measured after rows were added, since the columns must not adapt to their contents.
  for (int column = 0; column < 3; ++column) EXPECT_EQ(list->columnWidth(column), 100);
  // GBK bytes went in and Unicode text comes out, so this also checks the conversion.
  EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("文件名"));
  EXPECT_EQ(list->headerItem()->text(2), QStringLiteral("版本"));
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("行情.dll"));
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("1024"));
  EXPECT_EQ(list->topLevelItem(1)->text(0), QStringLiteral("b.exe"));
  EXPECT_FALSE(list->topLevelItem(0)->flags() & Qt::ItemIsEditable);
}

TEST_F(WindowTest, ListDrawsGridLinesBetweenCells) {
  auto* list = Find<QTreeWidget>("lv1");
  window.AddListRow("a.dll", "1", "1.0");
  QApplication::processEvents();
  // The rectangle is in viewport coordinates, the same as those of the grabbed picture.
  const QRect cell = list->visualItemRect(list->topLevelItem(0));
  const QImage shot = list->viewport()->grab().toImage();
  const QRgb grid = list->palette().color(QPalette::Midlight).rgb();
  // The first column is 100 pixels wide, so x = 99 is its last pixel column and carries the
  // vertical line. The item's bottom row carries the horizontal one, and the cell's middle must
  // stay free of both.
  EXPECT_EQ(shot.pixel(99, cell.center().y()), grid);
  EXPECT_EQ(shot.pixel(50, cell.bottom()), grid);
  EXPECT_NE(shot.pixel(50, cell.center().y()), grid);
}

TEST_F(WindowTest, LogIsReadOnlyWithBothScrollBarsAndTakesLinesAsPlainText) {
  auto* log = Find<QTextEdit>("redtHint");
  EXPECT_TRUE(log->isReadOnly());
  EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(log->frameShape(), QFrame::NoFrame);

  // An empty hint counts as a line of its own; that is why the expected text begins with a line
  // break.
  window.AddHint("");
  window.AddHint(Gbk("开始解压......"));
  window.AddHint("<b>x.dll</b>");
  EXPECT_EQ(log->toPlainText(), QStringLiteral("\n开始解压......\n<b>x.dll</b>"));
}

TEST_F(WindowTest, LogFollowsItsNewestLine) {
  auto* log = Find<QTextEdit>("redtHint");
  // The log lies on the second page, which must be shown for the log to have a view that scrolls.
  window.ShowPage(1);
  // Sixty lines of about 12 pixels need some 720 pixels and the log is 167 high, so the first and
  // the last line cannot both be in view.
  for (int i = 0; i < 60; ++i) window.AddHint("line " + std::to_string(i));
  QApplication::processEvents();
  QTextCursor first(log->document());
  QTextCursor last(log->document());
  // Moves only this cursor, not the one of the log, so the check itself does not scroll the view.
  last.movePosition(QTextCursor::End);
  EXPECT_TRUE(log->viewport()->rect().contains(log->cursorRect(last)));
  EXPECT_FALSE(log->viewport()->rect().contains(log->cursorRect(first)));
}

// --- captions

TEST_F(WindowTest, CaptionsGoToTheTitleAndTheLabelsWhichGrowToTheirText) {
  window.SetCaption(TControl::Window, Gbk("在线升级-V1.0.0.7"));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("在线升级-V1.0.0.7"));

  const struct {
    TControl control;
    const char* name;
    const char* text;
  } cases[] = {
      {TControl::lblHint1, "lblHint1", "共 3 个文件需要升级"},
      {TControl::lblDownFileName, "lblDownFileName", "Download/sub/a.dll.Zzip"},
      {TControl::lblPosition, "lblPosition", "100%"},
      {TControl::lblDownFileName, "lblDownFileName", "<i>b.dll.Zzip</i>"},
      {TControl::lbl2, "lbl2", "文件下载完毕！"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    auto* label = Find<QLabel>(row.name);
    // Read before the caption changes: a label may grow to the right, but its top left corner
    // stays.
    const QPoint designed = label->pos();
    window.SetCaption(row.control, Gbk(row.text));
    EXPECT_EQ(label->text(), QString::fromUtf8(row.text));
    EXPECT_EQ(label->pos(), designed);
    // 12 is the designed height; a font with taller lines raises it.
    EXPECT_EQ(label->height(), std::max(12, label->fontMetrics().height()));
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
  }
}

// The countdown takes the page's status line and gives it back as it was when the wait ends;
// on the download page the file's name stands aside meanwhile.
TEST_F(WindowTest, AWaitCountsDownInTheStatusLineOfThePageShown) {
  const struct {
    int page;
    const char* name;
  } pages[] = {{0, "lblHint1"}, {1, "lbl2"}};
  window.SetCaption(TControl::lbl2, Gbk("正在下载："));
  window.SetCaption(TControl::lblDownFileName, "a.dll.Zzip");
  auto* fileName = Find<QLabel>("lblDownFileName");
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    window.ShowPage(page.page);
    auto* status = Find<QLabel>(page.name);
    // Taken before the first countdown text, as this is what must come back at the end of the
    // wait.
    const QString before = status->text();
    for (const char* text :
         {"服务器繁忙,2秒后重试(第1次,共3次)", "服务器繁忙,1秒后重试(第1次,共3次)"}) {
      // The second text arrives while the first is shown. A window that saved the status line on
      // every call would now save the countdown itself and give that back at the end.
      window.ShowWaiting(Gbk(text));
      EXPECT_EQ(status->text(), QString::fromUtf8(text));
      EXPECT_GE(status->width(), status->fontMetrics().horizontalAdvance(status->text()));
      // isHidden tells whether the label itself was hidden, not whether its page is in front, so
      // it is meaningful on the list page too. There the file name must not be touched.
      EXPECT_EQ(fileName->isHidden(), page.page == 1);
    }
    // An empty text ends the wait.
    window.ShowWaiting({});
    EXPECT_EQ(status->text(), before);
    EXPECT_FALSE(fileName->isHidden());
    EXPECT_EQ(fileName->text(), QStringLiteral("a.dll.Zzip"));
  }
}

TEST_F(WindowTest, LongFileNameIsElidedInTheMiddleWithinTheBarsWidth) {
  window.ShowPage(1);
  auto* label = Find<QLabel>("lblDownFileName");
  QString name = QStringLiteral("Download/行情/");
  while (name.size() < 200) name += QStringLiteral("深圳证券交易所");
  name += QStringLiteral(".dat.Zzip");
  // The English lbl2 is wider than its design place: the name then starts after it.
  for (const char* lead : {"正在下载：", "Downloading: "}) {
    SCOPED_TRACE(lead);
    // The lead goes first, because the name's start and the room left for it depend on the width
    // of lbl2.
    window.SetCaption(TControl::lbl2, Gbk(lead));
    window.SetCaption(TControl::lblDownFileName, Gbk(name.toStdString()));
    QApplication::processEvents();
    // pnl2 is 329 pixels wide and starts at x = 0 on the same page, so 328 is its last column.
    // From x = 70 the name has 259 pixels at most, far too few for 200 characters.
    EXPECT_LE(label->geometry().right(), 328);
    EXPECT_GE(label->x(), Find("lbl2")->geometry().right());
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("Download/行情/")));
    EXPECT_TRUE(label->text().endsWith(QStringLiteral(".dat.Zzip")));
    // U+2026 is the ellipsis that stands for the part left out.
    EXPECT_TRUE(label->text().contains(QChar(0x2026)));
    EXPECT_EQ(label->toolTip(), name);
    EXPECT_EQ(label->height(), std::max(12, label->fontMetrics().height()));
  }
  // A short name is shown whole at the design place.
  window.SetCaption(TControl::lbl2, Gbk("正在下载："));
  // After a long name and a wide lead, the label must return to its design place and not stay
  // where it was pushed.
  window.SetCaption(TControl::lblDownFileName, "Download/a.dll.Zzip");
  EXPECT_EQ(label->text(), QStringLiteral("Download/a.dll.Zzip"));
  EXPECT_EQ(label->pos(), QPoint(70, 8));
}

TEST_F(WindowTest, TheMeasuredRateStandsAfterTheFileNameUntilTheDownloadsEnd) {
  window.ShowPage(1);
  auto* name = Find<QLabel>("lblDownFileName");
  auto* speed = Find<QLabel>("lblSpeed");
  QString longName = QStringLiteral("Download/");
  while (longName.size() < 120) longName += QStringLiteral("深圳证券交易所");
  // Long enough to fill the whole line, so that the rate can only appear if the name gives way.
  window.SetCaption(TControl::lblDownFileName, Gbk(longName.toStdString()));
  window.TransferStarted(1, 1, "u");
  // The first report, with nothing received yet, starts the measurement.
  window.ShowProgress(0, 4 * 1024 * 1024, TProgressRule::Bytes);
  // The first half second says more about the set-up than about the transfer.
  window.ShowProgress(512 * 1024, 4 * 1024 * 1024, TProgressRule::Bytes);
  EXPECT_TRUE(speed->text().isEmpty());
  // 600 ms is past the first half second, so the next report may show a rate.
  QTest::qWait(600);
  // 1 MiB in 0.6 s is about 1.7 MiB/s. On a busy machine the wait can last over a second and the
  // rate fall below 1 MiB/s, so either unit is accepted.
  window.ShowProgress(1024 * 1024, 4 * 1024 * 1024, TProgressRule::Bytes);
  // About 1 MiB in a little over 0.6 s.
  EXPECT_TRUE(speed->text().endsWith(QStringLiteral(" MiB/s")) ||
              speed->text().endsWith(QStringLiteral(" KiB/s")))
      << speed->text().toStdString();
  // The rate ends with the bar at column 328, and the name is elided further so that it ends
  // before the rate begins.
  EXPECT_EQ(speed->geometry().right(), 328);
  EXPECT_LT(name->geometry().right(), speed->x());
  EXPECT_EQ(name->toolTip(), longName);
  // The end of the downloads clears the rate.
  window.SetCaption(TControl::lblDownFileName, {});
  EXPECT_TRUE(speed->text().isEmpty());
  // A new file measures anew, from its first report.
  window.SetCaption(TControl::lblDownFileName, "b.dll.Zzip");
  window.TransferStarted(2, 2, "v");
  // The wait lies between the start of the transfer and its first report. Were time counted from
  // TransferStarted, the reports below would already show a rate; counted from the first report,
  // almost no time has passed.
  QTest::qWait(600);
  window.ShowProgress(0, 1, TProgressRule::Bytes);
  window.ShowProgress(1, 1, TProgressRule::Bytes);
  EXPECT_TRUE(speed->text().isEmpty());
  EXPECT_EQ(name->text(), QStringLiteral("b.dll.Zzip"));
}

TEST_F(WindowTest, LongListNamesAreElidedInTheMiddleWithTheWholeNameAsTooltip) {
  auto* list = Find<QTreeWidget>("lv1");
  const std::string name = "bin\\" + std::string(150, 'x') + "\\quotes.dll.Zzip";
  window.AddListRow(name, "1024", "1.0.0.1");
  QApplication::processEvents();
  EXPECT_EQ(list->textElideMode(), Qt::ElideMiddle);
  EXPECT_EQ(list->topLevelItem(0)->toolTip(0), QString::fromStdString(name));
  // The name is cut to fit the column; the column does not widen for the name.
  EXPECT_EQ(list->columnWidth(0), 100);
}

TEST_F(WindowTest, TranslatingWithoutLanguageLibraryKeepsDesignTextsAndPictures) {
  const QRect designed = Find("lblHint1")->geometry();
  // StartLocalization was not called, so there is no translation to apply and each text, place and
  // picture must come through unchanged.
  window.TranslateWindow("Pellucidsync");
  EXPECT_EQ(Find<QLabel>("lblHint1")->text(), QStringLiteral("正在获取升级文件列表......"));
  EXPECT_EQ(Find("lblHint1")->geometry(), designed);
  EXPECT_EQ(Find<QPushButton>("btn2")->text(), QStringLiteral("取消"));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("在线升级"));
  EXPECT_EQ(Find<QLabel>("Image1")->pixmap().size(), QSize(115, 229));
  EXPECT_EQ(Find<QLabel>("img1")->pixmap().size(), QSize(326, 15));
}

TEST_F(WindowTest, TranslatingIntoEnglishReplacesTextsAndBannerAndWidensLabels) {
  QTemporaryDir program;
  ASSERT_TRUE(program.isValid());
  const std::filesystem::path dir = program.path().toStdString();
  std::filesystem::create_directories(dir / "locales");
  // The library is found by its name, which holds the LType number written into Client.ini.
  std::filesystem::copy_file(PELLUCID_SAMPLE_LANGLIB, dir / "locales" / "VQZRes1033.dll");
  // The temporary stream closes at the end of the statement, so the settings are on disk before
  // they are needed.
  std::ofstream(dir / "Client.ini", std::ios::binary) << "[Language]\r\nLType=1033\r\n";
  const QImage banner = Find<QLabel>("Image1")->pixmap().toImage();

  StartLocalization(dir.string() + "/", (dir / "pellucidsync").string());
  window.TranslateWindow("Pellucidsync");
  // Localization is shared by the whole process, so it is stopped at once to keep later tests in
  // the design language. The window keeps the texts and pictures it has been given.
  StopLocalization();

  auto* hint = Find<QLabel>("lblHint1");
  EXPECT_EQ(hint->text(), QStringLiteral("Fetching the list of upgrade files..."));
  EXPECT_EQ(hint->pos(), QPoint(0, 200));
  EXPECT_GE(hint->width(), hint->fontMetrics().horizontalAdvance(hint->text()));
  EXPECT_EQ(Find<QLabel>("lbl2")->text(), QStringLiteral("Downloading: "));
  EXPECT_EQ(Find<QPushButton>("btn2")->text(), QStringLiteral("Cancel"));
  // Unlike the labels, the button does not grow with its text.
  EXPECT_EQ(Find<QPushButton>("btn2")->geometry(), QRect(416, 240, 75, 25));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Online Upgrade"));
  auto* pages = Find<QTabWidget>("pgcDownFile");
  EXPECT_EQ(pages->tabText(1), QStringLiteral("Download"));
  EXPECT_TRUE(pages->tabBar()->isHidden());

  const QImage translated = Find<QLabel>("Image1")->pixmap().toImage();
  EXPECT_EQ(translated.size(), QSize(115, 229));
  // Images of different formats never compare equal, so the new picture is first converted to the
  // old one's format; what remains is a difference in pixels.
  EXPECT_NE(translated.convertToFormat(banner.format()), banner);
}

// --- pictures and the progress bar

TEST_F(WindowTest, ArtworkHasTheDesignedSizesAndFormats) {
  const QImage banner = BannerImage();
  EXPECT_EQ(banner.size(), QSize(115, 229));
  EXPECT_EQ(banner.format(), QImage::Format_RGB888);
  EXPECT_EQ(Find<QLabel>("Image1")->pixmap().size(), QSize(115, 229));

  // The buffer reads from this array in place, so the array has to live as long as the reader. No
  // format is given to the reader; it tells the format from the data.
  QByteArray jpeg = ProgressBarJpeg();
  QBuffer buffer(&jpeg);
  QImageReader reader(&buffer);
  EXPECT_EQ(reader.format(), QByteArray("jpeg"));
  EXPECT_EQ(reader.read().size(), QSize(326, 15));
  auto* bar = Find<QLabel>("img1");
  EXPECT_TRUE(bar->hasScaledContents());
  EXPECT_FALSE(bar->pixmap().isNull());
}

TEST_F(WindowTest, BarPanelCoversThePictureUntilMovedRight) {
  auto* cover = Find("pnlProcessBar");
  const QRgb buttonFace = window.palette().color(QPalette::Button).rgb();
  // The cover hides the picture only because it paints its own background, in the same colour as a
  // button face.
  EXPECT_TRUE(cover->autoFillBackground());
  EXPECT_EQ(cover->palette().color(QPalette::Window).rgb(), buttonFace);
  const QImage picture = Find<QLabel>("img1")->pixmap().toImage();
  ASSERT_FALSE(picture.isNull());
  window.ShowPage(1);
  QApplication::processEvents();

  // The picture fills columns 1 to 326 of pnl2, inside the bevel; these are its first column, one
  // near the middle of the covered part and its last.
  for (int x : {1, 100, 326}) EXPECT_EQ(BarPixel(x), buttonFace) << x;

  window.ShowProgress(1, 2, TProgressRule::Bytes);
  // At half the work the cover starts at x = 165. Columns 1 to 164 are then free, so 100 shows the
  // picture and 200 is still covered.
  EXPECT_EQ(cover->pos(), QPoint(165, 1));
  EXPECT_EQ(Find<QLabel>("lblPosition")->text(), "50%");
  // The picture starts at (1, 1) in pnl2, and BarPixel reads row 8. Column 100 of the panel is
  // therefore column 99, row 7 of the picture.
  EXPECT_EQ(BarPixel(100), picture.pixel(99, 7));
  EXPECT_EQ(BarPixel(200), buttonFace);

  for (TProgressRule rule : {TProgressRule::Bytes, TProgressRule::Unpacked}) {
    SCOPED_TRACE(static_cast<int>(rule));
    window.ShowProgress(1, 1, rule);
    EXPECT_EQ(Find<QLabel>("lblPosition")->text(), "100%");
    // At the end the cover has left the panel altogether, not just the picture.
    EXPECT_FALSE(Find("pnl2")->rect().intersects(cover->geometry()));
    for (int x : {1, 100, 326}) EXPECT_EQ(BarPixel(x), picture.pixel(x - 1, 7)) << x;
  }
}

// A transfer reports every packet, 2,049 of them here; the window changes a control only when
// what it shows changes: the file name once, 101 percentages, 331 bar positions.
TEST_F(WindowTest, ProgressIsDrawnOnlyWhenTheShownValueChanges) {
  window.ShowPage(1);
  QApplication::processEvents();
  TEventCounter changes({QEvent::Paint, QEvent::Move, QEvent::ToolTipChange});
  QObject* const name = Find("lblDownFileName");
  QObject* const percent = Find("lblPosition");
  QWidget* const bar = Find("pnlProcessBar");
  for (QObject* control : {name, percent, static_cast<QObject*>(bar)}) {
    control->installEventFilter(&changes);
  }

  constexpr std::int64_t kPacket = 64 * 1024;
  // 128 MiB make 2,048 packets of 64 KiB, and the extra byte makes one more. The last step is
  // therefore cut short by std::min, and the loop must still report the exact total.
  constexpr std::int64_t kTotal = 128 * 1024 * 1024 + 1;
  for (std::int64_t done = kPacket;; done = std::min(done + kPacket, kTotal)) {
    // The caption is repeated with each packet, and setting the same name again must cost nothing.
    window.SetCaption(TControl::lblDownFileName, "Download/big.bin.Zzip");
    window.ShowProgress(done, kTotal, TProgressRule::Bytes);
    // Qt merges pending repaints into one. Handling the events after each report keeps them apart;
    // otherwise the counts would be low even for a window that redraws every time.
    QApplication::processEvents();
    if (done == kTotal) break;
  }
  EXPECT_EQ(Find<QLabel>("lblDownFileName")->text(), "Download/big.bin.Zzip");
  EXPECT_EQ(Find<QLabel>("lblPosition")->text(), "100%");
  EXPECT_EQ(bar->x(), kBarFullLeft);
  EXPECT_LE(changes.Count(name), 2);  // its text drawn, its tooltip set
  // Upper limits, not exact counts: the test is about needless drawing, and a value may be
  // skipped.
  EXPECT_LE(changes.Count(percent), 101);
  EXPECT_LE(changes.Count(bar), 331);
}

// --- questions

struct AskCase {
  const char* title;
  TBoxIcon icon;
  TBoxButtons buttons;
  QMessageBox::StandardButton press;  // NoButton: closed without a button
  TBoxAnswer expected;
  QMessageBox::Icon shownIcon;
  QMessageBox::StandardButtons shownButtons;
};

TEST_F(WindowTest, AskShowsTheBoxAndMapsTheAnswer) {
  const AskCase cases[] = {
      {"warning ok", TBoxIcon::Warning, TBoxButtons::Ok, QMessageBox::Ok, TBoxAnswer::Ok,
       QMessageBox::Warning, QMessageBox::Ok},
      {"error escaped", TBoxIcon::Error, TBoxButtons::Ok, QMessageBox::NoButton, TBoxAnswer::Ok,
       QMessageBox::Critical, QMessageBox::Ok},
      {"question yes", TBoxIcon::Question, TBoxButtons::YesNo, QMessageBox::Yes, TBoxAnswer::Yes,
       QMessageBox::Question, QMessageBox::Yes | QMessageBox::No},
      {"question no", TBoxIcon::Question, TBoxButtons::YesNo, QMessageBox::No, TBoxAnswer::No,
       QMessageBox::Question, QMessageBox::Yes | QMessageBox::No},
      {"question escaped", TBoxIcon::Question, TBoxButtons::YesNo, QMessageBox::NoButton,
       TBoxAnswer::No, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No},
      {"information cancel", TBoxIcon::Information, TBoxButtons::OkCancel, QMessageBox::Cancel,
       TBoxAnswer::Cancel, QMessageBox::Information, QMessageBox::Ok | QMessageBox::Cancel},
      {"plain ok", TBoxIcon::None, TBoxButtons::OkCancel, QMessageBox::Ok, TBoxAnswer::Ok,
       QMessageBox::NoIcon, QMessageBox::Ok | QMessageBox::Cancel},
      {"plain escaped", TBoxIcon::None, TBoxButtons::OkCancel, QMessageBox::NoButton,
       TBoxAnswer::Cancel, QMessageBox::NoIcon, QMessageBox::Ok | QMessageBox::Cancel},
  };
  for (const AskCase& row : cases) {
    SCOPED_TRACE(row.title);
    QString shownTitle, shownText;
    QMessageBox::Icon shownIcon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons shownButtons;
    Qt::TextFormat format = Qt::AutoText;
    // Armed before Ask, which does not return until the box is closed. For the same reason the
    // lambda may write to the locals by reference.
    OnNextBox([&](QMessageBox* box) {
      shownTitle = box->windowTitle();
      shownText = box->text();
      shownIcon = box->icon();
      shownButtons = box->standardButtons();
      format = box->textFormat();
      if (row.press == QMessageBox::NoButton) {
        // reject() is also what Escape does. The answer then depends on the buttons: Ok if that is
        // the only one, No for a yes-no question and Cancel beside Ok.
        box->reject();
      } else {
        box->button(row.press)->click();
      }
    });
    const TBoxAnswer answer = window.Ask(
        {Gbk("升级尚未全部完成，确实要退出吗？<br>"), Gbk("操作提示"), row.icon, row.buttons});
    EXPECT_EQ(answer, row.expected);
    EXPECT_EQ(shownTitle, QStringLiteral("操作提示"));
    // The "<br>" must appear as typed, which together with the format check shows that the text is
    // not taken for markup.
    EXPECT_EQ(shownText, QStringLiteral("升级尚未全部完成，确实要退出吗？<br>"));
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(shownIcon, row.shownIcon);
    EXPECT_EQ(shownButtons, row.shownButtons);
  }
}

TEST(WindowAskTest, BoxCanBeShownBeforeTheWindowIs) {
  // A plain test without the fixture, because the fixture would show its window first. A box must
  // work without a visible owner, and asking must not make the window appear.
  TfrmMain hidden;
  OnNextBox([](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
  EXPECT_EQ(hidden.Ask({Gbk("自动升级程序必须从客户端菜单中启动！"), Gbk("升级提示"),
                        TBoxIcon::Warning, TBoxButtons::Ok}),
            TBoxAnswer::Ok);
  EXPECT_FALSE(hidden.isVisible());
}

// --- closing through the run

class WindowCloseTest : public WindowTest {
 protected:
  void SetUp() override {
    // The base step comes first, since the run is started on a window that is already shown.
    WindowTest::SetUp();
    ASSERT_TRUE(dir.isValid());
    // The window must know its run before FormShow starts it, or its button would have no one to
    // ask.
    window.SetRun(&run);
    run.FormShow();
  }

  // Declared before run, because run takes its folder from here when it is built. The window
  // belongs to the base class and so exists before both.
  QTemporaryDir dir;
  TUpdateRun run{window, {.AppDir = dir.path().toStdString(), .SelfExe = {}}, MakeTransport};
};

// The captions of the buttons of the next box, by standard button, as it is answered No or
// Cancel.
QPointer<QTimer> RecordButtonsOfNextBox(std::map<QMessageBox::StandardButton, QString>& shown) {
  return OnNextBox([&shown](QMessageBox* box) {
    // The captions are read while the box is open; its buttons are gone once it has been
    // destroyed. The map passed in has to live until the box was answered.
    for (QAbstractButton* button : box->buttons())
      shown[box->standardButton(button)] = button->text();
    box->reject();
  });
}

struct ButtonCase {
  const char* language;
  const char* ltype;  // nullptr: no language library
  QString ok, cancel, yes, no;
};

class WindowButtonTest : public WindowCloseTest,
                         public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(WindowButtonTest, CloseAndHandOverBoxesHaveButtonsInTheRunsLanguage) {
  const ButtonCase& row = GetParam();
  const std::filesystem::path program = dir.path().toStdString();
  if (row.ltype != nullptr) {
    std::filesystem::create_directories(program / "locales");
    std::filesystem::copy_file(PELLUCID_SAMPLE_LANGLIB, program / "locales" / "VQZRes1033.dll");
  }
  std::ofstream(program / "Client.ini", std::ios::binary)
      << "[Language]\r\nLType=" << (row.ltype != nullptr ? row.ltype : "2052") << "\r\n";
  StartLocalization(program.string() + "/", (program / "pellucidsync").string());

  std::map<QMessageBox::StandardButton, QString> question;
  RecordButtonsOfNextBox(question);
  QTest::mouseClick(Find<QPushButton>("btn2"), Qt::LeftButton);
  std::map<QMessageBox::StandardButton, QString> handOver;
  RecordButtonsOfNextBox(handOver);
  run.Work(TStage::Confirm).Tick();
  StopLocalization();

  EXPECT_EQ(question, (std::map<QMessageBox::StandardButton, QString>{{QMessageBox::Yes, row.yes},
                                                                      {QMessageBox::No, row.no}}));
  EXPECT_EQ(handOver, (std::map<QMessageBox::StandardButton, QString>{
                          {QMessageBox::Ok, row.ok}, {QMessageBox::Cancel, row.cancel}}));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, WindowButtonTest,
    ::testing::Values(ButtonCase{"Chinese", nullptr, "确定", "取消", "是", "否"},
                      ButtonCase{"English", "1033", "OK", "Cancel", "Yes", "No"}),
    [](const auto& test) { return std::string(test.param.language); });

TEST_F(WindowCloseTest, CancelAsksAndOnlyYesCloses) {
  auto* cancel = Find<QPushButton>("btn2");
  // A real mouse click at the button's place in the shown window.
  OnNextBox([](QMessageBox* box) { box->button(QMessageBox::No)->click(); });
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(run.Stage(), TStage::List);

  OnNextBox([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(run.Stage(), TStage::Closed);
}

TEST_F(WindowCloseTest, RunCloseWhileTheQuestionIsOpenClosesAtOnce) {
  bool secondQuestion = false;
  bool questionEnded = false;
  QPointer<QTimer> watcher;
  OnNextBox([&](QMessageBox* question) {
    QObject::connect(question, &QDialog::finished, [&] { questionEnded = true; });
    watcher = OnNextBox(
        [&](QMessageBox* box) {
          secondQuestion = true;
          box->reject();
        },
        question);
    run.Close();
  });
  window.close();
  delete watcher;
  EXPECT_TRUE(questionEnded);
  EXPECT_FALSE(secondQuestion);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(run.Stage(), TStage::Closed);
}

TEST_F(WindowCloseTest, RunCloseDuringAnotherQuestionEndsThatQuestion) {
  OnNextBox([&](QMessageBox* handOver) {
    OnNextBox([](QMessageBox* question) { question->button(QMessageBox::Yes)->click(); }, handOver);
    run.Close();
  });
  const TBoxAnswer answer = window.Ask(
      {Gbk("请先关闭客户端"), Gbk("操作提示"), TBoxIcon::Question, TBoxButtons::OkCancel});
  EXPECT_EQ(answer, TBoxAnswer::Cancel);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(run.Stage(), TStage::Closed);
}

}  // namespace
}  // namespace pellucid
