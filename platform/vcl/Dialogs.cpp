#include "platform/vcl/Dialogs.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTextBoundaryFinder>

#include "platform/vcl/Forms.h"
#include "platform/vcl/MessageBox.h"

namespace {

constexpr QChar kZeroWidthSpace(0x200B);
// The longest run of characters shown without a place to break the line: a few hundred pixels
// in any message font, well inside the narrowest box.
constexpr int kLongestUnbrokenRun = 30;

// Whether the line may break at this character: a space, but not one of the spaces that exist
// to hold their neighbours together.
bool AllowsABreak(QChar c) {
  return (c.isSpace() && c != QChar(0x00A0) && c != QChar(0x2007) && c != QChar(0x202F)) ||
         c == kZeroWidthSpace;
}

// The text as the box shows it: a break opportunity after every '/' and within every run of
// characters longer than kLongestUnbrokenRun, so that a long path wraps inside the box instead
// of making it wider than the screen. The marks are zero-width spaces: invisible, and only in
// this displayed copy.
QString WithLineBreakOpportunities(const QString& text) {
  QString shown;
  shown.reserve(text.size() + text.size() / kLongestUnbrokenRun + 8);
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
  int run = 0;
  for (qsizetype start = 0; start < text.size();) {
    qsizetype end = characters.toNextBoundary();
    if (end < 0) end = text.size();
    const QStringView character = QStringView(text).mid(start, end - start);
    const bool breaks = AllowsABreak(character.front());
    if (!breaks && run == kLongestUnbrokenRun) {
      shown += kZeroWidthSpace;
      run = 0;
    }
    shown += character;
    run = breaks ? 0 : run + 1;
    if (character == u'/' && end < text.size() && !text.at(end).isSpace()) {
      shown += kZeroWidthSpace;
      run = 0;
    }
    start = end;
  }
  return shown;
}

}  // namespace

// The title and every message are UTF-8 text for people; only the window's own texts are 8-bit
// text in the code page.
QString TitleText() {
  return Application ? QString::fromStdString(Application->Title()) : QString();
}

// A message box whose text is shown as it stands: text from outside (a device's error
// description) must never be read as markup. A long unbroken token wraps inside the box, and
// what the user copies from it is the text itself, without the marks that let it wrap.
void ShowBox(QMessageBox::Icon icon, const QString& title, const QString& text) {
  const QString shown = WithLineBreakOpportunities(text);
  QMessageBox box(icon, title, shown, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  box.setEscapeButton(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  // A copy of the box's text (or of a part of it) is put back on the clipboard without the
  // marks: a path pasted into a terminal must be the path.
  QClipboard* clipboard = QGuiApplication::clipboard();
  QObject::connect(clipboard, &QClipboard::changed, &box,
                   [clipboard, shown](QClipboard::Mode mode) {
                     const QString copied = clipboard->text(mode);
                     if (copied.contains(kZeroWidthSpace) && shown.contains(copied)) {
                       clipboard->setText(QString(copied).remove(kZeroWidthSpace), mode);
                     }
                   });
  box.exec();
}

void ShowMessage(const std::string& text) {
  ShowBox(QMessageBox::NoIcon, TitleText(), QString::fromStdString(text));
}
