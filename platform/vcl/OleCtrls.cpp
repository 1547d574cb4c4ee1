#include "platform/vcl/OleCtrls.h"

#include <algorithm>
#include <new>

#include "platform/ole/Errors.h"
#include "platform/ole/Registry.h"

using namespace ole;

// The host's side of the connection: client site, listener for property changes and for the
// control's events. It outlives nothing: the host cuts the link before it goes.
class TOleControl::Site : public IDispatch, public IPropertyNotifySink {
 public:
  Site(TOleControl* host, const GUID& eventIid) : host_(host), eventIid_(eventIid) {}
  void Detach() { host_ = nullptr; }

  HRESULT QueryInterface(const GUID& iid, std::shared_ptr<IUnknown>& out) override {
    if (iid == eventIid_ || iid == IDispatch::IID) {
      out = shared_from_this();
      return S_OK;
    }
    if (AnswerQuery<IPropertyNotifySink>(this, iid, out)) return S_OK;
    return E_NOINTERFACE;
  }

  HRESULT Invoke(DISPID id, const GUID&, LCID, std::uint16_t, const DispParams&, Variant*,
                 ExcepInfo*) override {
    if (host_) host_->EventArrived(id);
    return S_OK;
  }

  // This host keeps no stock properties in step, so changes need no action.
  HRESULT OnChanged(DISPID) override { return S_OK; }
  HRESULT OnRequestEdit(DISPID) override { return S_OK; }

 private:
  TOleControl* host_;
  GUID eventIid_;
};

namespace {

constexpr int kInvisibleMaxSide = 32;

}  // namespace

TOleControl::TOleControl(TComponent* owner) : TComponent(owner) {}

TOleControl::~TOleControl() {
  // Statuses are ignored here: nothing can be reported from a destructor, and the control
  // goes whatever it answers.
  Disconnect();
  if (embedding_) {
    embedding_->Close(false);
    embedding_->SetClientSite(nullptr);
  }
  if (site_) site_->Detach();
}

void TOleControl::CreateInstance() {
  InitControlData();
  const TControlData& data = controlData_record_;
  events_.assign(data.EventDispIDs.size(), TNotifyEvent{});
  site_ = std::make_shared<Site>(this, data.EventIID);
  OleCheck(CoCreateInstance(data.ClassID, IUnknown::IID, oleObject_));
  embedding_ = Query<IOleObject>(oleObject_);
  if (embedding_) {
    embedding_->GetMiscStatus(miscStatus_);
    Extent extent;
    if (Succeeded(embedding_->GetExtent(extent))) {
      width_ = extent.width;
      height_ = extent.height;
    }
    OleCheck(embedding_->SetClientSite(site_));
  }
  if (miscStatus_ & OLEMISC_INVISIBLEATRUNTIME) {
    // A control with nothing to show gets no room on the window.
    visible_ = false;
    width_ = std::min(width_, kInvisibleMaxSide);
    height_ = std::min(height_, kInvisibleMaxSide);
  }
}

void TOleControl::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  if (visible_) {
    width_ = width;
    height_ = height;
  }
}

bool TOleControl::ReadProperty(const std::string& name, const DfmValue& value) {
  using Kind = DfmValue::Kind;
  const auto n = static_cast<int>(value.integer);
  if (name == "ControlData" && value.kind == Kind::Binary) {
    SetControlData(value.bytes);
  } else if (value.kind != Kind::Integer) {
    return false;
  } else if (name == "Left") {
    SetBounds(n, top_, width_, height_);
  } else if (name == "Top") {
    SetBounds(left_, n, width_, height_);
  } else if (name == "Width") {
    SetBounds(left_, top_, n, height_);
  } else if (name == "Height") {
    SetBounds(left_, top_, width_, n);
  } else {
    return false;
  }
  return true;
}

