#pragma once

#include <cstdint>
#include <string>

#include "platform/ole/Dispatch.h"
#include "platform/ole/Exception.h"

namespace ole {

class EOleError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EOleError"; }
};

// A failed status of the component runtime, with its code.
class EOleSysError : public EOleError {
 public:
  // An empty message stands for the system's text for the code.
  EOleSysError(const std::string& message, HRESULT code, const void* raisedAt = CallSiteAddress());
  const char* ClassName() const override { return "EOleSysError"; }
  HRESULT ErrorCode() const { return code_; }

 private:
  HRESULT code_;
};

// An error an object reported with its own description. Message, source and help file are
// UTF-8, made from the object's 16-bit texts.
class EOleException : public EOleSysError {
 public:
  EOleException(const std::string& message, HRESULT code, std::string source, std::string helpFile,
                std::uint32_t helpContext, const void* raisedAt = CallSiteAddress());
  const char* ClassName() const override { return "EOleException"; }
  const std::string& Source() const { return source_; }
  const std::string& HelpFile() const { return helpFile_; }
  std::uint32_t HelpContext() const { return helpContext_; }

 private:
  std::string source_;
  std::string helpFile_;
  std::uint32_t helpContext_;
};

// The system's text for a status code, or empty when it has none.
std::string SysErrorMessage(HRESULT code);

// Drops every trailing character up to code 32 and every trailing full stop, so that the error
// display can add exactly one full stop. Safe on UTF-8: every byte of a longer sequence is above
// 127, so only whole ASCII characters are dropped.
std::string TrimMessage(std::string message);

// Raises EOleSysError for any status but S_OK, including success codes other than zero. The
// error names the caller as the place that raised it.
void OleCheck(HRESULT status, const void* raisedAt = CallSiteAddress());

// Raises the error for a failed dispatch call: EOleException with the object's description for
// DISP_E_EXCEPTION, EOleSysError otherwise. Nothing for S_OK. The error names the caller as the
// place that raised it.
void DispatchCheck(HRESULT status, const ExcepInfo& info, const void* raisedAt = CallSiteAddress());

}  // namespace ole
