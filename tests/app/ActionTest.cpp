// The set-outputs action against a recording control: the exact property calls of each press.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "app/Unit1.h"
#include "platform/ole/CodePage.h"
#include "platform/ole/Errors.h"
#include "tests/support/Dialogs.h"
#include "tests/support/Locale.h"
#include "tests/support/RecordingControl.h"

using namespace ole;
using testing_support::DialogAnswerer;
using testing_support::RecordedCall;
using testing_support::ScopedLocale;
using testing_support::ScopedRecordingControl;
using testing_support::ScriptedError;

namespace {

// A call as the test writes it down: "put 4 I2 1", "get 20"; frame bytes always in hex.
std::string Describe(const RecordedCall& call) {
  std::string text =
      (call.kind == DISPATCH_PROPERTYGET ? "get " : "put ") + std::to_string(call.id);
  // A call without arguments, as a get is, ends after its id.
  if (call.args.size() == 1) {
    const Variant& v = call.args[0];
    switch (v.Type()) {
      case VT_I2:
        // Read back as signed 16 bits, so port -1 is written "-1" and not "65535".
        text += " I2 " + std::to_string(static_cast<std::int16_t>(v.Bits()));
        break;
      case VT_BOOL:
        // An automation boolean is true as 0xFFFF and false as 0. Another value, such as 1, is
        // written " bool?" and so matches no expected call.
        text += v.Bits() == 0xFFFF ? " true" : v.Bits() == 0 ? " false" : " bool?";
        break;
      case VT_BSTR: {
        text += " \"";
        for (char16_t c : v.String().Text()) {
          char hex[8];
          // Property 25 carries the frame, whose bytes may happen to be printable: address 65
          // would otherwise show as "A" and not as \x41.
          if (c >= 0x20 && c < 0x7F && call.id != 25)
            text += static_cast<char>(c);
          else
            snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c)), text += hex;
        }
        text += "\"";
        break;
      }
      default:
        // An unexpected type is written with its number, so the comparison fails and shows what
        // was passed.
        text += " type " + std::to_string(v.Type());
    }
  }
  return text;
}

class ActionTest : public testing::Test {
 protected:
  ScopedRecordingControl registration{MSCommLib::CLASS_MSComm, MSCommLib::DIID_DMSCommEvents};
  testing_support::RecordingControl& control = *registration.control;
  TFrmMain* form = new TFrmMain(nullptr);

  // The form is deleted in the destructor's body, before the members go, so the recording control
  // is still registered while the form is torn down.
  ~ActionTest() override { delete form; }

  // Sets every input, so a row in a loop keeps nothing from the row before; outputs not given are
  // switched off.
  void Fill(const std::string& port, const std::string& address, bool o1 = false, bool o2 = false,
            bool o3 = false, bool o4 = false) {
    form->TxtPort->SetText(port);
    form->TxtAddress->SetText(address);
    form->ChkOutput_1->SetChecked(o1);
    form->ChkOutput_2->SetChecked(o2);
    form->ChkOutput_3->SetChecked(o3);
    form->ChkOutput_4->SetChecked(o4);
  }

  // Presses the button as the user does; dialogs are answered and recorded.
  std::vector<std::string> Press(DialogAnswerer& dialogs) {
    // Drops the calls of earlier presses and checks, so the result covers this press alone. The
    // caller's `dialogs` must already exist, because an error box opens during the click.
    control.calls.clear();
    form->Button1->Click();
    QApplication::processEvents();
    EXPECT_EQ(dialogs.stuck, 0);
    std::vector<std::string> calls;
    for (const RecordedCall& c : control.calls) calls.push_back(Describe(c));
    return calls;
  }
};

using Calls = std::vector<std::string>;

const Calls kGoodPressTail = {"put 20 true", "put 25 \"\\x0C\\xA0\"", "put 20 false", "get 20"};

TEST_F(ActionTest, AGoodPressSendsTheFrameBetweenOpenAndClose) {
  DialogAnswerer dialogs;
  Fill("1", "12", true, false, true, false);
  // The frame is the address byte and then the mask: 12 is 0x0C, and outputs 1 to 4 are 0x80,
  // 0x40, 0x20 and 0x10, so 1 and 3 give 0xA0. The last "get 20" asks whether the port is still
  // open; it is not, so no second close follows.
  EXPECT_EQ(Press(dialogs), (Calls{"put 4 I2 1", "put 23 \"2400,N,8,1\"", "put 20 true",
                                   "put 25 \"\\x0C\\xA0\"", "put 20 false", "get 20"}));
  EXPECT_TRUE(dialogs.seen.empty());
  EXPECT_EQ(form->TxtPort->Text(), "1") << "the window is left as it was";
  EXPECT_TRUE(form->ChkOutput_1->Checked());
}

