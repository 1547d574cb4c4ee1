#pragma once

#include <functional>
#include <memory>

#include "platform/ole/Unknown.h"

// The runtime's start and end, and creation of objects by class identifier.
namespace ole {

using ClassFactory = std::function<std::shared_ptr<IUnknown>()>;

// Starts the runtime for this thread; nested calls are counted. S_FALSE when already started.
HRESULT CoInitialize();
void CoUninitialize();

// Makes a class creatable by its identifier; a later registration under the same identifier
// takes its place (a test registers a fake that way). Returns whether one was replaced.
bool RegisterClassFactory(const GUID& clsid, ClassFactory factory);
void UnregisterClassFactory(const GUID& clsid);

// REGDB_E_CLASSNOTREG when nothing is registered under clsid, CO_E_NOTINITIALIZED before
// CoInitialize, E_NOINTERFACE when the new object lacks iid.
HRESULT CoCreateInstance(const GUID& clsid, const GUID& iid, std::shared_ptr<IUnknown>& out);

// Registers a class for the whole program from a static object's constructor.
struct ClassRegistration {
  ClassRegistration(const GUID& clsid, ClassFactory factory) {
    RegisterClassFactory(clsid, std::move(factory));
  }
};

}  // namespace ole
