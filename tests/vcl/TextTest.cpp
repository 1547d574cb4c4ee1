// Texts for people in the GUI layer: error boxes keep every character and stay on the screen,
// and the title follows Unicode whatever the locale.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <cwctype>

#include "platform/ole/Errors.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Forms.h"
#include "tests/support/Dialogs.h"
#include "tests/support/Locale.h"

using testing_support::DialogAnswerer;
using testing_support::ScopedLocale;
using testing_support::SeenDialog;

namespace {

TEST(ErrorDisplay, JudgesTheLastCharacterNotItsLastByte) {
  const std::pair<std::string, std::string> rows[] = {
      {"Порт занят: ж", "Порт занят: ж."},
      {"Порт занят.", "Порт занят."},
      {"Порт занят (com3)", "Порт занят (com3)"},
      {"Erişim engellendi", "Erişim engellendi."},
      {"Готово 😀", "Готово 😀."},
      {"«цитата»", "«цитата»."},
      {"broken \xD0", "broken \xD0."},  // half a character still comes after the full stop
  };
  for (const auto& [message, shown] : rows) EXPECT_EQ(ErrorDisplayText(message), shown) << message;
}

TEST(ApplicationTitle, FollowsUnicodeCaseRulesWhateverTheLocale) {
  const ScopedLocale turkish("tr_TR.UTF-8");
  // The trap is armed: a lowercasing that asked this locale would make I a dotless i.
  ASSERT_EQ(std::towlower(L'I'), static_cast<std::wint_t>(0x0131));
  const std::pair<std::string, std::string> rows[] = {
      {"/opt/RÖLE.X86", "Röle"},
      {"/opt/ÇIKIŞ.X86", "Çikiş"},
      {"/opt/VOSTEM.EXE", "Vostem"},
      {"/usr/bin/vostem", "vostem"},
      {"/home/маша/РЕЛЕ.bin", "Реле"},
      {"/x/😀ABC", "😀abc"},  // the first character is a pair of 16-bit units
      {"/x/\xFF"
       "ABC",
       "\uFFFD"
       "abc"},  // a byte that is no UTF-8 is shown as such
  };
  for (const auto& [path, title] : rows) EXPECT_EQ(ApplicationTitleFor(path), title) << path;
}

TEST(StartupError, KeepsEveryCharacterOfTheMessage) {
  try {
    throw ole::EOleSysError("Класс не зарегистрирован: /home/маша/vostem", ole::E_FAIL);
  } catch (const std::exception& e) {
    const std::string text = StartupErrorText(e);
    EXPECT_EQ(text.rfind("Exception EOleSysError in module ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.find('\n')), "\nКласс не зарегистрирован: /home/маша/vostem.");
  }
}

// A path with one component of 283 characters, as a user's error box may show it.
std::string LongPathMessage() {
  std::string component;
  for (int i = 0; i < 283; ++i) component += i % 7 == 0 ? 'W' : 'a';
  return "Порт 1 (/home/маша/" + component + "/com1) не открыт: Нет такого файла или каталога";
}

struct BoxCase {
  const char* name;
  std::function<void(const std::string&)> show;
  std::function<std::string(const std::string&)> expectedText;
};

class ErrorBoxTest : public testing::TestWithParam<BoxCase> {};

// The box fits on the screen, its text is complete, and what the user copies from it is the
// text itself.
TEST_P(ErrorBoxTest, ALongPathWrapsInsideTheBoxAndCopiesWhole) {
  const std::string message = LongPathMessage();
  const std::string expected = GetParam().expectedText(message);
  QString copiedAll, copiedPart;
  DialogAnswerer dialogs;
  dialogs.inspect = [&](QMessageBox* box) {
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    QClipboard* clipboard = QGuiApplication::clipboard();
    label->setSelection(0, static_cast<int>(label->text().size()));
    QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
    copiedAll = clipboard->text();
    label->setSelection(5, 40);
    QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
    copiedPart = clipboard->text();
  };
  GetParam().show(message);
  ASSERT_EQ(dialogs.seen.size(), 1u);
  const SeenDialog& box = dialogs.seen[0];
  EXPECT_EQ(box.text, expected) << "every character is there";
  EXPECT_NE(box.shown, box.text) << "the shown copy has places to break the line";
  EXPECT_TRUE(box.screen.contains(box.frame))
      << "box " << box.frame.width() << "x" << box.frame.height() << " at " << box.frame.x() << ","
      << box.frame.y() << " on a screen of " << box.screen.width() << "x" << box.screen.height();
  EXPECT_LE(box.frame.width(), box.screen.width() * 3 / 4);
  EXPECT_EQ(copiedAll.toStdString(), expected);
  EXPECT_EQ(copiedPart, QString::fromStdString(expected).mid(5, copiedPart.size()));
  EXPECT_FALSE(copiedPart.contains(QChar(0x200B)));
  EXPECT_EQ(dialogs.stuck, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, ErrorBoxTest,
    testing::Values(BoxCase{"DefaultErrorDisplay",
                            [](const std::string& message) {
                              Application->ShowException(
                                  std::make_exception_ptr(Exception(message)));
                            },
                            [](const std::string& message) { return message + "."; }},
                    BoxCase{"MessageDialog",
                            [](const std::string& message) { ShowMessage(message); },
                            [](const std::string& message) { return message; }}),
    [](const testing::TestParamInfo<BoxCase>& info) { return info.param.name; });

TEST(ErrorBox, ShowsAnOrdinaryMessageAsItStands) {
  const std::string message = "Port 3 is busy: another program (pid 4242) has it open";
  DialogAnswerer dialogs;
  ShowMessage(message);
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].shown, message);
  EXPECT_EQ(dialogs.seen[0].title, "vostem");
}

}  // namespace
