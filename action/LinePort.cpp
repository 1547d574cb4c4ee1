/*
 * Carries frames to a board's line: Open obtains the line, Write requires it, and Close gives it
 * up, keeping what it could not confirm for Unconfirmed.
 */
#include "action/LinePort.h"

namespace action {

LinePort::LinePort(int number, line::LineOpener open) : number_(number), open_(std::move(open)) {}

LinePort::LinePort(portmap::PortLocation where, line::LineOpener open)
    : number_(portmap::kNamedLine), fixed_(std::move(where)), open_(std::move(open)) {}

LinePort::~LinePort() = default;

portmap::PortLocation LinePort::Locate() { return fixed_ ? *fixed_ : portmap::LocatePort(number_); }

void LinePort::Open(const portmap::PortLocation& where) {
  // Cleared before opening, so a note from an earlier close is not taken for this press's.
  unconfirmed_.clear();
  line_ = open_ ? open_(number_, where, kBoardLine) : line::OpenLine(number_, where, kBoardLine);
}

void LinePort::Write(const std::string& frame) {
  if (!line_) {
    throw line::Failure(
        line::FailureKind::kNotOpen, line::FailureStep::kWrite, {number_},
        "Port " + std::to_string(number_) + " is not open. Open the port before sending.");
  }
  line_->Write(frame);
}

void LinePort::Close() {
  // The port counts as closed from here on, whatever Close says.
  if (std::unique_ptr<line::Line> line = std::move(line_)) {
    line->Close();
    unconfirmed_ = line->Unconfirmed();
  }
}

// After a Close that raised, line_ is already empty and this does nothing; after a failed Write it
// closes the line.
void LinePort::CloseIfOpen() { Close(); }

}  // namespace action
