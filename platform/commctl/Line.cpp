#include "platform/commctl/Line.h"

#include "platform/commctl/TtyLine.h"

namespace commctl {

std::unique_ptr<Line> OpenLine(int port, const PortLocation& location,
                               const LineSettings& settings) {
  // Every location names a terminal device so far.
  return std::make_unique<TtyLine>(port, location, settings);
}

}  // namespace commctl
