#pragma once

// Answers the modal dialogs a test brings up: records what each showed and presses a key in
// it (Enter by default), as a user would.

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <string>
#include <vector>

namespace testing_support {

struct SeenDialog {
  std::string title;
  std::string text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::vector<std::string> buttons;
  bool modal = false;
  bool plainText = false;
};

class DialogAnswerer {
 public:
  explicit DialogAnswerer(Qt::Key key = Qt::Key_Return) : key_(key) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Answer(); });
    timer_.start();
  }

  std::vector<SeenDialog> seen;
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
    d.text = box->text().toStdString();
    d.icon = box->icon();
    d.modal = box->windowModality() == Qt::ApplicationModal;
    d.plainText = box->textFormat() == Qt::PlainText;
    for (QAbstractButton* b : box->buttons()) d.buttons.push_back(b->text().toStdString());
    seen.push_back(d);
    QTest::keyClick(box, key_);
  }

  Qt::Key key_;
  QTimer timer_;
  int repeats_ = 0;
};

}  // namespace testing_support
