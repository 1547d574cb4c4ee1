// The main window on the offscreen platform: layout, focus, keys, scrolling, accessibility.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include "app/Unit1.h"
#include "tests/support/Dialogs.h"
#include "tests/support/RecordingControl.h"

using testing_support::DialogAnswerer;
using testing_support::ScopedRecordingControl;

namespace {

class WindowTest : public testing::Test {
 protected:
  // Members are built in declaration order, so the recording control is registered before the form
  // below is constructed. The destructor body deletes the form while this registration still
  // exists.
  ScopedRecordingControl registration{MSCommLib::CLASS_MSComm, MSCommLib::DIID_DMSCommEvents};
  testing_support::RecordingControl& control = *registration.control;
  TFrmMain* form = new TFrmMain(nullptr);
  QWidget* window = form->Window();

  WindowTest() {
    form->Show();
    window->activateWindow();
    // Qt reports a focus widget only while one of the application's windows is active, so every
    // focus helper below depends on this wait.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window));
  }
  ~WindowTest() override { delete form; }

  QWidget* Focused() const { return QApplication::focusWidget(); }
  // Maps Qt's focus widget back to the form's component by comparing widget pointers. The cast
  // skips components that are not controls, and null means that no control owns the focused
  // widget.
  TControl* FocusedControl() const {
    for (int i = 0; i < form->ComponentCount(); ++i) {
      auto* c = dynamic_cast<TControl*>(form->Components(i));
      if (c && c->Widget() == Focused()) return c;
    }
    return nullptr;
  }
  // The placeholder turns missing focus into a readable mismatch instead of a null dereference.
  std::string FocusedName() const {
    TControl* c = FocusedControl();
    return c ? c->Name() : "(none)";
  }

  // Whether the button was pressed since the last call: every press reads PortOpen at least.
  bool Pressed() {
    // An accelerator presses the button a little later, as if animated; the button shows down
    // until it does. Anything else posted by the key is handled after that.
    auto* button = static_cast<QAbstractButton*>(form->Button1->Widget());
    // Returns at once if the button is already up, and fails after five seconds if it stays down.
    EXPECT_TRUE(QTest::qWaitFor([button] { return !button->isDown(); }, 5000));
    QApplication::processEvents();
    const bool pressed = !control.calls.empty();
    // Emptying the record makes the next answer cover only what happens from here on.
    control.calls.clear();
    return pressed;
  }

  // Scales a designed value the way the window was scaled for this machine's font.
  int Design(int value) const {
    // The multiplication is done in double and rounded once at the end. With text heights of 16
    // actual and 13 designed, 89 becomes 109.54 and then 110, where integer division would give
    // 109.
    return static_cast<int>(std::lround(static_cast<double>(value) * form->ActualTextHeight() /
                                        form->DesignTextHeight()));
  }
};

TEST_F(WindowTest, OpensAsDefined) {
  EXPECT_EQ(form->Caption(), "Vostem");
  EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(203, 107));
  EXPECT_EQ(window->frameGeometry().size(), QSize(112, 209));
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  // The mask is nonzero if even one of the three hints is set, so this single check rules out all
  // of them.
  EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                        Qt::WindowContextHelpButtonHint));
  // Compared as a whole value because Qt's other window types, tools included, also contain the
  // Window bit; testing that bit alone would accept them.
  EXPECT_EQ(window->windowType(), Qt::Window) << "a tool window would leave the taskbar";

  for (TCheckBox* box :
       {form->ChkOutput_1, form->ChkOutput_2, form->ChkOutput_3, form->ChkOutput_4}) {
    EXPECT_FALSE(box->Checked());
    EXPECT_FALSE(static_cast<QCheckBox*>(box->Widget())->isTristate());
  }
  EXPECT_EQ(form->TxtPort->Text(), "");
  EXPECT_EQ(form->TxtAddress->Text(), "");
  EXPECT_EQ(FocusedName(), "ChkOutput_1");
  EXPECT_FALSE(form->MSComm1->Visible());
  EXPECT_TRUE(control.calls.empty()) << "the control is untouched until the first press";
}

