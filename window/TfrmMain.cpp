#include "window/TfrmMain.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDebug>
#include <QFontDatabase>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QTreeWidget>

#include "engine/BoxButtons.h"
#include "engine/UpdateRun.h"
#include "i18n/TranslateForm.h"
#include "toolkit/Gbk.h"
#include "window/Artwork.h"

namespace pellucid {

namespace {

constexpr int kClientWidth = 502;
constexpr int kClientHeight = 271;
// Height of the page control's row of tab buttons; the pages start below it.
constexpr int kTabRowHeight = 20;
constexpr int kColumnWidth = 100;
// The file name being downloaded starts at its design place and ends with the bar's frame.
constexpr int kFileNameLeft = 70;
constexpr int kFileNameRight = 329;
constexpr int kSpeedGap = 6;
// The rate changes with every block; twice a second is what an eye can read.
constexpr auto kSpeedRedraw = std::chrono::milliseconds(500);

QString ToQString(const std::string& gbk) { return QString::fromStdString(GbkToUtf8(gbk)); }

QFont WindowFont() {
  const QStringList families = QFontDatabase::families();
  QFont font;
  for (const char* family : {"SimSun", "WenQuanYi Zen Hei"}) {
    if (families.contains(QLatin1String(family))) {
      font.setFamily(QLatin1String(family));
      break;
    }
  }
  font.setPixelSize(12);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

// Places the pages of the page control below its tab row, as the design positions assume,
// even though the tab bar itself is hidden.
class TPageStyle final : public QProxyStyle {
 public:
  QRect subElementRect(SubElement element, const QStyleOption* option,
                       const QWidget* widget) const override {
    switch (element) {
      case SE_TabWidgetTabPane:
      case SE_TabWidgetTabContents:
        return option->rect.adjusted(0, kTabRowHeight, 0, 0);
      case SE_TabWidgetTabBar:
        return {0, 0, option->rect.width(), kTabRowHeight};
      default:
        return QProxyStyle::subElementRect(element, option, widget);
    }
  }
};

class TPageControl final : public QTabWidget {
 public:
  using QTabWidget::QTabWidget;

 protected:
  // Only the program switches pages: no Ctrl+Tab.
  void keyPressEvent(QKeyEvent* event) override { QWidget::keyPressEvent(event); }
};

// The grid lines of the report-style list.
class TGridDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    painter->save();
    painter->setPen(option.palette.color(QPalette::Midlight));
    const QRect cell = option.rect;
    painter->drawLine(cell.topRight(), cell.bottomRight());
    painter->drawLine(cell.bottomLeft(), cell.bottomRight());
    painter->restore();
  }
};

// Labels size themselves to their text, so run-time texts are never cut off. The design
// height is one line of 12-pixel SimSun; a fallback font with a taller line gets its own.
int LabelHeight(const QLabel* label) { return std::max(12, label->fontMetrics().height()); }

void FitLabel(QLabel* label) {
  label->resize(label->fontMetrics().horizontalAdvance(label->text()), LabelHeight(label));
}

QMessageBox::Icon BoxIcon(TBoxIcon icon) {
  switch (icon) {
    case TBoxIcon::Information:
      return QMessageBox::Information;
    case TBoxIcon::Question:
      return QMessageBox::Question;
    case TBoxIcon::Warning:
      return QMessageBox::Warning;
    case TBoxIcon::Error:
      return QMessageBox::Critical;
    case TBoxIcon::None:
      break;
  }
  return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons BoxButtons(TBoxButtons buttons) {
  switch (buttons) {
    case TBoxButtons::YesNo:
      return QMessageBox::Yes | QMessageBox::No;
    case TBoxButtons::OkCancel:
      return QMessageBox::Ok | QMessageBox::Cancel;
    case TBoxButtons::Ok:
      break;
  }
  return QMessageBox::Ok;
}

// A box closed without a button (Escape, or the window went away) gives the negative answer.
TBoxAnswer AnswerOf(QMessageBox::StandardButton clicked, TBoxButtons buttons) {
  switch (clicked) {
    case QMessageBox::Yes:
      return TBoxAnswer::Yes;
    case QMessageBox::No:
      return TBoxAnswer::No;
    case QMessageBox::Ok:
      return TBoxAnswer::Ok;
    case QMessageBox::Cancel:
      return TBoxAnswer::Cancel;
    default:
      break;
  }
  switch (buttons) {
    case TBoxButtons::YesNo:
      return TBoxAnswer::No;
    case TBoxButtons::OkCancel:
      return TBoxAnswer::Cancel;
    case TBoxButtons::Ok:
      break;
  }
  return TBoxAnswer::Ok;
}

}  // namespace

TfrmMain::TfrmMain(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
  SetUpFrame();
  BuildPageControl();
  BuildListPage();
  BuildDownloadPage();
  pgcDownFile->setCurrentIndex(0);
  BuildCancelButton();
}

void TfrmMain::SetUpFrame() {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("在线升级"));
  setFont(WindowFont());
  QPalette buttonFace = palette();
  buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
  setPalette(buttonFace);
  setFixedSize(kClientWidth, kClientHeight);
  if (const QScreen* desktop = screen()) {
    // Centres the client area; the frame is not known before the window is shown.
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                    desktop->availableGeometry()));
  }
}