TEST_F(ActionTest, FramesCarryTheAddressByteAndTheMask) {
  struct Row {
    std::string port, address;
    bool o1, o2, o3, o4;
    Calls calls;
  };
  // Accepted spellings and limits: leading spaces, `$` for hexadecimal ($10 is 16), a plus sign,
  // the address limits 0 and 255, and negative ports down to -32768, the lowest signed 16-bit
  // value.
  const Row rows[] = {
      {"  3",
       "$10",
       false,
       false,
       false,
       false,
       {"put 4 I2 3", "put 23 \"2400,N,8,1\"", "put 20 true", "put 25 \"\\x10\\x00\"",
        "put 20 false", "get 20"}},
      {"$FF",
       "0",
       true,
       true,
       true,
       true,
       {"put 4 I2 255", "put 23 \"2400,N,8,1\"", "put 20 true", "put 25 \"\\x00\\xF0\"",
        "put 20 false", "get 20"}},
      {"-1",
       "255",
       false,
       true,
       false,
       true,
       {"put 4 I2 -1", "put 23 \"2400,N,8,1\"", "put 20 true", "put 25 \"\\xFF\\x50\"",
        "put 20 false", "get 20"}},
      {"-32768",
       "+7",
       false,
       false,
       false,
       false,
       {"put 4 I2 -32768", "put 23 \"2400,N,8,1\"", "put 20 true", "put 25 \"\\x07\\x00\"",
        "put 20 false", "get 20"}},
  };
  for (const Row& row : rows) {
    DialogAnswerer dialogs;
    Fill(row.port, row.address, row.o1, row.o2, row.o3, row.o4);
    EXPECT_EQ(Press(dialogs), row.calls) << row.port << " / " << row.address;
    EXPECT_TRUE(dialogs.seen.empty());
  }
}

TEST_F(ActionTest, ABadPortIsReportedBeforeTheControlIsTouched) {
  // Numbers out of range must be refused, not cut to 16 bits: 65537 would become port 1 and -32769
  // port 32767. Trailing spaces are refused, though leading ones are accepted.
  for (const char* port :
       {"", "   ", "3 ", "3a", "-$10", "-2147483648", "65536", "65537", "-32769", "$80000000"}) {
    DialogAnswerer dialogs;
    // The address is bad as well, so the single message about the port shows that the port is
    // checked first.
    Fill(port, "bad address too");
    EXPECT_EQ(Press(dialogs), (Calls{"get 20"})) << "port \"" << port << "\"";
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].text, "Invalid communications port");
    EXPECT_EQ(dialogs.seen[0].title, "vostem");
    EXPECT_EQ(dialogs.seen[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(dialogs.seen[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_TRUE(dialogs.seen[0].modal);
  }
}

TEST_F(ActionTest, ABadAddressIsReportedAfterPortAndSettingsButBeforeOpening) {
  // Cut to one byte, 256 would address board 0, 300 board 44 and -1 board 255, so these must be
  // refused and not wrapped.
  for (const char* address : {"", "12 ", "256", "300", "-1", "$80000000", "-2147483648", "\t1"}) {
    DialogAnswerer dialogs;
    Fill("2", address, true);
    // Port and settings are already put when the address is checked, but there is no "put 20
    // true": the port was never opened.
    EXPECT_EQ(Press(dialogs), (Calls{"put 4 I2 2", "put 23 \"2400,N,8,1\"", "get 20"}))
        << "address \"" << address << "\"";
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].text, "Invalid board address");
  }
}

// One step of the press that fails. `value` narrows the failure to one value put, which opening
// and closing need because both put property 20; without it, any put of `id` fails. `name` becomes
// part of the test's name.
struct StepFailure {
  const char* name;
  DISPID id;
  std::optional<Variant> value;
  Calls calls;
};

class ActionStepFailureTest : public ActionTest, public testing::WithParamInterface<StepFailure> {};

TEST_P(ActionStepFailureTest, TheErrorIsShownAndThePortEndsClosed) {
  ScriptedError error{u"Port 1 (/dev/ttyS0) is in use by another program."};
  error.onlyFor = GetParam().value;
  // Fails once only, so the close during cleanup and the whole next press can succeed.
  error.times = 1;
  control.failPut[GetParam().id] = error;
  DialogAnswerer dialogs;
  Fill("1", "12", true, false, true, false);
  EXPECT_EQ(Press(dialogs), GetParam().calls);
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].text, "Port 1 (/dev/ttyS0) is in use by another program.");
  EXPECT_EQ(dialogs.seen[0].icon, QMessageBox::Critical);
  EXPECT_EQ(dialogs.seen[0].title, "vostem");
  EXPECT_TRUE(dialogs.seen[0].plainText);
  EXPECT_FALSE(form->MSComm1->PortOpen());

  // The window stays usable: the next press goes through.
  DialogAnswerer next;
  // As many calls as a good press makes, from port to final check; the fields still hold the first
  // press's input.
  EXPECT_EQ(Press(next).size(), 6u);
  EXPECT_TRUE(next.seen.empty());
}