TEST_F(WindowTest, ControlsSitWhereTheDefinitionPutsThem) {
  struct Row {
    TControl* control;
    int left, top, width, height;
    const char* caption;
  };
  const Row rows[] = {
      {form->ChkOutput_1, 8, 8, 65, 17, "Output 1"},
      {form->ChkOutput_2, 8, 32, 65, 17, "Output 2"},
      {form->ChkOutput_3, 8, 56, 65, 17, "Output 3"},
      {form->ChkOutput_4, 8, 80, 65, 17, "Output 4"},
      {form->TxtPort, 8, 120, 41, 21, nullptr},
      {form->TxtAddress, 56, 120, 41, 21, nullptr},
      {form->Button1, 8, 152, 89, 25, "&Set Outputs"},
  };
  // Position and size are scaled and rounded separately, so a right edge is the sum of two rounded
  // numbers and not the rounded design edge.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.control->Name());
    EXPECT_EQ(row.control->Left(), Design(row.left));
    EXPECT_EQ(row.control->Top(), Design(row.top));
    EXPECT_EQ(row.control->Width(), Design(row.width));
    EXPECT_EQ(row.control->Height(), Design(row.height));
  }
  EXPECT_EQ(form->ChkOutput_1->Caption(), "Output 1");
  EXPECT_EQ(form->Button1->Caption(), "&Set Outputs");
  // Labels size themselves to their text; their places are fixed.
  EXPECT_EQ(form->Label1->Caption(), "Port");
  EXPECT_EQ(QPoint(form->Label1->Left(), form->Label1->Top()), QPoint(Design(8), Design(104)));
  EXPECT_EQ(QPoint(form->Label2->Left(), form->Label2->Top()), QPoint(Design(56), Design(104)));
  // Nothing is cut off: every caption fits the room its control gives it.
  for (TCheckBox* box :
       {form->ChkOutput_1, form->ChkOutput_2, form->ChkOutput_3, form->ChkOutput_4}) {
    auto* w = static_cast<QCheckBox*>(box->Widget());
    QStyleOptionButton option;
    option.initFrom(w);
    option.text = w->text();
    // The style reports what is left for the text once the check mark and its spacing are taken
    // out, which is narrower than the widget itself.
    const QRect room = w->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, w);
    EXPECT_LE(w->fontMetrics().horizontalAdvance(w->text()), room.width()) << box->Name();
  }
  auto* button = static_cast<QPushButton*>(form->Button1->Widget());
  // The ampersand is left out because it marks the accelerator and is not drawn. The margin counts
  // twice, once for each side.
  EXPECT_LE(button->fontMetrics().horizontalAdvance("Set Outputs") +
                2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin),
            button->width());
  for (TLabel* label : {form->Label1, form->Label2}) {
    EXPECT_LE(label->Widget()->sizeHint().width(), label->Width()) << label->Name();
  }
}

// Focus starts on ChkOutput_1, so the seventh Tab wraps back to it and the Backtab wraps the other
// way, to Button1. Keys go to whatever has focus at that moment, so one wrong stop also upsets the
// steps after it.
TEST_F(WindowTest, TabVisitsTheControlsInOrderAndSkipsLabels) {
  const std::vector<std::string> expected = {"ChkOutput_2", "ChkOutput_3", "ChkOutput_4", "TxtPort",
                                             "TxtAddress",  "Button1",     "ChkOutput_1"};
  for (const std::string& name : expected) {
    QTest::keyClick(Focused(), Qt::Key_Tab);
    EXPECT_EQ(FocusedName(), name);
  }
  QTest::keyClick(Focused(), Qt::Key_Backtab);
  EXPECT_EQ(FocusedName(), "Button1");
  EXPECT_EQ(form->Label1->Widget()->focusPolicy(), Qt::NoFocus);
}

