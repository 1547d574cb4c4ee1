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

class CrossCheckTest : public testing_support::CliTest, public testing::WithParamInterface<Row> {
 protected:
  CrossCheckTest() {
    ole::CoInitialize();
    folder.Link(1, line.SlavePath());
    std::ofstream(folder.Path() + "/file") << "";
    folder.Link(2, folder.Path() + "/file");
    form = new TFrmMain(nullptr);
  }
  ~CrossCheckTest() override {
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

}  // namespace
