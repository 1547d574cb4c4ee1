#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ole/Connection.h"
#include "platform/ole/Dispatch.h"
#include "platform/ole/OleObject.h"
#include "platform/ole/Persist.h"
#include "platform/vcl/Classes.h"

// What a control binding tells its host about the control it binds.
struct TControlData {
  ole::GUID ClassID;
  ole::GUID EventIID;
  std::vector<ole::DISPID> EventDispIDs;  // the binding's event handlers are in this order
  std::uint32_t Flags = 0;  // stock properties the host keeps in step with the control
  int Version = 0;
  std::vector<ole::DISPID> FontIDs;
  std::vector<ole::DISPID> PictureIDs;
};

// Hosts a control that lives behind the component layer: creates it by class identifier, keeps
// its stored state until first use, then drives it only through dispatch calls.
//
// A binding derives from this class, overrides InitControlData() and calls CreateInstance() at
// the end of its constructor (a base constructor cannot reach a derived override).
class TOleControl : public TComponent {
 public:
  ~TOleControl() override;

  const char* ClassName() const override { return "TOleControl"; }
  bool ReadProperty(const std::string& name, const DfmValue& value) override;

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetBounds(int left, int top, int width, int height);
  bool Visible() const { return visible_; }

  // Keeps a copy of the control's stored state, handed to the control when it is first used.
  // A copy that fails leaves the control without stored state.
  void SetControlData(std::span<const std::uint8_t> bytes);
  bool HasControlData() const { return controlData_.has_value(); }
  bool IsSetUp() const { return dispatch_ != nullptr; }

  const std::shared_ptr<ole::IUnknown>& OleObject() const { return oleObject_; }

 protected:
  explicit TOleControl(TComponent* owner);

  virtual void InitControlData() = 0;
  TControlData& ControlData() { return controlData_record_; }
  void CreateInstance();

  // The handler slot of the event at `index` in the description's event list.
  TNotifyEvent& EventHandler(std::size_t index) { return events_.at(index); }

  // Typed property access by DISPID. Each sets the control up first when it has not been.
  bool GetWordBoolProp(ole::DISPID id);
  void SetWordBoolProp(ole::DISPID id, bool value);
  std::int16_t GetSmallintProp(ole::DISPID id);
  void SetSmallintProp(ole::DISPID id, std::int32_t value);  // sends the low 16 bits
  std::int32_t GetIntegerProp(ole::DISPID id);
  void SetIntegerProp(ole::DISPID id, std::int32_t value);
  std::int16_t GetTOleEnumProp(ole::DISPID id);
  void SetTOleEnumProp(ole::DISPID id, std::int16_t value);
  std::u16string GetWideStringProp(ole::DISPID id);
  void SetWideStringProp(ole::DISPID id, const std::u16string& value);
  ole::OleVariant GetVariantProp(ole::DISPID id);
  void SetVariantProp(ole::DISPID id, const ole::OleVariant& value);

 private:
  class Site;
  friend class Site;

  void EnsureSetUp();
  void Disconnect();
  ole::Variant GetProperty(ole::DISPID id);
  void SetProperty(ole::DISPID id, const ole::Variant& value);
  void EventArrived(ole::DISPID id);

  TControlData controlData_record_;
  std::vector<TNotifyEvent> events_;
  std::shared_ptr<ole::IUnknown> oleObject_;
  std::shared_ptr<ole::IOleObject> embedding_;
  std::shared_ptr<ole::IDispatch> dispatch_;
  std::shared_ptr<Site> site_;
  std::shared_ptr<ole::IConnectionPoint> eventPoint_;
  std::shared_ptr<ole::IConnectionPoint> notifyPoint_;
  std::uint32_t eventCookie_ = 0;
  std::uint32_t notifyCookie_ = 0;
  std::optional<std::vector<std::uint8_t>> controlData_;
  std::uint32_t miscStatus_ = 0;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = true;
};
