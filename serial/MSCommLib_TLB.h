#pragma once

// Binding of the serial communications control: its identifiers, its properties by dispatch
// identifier with their value types, and its one event. The control itself is reached only
// through the component layer, by class identifier and dispatch calls.

#include <cstdint>
#include <string>

#include "platform/ole/Guid.h"
#include "platform/ole/Variant.h"
#include "platform/vcl/OleCtrls.h"
#include "portmap/PortMap.h"

namespace MSCommLib {

// Goes into the control data as the class to create; one wrong digit names a different class or
// none.
inline constexpr ole::GUID CLASS_MSComm{
    0x648A5600, 0x2C6E, 0x101B, {0x82, 0xB6, 0, 0, 0, 0, 0, 0x14}};
// Names the event interface, not the control: it differs from the class identifier only in the
// first field, 5602 against 5600.
inline constexpr ole::GUID DIID_DMSCommEvents{
    0x648A5602, 0x2C6E, 0x101B, {0x82, 0xB6, 0, 0, 0, 0, 0, 0x14}};
inline constexpr ole::GUID IID_IMSComm{
    0xE6E17E90, 0xDF38, 0x11CF, {0x8E, 0x74, 0x00, 0xA0, 0xC9, 0x0F, 0x26, 0xF8}};

// These numbers belong to the control's own interface and are not a sequence (2, 6, 8 and 15 do
// not occur), so they must not be renumbered or filled in.
constexpr ole::DISPID DISPID_CDHolding = 1;
constexpr ole::DISPID DISPID_CommID = 3;
constexpr ole::DISPID DISPID_CommPort = 4;
constexpr ole::DISPID DISPID_CTSHolding = 5;
constexpr ole::DISPID DISPID_DSRHolding = 7;
constexpr ole::DISPID DISPID_DTREnable = 9;
constexpr ole::DISPID DISPID_Handshaking = 10;
constexpr ole::DISPID DISPID_InBufferSize = 11;
constexpr ole::DISPID DISPID_InBufferCount = 12;
constexpr ole::DISPID DISPID_Break = 13;
constexpr ole::DISPID DISPID_InputLen = 14;
constexpr ole::DISPID DISPID_NullDiscard = 16;
constexpr ole::DISPID DISPID_OutBufferSize = 17;
constexpr ole::DISPID DISPID_OutBufferCount = 18;
constexpr ole::DISPID DISPID_ParityReplace = 19;
constexpr ole::DISPID DISPID_PortOpen = 20;
constexpr ole::DISPID DISPID_RThreshold = 21;
constexpr ole::DISPID DISPID_RTSEnable = 22;
constexpr ole::DISPID DISPID_Settings = 23;
constexpr ole::DISPID DISPID_SThreshold = 24;
constexpr ole::DISPID DISPID_Output = 25;
constexpr ole::DISPID DISPID_Input = 26;
constexpr ole::DISPID DISPID_CommEvent = 27;
constexpr ole::DISPID DISPID_EOFEnable = 28;
constexpr ole::DISPID DISPID_InputMode = 29;
// Has the same value as DISPID_CDHolding without a clash: this one is looked up in the event
// interface, the other among the properties.
constexpr ole::DISPID DISPID_OnComm = 1;

// The control's error number for a frame it could only hand to a far end that cannot confirm
// it left its serial line (a network serial server): no failure, but the one way a control
// tells anything beside a property's value.
constexpr unsigned kErrorHandedOver = 8030;

}  // namespace MSCommLib

using TOleEnum = std::int16_t;

// The fixed 16-bit underlying type matches what the accessors carry. An enumerator converts to
// TOleEnum by itself, so comRTS can be passed to SetHandshaking directly, while turning a value
// that was read back into the enum takes a cast. The last value is the two before it combined: 1 |
// 2 = 3.
enum HandshakeConstants : TOleEnum { comNone = 0, comXOnXoff = 1, comRTS = 2, comRTSXOnXOff = 3 };
enum InputModeConstants : TOleEnum { comInputModeText = 0, comInputModeBinary = 1 };

