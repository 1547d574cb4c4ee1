#pragma once

// The list of `vostemctl ports` as people read it and as programs read it.

#include <string>
#include <vector>

#include "cli/PortRows.h"

namespace vostemctl {

// Prints the rows as text on standard output, each with what to do about it; a line of advice
// when there are none.
void PrintRows(const std::vector<Row>& rows);

// The rows as one JSON array of objects, indented.
std::string RowsJson(const std::vector<Row>& rows);

}  // namespace vostemctl
