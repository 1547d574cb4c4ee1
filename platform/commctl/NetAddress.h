#pragma once

// The network addresses belong to the port map now; the serial control's network line still
// includes them from here under their old name.
#include "platform/portmap/NetAddress.h"

namespace commctl {
using namespace portmap;
}  // namespace commctl
