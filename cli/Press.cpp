// The frame of a per-output change through the serial control, recorded on the remembered
// state.

#include "cli/Press.h"

#include <chrono>
#include <cstdio>

#include "cli/Command.h"
#include "cli/Signals.h"
#include "platform/commctl/PortMap.h"
#include "platform/ole/Registry.h"
#include "platform/vcl/Classes.h"
#include "relay/Frame.h"
#include "serial/MSCommLib_TLB.h"

namespace vostemctl {

std::string LineOf(int port) {
  const commctl::PortLocation where = commctl::LocatePort(port);
  if (!where.link.empty()) {
    const std::string target = commctl::LinkTarget(where.link);
    if (!target.empty()) return target;
  }
  return where.path;
}

std::string PortNumberProblem(int port) {
  return "Port number " + std::to_string(port) + " is not valid. Use a port number from 1 to 255.";
}

std::string Hex(const std::string& bytes) {
  std::string text;
  for (unsigned char b : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", b);
    if (!text.empty()) text += ' ';
    text += hex;
  }
  return text;
}

std::string FrameOf(int address, state::Outputs outputs) {
  return relay::BuildFrame(address,
                           relay::OutputMask(state::IsOn(outputs, 1), state::IsOn(outputs, 2),
                                             state::IsOn(outputs, 3), state::IsOn(outputs, 4)));
}

std::string Reach(int port) {
  const commctl::PortLocation where = commctl::LocatePort(port);
  std::string text = "port " + std::to_string(port) + " (" + where.path;
  if (!where.link.empty()) {
    const std::string target = commctl::LinkTarget(where.link);
    if (!target.empty()) text += " -> " + target;
  }
  text += ")";
  if (!where.url.empty()) return text + ", a network serial server";
  switch (commctl::ExaminePath(where.path)) {
    case commctl::PathKind::Missing:
      return text + ", where there is no device now";
    case commctl::PathKind::NotSerial:
      return text + ", which is not a serial device";
    case commctl::PathKind::SerialDevice:
      return text;
  }
  return text;
}

namespace {

TMSComm* MakeSerialControl(TComponent& owner) {
  const DfmObject form = ParseDefinition(FindResource("TFrmMain"));
  for (const DfmObject& stored : form.children) {
    if (stored.name != "MSComm1") continue;
    auto* control = new TMSComm(&owner);
    control->SetName(stored.name);
    for (const DfmProperty& p : stored.properties) {
      if (!control->ReadProperty(p.name, p.value)) {
        throw EReadError("Error reading " + stored.name + "." + p.name + ": property " + p.name +
                         " does not exist or has an invalid value");
      }
    }
    return control;
  }
  throw EReadError("The window definition has no serial control MSComm1");
}

}  // namespace

void RecordFrame(const state::Store& store, const state::LineLock& lock,
                 const state::BoardState& board) {
  // A frame that confirms what is remembered changes nothing: the file keeps the time the
  // outputs last changed, and the frame costs no flush to disk.
  const state::Recalled now = store.Read(board.line, board.address);
  if (now.status == state::Recalled::Status::kKnown && now.board.outputs == board.outputs &&
      now.board.confirmed && board.confirmed) {
    return;
  }
  try {
    store.Write(lock, board);
  } catch (const state::StateError& e) {
    // A state that stays behind the board's outputs would make the next per-output change
    // switch the others back: unknown is safe, stale is not.
    std::string what = e.what();
    try {
      store.Forget(lock, board.address);
      what += " The board's state is unknown until 'vostemctl set' switches all four again.";
    } catch (const state::StateError&) {
      what += " The old state could not be removed either: remove " +
              store.BoardFile(board.line, board.address) +
              " before switching single outputs of this board.";
    }
    std::fprintf(stderr, "vostemctl: %s\n", what.c_str());
  }
}

int PressAndRecord(const std::string& portText, int address, state::Outputs outputs,
                   const state::Store& store, const state::LineLock& lock, bool verbose) {
  const signals::Deferral deferral;
  const std::string frame = FrameOf(address, outputs);
  bool writing = false;
  int status = kDone;
  ole::CoInitialize();
  try {
    TComponent owner(nullptr);
    TMSComm& control = *MakeSerialControl(owner);
    try {
      control.SetCommPort(static_cast<std::int16_t>(std::stoi(portText)));
      control.SetSettings(u"2400,N,8,1");
      control.SetPortOpen(true);
      writing = true;
      control.SetOutput(ole::AnsiTextVariant(frame));
      control.SetPortOpen(false);
    } catch (...) {
      if (control.PortOpen()) control.SetPortOpen(false);
      throw;
    }
  } catch (const Exception& e) {
    status = Fail(ErrorDisplayText(e.Message()), kFailed);
  } catch (const std::exception& e) {
    status = Fail(ErrorDisplayText(e.what()), kFailed);
  }
  ole::CoUninitialize();
  if (status == kDone && verbose) {
    std::printf("sent %s to %s\n", Hex(frame).c_str(), Reach(std::stoi(portText)).c_str());
  }
  if (status != kDone && !writing) return status;
  state::BoardState board;
  board.line = lock.Line();
  board.address = address;
  board.outputs = outputs;
  board.confirmed = status == kDone;
  board.changed = std::chrono::system_clock::now();
  RecordFrame(store, lock, board);
  return status;
}

}  // namespace vostemctl
