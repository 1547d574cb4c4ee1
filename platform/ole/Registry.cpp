#include "platform/ole/Registry.h"

#include <map>
#include <new>

namespace ole {
namespace {

// Function-local statics: registrations run from other files' static constructors, whose order
// is not defined, so the map must exist on first use.
std::map<GUID, ClassFactory>& Classes() {
  static std::map<GUID, ClassFactory> classes;
  return classes;
}

thread_local int initCount = 0;

}  // namespace

HRESULT CoInitialize() { return initCount++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (initCount > 0) --initCount;
}

bool RegisterClassFactory(const GUID& clsid, ClassFactory factory) {
  return !Classes().insert_or_assign(clsid, std::move(factory)).second;
}

void UnregisterClassFactory(const GUID& clsid) { Classes().erase(clsid); }

HRESULT CoCreateInstance(const GUID& clsid, const GUID& iid, std::shared_ptr<IUnknown>& out) {
  out.reset();
  if (initCount == 0) return CO_E_NOTINITIALIZED;
  const auto it = Classes().find(clsid);
  if (it == Classes().end()) return REGDB_E_CLASSNOTREG;
  std::shared_ptr<IUnknown> object;
  try {
    object = it->second();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
  if (!object) return E_FAIL;
  if (iid == IUnknown::IID) {
    out = std::move(object);
    return S_OK;
  }
  return object->QueryInterface(iid, out);
}

}  // namespace ole
