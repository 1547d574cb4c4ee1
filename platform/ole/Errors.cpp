/*
 * Turns status codes and the details of failed dispatch calls into exceptions with readable text.
 * OleCheck and DispatchCheck throw; the constructor of EOleSysError lets MessageFor choose the
 * text, which is the given message, else the system's text, else the code in hexadecimal. The
 * raisedAt address is handed on unchanged through each constructor, so the error keeps naming the
 * original caller.
 */
#include "platform/ole/Errors.h"

#include <cstdio>
#include <utility>

#include "platform/ole/CodePage.h"
#include "base/ErrorText.h"

namespace ole {
namespace {

std::string FallbackMessage(HRESULT code) {
  char buf[32];
  // Pads to eight digits, so status 1 reads "OLE error 00000001".
  std::snprintf(buf, sizeof buf, "OLE error %.8X", static_cast<std::uint32_t>(code));
  return buf;
}

// Only the system's text is trimmed here, "Type mismatch." becoming "Type mismatch"; a given
// message is used as it stands, so a caller wanting it trimmed does that first.
std::string MessageFor(const std::string& given, HRESULT code) {
  if (!given.empty()) return given;
  std::string text = base::TrimMessage(SysErrorMessage(code));
  return text.empty() ? FallbackMessage(code) : text;
}

// An object's texts are for people: they keep every character, so they become UTF-8, never
// 8-bit text in the code page.
std::string ToText(const WideString& text) { return WideToUtf8(text.Text()); }

}  // namespace

EOleSysError::EOleSysError(const std::string& message, HRESULT code, const void* raisedAt)
    : EOleError(MessageFor(message, code), raisedAt), code_(code) {}

EOleException::EOleException(const std::string& message, HRESULT code, std::string source,
                             std::string helpFile, std::uint32_t helpContext, const void* raisedAt)
    : EOleSysError(message, code, raisedAt),
      source_(std::move(source)),
      helpFile_(std::move(helpFile)),
      helpContext_(helpContext) {}

std::string SysErrorMessage(HRESULT code) {
  // Compared as unsigned because the case labels have their top bit set.
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80004001u:
      return "Not implemented.";
    case 0x80004002u:
      return "No such interface supported.";
    case 0x80004003u:
      return "Invalid pointer.";
    case 0x80004005u:
      return "Unspecified error.";
    case 0x8000FFFFu:
      return "Catastrophic failure.";
    case 0x8007000Eu:
      return "Not enough memory to complete this operation.";
    case 0x80070057u:
      return "The parameter is incorrect.";
    case 0x80020001u:
      return "Unknown interface.";
    case 0x80020003u:
      return "Member not found.";
    case 0x80020004u:
      return "Parameter not found.";
    case 0x80020005u:
      return "Type mismatch.";
    case 0x80020009u:
      return "Exception occurred.";
    case 0x8002000Eu:
      return "Invalid number of parameters.";
    case 0x80040200u:
      return "The connection does not exist.";
    case 0x80040202u:
      return "The object cannot accept this listener.";
    case 0x80040154u:
      return "Class not registered.";
    case 0x800401F0u:
      return "The component runtime has not been started.";
    case 0x8003001Eu:
      return "A stored state could not be read.";
    default:
      // Empty tells MessageFor to fall back to the number.
      return {};
  }
}

std::string TrimMessage(std::string message) { return base::TrimMessage(std::move(message)); }

void OleCheck(HRESULT status, const void* raisedAt) {
  // Tests for S_OK itself, not for the sign of the status. The empty message makes the constructor
  // look up the text.
  if (status != S_OK) throw EOleSysError("", status, raisedAt);
}

void DispatchCheck(HRESULT status, const ExcepInfo& info, const void* raisedAt) {
  if (status == S_OK) return;
  if (status == DISP_E_EXCEPTION) {
    // The error carries the object's own scode, not DISP_E_EXCEPTION. A description that is empty
    // once trimmed gives way to the text for that scode.
    throw EOleException(base::TrimMessage(ToText(info.description)), info.scode, ToText(info.source),
                        ToText(info.helpFile), info.helpContext, raisedAt);
  }
  // For other failures info is not read; the status alone decides the text.
  throw EOleSysError("", status, raisedAt);
}

}  // namespace ole