TEST_F(WindowTest, KeysPressTheButtonOnlyWhereTheyShould) {
  DialogAnswerer dialogs;  // every press here ends in the port message
  struct Row {
    TControl* focus;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool presses;
  };
  // A bare S acts as the accelerator unless an edit box has focus, while Alt+S works from there
  // too. Return presses only when the button itself has focus, and Escape never does.
  const Row rows[] = {
      {form->ChkOutput_2, Qt::Key_S, Qt::AltModifier, true},
      {form->TxtPort, Qt::Key_S, Qt::AltModifier, true},
      {form->Button1, Qt::Key_S, Qt::AltModifier, true},
      {form->ChkOutput_3, Qt::Key_S, Qt::NoModifier, true},
      {form->ChkOutput_3, Qt::Key_S, Qt::ShiftModifier, true},
      {form->Button1, Qt::Key_S, Qt::NoModifier, true},
      {form->TxtAddress, Qt::Key_S, Qt::NoModifier, false},
      {form->Button1, Qt::Key_Return, Qt::NoModifier, true},
      {form->Button1, Qt::Key_Enter, Qt::KeypadModifier, true},
      {form->Button1, Qt::Key_Space, Qt::NoModifier, true},
      {form->Button1, Qt::Key_Escape, Qt::NoModifier, false},
      {form->ChkOutput_1, Qt::Key_Return, Qt::NoModifier, false},
      {form->TxtPort, Qt::Key_Return, Qt::NoModifier, false},
      {form->TxtPort, Qt::Key_Escape, Qt::NoModifier, false},
      {form->ChkOutput_1, Qt::Key_A, Qt::NoModifier, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.focus->Name() + " key " + std::to_string(row.key));
    form->TxtPort->SetText("");
    window->activateWindow();
    // A press in the previous row opened a dialog, which can take activation away from the window;
    // without it the focus check below would fail.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    row.focus->Widget()->setFocus();
    ASSERT_EQ(Focused(), row.focus->Widget());
    // Cleared after the focus change, so that Pressed() sees only calls caused by the key.
    control.calls.clear();
    if (row.key == Qt::Key_Space) {
      // A Qt button goes down when Space is pressed and clicks when it is released, so both halves
      // are needed.
      QTest::keyPress(Focused(), Qt::Key_Space);
      QTest::keyRelease(Focused(), Qt::Key_Space);
    } else {
      QTest::keyClick(Focused(), static_cast<Qt::Key>(row.key), row.modifiers);
    }
    EXPECT_EQ(Pressed(), row.presses);
  }
  // The loop resets the port text but not this one, so it gathers whatever the rows type here. A
  // single "s" shows that the one bare S row typed and that no other key leaked in.
  EXPECT_EQ(form->TxtAddress->Text(), "s") << "S is text in an edit box";
  EXPECT_EQ(dialogs.stuck, 0);
}

TEST_F(WindowTest, ScrollBarsComeAndGoWithTheWindowSize) {
  auto* scroll = static_cast<QScrollArea*>(window);
  const QPoint buttonAt(form->Button1->Left(), form->Button1->Top());
  // Smaller than the content both ways: in design units the button reaches 97 across (8 + 89) and
  // 177 down (152 + 25).
  window->resize(60, 80);
  QApplication::processEvents();
  EXPECT_TRUE(scroll->horizontalScrollBar()->isVisible());
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
  EXPECT_EQ(QPoint(form->Button1->Left(), form->Button1->Top()), buttonAt) << "nothing moves";
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  QApplication::processEvents();
  // Rows count from zero, so Height() - 1 is the button's last one. Only the vertical bar was
  // moved, which is why the left edge is tested: it starts near the window's left side.
  EXPECT_TRUE(scroll->viewport()->rect().contains(
      form->Button1->Widget()->mapTo(scroll->viewport(), QPoint(0, form->Button1->Height() - 1))))
      << "the hidden part can be scrolled into view";
  // Larger than the content both ways, so neither bar has anything left to scroll.
  window->resize(200, 300);
  QApplication::processEvents();
  EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
  EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
  EXPECT_EQ(QPoint(form->Button1->Left(), form->Button1->Top()), buttonAt);
  EXPECT_EQ(form->Button1->Width(), Design(89)) << "nothing resizes";
}

// The button's name drops the accelerator's ampersand. The edit boxes are empty and have no
// caption, so their names have to come from elsewhere; "Port" is also the caption of Label1.
TEST_F(WindowTest, AssistiveTechnologyHearsEveryControlsName) {
  const std::pair<TControl*, QString> rows[] = {
      {form->ChkOutput_1, "Output 1"}, {form->ChkOutput_4, "Output 4"}, {form->TxtPort, "Port"},
      {form->TxtAddress, "Address"},   {form->Button1, "Set Outputs"},
  };
  for (const auto& [c, name] : rows) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c->Widget());
    // Must stop the test here, since the next line dereferences the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), name) << c->Name();
  }
}

TEST_F(WindowTest, DialogsAreDismissedByEnterAndEscapeAlike) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    // A fresh answerer for each key, so its count covers one press only. The text "x" is not a
    // port number, so the press ends in a message.
    DialogAnswerer dialogs(key);
    form->TxtPort->SetText("x");
    form->Button1->Click();
    EXPECT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.stuck, 0);
  }
}

}  // namespace
