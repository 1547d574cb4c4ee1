/*
 * Writes a board, with or without what is remembered of it, as one JSON object whose keys keep the
 * order they are added in. Both BoardJson forms go through Json, which takes the state as a
 * pointer: null means the registry alone, and the state's keys are then left out. RememberedOf
 * prepares that state from a stored record, and JsonText turns the finished object into text.
 */
#include "registry/BoardJson.h"

#include "registry/AutoOff.h"
#include "relay/Duration.h"
#include "relay/Frame.h"
#include "state/Store.h"

namespace registry {
namespace {

using nlohmann::ordered_json;

// The explicit ordered_json on both sides gives the conditional one type; the same pattern recurs
// below.
ordered_json TextOrNull(const std::string& text) {
  return text.empty() ? ordered_json(nullptr) : ordered_json(text);
}

// A device path or URL wins over the port number; port 0 without a device means the board has no
// place and gives null.
ordered_json Place(const Board& board) {
  if (!board.device.empty()) return board.device;
  return board.port == 0 ? ordered_json(nullptr) : ordered_json(board.port);
}

ordered_json Outputs(const Board& board, const Remembered* state) {
  ordered_json outputs = ordered_json::array();
  for (const Output& output : board.outputs) {
    ordered_json o;
    o["number"] = output.number;
    o["id"] = TextOrNull(output.id);
    o["label"] = output.label;
    // Two cases are kept apart: without a state the key is missing, with a state whose outputs are
    // unknown it is null.
    if (state) {
      o["on"] = state->outputs ? ordered_json(state->outputs->IsOn(output.number))
                               : ordered_json(nullptr);
    }
    o["pulse"] =
        output.pulse ? ordered_json(relay::DurationText(*output.pulse)) : ordered_json(nullptr);
    // keep has three cases: unset gives null, otherwise the value inside says "on" or "off".
    // Testing output.keep alone only tells whether it is set.
    o["keep"] = output.keep ? ordered_json(*output.keep ? "on" : "off") : ordered_json(nullptr);
    o["auto_off"] =
        output.autoOff ? ordered_json(relay::DurationText(*output.autoOff)) : ordered_json(nullptr);
    if (state) {
      const std::optional<Time> at =
          state->outputs
              ? AutoOffAt(board, output.number, *state->outputs, state->wentOn, state->changed)
              : std::nullopt;
      o["auto_off_at"] = at ? ordered_json(state::IsoTime(*at)) : ordered_json(nullptr);
    }
    outputs.push_back(std::move(o));
  }
  return outputs;
}

// The registry's rules of the board, so that a face (the page above all) can show them before
// anyone runs into one: each set as its output numbers, the dead time only where there are sets.
ordered_json Interlocks(const Board& board) {
  // Made an array from the start, so a board without sets gives [] and not null.
  ordered_json sets = ordered_json::array();
  for (const relay::Outputs set : board.interlocks) {
    ordered_json numbers = ordered_json::array();
    for (int n = 1; n <= 4; ++n) {
      if (set.IsOn(n)) numbers.push_back(n);
    }
    sets.push_back(std::move(numbers));
  }
  return sets;
}

ordered_json StartJson(const Board& board) {
  switch (board.start) {
    case Start::kNothing:
      return nullptr;
    case Start::kOff:
      return "off";
    case Start::kRestore:
      return "restore";
    case Start::kOutputs:
      return board.startOutputs.Text();
  }
  // Reached only if start holds none of the listed values. The switch has no default, so a
  // compiler can warn when a new enumerator is not handled.
  return nullptr;
}

ordered_json Json(const Board& board, const Remembered* state) {
  ordered_json json;
  json["id"] = TextOrNull(board.id);
  json["label"] = TextOrNull(board.label);
  json["port"] = Place(board);
  json["address"] = board.address;
  json["outputs"] = Outputs(board, state);
  json["interlocks"] = Interlocks(board);
  json["dead_time"] = board.interlocks.empty() ? ordered_json(nullptr)
                                               : ordered_json(relay::DurationText(board.deadTime));
  json["start"] = StartJson(board);
  if (!state) return json;
  // Frame, confirmed, changed and the two origin keys all hang on this: while the outputs are
  // unknown they are null, whatever else the state holds.
  const bool known = state->outputs.has_value();
  // The frame is built anew from the address and the remembered outputs, so it always matches the
  // "on" values above.
  json["frame"] =
      known ? ordered_json(relay::FrameText(relay::BuildFrame(board.address, *state->outputs)))
            : ordered_json(nullptr);
  json["confirmed"] = known ? ordered_json(state->confirmed) : ordered_json(nullptr);
  json["changed"] = known && state->changed ? ordered_json(state::IsoTime(*state->changed))
                                            : ordered_json(nullptr);
  const bool by = known && state->by;
  json["changed_by"] = by ? ordered_json(state->by->who) : ordered_json(nullptr);
  json["changed_through"] =
      by ? ordered_json(std::string(state::FaceName(state->by->face))) : ordered_json(nullptr);
  // A problem is given only while the outputs are unknown, with a general text if the state names
  // none. The error below does not depend on this and can stand beside a known state.
  json["problem"] = known                    ? ordered_json(nullptr)
                    : state->problem.empty() ? ordered_json("the board's state is not known")
                                             : ordered_json(state->problem);
  json["error"] = state->error.empty() ? ordered_json(nullptr) : ordered_json(state->error);
  return json;
}

}  // namespace

// Copies the board's fields only from a known record, so outputs stays empty in the other cases
// and Json writes nulls. The error is left empty here, as the record is not asked for one.
Remembered RememberedOf(const state::Recalled& recalled) {
  Remembered shown;
  if (recalled.status == state::Recalled::Status::kKnown) {
    shown.outputs = recalled.board.outputs;
    shown.confirmed = recalled.board.confirmed;
    shown.changed = recalled.board.changed;
    shown.by = recalled.board.by;
    shown.wentOn = recalled.board.wentOn;
  } else if (recalled.status == state::Recalled::Status::kNone) {
    shown.problem =
        "no frame was sent to this board yet, or its remembered state was forgotten: switch "
        "all four outputs once";
  } else {
    shown.problem = recalled.problem;
  }
  return shown;
}

ordered_json BoardJson(const Board& board) { return Json(board, nullptr); }

ordered_json BoardJson(const Board& board, const Remembered& state) { return Json(board, &state); }

Board UnnamedBoard(int address) {
  Board board;
  board.address = address;
  // The outputs are numbered from 1 but stored from 0: outputs[0] gets number 1, no id and the
  // label "Output 1".
  for (int n = 1; n <= 4; ++n) board.outputs[n - 1] = {n, "", "Output " + std::to_string(n), {}};
  return board;
}

std::string JsonText(const ordered_json& json, int indent) {
  // The default error handler would throw on bytes that are not UTF-8; replace puts a substitute
  // character there. The false leaves characters beyond ASCII unescaped.
  return json.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace registry
