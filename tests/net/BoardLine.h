#pragma once

// The line every board is on, as the network tests ask a server for it.

#include "line/LineSettings.h"

namespace testing_support {

inline const line::LineSettings k2400N81{2400, 'N', 8, line::StopBits::One};

}  // namespace testing_support
