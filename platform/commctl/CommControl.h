#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "line/Line.h"
#include "line/LineSettings.h"
#include "platform/commctl/OpenAt.h"
#include "platform/ole/Connection.h"
#include "platform/ole/Dispatch.h"
#include "platform/ole/OleObject.h"
#include "platform/ole/Persist.h"

namespace commctl {

// Error numbers of the serial control, reported with the control facility.
enum class CommError : std::uint16_t {
  InvalidPropertyValue = 380,
  InvalidPortNumber = 8002,
  PortAlreadyOpen = 8005,
  PortOpenFailed = 8010,
  PortNotOpen = 8012,
  DeviceFailed = 8015,  // the device or the system failed a call, as opposed to refusing a value
  WriteFailed = 8020,
  CloseFailed = 8021,
  // Not a failure: the far end took the data but cannot say that it left its serial line. The
  // binding reads it as "sent, unconfirmed", with the description as the note.
  HandedOver = 8030,
};

// An error the control raises of its own, beside the lines' failures (line::Failure), which it
// raises under the number of their kind.
class ControlError : public std::runtime_error {
 public:
  ControlError(CommError code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  CommError Code() const { return code_; }

 private:
  CommError code_;
};

// The serial communications control, a thin adapter on the lines: answers property calls by
// dispatch identifier and drives one port with them, through the line that OpenLine opens for
// it. Every failure comes back as DISP_E_EXCEPTION with a description the user can act on: a
// line's failure with its own text, under the control's number for its kind.
class CommControl : public ole::IDispatch,
                    public ole::IPersistStreamInit,
                    public ole::IOleObject,
                    public ole::IConnectionPointContainer,
                    public IOpenAt {
 public:
  static constexpr ole::GUID CLSID{0x648A5600, 0x2C6E, 0x101B, {0x82, 0xB6, 0, 0, 0, 0, 0, 0x14}};
  static constexpr ole::GUID EventIID{
      0x648A5602, 0x2C6E, 0x101B, {0x82, 0xB6, 0, 0, 0, 0, 0, 0x14}};

  enum Dispid : ole::DISPID {
    kCommPort = 4,
    kPortOpen = 20,
    kSettings = 23,
    kOutput = 25,
  };

  // The stored state this control writes: its length and leading signature.
  static constexpr std::size_t kStateSize = 60;
  static constexpr std::uint32_t kStateSignature = 0x12344321;

  // `openLine` opens the line for each opening of the port; a test may give its own.
  explicit CommControl(line::LineOpener openLine = line::OpenLine);

  ole::HRESULT QueryInterface(const ole::GUID& iid, std::shared_ptr<ole::IUnknown>& out) override;

  ole::HRESULT Invoke(ole::DISPID id, const ole::GUID& riid, ole::LCID locale, std::uint16_t kind,
                      const ole::DispParams& params, ole::Variant* result,
                      ole::ExcepInfo* info) override;

  ole::HRESULT Load(std::span<const std::uint8_t> stream) override;
  ole::HRESULT InitNew() override;

  ole::HRESULT GetMiscStatus(std::uint32_t& status) override;
  ole::HRESULT GetExtent(ole::Extent& extent) override;
  ole::HRESULT SetClientSite(std::shared_ptr<ole::IUnknown> site) override;
  ole::HRESULT Close(bool save) override;

  ole::HRESULT FindConnectionPoint(const ole::GUID& iid,
                                   std::shared_ptr<ole::IConnectionPoint>& out) override;

  ole::HRESULT OpenNextAt(const portmap::PortLocation& where) override;

 private:
  ole::Variant Get(ole::DISPID id);
  void Put(ole::DISPID id, const ole::Variant& value);
  void PutCommPort(const ole::Variant& value);
  void PutSettings(const ole::Variant& value);
  void PutPortOpen(const ole::Variant& value);
  void PutOutput(const ole::Variant& value);

  bool IsOpen() const { return line_ != nullptr; }

  line::LineOpener openLine_;
  int commPort_ = 1;
  std::u16string settingsText_ = u"9600,N,8,1";
  line::LineSettings settings_;
  std::unique_ptr<line::Line> line_;  // the open port, or none
  std::optional<portmap::PortLocation>
      nextPlace_;  // where the next opening opens (OpenNextAt), or none
  std::shared_ptr<ole::ConnectionPoint> events_;
  std::shared_ptr<ole::ConnectionPoint> notifications_;
};

}  // namespace commctl
