// The window follows the rules of the board the registry has at its port and address: outputs
// they forbid show the message box and send nothing, a swap within an interlock goes out as two
// frames with the dead time between them, and the window keeps painting while it waits.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QEvent>
#include <QTest>
#include <QTimer>
#include <fstream>

#include "app/Unit1.h"
#include "platform/ole/Variant.h"
#include "state/Store.h"
#include "tests/support/Dialogs.h"
#include "tests/support/RecordingControl.h"
#include "tests/support/TempFolder.h"

using namespace ole;
using testing_support::DialogAnswerer;
using testing_support::ScopedEnv;
using testing_support::ScopedRecordingControl;
using testing_support::ScriptedError;
using testing_support::TempFolder;

namespace {

constexpr char kShutterLine[] = "/dev/serial/by-id/usb-Test_Relay_Board-if00-port0";

// The shutter of the registry's documentation, with a kept fridge, at port 1 address 7.
std::string Shutter(const char* deadTime) {
  return std::string(R"([[board]]
id = "shutter"
port = 1
address = 7
outputs = ["up", "down", "heater", { id = "fridge", keep = "on" }]
interlocks = [["up", "down"]]
dead_time = ")") +
         deadTime + "\"\n";
}

// The frame that sets board 7 to `outputs` ("0101", output 1 first).
std::string ShutterFrame(const char* outputs) {
  return {'\x07', static_cast<char>(relay::Outputs::Parse(outputs)->Mask())};
}

// Counts the paint events of the application's widgets.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

class RulesTest : public testing::Test {
 protected:
  RulesTest() {
    std::filesystem::create_symlink(kShutterLine, ports / "com1");
    WriteRegistry(Shutter("20ms"));
  }
  ~RulesTest() override { delete form; }

  void WriteRegistry(const std::string& text) {
    std::ofstream(registryFile) << text;
    chmod(registryFile.c_str(), 0600);
  }

  void Tick(const char* outputs, const char* address = "7") {
    form->TxtPort->SetText("1");
    form->TxtAddress->SetText(address);
    form->ChkOutput_1->SetChecked(outputs[0] == '1');
    form->ChkOutput_2->SetChecked(outputs[1] == '1');
    form->ChkOutput_3->SetChecked(outputs[2] == '1');
    form->ChkOutput_4->SetChecked(outputs[3] == '1');
  }
  void Press(const char* outputs, const char* address = "7") {
    Tick(outputs, address);
    form->Button1->Click();
    QApplication::processEvents();
    EXPECT_EQ(dialogs.stuck, 0);
  }
  // Sets the board to `outputs`, as the start of a test, and forgets what that sent.
  void Known(const char* outputs) {
    Press(outputs);
    ASSERT_TRUE(dialogs.seen.empty()) << dialogs.seen[0].text;
    ASSERT_EQ(Remembered().board.outputs.Text(), outputs);
    control.calls.clear();
  }

  // The frames handed to the control since the last clear, as bytes.
  std::vector<std::string> Frames() const {
    std::vector<std::string> frames;
    for (const auto& call : control.calls) {
      if (call.id != 25 || call.args.size() != 1) continue;
      std::string bytes;
      for (char16_t c : call.args[0].String().Text()) bytes += static_cast<char>(c);
      frames.push_back(bytes);
    }
    return frames;
  }
  bool Opened() const {
    for (const auto& call : control.calls) {
      if (call.id == 20 && call.kind != DISPATCH_PROPERTYGET && call.args.size() == 1 &&
          call.args[0] == Variant::Bool(true)) {
        return true;
      }
    }
    return false;
  }
  std::string Ticks() const {
    std::string text;
    for (TCheckBox* box :
         {form->ChkOutput_1, form->ChkOutput_2, form->ChkOutput_3, form->ChkOutput_4}) {
      text += box->Checked() ? '1' : '0';
    }
    return text;
  }
  state::Recalled Remembered() const { return state::Store(states.Path()).Read(kShutterLine, 7); }

