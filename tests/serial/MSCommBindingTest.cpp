/*
 * Drives TMSComm against a RecordingControl registered under the real control's class id and
 * checks what crosses the boundary between them. A property access first sets the control up, by
 * loading stored state or starting afresh and connecting the event sinks, and then goes out as a
 * dispatch call that lands in control.calls. Replies are scripted beforehand through answers,
 * failPut and loadStatus. The rest covers how failures become exceptions, how events reach the
 * handler and what destruction does.
 */
#include <gtest/gtest.h>

#include "platform/ole/CodePage.h"
#include "platform/ole/Errors.h"
#include "serial/MSCommLib_TLB.h"
#include "tests/support/RecordingControl.h"

using namespace ole;
using testing_support::RecordedCall;
using testing_support::RecordingControl;
using testing_support::ScopedRecordingControl;
using testing_support::ScriptedError;

namespace {

// Member order matters: the class must be registered before the TMSComm constructor creates the
// control. Members are destroyed in reverse order, so owner goes while the registration still
// stands.
class MSCommBindingTest : public testing::Test {
 protected:
  ScopedRecordingControl registration{MSCommLib::CLASS_MSComm, MSCommLib::DIID_DMSCommEvents};
  RecordingControl& control = *registration.control;
  TComponent owner{nullptr};
  TMSComm* comm = new TMSComm(&owner);

