#include "service/http/Library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace http {
namespace {

// The names the build found (the libraries' sonames), and Debian's packages that hold them.
constexpr const char* kMicrohttpd = VOSTEM_MICROHTTPD_SONAME;
constexpr const char* kMicrohttpdPackage = "libmicrohttpd12";
constexpr const char* kGnutls = VOSTEM_GNUTLS_SONAME;
constexpr const char* kGnutlsPackage = "libgnutls30";

std::runtime_error Missing(const char* library, const char* package, const std::string& why) {
  return std::runtime_error("the web face needs " + std::string(library) +
                            ", which could not be loaded (" + why + "). Install the package " +
                            package + ", or remove [http] from the configuration.");
}

void* Open(const char* library, const char* package) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw Missing(library, package, why ? why : "no reason given");
  }
  return handle;
}

template <typename Function>
void Find(void* handle, const char* library, const char* package, const char* name,
          Function& function) {
  dlerror();
  void* found = dlsym(handle, name);
  if (!found) throw Missing(library, package, std::string("it has no ") + name);
  function = reinterpret_cast<Function>(found);
}

WebLibrary Load() {
  WebLibrary web{};
  void* mhd = Open(kMicrohttpd, kMicrohttpdPackage);
  const auto find = [&](const char* name, auto& function) {
    Find(mhd, kMicrohttpd, kMicrohttpdPackage, name, function);
  };
  find("MHD_start_daemon", web.start_daemon);
  find("MHD_stop_daemon", web.stop_daemon);
  find("MHD_get_daemon_info", web.get_daemon_info);
  find("MHD_add_connection", web.add_connection);
  find("MHD_get_connection_info", web.get_connection_info);
  find("MHD_lookup_connection_value", web.lookup_connection_value);
  find("MHD_get_connection_values", web.get_connection_values);
  find("MHD_create_response_from_buffer", web.create_response_from_buffer);
  find("MHD_create_response_from_callback", web.create_response_from_callback);
  find("MHD_add_response_header", web.add_response_header);
  find("MHD_queue_response", web.queue_response);
  find("MHD_destroy_response", web.destroy_response);
  // Already loaded with libmicrohttpd, whose TLS it is; opened by name for the login cache's
  // keyed hash.
  Find(Open(kGnutls, kGnutlsPackage), kGnutls, kGnutlsPackage, "gnutls_hmac_fast", web.hmac_fast);
  // Never closed: the functions are used until the program ends.
  return web;
}

}  // namespace

const WebLibrary& Web() {
  // A failed load throws out of the initialisation, which the next call then tries again.
  static const WebLibrary web = Load();
  return web;
}

}  // namespace http
