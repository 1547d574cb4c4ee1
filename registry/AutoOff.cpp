/*
 * Works out auto-off deadlines from a board's settings and its remembered state. AutoOffAt holds
 * the rule for one output; the other two run it over all outputs, for the earliest deadline or for
 * the set already reached. The caller passes the current time in.
 */
#include "registry/AutoOff.h"

namespace registry {

std::optional<Time> AutoOffAt(const Board& board, int number, relay::Outputs outputs,
                              const OnTimes& wentOn, std::optional<Time> changed) {
  // Checked first because number - 1 is used as an index below.
  if (number < 1 || number > relay::Outputs::kCount) return std::nullopt;
  const auto at = static_cast<std::size_t>(number - 1);
  const Output& output = board.outputs[at];
  if (!output.autoOff || !outputs.IsOn(number)) return std::nullopt;
  // An on time of 10:00 with an auto-off of two hours gives 12:00, even if changed is later.
  const std::optional<Time> on = wentOn[at] ? wentOn[at] : changed;
  if (!on) return std::nullopt;
  return *on + *output.autoOff;
}

std::optional<Time> NextAutoOff(const Board& board, relay::Outputs outputs, const OnTimes& wentOn,
                                std::optional<Time> changed) {
  std::optional<Time> next;
  for (int n = 1; n <= relay::Outputs::kCount; ++n) {
    const std::optional<Time> at = AutoOffAt(board, n, outputs, wentOn, changed);
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

relay::Outputs AutoOffDue(const Board& board, relay::Outputs outputs, const OnTimes& wentOn,
                          std::optional<Time> changed, Time now) {
  relay::Outputs due;
  for (int n = 1; n <= relay::Outputs::kCount; ++n) {
    const std::optional<Time> at = AutoOffAt(board, n, outputs, wentOn, changed);
    if (at && *at <= now) due |= relay::Outputs::Only(n);
  }
  return due;
}

}  // namespace registry
