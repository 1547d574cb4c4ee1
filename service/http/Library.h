#pragma once

// The web library's functions, found when the web face first needs them. libmicrohttpd brings
// GnuTLS, and both set themselves up as soon as they are loaded: linked into vostemd they would
// hold about 3 MB of the service's memory whether or not it serves the web face. Loaded here,
// they are in a vostemd with [http] only.

#include <gnutls/crypto.h>
#include <microhttpd.h>

namespace http {

struct WebLibrary {
  decltype(&MHD_start_daemon) start_daemon;
  decltype(&MHD_stop_daemon) stop_daemon;
  decltype(&MHD_get_daemon_info) get_daemon_info;
  decltype(&MHD_add_connection) add_connection;
  decltype(&MHD_get_connection_info) get_connection_info;
  decltype(&MHD_lookup_connection_value) lookup_connection_value;
  decltype(&MHD_get_connection_values) get_connection_values;
  decltype(&MHD_create_response_from_buffer) create_response_from_buffer;
  decltype(&MHD_create_response_from_callback) create_response_from_callback;
  decltype(&MHD_add_response_header) add_response_header;
  decltype(&MHD_queue_response) queue_response;
  decltype(&MHD_destroy_response) destroy_response;
  decltype(&gnutls_hmac_fast) hmac_fast;
};

// Loads the libraries the first time; throws std::runtime_error naming what could not be loaded
// and the package that has it.
const WebLibrary& Web();

}  // namespace http
