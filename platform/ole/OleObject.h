#pragma once

#include <cstdint>

#include "platform/ole/Unknown.h"

namespace ole {

// Status flags an embedded object declares about itself.
constexpr std::uint32_t OLEMISC_INVISIBLEATRUNTIME = 0x400;
constexpr std::uint32_t OLEMISC_SETCLIENTSITEFIRST = 0x20000;

struct Extent {
  int width = 0;  // pixels
  int height = 0;
};

// The embedding side of a control: what its host asks of it when placing and removing it.
class IOleObject : public virtual IUnknown {
 public:
  static constexpr GUID IID{0x00000112, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

  virtual HRESULT GetMiscStatus(std::uint32_t& status) = 0;
  virtual HRESULT GetExtent(Extent& extent) = 0;
  // The host's site; null tells the object that it is being removed.
  virtual HRESULT SetClientSite(std::shared_ptr<IUnknown> site) = 0;
  // Leaves the running state; `save` false drops unsaved changes.
  virtual HRESULT Close(bool save) = 0;
};

}  // namespace ole
