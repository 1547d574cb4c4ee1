#pragma once

// A stand-in for the serial control that records every call it gets and answers from a small
// script, registered under the real control's class identifier for the length of a test.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/commctl/OpenAt.h"
#include "platform/ole/Connection.h"
#include "platform/ole/Dispatch.h"
#include "platform/ole/OleObject.h"
#include "platform/ole/Persist.h"
#include "platform/ole/Registry.h"

namespace testing_support {

struct RecordedCall {
  ole::DISPID id;
  std::uint16_t kind;
  std::vector<ole::Variant> args;
  std::vector<ole::DISPID> named;
  ole::GUID riid;
  ole::LCID locale;
  bool wantsResult;
};

// Default construction matters: merely writing failPut[id] inserts an entry that fails every put
// of that id with DISP_E_EXCEPTION.
struct ScriptedError {
  ScriptedError(std::u16string text = {},
                ole::HRESULT code = ole::MakeHResult(true, ole::kFacilityControl, 8000),
                ole::HRESULT result = ole::DISP_E_EXCEPTION)
      : description(std::move(text)), scode(code), status(result) {}

  std::u16string description;
  ole::HRESULT scode;
  ole::HRESULT status;                  // what Invoke itself returns
  // Compared only when the call has exactly one argument, so a get without arguments never fails
  // while this is set.
  std::optional<ole::Variant> onlyFor;  // fail only a put of this value
  // Counts down on matching calls only: with 2, two calls fail, the value reaches 0 and the third
  // goes through.
  int times = -1;                       // how often to fail; -1 for always
};

class RecordingControl : public ole::IDispatch,
                         public ole::IPersistStreamInit,
                         public ole::IOleObject,
                         public ole::IConnectionPointContainer,
                         public commctl::IOpenAt {
 public:
  explicit RecordingControl(const ole::GUID& eventIid)
      : events(std::make_shared<ole::ConnectionPoint>(eventIid)),
        notifications(std::make_shared<ole::ConnectionPoint>(ole::IPropertyNotifySink::IID)) {}

  // The script.
  std::map<ole::DISPID, ScriptedError> failPut;  // a put of this DISPID fails
  std::map<ole::DISPID, ScriptedError> failGet;  // a get of this DISPID fails
  std::map<ole::DISPID, ole::Variant> answers;   // what a get returns; puts update it
  ole::HRESULT loadStatus = ole::S_OK;
  std::uint32_t miscStatus = ole::OLEMISC_INVISIBLEATRUNTIME;
  ole::Extent extent{38, 38};

  // What happened.
  std::vector<RecordedCall> calls;
  // The places handed for an opening (commctl::IOpenAt), each with the number of calls that
  // came before it.
  struct HandedPlace {
    portmap::PortLocation where;
    std::size_t after;
  };
  std::vector<HandedPlace> handed;
  std::vector<std::vector<std::uint8_t>> loads;
  int initNews = 0;
  int closes = 0;
  bool closedWithSave = false;
  std::shared_ptr<ole::IUnknown> site;
  std::shared_ptr<ole::ConnectionPoint> events;
  std::shared_ptr<ole::ConnectionPoint> notifications;

  ole::HRESULT QueryInterface(const ole::GUID& iid, std::shared_ptr<ole::IUnknown>& out) override {
    if (ole::AnswerQuery<ole::IDispatch>(this, iid, out) ||
        ole::AnswerQuery<ole::IPersistStreamInit>(this, iid, out) ||
        ole::AnswerQuery<ole::IOleObject>(this, iid, out) ||
        ole::AnswerQuery<ole::IConnectionPointContainer>(this, iid, out) ||
        ole::AnswerQuery<commctl::IOpenAt>(this, iid, out))
      return ole::S_OK;
    return ole::E_NOINTERFACE;
  }

  ole::HRESULT Invoke(ole::DISPID id, const ole::GUID& riid, ole::LCID locale, std::uint16_t kind,
                      const ole::DispParams& params, ole::Variant* result,
                      ole::ExcepInfo* info) override {
    // Recorded before any failure is chosen, so refused calls appear in calls too.
    calls.push_back({id, kind, params.args, params.named, riid, locale, result != nullptr});
    // Kind is a bit mask; whatever carries neither put bit, a method call included, uses failGet
    // and answers.
    const bool put = kind & (ole::DISPATCH_PROPERTYPUT | ole::DISPATCH_PROPERTYPUTREF);
    auto& failures = put ? failPut : failGet;
    auto it = failures.find(id);
    if (it != failures.end() && it->second.times != 0 &&
        (!it->second.onlyFor ||
         (params.args.size() == 1 && params.args[0] == *it->second.onlyFor))) {
      if (it->second.times > 0) --it->second.times;
      if (info) {
        info->description = ole::WideString(it->second.description);
        info->source = ole::WideString(u"Recording control");
        info->scode = it->second.scode;
      }
      // Returning here leaves answers untouched, so after a failed put a get still gives the
      // former value.
      return it->second.status;
    }
    if (put) {
      if (params.args.size() == 1) answers[id] = params.args[0];
    } else if (result) {
      // An id without an answer yields an empty Variant and still succeeds.
      auto it = answers.find(id);
      *result = it == answers.end() ? ole::Variant() : it->second;
    }
    return ole::S_OK;
  }

  ole::HRESULT Load(std::span<const std::uint8_t> stream) override {
    // The bytes are copied before loadStatus is returned, so a load scripted to fail is still
    // recorded.
    loads.emplace_back(stream.begin(), stream.end());
    return loadStatus;
  }
  ole::HRESULT InitNew() override {
    ++initNews;
    return ole::S_OK;
  }

  ole::HRESULT GetMiscStatus(std::uint32_t& status) override {
    status = miscStatus;
    return ole::S_OK;
  }
  ole::HRESULT GetExtent(ole::Extent& out) override {
    out = extent;
    return ole::S_OK;
  }
  ole::HRESULT SetClientSite(std::shared_ptr<ole::IUnknown> s) override {
    // This reference keeps the site alive until the host sets another or null; Close does not drop
    // it.
    site = std::move(s);
    return ole::S_OK;
  }
  ole::HRESULT Close(bool save) override {
    ++closes;
    closedWithSave = save;
    return ole::S_OK;
  }

  ole::HRESULT OpenNextAt(const portmap::PortLocation& where) override {
    handed.push_back({where, calls.size()});
    return ole::S_OK;
  }

  ole::HRESULT FindConnectionPoint(const ole::GUID& iid,
                                   std::shared_ptr<ole::IConnectionPoint>& out) override {
    if (iid == events->Iid())
      out = events;
    else if (iid == notifications->Iid())
      out = notifications;
    else
      return ole::CONNECT_E_NOCONNECTION;
    return ole::S_OK;
  }
};

// Registers one RecordingControl under clsid while it lives; every creation returns the same
// instance so the test can read what the host did with it.
class ScopedRecordingControl {
 public:
  ScopedRecordingControl(const ole::GUID& clsid, const ole::GUID& eventIid)
      : clsid_(clsid), control(std::make_shared<RecordingControl>(eventIid)) {
    ole::CoInitialize();
    // The factory captures its own shared reference, not this object, and repeated creations add
    // to the same records.
    ole::RegisterClassFactory(clsid_, [c = control] { return c; });
  }
  ~ScopedRecordingControl() {
    // Undoes the constructor in reverse order, removing the factory while COM is still
    // initialized.
    ole::UnregisterClassFactory(clsid_);
    ole::CoUninitialize();
  }

 private:
  ole::GUID clsid_;

 public:
  std::shared_ptr<RecordingControl> control;
};

}  // namespace testing_support
