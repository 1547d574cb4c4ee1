/*
 * Keeps weak references to listeners under numeric cookies and calls those still alive. Advise
 * checks and stores a listener, Unadvise removes it by its cookie, and both Fire methods lock the
 * entries into strong references before making any call.
 */
#include "platform/ole/Connection.h"

#include <vector>

namespace ole {

HRESULT ConnectionPoint::QueryInterface(const GUID& iid, std::shared_ptr<IUnknown>& out) {
  if (AnswerQuery<IConnectionPoint>(this, iid, out)) return S_OK;
  return E_NOINTERFACE;
}

HRESULT ConnectionPoint::Advise(std::shared_ptr<IUnknown> sink, std::uint32_t& cookie) {
  if (!sink) return E_POINTER;
  // The listener must speak the interface this point calls.
  std::shared_ptr<IUnknown> checked;
  if (Failed(sink->QueryInterface(iid_, checked)) || !checked) return CONNECT_E_CANNOTCONNECT;
  // Cookies count up from 1 and are not handed out again after Unadvise, so connecting the same
  // listener twice gives two entries and two calls per event.
  cookie = nextCookie_++;
  sinks_[cookie] = checked;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(std::uint32_t cookie) {
  // An expired listener's entry stays, and counts in Count(), until its cookie is passed here.
  return sinks_.erase(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
}

void ConnectionPoint::FireEvent(DISPID dispId, const DispParams& params) {
  // A listener may disconnect while it is called, so call a snapshot.
  std::vector<std::shared_ptr<IDispatch>> targets;
  for (auto& [cookie, weak] : sinks_) {
    if (auto sink = std::dynamic_pointer_cast<IDispatch>(weak.lock())) targets.push_back(sink);
  }
  for (auto& sink : targets) {
    sink->Invoke(dispId, GUID_NULL, 0, DISPATCH_METHOD, params, nullptr, nullptr);
  }
}

void ConnectionPoint::FireChanged(DISPID dispId) {
  std::vector<std::shared_ptr<IPropertyNotifySink>> targets;
  for (auto& [cookie, weak] : sinks_) {
    if (auto sink = std::dynamic_pointer_cast<IPropertyNotifySink>(weak.lock())) {
      targets.push_back(sink);
    }
  }
  for (auto& sink : targets) sink->OnChanged(dispId);
}

}  // namespace ole
