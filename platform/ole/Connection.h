#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/ole/Dispatch.h"

namespace ole {

// Tells a listener that a property of the object changed or is about to change.
class IPropertyNotifySink : public virtual IUnknown {
 public:
  static constexpr GUID IID{
      0x9BFBBC02, 0xEFF1, 0x101A, {0x84, 0xED, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  virtual HRESULT OnChanged(DISPID dispId) = 0;
  virtual HRESULT OnRequestEdit(DISPID dispId) = 0;
};

// One outgoing interface of an object, to which listeners connect.
class IConnectionPoint : public virtual IUnknown {
 public:
  static constexpr GUID IID{
      0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  virtual HRESULT Advise(std::shared_ptr<IUnknown> sink, std::uint32_t& cookie) = 0;
  virtual HRESULT Unadvise(std::uint32_t cookie) = 0;
};

class IConnectionPointContainer : public virtual IUnknown {
 public:
  static constexpr GUID IID{
      0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  virtual HRESULT FindConnectionPoint(const GUID& iid, std::shared_ptr<IConnectionPoint>& out) = 0;
};

// A ready-made connection point for objects that implement one: keeps the listeners and hands
// each the same call. Listeners are held weakly, so a listener that goes away without
// disconnecting is skipped rather than kept alive by the object it listens to.
class ConnectionPoint : public IConnectionPoint {
 public:
  explicit ConnectionPoint(const GUID& iid) : iid_(iid) {}

  HRESULT QueryInterface(const GUID& iid, std::shared_ptr<IUnknown>& out) override;
  HRESULT Advise(std::shared_ptr<IUnknown> sink, std::uint32_t& cookie) override;
  HRESULT Unadvise(std::uint32_t cookie) override;

  const GUID& Iid() const { return iid_; }
  std::size_t Count() const { return sinks_.size(); }

  // Calls every connected event sink with one dispatch call of the given event.
  void FireEvent(DISPID dispId, const DispParams& params);
  void FireChanged(DISPID dispId);

 private:
  GUID iid_;
  std::uint32_t nextCookie_ = 1;
  std::map<std::uint32_t, std::weak_ptr<IUnknown>> sinks_;
};

}  // namespace ole
