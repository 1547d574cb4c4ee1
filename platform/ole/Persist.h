#pragma once

#include <cstdint>
#include <span>

#include "platform/ole/Unknown.h"

namespace ole {

// Persistence of an object's state as a block of bytes.
class IPersistStreamInit : public virtual IUnknown {
 public:
  static constexpr GUID IID{
      0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};

  virtual HRESULT Load(std::span<const std::uint8_t> stream) = 0;
  virtual HRESULT InitNew() = 0;
};

}  // namespace ole
