#pragma once

#include <cstdint>
#include <vector>

#include "platform/ole/Unknown.h"
#include "platform/ole/Variant.h"

namespace ole {

// Arguments of a dispatch call, in call order; `named` gives the names of the first arguments
// (a property put names its one argument DISPID_PROPERTYPUT).
struct DispParams {
  std::vector<Variant> args;
  std::vector<DISPID> named;
};

// What an object reports when a call fails with DISP_E_EXCEPTION.
struct ExcepInfo {
  std::uint16_t code = 0;
  WideString source;
  WideString description;
  WideString helpFile;
  std::uint32_t helpContext = 0;
  HRESULT scode = S_OK;
};

class IDispatch : public virtual IUnknown {
 public:
  static constexpr GUID IID{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

  // riid is reserved and must be GUID_NULL. result and excepInfo may be null when the caller
  // does not want them.
  virtual HRESULT Invoke(DISPID dispId, const GUID& riid, LCID locale, std::uint16_t flags,
                         const DispParams& params, Variant* result, ExcepInfo* excepInfo) = 0;
};

}  // namespace ole
