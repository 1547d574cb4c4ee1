// The GUI layer's own rules: title, error texts, and the window definition reader.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <chrono>

#include "platform/ole/Errors.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/StdCtrls.h"

namespace {

// The title starts after the last slash and ends at the first full stop of what remains, so the
// stop in the folder name /a.b is ignored and Relay.Tool.bin gives Relay. The first letter keeps
// its case and the rest becomes lower case: VOSTEM gives Vostem, while vostem stays as it is. A
// name that begins with a full stop has nothing before it, so its title is empty.
TEST(ApplicationTitle, IsTheFileNameUpToItsFirstFullStopInNameCase) {
  const std::pair<std::string, std::string> rows[] = {
      {"/usr/bin/vostem", "vostem"},    {"/opt/VOSTEM.EXE", "Vostem"},
      {"/a.b/Relay.Tool.bin", "Relay"}, {"Vostem", "Vostem"},
      {"/x/ÄRÉLAIS", "Ärélais"},        {"/x/.hidden", ""},
  };
  for (const auto& [path, title] : rows) EXPECT_EQ(ApplicationTitleFor(path), title) << path;
}

// A full stop is added when the last character's code is greater than that of the full stop, 0x2E.
// The digit 2 (0x32) and the letter r (0x72) get one; a closing bracket (0x29), a space (0x20) and
// the full stop itself do not. An empty message has no last character and stays empty.
TEST(ErrorDisplay, AddsAFullStopOnlyAfterCharactersThatComeAfterIt) {
  const std::pair<std::string, std::string> rows[] = {
      {"Invalid port number", "Invalid port number."},
      {"Already ends.", "Already ends."},
      {"Busy (com3)", "Busy (com3)"},
      {"Code 42", "Code 42."},
      {"Trailing space ", "Trailing space "},
      {"Question?", "Question?."},  // the rule compares codes: ? comes after the full stop
      {"", ""},
  };
  for (const auto& [message, shown] : rows) EXPECT_EQ(ErrorDisplayText(message), shown) << message;
}

TEST(StartupError, NamesTheClassModuleAddressAndMessage) {
  try {
    ole::OleCheck(ole::REGDB_E_CLASSNOTREG);
  } catch (const std::exception& e) {
    const std::string text = StartupErrorText(e);
    EXPECT_EQ(text.rfind("Exception EOleSysError in module ", 0), 0u) << text;
    // The offsets below count from here: four characters of " at " and eight hex digits make 12,
    // then the full stop and newline bring the message to 14.
    const std::size_t at = text.find(" at ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + 12, 2), ".\n") << "eight hex digits: " << text;
    EXPECT_EQ(text.substr(at + 14), "Class not registered.");
  }
  // An exception from outside the GUI layer gets the same layout, and a message that already ends
  // in a full stop must not gain a second one.
  const std::runtime_error plain("ends with a stop.");
  EXPECT_NE(StartupErrorText(plain).find("\nends with a stop."), std::string::npos);
  EXPECT_EQ(StartupErrorText(plain).find("stop.."), std::string::npos);
}

TEST(DefinitionParser, ReadsEveryKindOfValue) {
  // The sample covers the joins between tokens: a doubled quote stands for one quote, #13#10
  // continues the string, a plus sign carries it over to the next line, and hex digits may be
  // split across lines, so 0aFF and 10 give three bytes.
  const DfmObject root = ParseDefinition(
      "object F: TF\n"
      "  A = -12\n"
      "  B = 'it''s'#13#10 +\n"
      "    ' more'\n"
      "  C = [x, y]\n"
      "  D = {0aFF\n"
      "       10}\n"
      "  E = ident.sub\n"
      "  object K: TK\n"
      "  end\n"
      "end\n");
  EXPECT_EQ(root.name, "F");
  // A fatal check, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(root.properties.size(), 5u);
  EXPECT_EQ(root.properties[0].value.integer, -12);
  EXPECT_EQ(root.properties[1].value.text, "it's\r\n more");
  EXPECT_EQ(root.properties[2].value.set, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(root.properties[3].value.bytes, (std::vector<std::uint8_t>{0x0A, 0xFF, 0x10}));
  EXPECT_EQ(root.properties[4].value.text, "ident.sub");
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].className, "TK");
}

TEST(DefinitionParser, NamesTheLineOfWhatIsWrong) {
  const std::pair<const char*, const char*> rows[] = {
      {"", "line 1: a name was expected"},
      {"object F: TF\n  A = 1\n", "line 3: 'end' of F is missing"},
      {"object F: TF\n  A = 'open\nend\n", "line 2: unterminated string"},
      {"object F: TF\n  A = {0}\nend\n", "odd number of hex digits"},
      {"object F: TF\n  A = 99999999999\nend\n", "number out of range"},
      {"object F: TF\n  A = #300\nend\n", "character code above 255"},
      {"object F: TF\nend\nend\n", "text after the last 'end'"},
      {"object F TF\nend\n", "':' was expected"},
  };
  for (const auto& [text, error] : rows) {
    try {
      ParseDefinition(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EReadError& e) {
      EXPECT_NE(e.Message().find(error), std::string::npos) << e.Message();
    }
  }
}

// A small window class whose definition each test supplies.
class TProbeForm : public TForm {
 public:
  // These initialisers run before the constructor body, so they cannot wipe out the pointers that
  // ReadDefinition binds.
  TCheckBox* Box = nullptr;
  TButton* Go = nullptr;
  int clicks = 0;
  explicit TProbeForm(TComponent* owner) : TForm(owner) {
    // Built once, on the first construction, and shared by later forms. It can be shared because
    // it holds pointers to members, not to one form's fields.
    static const TPublished<TProbeForm> published{
        "TProbeForm",
        {PublishedField("Box", &TProbeForm::Box, "TCheckBox"),
         PublishedField("Go", &TProbeForm::Go, "TButton")},
        {{"GoClick", &TProbeForm::GoClick}}};
    ReadDefinition(*this, published);
  }
  void GoClick(TObject*) { ++clicks; }
};

std::string definitionText;
const ResourceRegistration probeResource("TProbeForm", "");

// Call this before constructing a TProbeForm, whose constructor reads the definition. The children
// text must end with a newline, or the closing 'end' would join its last line.
void UseDefinition(const std::string& children) {
  definitionText = "object Probe: TProbeForm\n  Width = 100\n  Height = 100\n" + children + "end\n";
  RegisterResource("TProbeForm", definitionText);
}

// Box comes first in the text but has the higher TabOrder, so creation order and tab order differ
// and a test can tell them apart.
const char* kGood =
    "  object Box: TCheckBox\n    Caption = 'B'\n    TabOrder = 1\n  end\n"
    "  object Go: TButton\n    Caption = '&Go'\n    TabOrder = 0\n    OnClick = GoClick\n  end\n";

TEST(DefinitionReader, BindsFieldsAndEventsByName) {
  UseDefinition(kGood);
  TProbeForm form(nullptr);
  ASSERT_NE(form.Box, nullptr);
  EXPECT_EQ(form.Box->Caption(), "B");
  form.Go->Click();
  EXPECT_EQ(form.clicks, 1);
  ASSERT_EQ(form.TabOrderList().size(), 2u);
  EXPECT_EQ(form.TabOrderList()[0], form.Go);
}

// Several rows leave out Go or Box as well, yet expect the error about the property, event or
// duplicate name, so that error must not be hidden by the one for an unbound field.
TEST(DefinitionReader, AMissingOrMistypedPartStopsTheWindowFromOpening) {
  const std::pair<std::string, std::string> rows[] = {
      {"  object Go: TButton\n  end\n", "Field Box has no component"},
      {"  object Box: TButton\n  end\n  object Go: TButton\n  end\n",
       "Field Box is a TCheckBox, but the window definition makes it a TButton"},
      {std::string(kGood) + "  object X: TNoSuchClass\n  end\n", "Class TNoSuchClass not found"},
      {"  object Box: TCheckBox\n    Colour = 3\n  end\n", "Error reading Box.Colour"},
      {"  object Go: TButton\n    OnClick = Missing\n  end\n", "method Missing not found"},
      {"  object Box: TCheckBox\n    OnClick = GoClick\n  end\n", "event OnClick does not exist"},
      {"  object Box: TCheckBox\n  end\n  object Box: TCheckBox\n  end\n",
       "named Box already exists"},
  };
  for (const auto& [children, error] : rows) {
    UseDefinition(children);
    try {
      TProbeForm form(nullptr);
      // Reached only when the constructor returned normally. The failure is not fatal, so the
      // remaining rows still run.
      ADD_FAILURE() << "opened with: " << children;
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(error), std::string::npos) << e.Message();
    }
  }
}

// A wait inside an event handler keeps the program's events going (timers, painting) under a
// busy pointer, and lasts at least as long as asked, whatever ends the loop earlier.
TEST(ApplicationWait, RunsTheEventsAndLastsAtLeastItsTime) {
  using Clock = std::chrono::steady_clock;
  bool busy = false;
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    // Sampled inside the handler because the override pointer exists only while Wait runs; the
    // last tick's answer is the one kept.
    busy = QApplication::overrideCursor() != nullptr;
  });
  // A zero interval fires on each pass of the event loop, so ticks can grow only if Wait processes
  // events.
  timer.start(0);
  const Clock::time_point start = Clock::now();
  Application->Wait(std::chrono::milliseconds(50));
  const Clock::duration took = Clock::now() - start;
  timer.stop();
  EXPECT_GE(took, std::chrono::milliseconds(50));
  EXPECT_GT(ticks, 0) << "no timer ran during the wait";
  EXPECT_TRUE(busy) << "no busy pointer during the wait";
  // Qt keeps override pointers on a stack and returns null when it is empty, so this proves that
  // Wait removed the one it set.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy pointer stayed";
}

}  // namespace