class TMSComm : public TOleControl {
 public:
  // The constructor's body runs once the TOleControl part is built, so virtual calls made from
  // there reach this class's InitControlData and not a base version.
  explicit TMSComm(TComponent* owner);
  // Must stay equal to the name the component is registered under, or a window definition and the
  // object would disagree about the class.
  const char* ClassName() const override { return "TMSComm"; }

  // Raised by the control for communication events; nothing happens while it is unassigned.
  TNotifyEvent& OnComm() { return EventHandler(0); }

  // Smallint setters take any integer and send its low 16 bits, read as signed.
  bool CDHolding() { return GetWordBoolProp(MSCommLib::DISPID_CDHolding); }
  // A WordBool is COM's 16-bit boolean, in which true is -1 and not 1; callers deal only in bool.
  void SetCDHolding(bool value) { SetWordBoolProp(MSCommLib::DISPID_CDHolding, value); }
  // The one property carried as a 32-bit integer, so its setter does not cut the value down as the
  // Smallint ones do.
  std::int32_t CommID() { return GetIntegerProp(MSCommLib::DISPID_CommID); }
  void SetCommID(std::int32_t value) { SetIntegerProp(MSCommLib::DISPID_CommID, value); }
  std::int16_t CommPort() { return GetSmallintProp(MSCommLib::DISPID_CommPort); }
  void SetCommPort(int value) { SetSmallintProp(MSCommLib::DISPID_CommPort, value); }
  bool CTSHolding() { return GetWordBoolProp(MSCommLib::DISPID_CTSHolding); }
  void SetCTSHolding(bool value) { SetWordBoolProp(MSCommLib::DISPID_CTSHolding, value); }
  bool DSRHolding() { return GetWordBoolProp(MSCommLib::DISPID_DSRHolding); }
  void SetDSRHolding(bool value) { SetWordBoolProp(MSCommLib::DISPID_DSRHolding, value); }
  bool DTREnable() { return GetWordBoolProp(MSCommLib::DISPID_DTREnable); }
  void SetDTREnable(bool value) { SetWordBoolProp(MSCommLib::DISPID_DTREnable, value); }
  // Returns the bare number, not HandshakeConstants, so a value outside the four named ones can
  // come through and a switch over it needs a default.
  TOleEnum Handshaking() { return GetTOleEnumProp(MSCommLib::DISPID_Handshaking); }
  void SetHandshaking(TOleEnum value) { SetTOleEnumProp(MSCommLib::DISPID_Handshaking, value); }
  std::int16_t InBufferSize() { return GetSmallintProp(MSCommLib::DISPID_InBufferSize); }
  // 40000 does not fit 16 signed bits and goes out as 40000 - 65536 = -25536, so callers must keep
  // to 32767 or less.
  void SetInBufferSize(int value) { SetSmallintProp(MSCommLib::DISPID_InBufferSize, value); }
  std::int16_t InBufferCount() { return GetSmallintProp(MSCommLib::DISPID_InBufferCount); }
  void SetInBufferCount(int value) { SetSmallintProp(MSCommLib::DISPID_InBufferCount, value); }
  bool Break() { return GetWordBoolProp(MSCommLib::DISPID_Break); }
  void SetBreak(bool value) { SetWordBoolProp(MSCommLib::DISPID_Break, value); }
  std::int16_t InputLen() { return GetSmallintProp(MSCommLib::DISPID_InputLen); }
  void SetInputLen(int value) { SetSmallintProp(MSCommLib::DISPID_InputLen, value); }
  bool NullDiscard() { return GetWordBoolProp(MSCommLib::DISPID_NullDiscard); }
  void SetNullDiscard(bool value) { SetWordBoolProp(MSCommLib::DISPID_NullDiscard, value); }
  std::int16_t OutBufferSize() { return GetSmallintProp(MSCommLib::DISPID_OutBufferSize); }
  void SetOutBufferSize(int value) { SetSmallintProp(MSCommLib::DISPID_OutBufferSize, value); }
  std::int16_t OutBufferCount() { return GetSmallintProp(MSCommLib::DISPID_OutBufferCount); }
  void SetOutBufferCount(int value) { SetSmallintProp(MSCommLib::DISPID_OutBufferCount, value); }
  // Text properties are 16-bit strings; UTF-8 text has to be converted before it is set and after
  // it is read.
  std::u16string ParityReplace() { return GetWideStringProp(MSCommLib::DISPID_ParityReplace); }
  void SetParityReplace(const std::u16string& value) {
    SetWideStringProp(MSCommLib::DISPID_ParityReplace, value);
  }
  bool PortOpen() { return GetWordBoolProp(MSCommLib::DISPID_PortOpen); }
  void SetPortOpen(bool value) { SetWordBoolProp(MSCommLib::DISPID_PortOpen, value); }
  std::int16_t RThreshold() { return GetSmallintProp(MSCommLib::DISPID_RThreshold); }
  void SetRThreshold(int value) { SetSmallintProp(MSCommLib::DISPID_RThreshold, value); }
  bool RTSEnable() { return GetWordBoolProp(MSCommLib::DISPID_RTSEnable); }
  void SetRTSEnable(bool value) { SetWordBoolProp(MSCommLib::DISPID_RTSEnable, value); }
  std::u16string Settings() { return GetWideStringProp(MSCommLib::DISPID_Settings); }
  void SetSettings(const std::u16string& value) {
    SetWideStringProp(MSCommLib::DISPID_Settings, value);
  }
  std::int16_t SThreshold() { return GetSmallintProp(MSCommLib::DISPID_SThreshold); }
  void SetSThreshold(int value) { SetSmallintProp(MSCommLib::DISPID_SThreshold, value); }
  // A variant because the data may be text or an array of bytes; no conversion is done here, so
  // the caller must build the right kind.
  ole::OleVariant Output() { return GetVariantProp(MSCommLib::DISPID_Output); }
  void SetOutput(const ole::OleVariant& value) { SetVariantProp(MSCommLib::DISPID_Output, value); }
  // Reading takes the data out of the control's receive buffer, so keep the result: a second call
  // does not return the same data again.
  ole::OleVariant Input() { return GetVariantProp(MSCommLib::DISPID_Input); }
  void SetInput(const ole::OleVariant& value) { SetVariantProp(MSCommLib::DISPID_Input, value); }
  // The OnComm handler is told only which object raised the event; it reads this property to learn
  // what happened.
  std::int16_t CommEvent() { return GetSmallintProp(MSCommLib::DISPID_CommEvent); }
  void SetCommEvent(int value) { SetSmallintProp(MSCommLib::DISPID_CommEvent, value); }
  bool EOFEnable() { return GetWordBoolProp(MSCommLib::DISPID_EOFEnable); }
  void SetEOFEnable(bool value) { SetWordBoolProp(MSCommLib::DISPID_EOFEnable, value); }
  TOleEnum InputMode() { return GetTOleEnumProp(MSCommLib::DISPID_InputMode); }
  void SetInputMode(TOleEnum value) { SetTOleEnumProp(MSCommLib::DISPID_InputMode, value); }

  // Beside the properties, through the control's typed entry (commctl::IOpenAt): the next
  // opening (SetPortOpen(true)) opens the line at `where`, the place the caller looked the port
  // up at, instead of reading the port map again; the control refuses a place that is not its
  // port number's. A control without the typed entry finds its line itself.
  void OpenNextAt(const portmap::PortLocation& where);
  // SetPortOpen(false), with the control's one answer that is no failure read apart: empty when
  // the data is known to have left the line, else the control's words (UTF-8) for data it
  // could only hand to a far end that cannot confirm it (kErrorHandedOver). Raises every other
  // error of the control as SetPortOpen does.
  std::string ClosePort();

 protected:
  void InitControlData() override;
};