// After an error the action reads property 20 and closes only if the port is open. Up to a failed
// open, the list therefore ends with "get 20". A failed output adds "put 20 false", and a failed
// close is tried a second time.
INSTANTIATE_TEST_SUITE_P(
    Steps, ActionStepFailureTest,
    testing::Values(
        StepFailure{"CommPort", 4, std::nullopt, {"put 4 I2 1", "get 20"}},
        StepFailure{
            "Settings", 23, std::nullopt, {"put 4 I2 1", "put 23 \"2400,N,8,1\"", "get 20"}},
        StepFailure{"Open",
                    20,
                    Variant::Bool(true),
                    {"put 4 I2 1", "put 23 \"2400,N,8,1\"", "put 20 true", "get 20"}},
        StepFailure{"Output",
                    25,
                    std::nullopt,
                    {"put 4 I2 1", "put 23 \"2400,N,8,1\"", "put 20 true", "put 25 \"\\x0C\\xA0\"",
                     "get 20", "put 20 false"}},
        StepFailure{"Close",
                    20,
                    Variant::Bool(false),
                    {"put 4 I2 1", "put 23 \"2400,N,8,1\"", "put 20 true", "put 25 \"\\x0C\\xA0\"",
                     "put 20 false", "get 20", "put 20 false"}}),
    [](const testing::TestParamInfo<StepFailure>& info) { return info.param.name; });

TEST_F(ActionTest, AnErrorWhileCleaningUpReplacesTheEarlierOne) {
  // The first error: the output fails with the port open, so cleanup has to close it, and that
  // close fails too.
  control.failPut[25] = ScriptedError{u"Output failed"};
  ScriptedError closing{u"Closing failed (device gone)."};
  closing.onlyFor = Variant::Bool(false);
  control.failPut[20] = closing;
  Fill("1", "12");
  try {
    // Calls the handler directly and not through `Click`, so the exception arrives here and not in
    // an error box.
    form->Button1Click(form->Button1);
    FAIL() << "no error left the action";
  } catch (const EOleException& e) {
    // The exception's message has lost the full stop that the control's description ended with.
    EXPECT_EQ(e.Message(), "Closing failed (device gone)");
  }
  EXPECT_EQ(control.calls.back().id, 20);
}

// A user with a Russian desktop and a home folder named in Cyrillic: the control describes the
// failure with the path and the system's translated reason, and the error box shows every
// character of it, with the one full stop the display adds.
TEST_F(ActionTest, AnErrorInTheUsersLanguageReachesTheBoxWhole) {
  // Has to be in force before `strerror` is called, as that text follows the current locale.
  const ScopedLocale russian("ru_RU.UTF-8");
  const std::string reason = std::strerror(EACCES);
  // Stops here when the system has no Russian messages, since an English reason would leave the
  // translated text untested.
  ASSERT_NE(reason, "Permission denied") << "the system's message is translated";
  const std::string path = "/home/маша/.config/vostem/ports/com1";
  const std::string shown = "Порт 1 (" + path + ") не открыт: " + reason;
  // Ends in a full stop and a line break, which the box must not repeat: the expected text has
  // exactly one full stop and no line break.
  ScriptedError error{Utf8ToWide(shown + ".\r\n")};
  error.onlyFor = Variant::Bool(true);
  error.times = 1;
  control.failPut[20] = error;

  DialogAnswerer dialogs;
  Fill("1", "12", true);
  Press(dialogs);
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].text, shown + ".");
  EXPECT_EQ(dialogs.seen[0].icon, QMessageBox::Critical);
  EXPECT_EQ(dialogs.seen[0].title, "vostem");
  EXPECT_FALSE(form->MSComm1->PortOpen());
}

TEST_F(ActionTest, TheControlIsSetUpOnFirstUseWithItsStoredState) {
  // The stored state of the window definition reaches the control with the first access.
  EXPECT_TRUE(control.loads.empty());
  DialogAnswerer dialogs;
  // An empty port ends the press at its first check, yet the cleanup still reads property 20, and
  // that access is enough to load the stored state.
  Fill("", "");
  Press(dialogs);
  // Loaded once. The size and the first and last bytes show that the state arrived whole, not cut
  // short or shifted.
  ASSERT_EQ(control.loads.size(), 1u);
  EXPECT_EQ(control.loads[0].size(), 60u);
  EXPECT_EQ(control.loads[0][0], 0x21);
  EXPECT_EQ(control.loads[0][59], 0x00);
}

}  // namespace