  TempFolder ports{"vostem-ports"}, states{"vostem-states"}, config{"vostem-config"};
  std::string registryFile = config.Path() + "/boards.toml";
  ScopedEnv portDir{"VOSTEM_PORT_DIR", ports.Path()};
  ScopedEnv stateDir{"VOSTEM_STATE_DIR", states.Path()};
  ScopedEnv boards{"VOSTEM_BOARDS", registryFile};
  ScopedRecordingControl registration{MSCommLib::CLASS_MSComm, MSCommLib::DIID_DMSCommEvents};
  testing_support::RecordingControl& control = *registration.control;
  TFrmMain* form = new TFrmMain(nullptr);
  DialogAnswerer dialogs;
};

struct Forbidden {
  const char* name;
  const char* outputs;
  const char* says;
};

class ForbiddenTest : public RulesTest, public testing::WithParamInterface<Forbidden> {};

TEST_P(ForbiddenTest, ShowsTheRuleInTheMessageBoxAndSendsNothing) {
  Known("0001");
  Press(GetParam().outputs);
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].text, std::string(GetParam().says) + ". Nothing was sent.");
  EXPECT_EQ(dialogs.seen[0].icon, QMessageBox::NoIcon) << "the message box, as for a bad address";
  EXPECT_TRUE(Frames().empty());
  EXPECT_FALSE(Opened()) << "the port was opened";
  EXPECT_EQ(Ticks(), GetParam().outputs) << "the ticks stay for the next try";
  EXPECT_EQ(Remembered().board.outputs.Text(), "0001");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ForbiddenTest,
    testing::Values(
        Forbidden{"BothOfAnInterlock", "1101",
                  "up and down would be on at once, but at most one of up, down may be on (an "
                  "interlock of board \"shutter\")"},
        Forbidden{"AKeptOutputOff", "1000",
                  "fridge is kept on (board \"shutter\") and is never switched"},
        Forbidden{"AllOff", "0000", "fridge is kept on (board \"shutter\") and is never switched"}),
    [](const testing::TestParamInfo<Forbidden>& info) { return info.param.name; });

TEST_F(RulesTest, OnlyTheBoardAtItsPlaceHasItsRules) {
  // Board 8 on the same line is not in the registry.
  Press("1100", "8");
  EXPECT_TRUE(dialogs.seen.empty()) << dialogs.seen[0].text;
  EXPECT_EQ(Frames(), (std::vector<std::string>{{'\x08', '\xC0'}}));
}

TEST_F(RulesTest, TheRegistryIsReadAtEachPress) {
  WriteRegistry("");
  Known("1100");
  WriteRegistry(Shutter("20ms"));
  Press("1101");
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_NE(dialogs.seen[0].text.find("at most one of up, down"), std::string::npos);
  EXPECT_TRUE(Frames().empty());
}

TEST_F(RulesTest, ASwapWithinAnInterlockIsTwoFramesTheFirstSwitchingOff) {
  Known("1001");
  Press("0101");
  EXPECT_TRUE(dialogs.seen.empty()) << dialogs.seen[0].text;
  EXPECT_EQ(Frames(), (std::vector<std::string>{ShutterFrame("0001"), ShutterFrame("0101")}));
  EXPECT_EQ(Ticks(), "0101");
  const state::Recalled remembered = Remembered();
  EXPECT_EQ(remembered.board.outputs.Text(), "0101");
  EXPECT_TRUE(remembered.board.confirmed);
  // A frame that switches neither of the set on again is one frame.
  control.calls.clear();
  Press("0111");
  EXPECT_EQ(Frames(), (std::vector<std::string>{ShutterFrame("0111")}));
}

// During the dead time the window's events are handled: it paints and its timers run, between
// the two frames.
TEST_F(RulesTest, TheWindowKeepsPaintingThroughTheDeadTime) {
  WriteRegistry(Shutter("1s"));
  form->Show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Window()));
  Known("1001");
  PaintCounter counter;
  QApplication::instance()->installEventFilter(&counter);
  std::vector<std::string> framesWhenPainted;
  int paintsBefore = -1;
  // Due before the wait's end, so handled inside it.
  QTimer::singleShot(0, [&] {
    paintsBefore = counter.paints;
    form->Window()->update();
    QTimer::singleShot(0, [&] {
      if (counter.paints > paintsBefore) framesWhenPainted = Frames();
    });
  });
  Press("0101");
  QApplication::instance()->removeEventFilter(&counter);
  EXPECT_TRUE(dialogs.seen.empty()) << dialogs.seen[0].text;
  EXPECT_GE(paintsBefore, 0) << "no timer ran during the press";
  EXPECT_EQ(framesWhenPainted, (std::vector<std::string>{ShutterFrame("0001")}))
      << "the window painted between the two frames";
  EXPECT_EQ(Frames(), (std::vector<std::string>{ShutterFrame("0001"), ShutterFrame("0101")}));
}

