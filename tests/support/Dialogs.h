#pragma once

// Answers the modal dialogs a test brings up: records what each showed and presses a key in
// it (Enter by default), as a user would.

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct SeenDialog {
  std::string title;
  std::string text;   // as the user reads and copies it
  std::string shown;  // as the box lays it out, with the marks where a long token may wrap
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::vector<std::string> buttons;
  bool modal = false;
  bool plainText = false;
  QRect frame;   // the box on the screen, frame included
  QRect screen;  // the screen's available area
};

class DialogAnswerer {
 public:
  explicit DialogAnswerer(Qt::Key key = Qt::Key_Return) : key_(key) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Answer(); });
    timer_.start();
  }

  std::vector<SeenDialog> seen;
  // Runs on each box before it is answered, for a test that acts on the box as a user would.
  std::function<void(QMessageBox*)> inspect;
  // Dialogs that did not go away on the key and had to be closed by force.
  int stuck = 0;

 private:
  void Answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    // A box at the address of an earlier one is a new box, so mark the ones already answered.
    if (box->property("answered").toBool()) {
      if (++repeats_ > 200) {
        ++stuck;
        box->done(0);
      }
      return;
    }
    box->setProperty("answered", true);
    repeats_ = 0;
    SeenDialog d;
    d.title = box->windowTitle().toStdString();
    d.shown = box->text().toStdString();
    d.text = QString(box->text()).remove(QChar(0x200B)).toStdString();
    d.icon = box->icon();
    d.modal = box->windowModality() == Qt::ApplicationModal;
    d.plainText = box->textFormat() == Qt::PlainText;
    for (QAbstractButton* b : box->buttons()) d.buttons.push_back(b->text().toStdString());
    d.frame = box->frameGeometry();
    d.screen = box->screen()->availableGeometry();
    seen.push_back(d);
    if (inspect) inspect(box);
    QTest::keyClick(box, key_);
  }

  Qt::Key key_;
  QTimer timer_;
  int repeats_ = 0;
};

}  // namespace testing_support
