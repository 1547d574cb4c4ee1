#include "platform/commctl/CommControl.h"

#include <new>
#include <utility>

#include "platform/ole/CodePage.h"
#include "platform/ole/Registry.h"
#include "portmap/PortTexts.h"

using namespace ole;

namespace commctl {

using line::FailureKind;
using portmap::PortLocation;

namespace {

const ClassRegistration registration(CommControl::CLSID,
                                     [] { return std::make_shared<CommControl>(); });

HRESULT ErrorCode(CommError code) {
  return MakeHResult(true, kFacilityControl, static_cast<unsigned>(code));
}

// The control's own error for a line's failure: the one place a failure of the lines becomes
// one of the control's numbers.
CommError ErrorOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::kPortNumberRefused:
      return CommError::InvalidPortNumber;
    case FailureKind::kSettingsRefused:
      return CommError::InvalidPropertyValue;
    case FailureKind::kOpenFailed:
      return CommError::PortOpenFailed;
    case FailureKind::kNotOpen:
      return CommError::PortNotOpen;
    case FailureKind::kDeviceFailed:
      return CommError::DeviceFailed;
    case FailureKind::kWriteFailed:
      return CommError::WriteFailed;
    case FailureKind::kCloseFailed:
      return CommError::CloseFailed;
  }
  return CommError::DeviceFailed;
}

// Fills the caller's exception information with a failure and its description (UTF-8).
HRESULT Raise(ExcepInfo* info, HRESULT code, const char* description) noexcept {
  try {
    if (info) {
      *info = ExcepInfo{};
      info->source = WideString(u"Serial control");
      info->description = WideString(Utf8ToWide(description));
      info->scode = code;
    }
    return DISP_E_EXCEPTION;
  } catch (...) {
    return E_OUTOFMEMORY;  // not even the description could be made
  }
}

// A put argument as a whole number, from the integer types a caller may use.
std::optional<std::int32_t> AsInteger(const Variant& v) {
  switch (v.Type()) {
    case VT_I2:
      return static_cast<std::int16_t>(v.Bits() & 0xFFFF);
    case VT_I4:
      return static_cast<std::int32_t>(v.Bits() & 0xFFFFFFFF);
    case VT_BOOL:
      return static_cast<std::int16_t>(v.Bits() & 0xFFFF);
    default:
      return std::nullopt;
  }
}

}  // namespace

CommControl::CommControl(line::LineOpener openLine)
    : openLine_(std::move(openLine)),
      events_(std::make_shared<ConnectionPoint>(EventIID)),
      notifications_(std::make_shared<ConnectionPoint>(IPropertyNotifySink::IID)) {}