// When the first of two frames went out and the second did not, the ticks show the board.
TEST_F(RulesTest, TheTicksShowTheBoardWhenOnlyTheFirstFrameWentOut) {
  WriteRegistry(Shutter("200ms"));
  Known("1001");
  // The port fails to open from the dead time on.
  QTimer::singleShot(0, [&] {
    ScriptedError error{u"Port 1 is in use by another program."};
    error.onlyFor = Variant::Bool(true);
    control.failPut[20] = error;
  });
  Press("0101");
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].text, "Port 1 is in use by another program.");
  EXPECT_EQ(Frames(), (std::vector<std::string>{ShutterFrame("0001")}));
  EXPECT_EQ(Ticks(), "0001") << "up went off, down never went on";
  EXPECT_EQ(Remembered().board.outputs.Text(), "0001");
}

// The board at the port is looked up again before the second frame: a port linked to another
// line meanwhile gets neither that frame nor this board's rules.
TEST_F(RulesTest, APortRelinkedDuringTheDeadTimeGetsNoSecondFrame) {
  WriteRegistry(Shutter("200ms"));
  Known("1001");
  QTimer::singleShot(0, [&] {
    std::filesystem::remove(ports / "com1");
    std::filesystem::create_symlink("/dev/serial/by-id/usb-Other_Board-if00-port0", ports / "com1");
  });
  Press("0101");
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].text,
            "Port 1 was linked to another line between the two frames of an interlock: only the "
            "first, which switched the others of its set off, was sent. Try again.");
  EXPECT_EQ(Frames(), (std::vector<std::string>{ShutterFrame("0001")}));
  EXPECT_EQ(Ticks(), "0001");
  EXPECT_EQ(Remembered().board.outputs.Text(), "0001");
}

struct Unreadable {
  const char* name;
  const char* registry;
  mode_t mode;
  const char* says;
};

class UnreadableTest : public RulesTest, public testing::WithParamInterface<Unreadable> {};

// vostemctl goes on unchecked and says so on standard error; the window's user sees no such
// line, so the window sends nothing and its box says what is wrong and where.
TEST_P(UnreadableTest, ARegistryThatCannotBeReadSendsNothing) {
  WriteRegistry(GetParam().registry);
  chmod(registryFile.c_str(), GetParam().mode);
  Press("1100");
  ASSERT_EQ(dialogs.seen.size(), 1u);
  const std::string& text = dialogs.seen[0].text;
  EXPECT_EQ(dialogs.seen[0].icon, QMessageBox::Critical)
      << "the error box, as for the state folder";
  EXPECT_EQ(text.rfind(registryFile, 0), 0u) << text;
  EXPECT_NE(text.find(GetParam().says), std::string::npos) << text;
  EXPECT_NE(text.find(". Nothing was sent: the rules of port 1's board 7 cannot be checked"),
            std::string::npos)
      << text;
  EXPECT_TRUE(Frames().empty());
  EXPECT_FALSE(Opened());
  EXPECT_EQ(Remembered().status, state::Recalled::Status::kNone);
}

INSTANTIATE_TEST_SUITE_P(
    Registries, UnreadableTest,
    testing::Values(Unreadable{"AnInterlockOfAnUnknownOutput",
                               "[[board]]\nid = \"b\"\nport = 2\naddress = 1\noutputs = [\"a\", "
                               "\"b\"]\ninterlocks = [[\"a\", \"c\"]]\n",
                               0600, ":6"},
                    Unreadable{"WritableByOthers", "", 0666, "chmod"}),
    [](const testing::TestParamInfo<Unreadable>& info) { return info.param.name; });

}  // namespace