void TfrmMain::BuildPageControl() {
  pnl1 = new QFrame(this);
  pnl1->setObjectName(QStringLiteral("pnl1"));
  pnl1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  pnl1->setGeometry(0, -1, 492, 233);

  Image1 = new QLabel(pnl1);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(1, 2, kBannerWidth, kBannerHeight);
  Image1->setPixmap(QPixmap::fromImage(BannerImage()));

  pgcDownFile = new TPageControl(pnl1);
  pgcDownFile->setObjectName(QStringLiteral("pgcDownFile"));
  auto* pageStyle = new TPageStyle;
  pageStyle->setParent(pgcDownFile);
  pgcDownFile->setStyle(pageStyle);
  pgcDownFile->setDocumentMode(true);
  pgcDownFile->tabBar()->hide();
  pgcDownFile->setGeometry(119, -20, 372, 252);
}

void TfrmMain::BuildListPage() {
  ts1 = new QWidget;
  ts1->setObjectName(QStringLiteral("ts1"));
  pgcDownFile->addTab(ts1, QStringLiteral("ts1"));

  lv1 = new QTreeWidget(ts1);
  lv1->setObjectName(QStringLiteral("lv1"));
  lv1->setGeometry(0, 6, 358, 183);
  lv1->setColumnCount(3);
  lv1->setHeaderLabels({QStringLiteral("文件名"), QStringLiteral("大小"), QStringLiteral("版本")});
  lv1->header()->setStretchLastSection(false);
  lv1->header()->setSectionsMovable(false);
  for (int column = 0; column < 3; ++column) lv1->setColumnWidth(column, kColumnWidth);
  lv1->setRootIsDecorated(false);
  lv1->setItemsExpandable(false);
  lv1->setUniformRowHeights(true);
  lv1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lv1->setSelectionMode(QAbstractItemView::SingleSelection);
  lv1->setSelectionBehavior(QAbstractItemView::SelectRows);
  lv1->setAllColumnsShowFocus(true);
  // Long names keep both their folder and their extension in sight.
  lv1->setTextElideMode(Qt::ElideMiddle);
  lv1->setItemDelegate(new TGridDelegate(lv1));

  lblHint1 =
      AddLabel(ts1, "lblHint1", {0, 200, 156, 12}, QStringLiteral("正在获取升级文件列表......"));
}

