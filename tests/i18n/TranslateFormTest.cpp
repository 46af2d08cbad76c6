// Window translation by key over a window's named controls, and its pictures.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>
#include <memory>

#include "LangFixture.h"
#include "i18n/TranslateForm.h"
#include "i18n/uTransConst.h"
#include "i18n/uTranslation.h"

namespace pellucid::test {
namespace {

// The object name is the control's part of the translation key. With a parent, Qt deletes the
// widget along with it; with nullptr the caller must hand the widget to an owner, as addTab does
// for the tab pages.
template <typename T>
T* Named(QWidget* parent, const char* name) {
  auto* widget = new T(parent);
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// The updater's window as designed: the controls and texts that translation looks at.
struct TMainWindow {
  // Owns the whole window: the raw pointers below refer to its descendants and become invalid when
  // it is destroyed.
  std::unique_ptr<QWidget> form = std::make_unique<QWidget>();
  QFrame* pnl1;
  QLabel* Image1;
  QTabWidget* pgcDownFile;
  QWidget* ts1;
  QWidget* ts2;
  QLabel* lblHint1;
  QLabel* lbl2;
  QLabel* lblSpeed;
  QLabel* img1;
  QPushButton* btn2;

  // Texts and pictures set here are the design state that the tests compare against. ts1 and ts2
  // have no parent at first because addTab places them inside the tab widget.
  TMainWindow() {
    form->setObjectName("frmMain");
    form->setWindowTitle(QString::fromUtf8("在线升级"));
    pnl1 = Named<QFrame>(form.get(), "pnl1");
    Image1 = Named<QLabel>(pnl1, "Image1");
    Image1->setFixedSize(115, 229);
    // Plain blue, so that the library's red banner can be told from the design picture by a single
    // pixel.
    QImage blue(115, 229, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    Image1->setPixmap(QPixmap::fromImage(blue));
    pgcDownFile = Named<QTabWidget>(pnl1, "pgcDownFile");
    ts1 = Named<QWidget>(nullptr, "ts1");
    ts2 = Named<QWidget>(nullptr, "ts2");
    pgcDownFile->addTab(ts1, "ts1");
    pgcDownFile->addTab(ts2, "ts2");
    lblHint1 = Named<QLabel>(ts1, "lblHint1");
    lblHint1->setText(QString::fromUtf8("正在获取升级文件列表......"));
    lbl2 = Named<QLabel>(ts2, "lbl2");
    lbl2->setText(QString::fromUtf8("正在下载："));
    // It has no text and no row in the default table, so it must still be empty after translation.
    lblSpeed = Named<QLabel>(ts2, "lblSpeed");
    img1 = Named<QLabel>(ts2, "img1");
    img1->setFixedSize(326, 15);
    img1->setPixmap(QPixmap::fromImage(blue.scaled(326, 15)));
    btn2 = Named<QPushButton>(form.get(), "btn2");
    btn2->setText(QString::fromUtf8("取消"));
  }
};

// The label must hold a picture, since the middle of an empty image is not a valid position.
QRgb CentrePixel(const QLabel* label) {
  const QImage image = label->pixmap().toImage();
  return image.pixel(image.width() / 2, image.height() / 2);
}

class FormTranslation : public ::testing::Test {
 protected:
  // May run several times in one test, provided each test window is built afresh to get its design
  // texts back.
  void Start(const char* variant) {
    program_.WriteIni("[Language]\r\nLType=1033\r\niLimitShow=0\r\n");
    program_.Install(TestLibrary(variant));
    program_.Start();
    ASSERT_TRUE(TranslationActive());
  }
  // Puts back the process-wide default table for the tests that follow, as one test here installs
  // its own.
  void TearDown() override { UseTransConstTable(TransConstTable); }

 private:
  TProgramDir program_;
};

// Follows the texts of rows 975 to 980 to the window title, tab labels, labels and button. Tab
// labels are found under the names of their pages: ts1 gives "T-976".
TEST_F(FormTranslation, MainWindowTextsAndBanner) {
  Start("Good");
  TMainWindow w;
  TranslateForm(w.form.get(), ModuleKeys[6]);

  EXPECT_EQ(w.form->windowTitle(), "T-975");
  EXPECT_EQ(w.pgcDownFile->tabText(0), "T-976");
  EXPECT_EQ(w.lblHint1->text(), "T-977");
  EXPECT_EQ(w.pgcDownFile->tabText(1), "T-978");
  EXPECT_EQ(w.lbl2->text(), "T-979");
  EXPECT_EQ(w.btn2->text(), "T-980");
  EXPECT_EQ(w.lblSpeed->text(), "");
  // A frame shows no text, so a translated caption would be stored in this property. pnl1 has no
  // row and the property stays unset.
  EXPECT_EQ(w.pnl1->property("caption").toString(), "");
  // The red banner replaces the blue one, at the control's size; img1 has none.
  EXPECT_EQ(w.Image1->pixmap().size(), QSize(115, 229));
  // JPEG is lossy, so the red is checked by thresholds. The picture in img1 is not touched by
  // translation and can be compared exactly.
  EXPECT_GT(qRed(CentrePixel(w.Image1)), 180);
  EXPECT_LT(qBlue(CentrePixel(w.Image1)), 80);
  EXPECT_EQ(CentrePixel(w.img1), QColor(Qt::blue).rgb());
}

// A picture that cannot be decoded must not stop the texts: the button is translated while the
// banner stays.
TEST_F(FormTranslation, UndecodablePictureKeepsTheDesignPicture) {
  Start("BadPicture");
  TMainWindow w;
  // The cache key changes when a pixmap is replaced or altered, so equal keys show that the label
  // still has its own picture and not a similar one.
  const qint64 before = w.Image1->pixmap().cacheKey();
  TranslateForm(w.form.get(), "Pellucidsync");
  EXPECT_EQ(w.Image1->pixmap().cacheKey(), before);
  EXPECT_EQ(w.btn2->text(), "T-980");
  // An undecodable picture and an absent one both return false and leave the label as it was.
  EXPECT_FALSE(LoadLibraryJpeg("PELLUCIDSYNC_FRMMAIN_IMAGE1", "JPEG", w.Image1));
  EXPECT_FALSE(LoadLibraryJpeg("NO_SUCH_PICTURE", "JPEG", w.Image1));
  EXPECT_EQ(w.Image1->pixmap().cacheKey(), before);
}

// Both variants still load and count as active; just their resources cannot be read. Each lookup
// then falls back to the design text, and the blue picture stays.
TEST_F(FormTranslation, DamagedResourcesLeaveTheWindowAlone) {
  for (const char* variant : {"Truncated", "Liar"}) {
    SCOPED_TRACE(variant);
    // Ends the previous variant before the next one is installed in the same program directory.
    StopLocalization();
    Start(variant);
    TMainWindow w;
    TranslateForm(w.form.get(), "Pellucidsync");
    EXPECT_EQ(w.form->windowTitle(), QString::fromUtf8("在线升级"));
    EXPECT_EQ(w.btn2->text(), QString::fromUtf8("取消"));
    EXPECT_EQ(CentrePixel(w.Image1), QColor(Qt::blue).rgb());
  }
}

TEST(FormTranslationInactive, WindowShownTwiceKeepsItsDesignTexts) {
  StopLocalization();
  TMainWindow w;
  const qint64 banner = w.Image1->pixmap().cacheKey();
  // The second pass starts from what the first one left, so a pass that altered a text or replaced
  // the picture would show up here.
  for (int shown = 0; shown < 2; ++shown) {
    TranslateForm(w.form.get(), "Pellucidsync");
    EXPECT_EQ(w.form->windowTitle(), QString::fromUtf8("在线升级"));
    EXPECT_EQ(w.pgcDownFile->tabText(0), "ts1");
    EXPECT_EQ(w.lbl2->text(), QString::fromUtf8("正在下载："));
    EXPECT_EQ(w.btn2->text(), QString::fromUtf8("取消"));
    EXPECT_EQ(w.Image1->pixmap().cacheKey(), banner);
  }
}

TEST_F(FormTranslation, RulesForOtherKindsOfControl) {
  Start("Good");
  static const TTransConst table[] = {
      {"M.dlg.Caption", "975", ""},
      {"M.dlg.memo.lines.strings[0]", "975", ""},
      {"M.dlg.memo.lines.strings[2]", "977", ""},
      {"M.dlg.combo.Hint", "975", ""},
      {"M.dlg.combo.items[0]", "976", ""},
      {"M.dlg.combo.items[1]", "977", ""},
      {"M.dlg.check.Caption", "978", ""},
      {"M.dlg.check.hint", "979", ""},
      {"M.dlg.group.Caption", "980", ""},
      {"M.dlg.panel.Caption", "976", ""},
      {"M.dlg..Caption", "0", ""},
  };
  UseTransConstTable(table);

  QWidget form;
  form.setObjectName("dlg");
  auto* memo = Named<QPlainTextEdit>(&form, "memo");
  memo->setPlainText("zero\none\ntwo");
  auto* combo = Named<QComboBox>(&form, "combo");
  combo->addItems({"a", "b", "c"});
  // A selection other than the first item shows that items are changed in place; clearing and
  // refilling the list would lose it.
  combo->setCurrentIndex(1);
  auto* check = Named<QCheckBox>(&form, "check");
  check->setText("check");
  auto* group = Named<QGroupBox>(&form, "group");
  auto* panel = Named<QFrame>(&form, "panel");
  // Without an object name its key is "M.dlg..Caption", with nothing between the dots. The unnamed
  // tab page below yields the same key, so one row translates both.
  auto* unnamed = new QLabel("unnamed", &form);
  auto* tabs = Named<QTabWidget>(&form, "tabs");
  tabs->addTab(new QWidget, "page");

  TranslateForm(&form, "M");

  EXPECT_EQ(form.windowTitle(), "T-975");
  EXPECT_EQ(memo->toPlainText(), "T-975\none\nT-977");
  EXPECT_EQ(combo->toolTip(), "T-975");
  EXPECT_EQ(combo->itemText(0), "T-976");
  EXPECT_EQ(combo->itemText(1), "T-977");
  EXPECT_EQ(combo->itemText(2), "c");
  EXPECT_EQ(combo->currentIndex(), 1);
  EXPECT_EQ(check->text(), "T-978");
  EXPECT_EQ(check->toolTip(), "T-979");
  EXPECT_EQ(group->title(), "T-980");
  EXPECT_EQ(panel->property("caption").toString(), "T-976");
  EXPECT_EQ(unnamed->text(), "T-0");
  // Unnamed controls give keys with an empty component part.
  EXPECT_EQ(tabs->tabText(0), "T-0");
}

}  // namespace
}  // namespace pellucid::test
