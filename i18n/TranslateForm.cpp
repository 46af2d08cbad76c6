/*
 * Translates a window in place by building a key from module, form, control and property for each
 * text and asking LookupTransConst for it. TranslateForm sets the title, collects the children,
 * drops those Qt made for itself and hands the others to TranslateComponent, which picks the
 * properties by control type. Labels that hold pictures get a JPEG from the language library
 * instead of a text. Keys and table answers are GBK while Qt's strings are not, so Lookup converts
 * in both directions. Nothing happens until the localization has been started with a usable
 * library.
 */
#include "i18n/TranslateForm.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLCDNumber>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSplitter>
#include <QStackedWidget>
#include <QStringList>
#include <QTabWidget>
#include <QToolBox>
#include <QVariant>
#include <QWidget>
#include <limits>
#include <vector>

#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

// A panel has no text of its own in Qt; its caption is kept in this property.
constexpr const char* kPanelCaption = "caption";

std::string Utf8(const QString& s) { return s.toUtf8().toStdString(); }

// The table's translation of a property, or the current text unchanged (not round-tripped
// through GBK, which would lose characters it cannot hold).
QString Lookup(const std::string& key, const QString& current) {
  // The default handed in is the GBK form of the current text, so getting the same bytes back
  // means there is nothing to change.
  const std::string builtin = Utf8ToGbk(Utf8(current));
  const std::string text = LookupTransConst(key, builtin);
  return text == builtin ? current : QString::fromStdString(GbkToUtf8(text));
}

bool IsQtInternalName(const QObject* o) { return o->objectName().startsWith(QLatin1String("qt_")); }

// Qt builds its own children (tab bars, scroll bars, viewports) under names starting with
// "qt_"; they are not controls of the window design. The tab widget's page stack is one of
// them, but the pages inside it are design controls.
bool IsDesignComponent(const QObject* o, const QWidget* form) {
  if (IsQtInternalName(o)) return false;
  // The walk covers every ancestor below the form, because a control deep inside one of Qt's own
  // helpers has an ordinary parent and only a later ancestor gives it away.
  for (const QObject* p = o->parent(); p != nullptr && p != form; p = p->parent()) {
    const bool pageStack =
        qobject_cast<const QStackedWidget*>(p) && qobject_cast<const QTabWidget*>(p->parent());
    if (IsQtInternalName(p) && !pageStack) return false;
  }
  return true;
}

// Finds the tab widget that shows this page, or null. The page's parent is the stack inside the
// tab widget, not the tab widget itself, so two levels are climbed; indexOf then confirms that it
// really is a page.
QTabWidget* TabWidgetOfPage(QWidget* page) {
  QWidget* stack = page->parentWidget();
  if (stack == nullptr || !qobject_cast<QStackedWidget*>(stack)) return nullptr;
  auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget());
  return tabs != nullptr && tabs->indexOf(page) >= 0 ? tabs : nullptr;
}

// The name counts as well as the pixmap, so that a label still waiting for its picture is not
// given a caption.
bool IsImage(const QLabel* label) {
  const QString name = label->objectName();
  return !label->pixmap().isNull() || name.startsWith(QLatin1String("img"), Qt::CaseInsensitive) ||
         name.startsWith(QLatin1String("image"), Qt::CaseInsensitive);
}

// The excluded classes all derive from QFrame too, so the cast to QFrame alone would take labels,
// scroll areas and splitters for panels.
bool IsPanel(const QObject* o) {
  return qobject_cast<const QFrame*>(o) && !qobject_cast<const QLabel*>(o) &&
         !qobject_cast<const QAbstractScrollArea*>(o) && !qobject_cast<const QStackedWidget*>(o) &&
         !qobject_cast<const QSplitter*>(o) && !qobject_cast<const QToolBox*>(o) &&
         !qobject_cast<const QLCDNumber*>(o);
}

// Each line has its own key, ending in ".lines.strings[0]" for the first one. An empty memo is
// left alone, as splitting it would yield one empty line to look up.
void TranslateMemo(QPlainTextEdit* memo, const std::string& prefix) {
  const QString text = memo->toPlainText();
  if (text.isEmpty()) return;
  QStringList lines = text.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    lines[i] = Lookup(prefix + ".lines.strings[" + std::to_string(i) + "]", lines[i]);
  }
  memo->setPlainText(lines.join(QLatin1Char('\n')));
}