HRESULT CommControl::QueryInterface(const GUID& iid, std::shared_ptr<IUnknown>& out) {
  out.reset();
  if (iid == IUnknown::IID || AnswerQuery<IDispatch>(this, iid, out) ||
      AnswerQuery<IPersistStreamInit>(this, iid, out) || AnswerQuery<IOleObject>(this, iid, out) ||
      AnswerQuery<IConnectionPointContainer>(this, iid, out) ||
      AnswerQuery<IOpenAt>(this, iid, out)) {
    if (!out) out = shared_from_this();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT CommControl::Invoke(DISPID id, const GUID& riid, LCID, std::uint16_t kind,
                            const DispParams& params, Variant* result, ExcepInfo* info) {
  if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (id != kCommPort && id != kPortOpen && id != kSettings && id != kOutput) {
    return DISP_E_MEMBERNOTFOUND;
  }
  try {
    if (kind & DISPATCH_PROPERTYPUT) {
      if (params.args.size() != 1) return DISP_E_BADPARAMCOUNT;
      if (params.named != std::vector<DISPID>{DISPID_PROPERTYPUT}) return DISP_E_PARAMNOTFOUND;
      Put(id, params.args[0]);
      notifications_->FireChanged(id);
      return S_OK;
    }
    if (kind & DISPATCH_PROPERTYGET) {
      if (!params.args.empty()) return DISP_E_BADPARAMCOUNT;
      Variant value = Get(id);
      if (result) *result = std::move(value);
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  } catch (const ControlError& e) {
    return Raise(info, ErrorCode(e.Code()), e.what());
  } catch (const line::Failure& e) {
    return Raise(info, ErrorCode(ErrorOf(e.Kind())), e.what());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    // Not a failure the control foresaw; its caller still gets a description, not an abort.
    try {
      return Raise(info, E_FAIL, (std::string("The serial control failed: ") + e.what()).c_str());
    } catch (...) {
      return Raise(info, E_FAIL, "The serial control failed.");
    }
  } catch (...) {
    return Raise(info, E_UNEXPECTED, "The serial control failed for a reason it cannot name.");
  }
}

Variant CommControl::Get(DISPID id) {
  switch (id) {
    case kCommPort:
      return Variant::I2(static_cast<std::int16_t>(commPort_));
    case kSettings:
      return Variant::Bstr(WideString(settingsText_));
    case kPortOpen:
      return Variant::Bool(IsOpen());
    default:
      throw ControlError(CommError::InvalidPropertyValue,
                         "Output can only be written: it sends its text to the port.");
  }
}

void CommControl::Put(DISPID id, const Variant& value) {
  switch (id) {
    case kCommPort:
      return PutCommPort(value);
    case kSettings:
      return PutSettings(value);
    case kPortOpen:
      return PutPortOpen(value);
    default:
      return PutOutput(value);
  }
}

void CommControl::PutCommPort(const Variant& value) {
  nextPlace_.reset();  // a place handed for one port is never used for another
  const auto port = AsInteger(value);
  if (!port) {
    throw ControlError(CommError::InvalidPropertyValue, "The port number must be a number.");
  }
  if (IsOpen()) {
    throw ControlError(CommError::PortAlreadyOpen, "The port number cannot change while port " +
                                                       std::to_string(commPort_) +
                                                       " is open. Close the port first.");
  }
  line::CheckPortNumber(*port);
  commPort_ = *port;
}

void CommControl::PutSettings(const Variant& value) {
  if (value.Type() != VT_BSTR) {
    throw ControlError(CommError::InvalidPropertyValue,
                       "The line settings must be text such as \"2400,N,8,1\".");
  }
  const std::u16string& text = value.String().Text();
  auto parsed = line::ParseLineSettings(WideToUtf8(text));
  if (auto* error = std::get_if<std::string>(&parsed)) {
    throw ControlError(CommError::InvalidPropertyValue, *error);
  }
  const line::LineSettings& settings = std::get<line::LineSettings>(parsed);
  // An open port takes new settings at once; they are kept only once the device took them.
  if (IsOpen()) line_->Apply(settings);
  settings_ = settings;
  settingsText_ = text;
}

void CommControl::PutPortOpen(const Variant& value) {
  // A place handed for this opening serves it alone, whatever becomes of it.
  const std::optional<PortLocation> handed = std::exchange(nextPlace_, std::nullopt);
  const auto open = AsInteger(value);
  if (!open) {
    throw ControlError(CommError::InvalidPropertyValue, "PortOpen must be true or false.");
  }
  if (*open == 0) {
    // The port counts as closed from here on, whatever Close says: the line closes also when
    // it raises.
    if (std::unique_ptr<line::Line> line = std::move(line_)) {
      line->Close();
      // The caller learns it the only way a control tells anything: as an error of its own
      // code, which the binding reads as "sent, unconfirmed".
      if (std::string note = line->Unconfirmed(); !note.empty()) {
        throw ControlError(CommError::HandedOver, note);
      }
    }
    return;  // closing a closed port does nothing
  }
  if (IsOpen()) {
    throw ControlError(CommError::PortAlreadyOpen,
                       "Port " + std::to_string(commPort_) + " is already open.");
  }
  if (!handed) {
    line_ = openLine_(commPort_, portmap::LocatePort(commPort_), settings_);
    return;
  }
  if (!portmap::IsPlaceOfPort(*handed, commPort_)) {
    throw ControlError(CommError::PortOpenFailed,
                       portmap::PortPlace(commPort_, *handed) + " is not where port " +
                           std::to_string(commPort_) +
                           " leads, so it was not opened. Nothing was sent.");
  }
  line_ = openLine_(commPort_, *handed, settings_);
}

void CommControl::PutOutput(const Variant& value) {
  if (!IsOpen()) {
    throw ControlError(CommError::PortNotOpen, "Port " + std::to_string(commPort_) +
                                                   " is not open. Open the port before sending.");
  }
  if (value.Type() != VT_BSTR) {
    throw ControlError(CommError::InvalidPropertyValue, "Output takes text; nothing was sent.");
  }
  // Every character stands for one byte. One that has no byte would be a wrong byte on the
  // line, so the whole text is refused before anything is written.
  const auto bytes = WideToAnsiExact(value.String().Text());
  if (!bytes) {
    throw ControlError(CommError::InvalidPropertyValue,
                       "Output has a character that is not a single byte; nothing was sent.");
  }
  line_->Write(*bytes);
}

HRESULT CommControl::Load(std::span<const std::uint8_t> stream) {
  if (stream.size() != kStateSize) return STG_E_READFAULT;
  const std::uint32_t signature = stream[0] | (stream[1] << 8) | (stream[2] << 16) |
                                  (static_cast<std::uint32_t>(stream[3]) << 24);
  if (signature != kStateSignature) return STG_E_READFAULT;
  // The block stands for the options this control has no properties for, and they have one
  // value each: no handshaking, DTR on and RTS off while the port is open (dropped again when
  // it closes), the system's own buffers. The line sets them at every opening (see TtyLine.h),
  // so beyond its size and signature there is nothing in the block to choose between.
  return S_OK;
}

HRESULT CommControl::InitNew() { return S_OK; }

HRESULT CommControl::GetMiscStatus(std::uint32_t& status) {
  status = OLEMISC_INVISIBLEATRUNTIME | OLEMISC_SETCLIENTSITEFIRST;
  return S_OK;
}

HRESULT CommControl::GetExtent(Extent& extent) {
  extent = {32, 32};
  return S_OK;
}

// The control asks its host for nothing, so it need not keep the site.
HRESULT CommControl::SetClientSite(std::shared_ptr<IUnknown>) { return S_OK; }

HRESULT CommControl::Close(bool) {
  // Nothing is saved: the control keeps no state of its own beyond the open port.
  try {
    if (std::unique_ptr<line::Line> line = std::move(line_)) line->Close();
  } catch (...) {
    // Closed all the same, and the window going away has no one to show the error to.
  }
  return S_OK;
}

HRESULT CommControl::OpenNextAt(const PortLocation& where) {
  try {
    nextPlace_ = where;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CommControl::FindConnectionPoint(const GUID& iid, std::shared_ptr<IConnectionPoint>& out) {
  if (iid == EventIID) {
    out = events_;
  } else if (iid == IPropertyNotifySink::IID) {
    out = notifications_;
  } else {
    out.reset();
    return CONNECT_E_NOCONNECTION;
  }
  return S_OK;
}

}  // namespace commctl