  // Expects that exactly one call was recorded since calls was last cleared. The reference points
  // into control.calls and does not survive a clear or a further call.
  const RecordedCall& OnlyCall() {
    EXPECT_EQ(control.calls.size(), 1u);
    return control.calls.back();
  }
};

// Checks the full shape of a property put. IDispatch requires the new value to be named
// DISPID_PROPERTYPUT, and no result is asked for.
void ExpectPut(const RecordedCall& call, DISPID id, const Variant& value) {
  EXPECT_EQ(call.id, id);
  EXPECT_EQ(call.kind, DISPATCH_PROPERTYPUT);
  // Stops before args[0] is read from an empty list. ASSERT macros need a function that returns
  // void, which this one does.
  ASSERT_EQ(call.args.size(), 1u);
  EXPECT_EQ(call.args[0], value);
  EXPECT_EQ(call.named, std::vector<DISPID>{DISPID_PROPERTYPUT});
  EXPECT_EQ(call.riid, GUID_NULL);
  EXPECT_EQ(call.locale, 0u);
  EXPECT_FALSE(call.wantsResult);
}

TEST_F(MSCommBindingTest, DescribesTheControlToItsHost) {
  EXPECT_EQ(GuidToString(MSCommLib::CLASS_MSComm), "{648A5600-2C6E-101B-82B6-000000000014}");
  EXPECT_EQ(GuidToString(MSCommLib::DIID_DMSCommEvents), "{648A5602-2C6E-101B-82B6-000000000014}");
  EXPECT_EQ(GuidToString(MSCommLib::IID_IMSComm), "{E6E17E90-DF38-11CF-8E74-00A0C90F26F8}");
  // Invisible at run time: no room on the window, each side at most 32 pixels, whatever the
  // definition says later.
  EXPECT_FALSE(comm->Visible());
  EXPECT_EQ(comm->Width(), 32);
  EXPECT_EQ(comm->Height(), 32);
  // The position is taken as given, but the size of 100 is cut back to 32.
  comm->SetBounds(5, 6, 100, 100);
  EXPECT_EQ(comm->Left(), 5);
  EXPECT_EQ(comm->Width(), 32);
  // The control is created and has its site from construction on, although no property has been
  // touched.
  EXPECT_NE(control.site, nullptr);
  EXPECT_TRUE(control.calls.empty()) << "nothing is called before the first property access";
}

TEST_F(MSCommBindingTest, WritesUseTheDispidAndValueTypeOfEachProperty) {
  struct Row {
    std::function<void()> write;
    DISPID id;
    Variant sent;
  };
  // Port numbers are cut to 16 signed bits without an error: 65535 becomes -1, 65537 becomes 1,
  // and -70000 becomes -4464, which is -70000 plus 65536. True is sent as 0xFFFF, the automation
  // value for it, not as 1. Empty text goes out as a null string, while text made of NULs keeps
  // its length.
  const Row rows[] = {
      {[&] { comm->SetPortOpen(true); }, 20, Variant::Raw(VT_BOOL, 0xFFFF)},
      {[&] { comm->SetPortOpen(false); }, 20, Variant::Raw(VT_BOOL, 0)},
      {[&] { comm->SetCommPort(3); }, 4, Variant::I2(3)},
      {[&] { comm->SetCommPort(65535); }, 4, Variant::I2(-1)},
      {[&] { comm->SetCommPort(65537); }, 4, Variant::I2(1)},
      {[&] { comm->SetCommPort(-70000); }, 4, Variant::I2(-4464)},
      {[&] { comm->SetSettings(u"2400,N,8,1"); }, 23, Variant::Bstr(WideString(u"2400,N,8,1"))},
      {[&] { comm->SetSettings(u""); }, 23, Variant::Bstr(WideString::Null())},
      {[&] { comm->SetOutput(AnsiTextVariant(std::string("\0\0", 2))); }, 25,
       Variant::Bstr(WideString(std::u16string(2, u'\0')))},
      {[&] { comm->SetOutput(AnsiTextVariant("\x01\xA0")); }, 25,
       Variant::Bstr(WideString(u"\u0001\u00A0"))},
      {[&] { comm->SetHandshaking(comRTS); }, 10, Variant::I4(2)},
      {[&] { comm->SetHandshaking(-2); }, 10, Variant::Raw(VT_I4, 0xFFFFFFFE)},
      {[&] { comm->SetCommID(123456); }, 3, Variant::I4(123456)},
      {[&] { comm->SetInputMode(comInputModeBinary); }, 29, Variant::I4(1)},
  };
  for (const Row& row : rows) {
    // OnlyCall expects a single recorded call, so the one from the previous row has to go first.
    control.calls.clear();
    row.write();
    ExpectPut(OnlyCall(), row.id, row.sent);
  }
}

TEST_F(MSCommBindingTest, ADispatchValueIsPutByReference) {
  // An object is put with the by-reference kind; the plain values in the table above use
  // DISPATCH_PROPERTYPUT.
  comm->SetOutput(Variant::Dispatch(registration.control));
  EXPECT_EQ(OnlyCall().kind, DISPATCH_PROPERTYPUTREF);
  // The recorded value refers to the control itself; drop it so the control can go.
  control.answers.clear();
  control.calls.clear();
}

TEST_F(MSCommBindingTest, ReadsTakeTheValueFieldAtThePropertysWidth) {
  control.answers[20] = Variant::Raw(VT_I4, 0x00010000);  // no bit in the low 16: false
  EXPECT_FALSE(comm->PortOpen());
  control.answers[20] = Variant::Raw(VT_I2, 1);  // any non-zero value is true
  EXPECT_TRUE(comm->PortOpen());
  // Only the low 16 bits count, whatever type the answer claims: 0x12345 reads as 0x2345.
  control.answers[4] = Variant::Raw(VT_I4, 0x12345);
  EXPECT_EQ(comm->CommPort(), 0x2345);
  // Handshaking is written as 32 bits but read as 16 signed ones, so 0xFFFF comes back as -1.
  control.answers[10] = Variant::Raw(VT_I4, 0xFFFF);
  EXPECT_EQ(comm->Handshaking(), -1);
  control.answers[23] = Variant::Bstr(WideString(u"9600,E,7,2"));
  EXPECT_EQ(comm->Settings(), u"9600,E,7,2");
  control.answers[23] = Variant::I4(5);  // not text: no characters rather than garbage
  EXPECT_EQ(comm->Settings(), u"");

  // Looks at the latest call, the read of Settings just above. A read sends no arguments and asks
  // for a result.
  const RecordedCall& get = control.calls.back();
  EXPECT_EQ(get.kind, DISPATCH_PROPERTYGET);
  EXPECT_TRUE(get.args.empty());
  EXPECT_TRUE(get.wantsResult);
  EXPECT_EQ(get.riid, GUID_NULL);
}

TEST_F(MSCommBindingTest, SetsUpOnceOnFirstUseWithTheStoredState) {
  const std::vector<std::uint8_t> state = {0x21, 0x43, 0x34, 0x12, 0x00, 0xFF};
  // The state is only kept for now; the control receives it on the first property access.
  comm->SetControlData(state);
  EXPECT_TRUE(control.loads.empty());
  comm->SetCommPort(1);
  comm->SetSettings(u"2400,N,8,1");
  comm->PortOpen();
  // Three accesses follow the stored state, yet it is loaded once and each sink is connected once.
  // Loading takes the place of InitNew, so initNews stays at 0.
  ASSERT_EQ(control.loads.size(), 1u);
  EXPECT_EQ(control.loads[0], state);
  EXPECT_EQ(control.initNews, 0);
  EXPECT_EQ(control.events->Count(), 1u);
  EXPECT_EQ(control.notifications->Count(), 1u);
  EXPECT_FALSE(comm->HasControlData()) << "the kept copy is freed once handed over";
}

TEST_F(MSCommBindingTest, WithoutStoredStateTheControlStartsAfresh) {
  comm->PortOpen();
  EXPECT_TRUE(control.loads.empty());
  EXPECT_EQ(control.initNews, 1);
}

TEST_F(MSCommBindingTest, AFailedSetUpIsReportedAndRetriedOnTheNextAccess) {
  comm->SetControlData(std::vector<std::uint8_t>{1, 2, 3});
  control.loadStatus = E_FAIL;
  EXPECT_THROW(comm->SetCommPort(1), EOleSysError);
  // Set-up comes before the property call, so when it fails the write is never sent and no sink
  // stays connected.
  EXPECT_TRUE(control.calls.empty());
  EXPECT_EQ(control.events->Count(), 0u);
  EXPECT_EQ(control.notifications->Count(), 0u);

  control.loadStatus = S_OK;
  comm->SetCommPort(1);
  // The count includes the failed attempt. The same bytes arrive the second time, so the kept
  // state must not be dropped until a load has succeeded.
  EXPECT_EQ(control.loads.size(), 2u);
  EXPECT_EQ(control.loads[1], (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(control.calls.size(), 1u);
  EXPECT_EQ(control.events->Count(), 1u);
}

TEST_F(MSCommBindingTest, EventsReachOnlyAnAssignedHandler) {
  // The value read does not matter: the access sets the control up, and only then is there a
  // connected event sink to fire at.
  comm->PortOpen();
  control.events->FireEvent(MSCommLib::DISPID_OnComm, {});  // unassigned: ignored
  int fired = 0;
  TObject* sender = nullptr;
  comm->OnComm() = [&](TObject* s) {
    ++fired;
    sender = s;
  };
  control.events->FireEvent(MSCommLib::DISPID_OnComm, {});
  // Fired while a handler is assigned, so the count of 1 below shows that an unknown event id does
  // not reach it.
  control.events->FireEvent(99, {});  // not in the event list
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(sender, comm);
}

TEST_F(MSCommBindingTest, DestructionClosesWithoutSavingAndDisconnects) {
  comm->PortOpen();
  // The port was read first so that the sinks are connected; otherwise the zero counts below would
  // prove nothing.
  delete comm;
  EXPECT_EQ(control.closes, 1);
  EXPECT_FALSE(control.closedWithSave);
  EXPECT_EQ(control.site, nullptr);
  EXPECT_EQ(control.events->Count(), 0u);
  EXPECT_EQ(control.notifications->Count(), 0u);
}

// Does not use the fixture, because that would register the class whose absence is tested here.
TEST(MSCommBindingAbsent, CreatingWithoutTheControlFailsClearly) {
  CoInitialize();
  TComponent owner(nullptr);
  try {
    new TMSComm(&owner);
    FAIL() << "created without a registered class";
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode(), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(e.Message(), "Class not registered");
  }
  // The constructor threw after it was given the owner, so the half-built component must not stay
  // in the owner's list.
  EXPECT_EQ(owner.ComponentCount(), 0);
  CoUninitialize();
}

struct MessageCase {
  const char* name;
  ScriptedError error;
  std::string message;
  HRESULT code;
};

// Takes over the whole fixture and adds the table row, so each message is tested on a fresh
// control.
class MSCommErrorTest : public MSCommBindingTest,
                        public testing::WithParamInterface<MessageCase> {};

TEST_P(MSCommErrorTest, TheControlsDescriptionBecomesTheMessage) {
  // 4 is the dispatch id of CommPort, the property written below.
  control.failPut[4] = GetParam().error;
  try {
    comm->SetCommPort(1);
    FAIL() << "no error raised";
  } catch (const EOleSysError& e) {
    // Only DISP_E_EXCEPTION means that the control described its error itself, which gives the
    // EOleException subclass. With another status the description is ignored and the status
    // becomes the code.
    EXPECT_STREQ(e.ClassName(),
                 GetParam().error.status == DISP_E_EXCEPTION ? "EOleException" : "EOleSysError");
    EXPECT_EQ(e.Message(), GetParam().message);
    EXPECT_EQ(e.ErrorCode(), GetParam().code);
  }
}

const HRESULT kCtl = MakeHResult(true, kFacilityControl, 8002);
// A code with no system text of its own, so the message falls back to its eight hex digits.
const HRESULT kUnknown = static_cast<HRESULT>(0x8000ABCDu);

// Blanks, control characters and full stops are trimmed from the end only: "Bad\t.. \r\n" becomes
// "Bad", and the closing bracket in "(com3)." stays. If nothing is left, the system text for the
// code is used, and failing that "OLE error" with the number. S_FALSE is formally a success code
// but still raises an error here, because it is not S_OK.
INSTANTIATE_TEST_SUITE_P(
    Messages, MSCommErrorTest,
    testing::Values(
        MessageCase{
            "LetterAndFullStop", {u"Invalid port number.", kCtl}, "Invalid port number", kCtl},
        MessageCase{
            "ParenthesisAndFullStop", {u"Port busy (com3).", kCtl}, "Port busy (com3)", kCtl},
        MessageCase{"TrailingBlanksAndStops", {u"Bad\t.. \r\n", kCtl}, "Bad", kCtl},
        MessageCase{"OnlySpacesKnownCode",
                    {u"   ", E_INVALIDARG},
                    "The parameter is incorrect",
                    E_INVALIDARG},
        MessageCase{
            "EmptyKnownCode", {u"", E_INVALIDARG}, "The parameter is incorrect", E_INVALIDARG},
        MessageCase{"EmptyUnknownCode", {u"", kUnknown}, "OLE error 8000ABCD", kUnknown},
        MessageCase{"HighCharacters", {u"Caf\u00e9 \u20ac", kCtl}, "Caf\u00e9 \u20ac", kCtl},
        MessageCase{"OutsideTheCodePage",
                    {u"\u041f\u043e\u0440\u0442 \u0437\u0430\u043d\u044f\u0442. ", kCtl},
                    "\u041f\u043e\u0440\u0442 \u0437\u0430\u043d\u044f\u0442",
                    kCtl},
        MessageCase{"OtherStatusKnown",
                    {u"ignored", 0, DISP_E_TYPEMISMATCH},
                    "Type mismatch",
                    DISP_E_TYPEMISMATCH},
        MessageCase{
            "OtherStatusSuccessCode", {u"ignored", 0, S_FALSE}, "OLE error 00000001", S_FALSE}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

// Closing the port reads the control's one answer that is no failure apart from its errors.
TEST_F(MSCommBindingTest, ClosingTellsAHandedOverFrameApartFromAFailure) {
  // ClosePort has three outcomes: an empty string for a plain close, the control's sentence when
  // the frame was handed over, and an exception for a real failure.
  EXPECT_EQ(comm->ClosePort(), "") << "closed, and the data left";
  ExpectPut(OnlyCall(), MSCommLib::DISPID_PortOpen, Variant::Bool(false));

  // The hand-over also arrives as a failed call. Only its code, kErrorHandedOver, sets it apart,
  // so the code and not the wording decides.
  control.failPut[MSCommLib::DISPID_PortOpen] =
      ScriptedError(u"Port 5 (x): the frame was handed to the server",
                    MakeHResult(true, kFacilityControl, MSCommLib::kErrorHandedOver));
  EXPECT_EQ(comm->ClosePort(), "Port 5 (x): the frame was handed to the server");

  // Replaces the scripted answer from above. Another code from the same facility must still throw.
  control.failPut[MSCommLib::DISPID_PortOpen] =
      ScriptedError(u"Port 5 (x) went away.", MakeHResult(true, kFacilityControl, 8021));
  try {
    comm->ClosePort();
    FAIL() << "a failed close passed for a closed port";
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), "Port 5 (x) went away");
    EXPECT_EQ(e.ErrorCode(), MakeHResult(true, kFacilityControl, 8021));
  }
}

// The place a press locked is handed to the control's typed entry, and no property is set.
TEST_F(MSCommBindingTest, ThePlaceForTheNextOpeningGoesToTheControlsTypedEntry) {
  const portmap::PortLocation where{"/dev/ttyUSB0", "/tmp/ports/com1", "", "/dev/ttyUSB0"};
  comm->OpenNextAt(where);
  // The location arrives through a direct call that the recorder keeps in handed, apart from the
  // dispatch calls, so calls stays empty.
  ASSERT_EQ(control.handed.size(), 1u);
  EXPECT_EQ(control.handed[0].where.link, where.link);
  EXPECT_EQ(control.handed[0].where.target, where.target);
  EXPECT_TRUE(control.calls.empty());
}

}  // namespace
