#pragma once

// The line every board is on, as the network tests ask a server for it.

#include "platform/commctl/LineSettings.h"

namespace testing_support {

inline const commctl::LineSettings k2400N81{2400, 'N', 8, commctl::StopBits::One};

}  // namespace testing_support
