// The window and vostemctl are two faces of one action: the same inputs must put the same bytes
// on the line and give the same messages. Each row runs through the window's action in-process
// (the real serial control on a pseudo-terminal) and through the real vostemctl program.

#include <fstream>

#include "app/Unit1.h"
#include "platform/ole/Registry.h"
#include "tests/cli/Cli.h"
#include "tests/support/Dialogs.h"
#include "tests/support/Pty.h"

using testing_support::DialogAnswerer;
using testing_support::PortFolder;
using testing_support::Pty;
using testing_support::RunResult;

namespace {

struct Row {
  const char* port;
  const char* address;
  const char* outputs;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << "port '" << r.port << "', address '" << r.address << "', outputs " << r.outputs;
}

// What one way of pressing did: the bytes on the line, the message shown and how it ended
// (0 sent, 1 an error of the serial control, 2 an input the rules refuse).
struct Outcome {
  std::string bytes, message;
  int status = 0;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "status " << o.status << ", " << o.bytes.size() << " bytes, message \"" << o.message
      << "\"";
}

// Presses through either face on a machine of the test's own making.
class Faces : public testing_support::CliTest {
 protected:
  Faces() {
    ole::CoInitialize();
    folder.Link(1, line.SlavePath());
    std::ofstream(folder.Path() + "/file") << "";
    folder.Link(2, folder.Path() + "/file");
    form = new TFrmMain(nullptr);
  }
  ~Faces() override {
    delete form;
    ole::CoUninitialize();
  }

  Outcome ThroughTheWindow(const Row& row) {
    form->TxtPort->SetText(row.port);
    form->TxtAddress->SetText(row.address);
    TCheckBox* boxes[] = {form->ChkOutput_1, form->ChkOutput_2, form->ChkOutput_3,
                          form->ChkOutput_4};
    for (int i = 0; i < 4; ++i) boxes[i]->SetChecked(row.outputs[i] == '1');
    DialogAnswerer dialogs;
    form->Button1->Click();
    EXPECT_EQ(dialogs.stuck, 0);
    Outcome o;
    o.bytes = line.Read(65536, 20);
    if (!dialogs.seen.empty()) {
      o.message = dialogs.seen.back().text;
      o.status = dialogs.seen.back().icon == QMessageBox::Critical ? 1 : 2;
    }
    return o;
  }

  Outcome ThroughVostemctl(const Row& row) {
    const RunResult r = Vostemctl({"set", "-p", row.port, "-a", row.address, row.outputs});
    EXPECT_EQ(r.out, "");
    Outcome o;
    o.bytes = line.Read(65536, 20);
    o.status = r.status;
    const std::string prefix = "vostemctl: ";
    if (!r.err.empty()) {
      EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
      EXPECT_EQ(r.err.back(), '\n') << r.err;
      o.message = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
    }
    return o;
  }

  PortFolder folder;
  Pty line;
  TFrmMain* form = nullptr;
};

class CrossCheckTest : public Faces, public testing::WithParamInterface<Row> {};

TEST_P(CrossCheckTest, TheWindowAndVostemctlSendAndSayTheSame) {
  const Outcome window = ThroughTheWindow(GetParam());
  const Outcome command = ThroughVostemctl(GetParam());
  EXPECT_EQ(window, command);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CrossCheckTest,
    testing::Values(
        // Sent.
        Row{"1", "12", "1010"}, Row{"  1", "$0C", "1111"}, Row{"$1", "255", "0000"},
        Row{"+1", "0", "0001"}, Row{"0001", "$FF", "0110"},
        // Refused by the rules for the two boxes, the port text first.
        Row{"x", "12", "1010"}, Row{"1 ", "12", "1010"}, Row{"", "", "1010"},
        Row{"65536", "1", "1010"}, Row{"-$1", "1", "1010"}, Row{"1", "256", "1010"},
        Row{"1", "-1", "1010"}, Row{"1", "12 ", "1010"}, Row{"1", "\t1", "1010"},
        Row{"1", "-2147483648", "1010"},
        // Refused by the serial control: port numbers it does not take, no device there, and a
        // path that is not a serial device.
        Row{"0", "12", "1010"}, Row{"256", "x", "1010"}, Row{"$FFFF", "12", "1010"},
        Row{"9", "12", "1010"}, Row{"2", "12", "1010"}));

// The same for a board the registry has at the port and address, with rules: the window and
// vostemctl refuse what they forbid with the same sentence, and send the same frames otherwise.
struct RuleRow {
  Row row;
  int status;  // as in Outcome
};

void PrintTo(const RuleRow& r, std::ostream* os) { PrintTo(r.row, os); }

class RulesCrossCheckTest : public Faces, public testing::WithParamInterface<RuleRow> {
 protected:
  RulesCrossCheckTest() {
    std::filesystem::create_directories(home.Path() + "/.config/vostem");
    std::ofstream(home.Path() + "/.config/vostem/boards.toml") << R"([[board]]
id = "shutter"
port = 1
address = 7
outputs = ["up", "down", "heater", { id = "fridge", keep = "on" }]
interlocks = [["up", "down"]]
dead_time = "20ms"
)";
  }
};

TEST_P(RulesCrossCheckTest, TheWindowAndVostemctlSendAndSayTheSame) {
  // Each face from the same known state: the first press on a board nobody recorded sends its
  // set off first, which the second press would not.
  const auto known = [this] {
    ASSERT_EQ(Vostemctl({"set", "shutter", "0001"}).status, 0);
    line.Read(65536, 20);
  };
  known();
  const Outcome window = ThroughTheWindow(GetParam().row);
  known();
  const Outcome command = ThroughVostemctl(GetParam().row);
  EXPECT_EQ(window, command);
  EXPECT_EQ(window.status, GetParam().status) << window.message;
  EXPECT_EQ(window.bytes.empty(), GetParam().status != 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RulesCrossCheckTest,
                         testing::Values(RuleRow{{"1", "7", "1001"}, 0},
                                         RuleRow{{"1", "$07", "1101"}, 2},
                                         RuleRow{{"1", "7", "1000"}, 2},
                                         RuleRow{{"1", "7", "0000"}, 2},
                                         RuleRow{{"1", "8", "1100"}, 0}));

}  // namespace