void TfrmMain::BuildDownloadPage() {
  ts2 = new QWidget;
  ts2->setObjectName(QStringLiteral("ts2"));
  pgcDownFile->addTab(ts2, QStringLiteral("ts2"));

  lbl2 = AddLabel(ts2, "lbl2", {0, 8, 60, 12}, QStringLiteral("正在下载："));
  lblDownFileName = AddLabel(ts2, "lblDownFileName", {kFileNameLeft, 8, 36, 12}, {});
  lblSpeed = AddLabel(ts2, "lblSpeed", {271, 10, 18, 12}, {});
  lblPosition = AddLabel(ts2, "lblPosition", {333, 27, 30, 12}, {});

  pnl2 = new QFrame(ts2);
  pnl2->setObjectName(QStringLiteral("pnl2"));
  pnl2->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  pnl2->setGeometry(0, 25, 329, 17);

  img1 = new QLabel(pnl2);
  img1->setObjectName(QStringLiteral("img1"));
  img1->setGeometry(1, 1, kBarWidth, kBarHeight);
  img1->setScaledContents(true);
  QPixmap bar;
  if (!bar.loadFromData(ProgressBarJpeg(), "JPEG")) qWarning("progress bar picture: not decoded");
  img1->setPixmap(bar);

  pnlProcessBar = new QFrame(pnl2);
  pnlProcessBar->setObjectName(QStringLiteral("pnlProcessBar"));
  pnlProcessBar->setFrameShape(QFrame::NoFrame);
  pnlProcessBar->setAutoFillBackground(true);
  pnlProcessBar->setGeometry(1, 1, kBarWidth, kBarHeight);

  lblUnZipHint = AddLabel(ts2, "lblUnZipHint", {0, 133, 42, 12}, {});

  redtHint = new QTextEdit(ts2);
  redtHint->setObjectName(QStringLiteral("redtHint"));
  redtHint->setGeometry(0, 54, 329, 167);
  redtHint->setReadOnly(true);
  redtHint->setAcceptRichText(false);
  redtHint->setFrameShape(QFrame::NoFrame);
  redtHint->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  redtHint->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void TfrmMain::BuildCancelButton() {
  btn2 = new QPushButton(QStringLiteral("取消"), this);
  btn2->setObjectName(QStringLiteral("btn2"));
  btn2->setGeometry(416, 240, 75, 25);
  btn2->setAutoDefault(false);
  connect(btn2, &QPushButton::clicked, this, [this] {
    if (run_ != nullptr) run_->btn2Click();
  });
}

TfrmMain::~TfrmMain() = default;

QLabel* TfrmMain::AddLabel(QWidget* parent, const char* name, QRect geometry, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  // Texts may come from the server (file names): never read them as markup.
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The design sizes are those of the design text in SimSun: another font may need more.
  label->setGeometry(geometry.x(), geometry.y(),
                     std::max(geometry.width(), label->fontMetrics().horizontalAdvance(text)),
                     std::max(geometry.height(), LabelHeight(label)));
  return label;
}

QLabel* TfrmMain::LabelOf(TControl control) const {
  switch (control) {
    case TControl::lblHint1:
      return lblHint1;
    case TControl::lbl2:
      return lbl2;
    case TControl::lblDownFileName:
      return lblDownFileName;
    case TControl::lblPosition:
      return lblPosition;
    case TControl::Window:
      break;
  }
  return nullptr;
}

void TfrmMain::SetCaption(TControl control, const std::string& text) {
  QLabel* label = LabelOf(control);
  if (label == nullptr) {
    setWindowTitle(ToQString(text));
    return;
  }
  if (control == TControl::lblDownFileName) {
    // An empty name ends the downloads: no rate is measured any more.
    if (text.empty()) ShowSpeed({});
    ShowFileName(ToQString(text));
    return;
  }
  label->setText(ToQString(text));
  FitLabel(label);
}

void TfrmMain::ShowFileName(const QString& name) {
  // A wide lbl2 (another language) pushes the name along instead of running under it.
  const int left =
      name.isEmpty() ? kFileNameLeft : std::max(kFileNameLeft, lbl2->x() + lbl2->width());
  // The download names its file again with every packet.
  if (name == lblDownFileName->toolTip() && left == lblDownFileName->x()) return;
  lblDownFileName->move(left, lblDownFileName->y());
  lblDownFileName->setToolTip(name);
  ElideFileName();
}

void TfrmMain::ElideFileName() {
  const int right = lblSpeed->text().isEmpty() ? kFileNameRight : lblSpeed->x() - kSpeedGap;
  const int room = std::max(0, right - lblDownFileName->x());
  lblDownFileName->setText(
      lblDownFileName->fontMetrics().elidedText(lblDownFileName->toolTip(), Qt::ElideMiddle, room));
  FitLabel(lblDownFileName);
}

void TfrmMain::ShowSpeed(const QString& rate) {
  if (rate == lblSpeed->text()) return;
  lblSpeed->setText(rate);
  FitLabel(lblSpeed);
  if (!rate.isEmpty()) lblSpeed->move(kFileNameRight - lblSpeed->width(), lblSpeed->y());
  ElideFileName();
}

void TfrmMain::ShowFilesDone(int done, int count) {
  wholeDownload_ = true;
  filesDone_ = " (" + QString::number(done) + "/" + QString::number(count) + ")";
}

void TfrmMain::TransferStarted(int, int, const std::string&) {
  if (wholeDownload_) return;
  rateMeter_.Restart();
  speedShown_ = {};
  ShowSpeed({});
}

void TfrmMain::SetColumnCaptions(const std::string& name, const std::string& size,
                                 const std::string& version) {
  lv1->setHeaderLabels({ToQString(name), ToQString(size), ToQString(version)});
}

void TfrmMain::AddListRow(const std::string& name, const std::string& size,
                          const std::string& version) {
  auto* row = new QTreeWidgetItem(lv1, {ToQString(name), ToQString(size), ToQString(version)});
  row->setToolTip(0, row->text(0));
}

void TfrmMain::AddHint(const std::string& line) {
  QTextCursor cursor = redtHint->textCursor();
  cursor.movePosition(QTextCursor::End);
  if (hintStarted_) cursor.insertBlock();
  hintStarted_ = true;
  cursor.insertText(ToQString(line));
  // The newest line stays in sight, as in a log.
  redtHint->setTextCursor(cursor);
  redtHint->ensureCursorVisible();
}

void TfrmMain::ShowProgress(std::int64_t done, std::int64_t total, TProgressRule rule) {
  const TProgressDisplay display = ProgressDisplay(done, total, rule);
  if (rule == TProgressRule::Bytes) {
    const auto now = TRateMeter::TClock::now();
    const double rate = rateMeter_.Update(done, now);
    if (rate > 0 && now - speedShown_ >= kSpeedRedraw) {
      speedShown_ = now;
      ShowSpeed(QString::fromStdString(RateText(rate)));
    }
  }
  // Packets come far more often than the shown values change: only a change is drawn.
  const QString percent = QString::number(display.Percent) + '%' +
                          (rule == TProgressRule::Bytes ? filesDone_ : QString());
  if (percent != lblPosition->text()) {
    lblPosition->setText(percent);
    FitLabel(lblPosition);
  }
  if (display.BarLeft != pnlProcessBar->x()) {
    pnlProcessBar->move(display.BarLeft, pnlProcessBar->y());
  }
}

// The list page's status line is lblHint1; on the download page the countdown takes the place
// of "downloading" and the file's name, which come back when it is over.
void TfrmMain::ShowWaiting(const std::string& text) {
  if (text.empty()) {
    if (waitingOn_ == nullptr) return;
    waitingOn_->setText(statusBeforeWait_);
    FitLabel(waitingOn_);
    lblDownFileName->setVisible(true);
    waitingOn_ = nullptr;
    return;
  }
  if (waitingOn_ == nullptr) {
    waitingOn_ = pgcDownFile->currentIndex() == 0 ? lblHint1 : lbl2;
    statusBeforeWait_ = waitingOn_->text();
  }
  lblDownFileName->setVisible(waitingOn_ != lbl2);
  waitingOn_->setText(ToQString(text));
  FitLabel(waitingOn_);
}

void TfrmMain::ShowPage(int index) { pgcDownFile->setCurrentIndex(index); }

TBoxAnswer TfrmMain::Ask(const TMessageBox& box) {
  QMessageBox dialog(BoxIcon(box.Icon), ToQString(box.Caption), ToQString(box.Text),
                     BoxButtons(box.Buttons), this);
  dialog.setTextFormat(Qt::PlainText);
  dialog.setFont(font());
  for (const auto& [standard, answer] :
       {std::pair{QMessageBox::Ok, TBoxAnswer::Ok},
        std::pair{QMessageBox::Cancel, TBoxAnswer::Cancel},
        std::pair{QMessageBox::Yes, TBoxAnswer::Yes}, std::pair{QMessageBox::No, TBoxAnswer::No}}) {
    QAbstractButton* button = dialog.button(standard);
    if (button == nullptr) continue;
    const std::string caption = BoxButtonCaption(answer);
    if (!caption.empty()) button->setText(ToQString(caption));
  }
  dialog.exec();
  return AnswerOf(dialog.standardButton(dialog.clickedButton()), box.Buttons);
}

void TfrmMain::RequestClose() {
  if (!closing_) {
    close();
    return;
  }
  // Qt drops a close() made inside closeEvent (the close question keeps the event loop
  // running), but the run must still see the request: granted, it ends the question too.
  if (run_ != nullptr && run_->HandleCloseRequest()) {
    closedWhileClosing_ = true;
    DismissOpenBoxes();
  }
}

void TfrmMain::TranslateWindow(const std::string& moduleKey) {
  const QList<QLabel*> labels = findChildren<QLabel*>();
  QStringList before;
  for (const QLabel* label : labels) before << label->text();
  TranslateForm(this, moduleKey);
  for (qsizetype i = 0; i < labels.size(); ++i) {
    if (labels[i]->pixmap().isNull() && labels[i]->text() != before[i]) FitLabel(labels[i]);
  }
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  closing_ = true;
  const bool allowed = run_ == nullptr || run_->HandleCloseRequest();
  closing_ = false;
  if (allowed || closedWhileClosing_) {
    closedWhileClosing_ = false;
    // A question still open belongs to a run that has ended.
    DismissOpenBoxes();
    event->accept();
  } else {
    event->ignore();
  }
}

void TfrmMain::DismissOpenBoxes() {
  for (QMessageBox* box : findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) box->reject();
}

}  // namespace pellucid
