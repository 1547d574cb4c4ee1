#pragma once

// The serial control's one typed entry beside its properties: where its port leads, handed to
// it by a caller that has looked the port up already. The caller reaches it by asking the
// control for it (ole::Query), so a host without this control links none of it.

#include "platform/ole/Unknown.h"
#include "portmap/PortMap.h"

namespace commctl {

class IOpenAt : public virtual ole::IUnknown {
 public:
  static constexpr ole::GUID IID{
      0x38F54638, 0x4C5C, 0x493B, {0x9C, 0x88, 0x88, 0xDE, 0x4E, 0xFB, 0x98, 0x6C}};

  // The next opening of the port (PortOpen = true) opens the line at `where` instead of looking
  // the port up: the recorded press locks the line by the place it looked up, and the port map
  // is read once a press. The opening refuses a place that is not its port number's
  // (portmap::IsPlaceOfPort), and nothing is opened then. The place is forgotten at the next
  // put of PortOpen or CommPort, whatever its outcome. S_OK, or E_OUTOFMEMORY.
  virtual ole::HRESULT OpenNextAt(const portmap::PortLocation& where) = 0;
};

}  // namespace commctl