void TranslateComboBox(QComboBox* combo, const std::string& prefix) {
  combo->setToolTip(Lookup(prefix + ".Hint", combo->toolTip()));
  const QString text = Lookup(prefix + ".Text", combo->currentText());
  // Without an edit field the box shows the selected item's own text, which the loop below
  // translates.
  if (combo->isEditable()) combo->setEditText(text);
  const int selected = combo->currentIndex();
  for (int i = 0; i < combo->count(); ++i) {
    combo->setItemText(i, Lookup(prefix + ".items[" + std::to_string(i) + "]", combo->itemText(i)));
  }
  combo->setCurrentIndex(selected);
}

// The casts are not alternatives: one object can pass several of them. A tab page that is also a
// plain frame gets its tab title and its panel caption, both from the same ".Caption" key.
void TranslateComponent(QObject* o, const std::string& moduleKey, const std::string& formName) {
  const std::string name = Utf8ToGbk(Utf8(o->objectName()));
  const std::string prefix = moduleKey + "." + formName + "." + name;
  const std::string caption = prefix + ".Caption";

  if (auto* memo = qobject_cast<QPlainTextEdit*>(o)) TranslateMemo(memo, prefix);
  if (auto* page = qobject_cast<QWidget*>(o)) {
    if (QTabWidget* tabs = TabWidgetOfPage(page)) {
      const int index = tabs->indexOf(page);
      // The title of a page belongs to the tab widget, so it is set there by index and not on the
      // page.
      tabs->setTabText(index, Lookup(caption, tabs->tabText(index)));
    }
  }
  if (auto* combo = qobject_cast<QComboBox*>(o)) TranslateComboBox(combo, prefix);
  if (auto* group = qobject_cast<QGroupBox*>(o)) group->setTitle(Lookup(caption, group->title()));
  auto* label = qobject_cast<QLabel*>(o);
  if (label != nullptr && !IsImage(label)) label->setText(Lookup(caption, label->text()));
  if (auto* button = qobject_cast<QAbstractButton*>(o)) {
    button->setText(Lookup(caption, button->text()));
    if (qobject_cast<QCheckBox*>(o))
      button->setToolTip(Lookup(prefix + ".Hint", button->toolTip()));
  }
  if (label != nullptr && IsImage(label)) {
    // Module "Pellucidsync", form "frmMain" and label "img1" ask for "PELLUCIDSYNC_FRMMAIN_IMG1".
    // The result is ignored because a missing resource just leaves the present picture.
    LoadLibraryJpeg(AsciiUpper(moduleKey + "_" + formName + "_" + name), "JPEG", label);
  }
  if (IsPanel(o)) {
    o->setProperty(kPanelCaption, Lookup(caption, o->property(kPanelCaption).toString()));
  }
}

}  // namespace

bool LoadLibraryJpeg(const std::string& ResName, const std::string& ResType, QLabel* Image) {
  const std::optional<std::string> bytes = LibraryResource(ResName, ResType);
  // The decoder is given the length as an int; a larger size would be cut by the cast.
  if (!bytes || bytes->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  const QImage picture = QImage::fromData(reinterpret_cast<const uchar*>(bytes->data()),
                                          static_cast<int>(bytes->size()), "JPG");
  if (picture.isNull()) return false;
  QPixmap pixmap = QPixmap::fromImage(picture);
  // A control without an area gives no target to scale to, so the picture keeps its own size.
  // Otherwise it is stretched to fill the control, whatever its proportions.
  if (!Image->size().isEmpty()) {
    pixmap = pixmap.scaled(Image->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  Image->setPixmap(pixmap);
  return true;
}

void TranslateForm(QWidget* Form, const std::string& ModuleKey) {
  if (Form == nullptr || !TranslationActive()) return;
  const std::string formName = Utf8ToGbk(Utf8(Form->objectName()));
  Form->setWindowTitle(Lookup(ModuleKey + "." + formName + ".Caption", Form->windowTitle()));
  // Setting a text may delete helper objects of a control (a memo's text frames), so each
  // one is checked to be alive before it is looked at.
  std::vector<QPointer<QObject>> components;
  // The list is taken in full before any text is set, so changes to the object tree do not disturb
  // the loop below.
  for (QObject* component : Form->findChildren<QObject*>()) components.emplace_back(component);
  for (const QPointer<QObject>& component : components) {
    if (component && IsDesignComponent(component, Form)) {
      TranslateComponent(component, ModuleKey, formName);
    }
  }
}

}  // namespace pellucid
