#include "line/Failure.h"

#include <new>
#include <utility>

#include "base/ErrorText.h"
#include "base/Utf8.h"

namespace line {
namespace {

const char* StepWords(FailureStep step) {
  switch (step) {
    case FailureStep::kOpen:
      return "while it was opened";
    case FailureStep::kSettings:
      return "while its line settings were set";
    case FailureStep::kWrite:
      return "while the data was written";
    case FailureStep::kClose:
      return "while it was closed";
  }
  return "";
}

// Every failure says something a person can read: one raised without words is named by its
// port and step, so no face is left to show an empty box or a bare number.
std::string Worded(const std::string& text, FailureStep step, const Failure::Where& where) {
  if (!base::TrimMessage(text).empty()) return text;
  std::string named = where.port > 0 ? "Port " + std::to_string(where.port) : "The line";
  if (!where.device.empty()) named += " (" + where.device + ")";
  return named + " failed " + StepWords(step) + ".";
}

// The sentence as the window's error box shows a description: through 16-bit text (malformed
// UTF-8 becomes U+FFFD), trimmed of its end, with one full stop.
std::string Shown(const std::string& description) {
  return base::ErrorDisplayText(base::TrimMessage(base::ValidUtf8(description)));
}

}  // namespace

Failure::Failure(FailureKind kind, FailureStep step, Where where, const std::string& text,
                 std::string reason, bool mayHaveArrived)
    : std::runtime_error(Worded(text, step, where)),
      kind_(kind),
      step_(step),
      where_(std::move(where)),
      reason_(std::move(reason)),
      mayHaveArrived_(mayHaveArrived) {}

std::string FailureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& e) {
    return Shown(e.what());
  } catch (const std::bad_alloc&) {
    return base::ErrorDisplayText("Not enough memory to complete this operation");
  } catch (const std::exception& e) {
    // A fault of the program, not of the line: worded as the window's serial control words the
    // same fault, so that every face says it alike.
    return Shown(std::string("The serial control failed: ") + e.what());
  } catch (...) {
    return Shown("The serial control failed for a reason it cannot name.");
  }
}

}  // namespace line