void TOleControl::SetControlData(std::span<const std::uint8_t> bytes) {
  try {
    controlData_.emplace(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    controlData_.reset();
  }
}

void TOleControl::EnsureSetUp() {
  if (dispatch_) return;
  try {
    auto persist = Query<IPersistStreamInit>(oleObject_);
    if (!persist) OleCheck(E_NOINTERFACE);
    OleCheck(controlData_ ? persist->Load(*controlData_) : persist->InitNew());
    auto dispatch = Query<IDispatch>(oleObject_);
    if (!dispatch) OleCheck(E_NOINTERFACE);
    // Both connections are optional for the control: one without them simply has no
    // notifications to give. A connection it offers but refuses is an error.
    if (auto container = Query<IConnectionPointContainer>(oleObject_)) {
      if (Succeeded(container->FindConnectionPoint(IPropertyNotifySink::IID, notifyPoint_))) {
        OleCheck(notifyPoint_->Advise(site_, notifyCookie_));
      }
      if (Succeeded(container->FindConnectionPoint(controlData_record_.EventIID, eventPoint_))) {
        OleCheck(eventPoint_->Advise(site_, eventCookie_));
      }
    }
    dispatch_ = std::move(dispatch);
    controlData_.reset();
  } catch (...) {
    Disconnect();
    throw;
  }
}

void TOleControl::Disconnect() {
  if (eventPoint_ && eventCookie_) eventPoint_->Unadvise(eventCookie_);
  if (notifyPoint_ && notifyCookie_) notifyPoint_->Unadvise(notifyCookie_);
  eventPoint_.reset();
  notifyPoint_.reset();
  eventCookie_ = notifyCookie_ = 0;
}

Variant TOleControl::GetProperty(DISPID id) {
  EnsureSetUp();
  Variant result;
  ExcepInfo info;
  DispatchCheck(
      dispatch_->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYGET, DispParams{}, &result, &info),
      info);
  return result;
}

void TOleControl::SetProperty(DISPID id, const Variant& value) {
  EnsureSetUp();
  const std::uint16_t kind =
      value.Type() == VT_DISPATCH ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT;
  const DispParams params{{value}, {DISPID_PROPERTYPUT}};
  ExcepInfo info;
  DispatchCheck(dispatch_->Invoke(id, GUID_NULL, 0, kind, params, nullptr, &info), info);
}

void TOleControl::EventArrived(DISPID id) {
  const auto& ids = controlData_record_.EventDispIDs;
  const auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return;
  DispatchEvent(events_[static_cast<std::size_t>(it - ids.begin())], this);
}

// The value field of the answer is taken at the property's width, whatever its tag says.
bool TOleControl::GetWordBoolProp(DISPID id) {
  return static_cast<std::uint16_t>(GetProperty(id).Bits()) != 0;
}
void TOleControl::SetWordBoolProp(DISPID id, bool value) { SetProperty(id, Variant::Bool(value)); }

std::int16_t TOleControl::GetSmallintProp(DISPID id) {
  return static_cast<std::int16_t>(GetProperty(id).Bits() & 0xFFFF);
}
void TOleControl::SetSmallintProp(DISPID id, std::int32_t value) {
  SetProperty(id, Variant::I2(static_cast<std::int16_t>(value & 0xFFFF)));
}

std::int32_t TOleControl::GetIntegerProp(DISPID id) {
  return static_cast<std::int32_t>(GetProperty(id).Bits() & 0xFFFFFFFF);
}
void TOleControl::SetIntegerProp(DISPID id, std::int32_t value) {
  SetProperty(id, Variant::I4(value));
}

std::int16_t TOleControl::GetTOleEnumProp(DISPID id) {
  return static_cast<std::int16_t>(GetIntegerProp(id) & 0xFFFF);
}
void TOleControl::SetTOleEnumProp(DISPID id, std::int16_t value) { SetIntegerProp(id, value); }

std::u16string TOleControl::GetWideStringProp(DISPID id) {
  // A value that is not text has no characters to give; reading it as text would be wrong.
  Variant v = GetProperty(id);
  return v.Type() == VT_BSTR ? v.String().Text() : std::u16string();
}
void TOleControl::SetWideStringProp(DISPID id, const std::u16string& value) {
  SetProperty(id, Variant::Bstr(value.empty() ? WideString::Null() : WideString(value)));
}

OleVariant TOleControl::GetVariantProp(DISPID id) { return GetProperty(id); }
void TOleControl::SetVariantProp(DISPID id, const OleVariant& value) { SetProperty(id, value); }
