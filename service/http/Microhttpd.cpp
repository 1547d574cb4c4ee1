/*
 * Turns a Reply into a libmicrohttpd response and reads headers, addresses and sockets back from a
 * connection, with the library called through Web(). Send builds, fills, queues and releases a
 * response in one go. Text read from a request is copied into strings, while Socket and
 * SocketContext hand out what still belongs to the connection. Nothing is kept here between calls.
 */
#include "service/http/Microhttpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

namespace http::mhd {

MHD_Result Send(MHD_Connection* connection, const Reply& reply) {
  // The library copies the body, so `reply` may go as soon as Send returns; the const_cast only
  // satisfies the C signature.
  MHD_Response* response = Web().create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  // MHD_NO, passed on by the access handler, makes the library close the connection without an
  // answer.
  if (!response) return MHD_NO;
  Web().add_response_header(response, "Content-Type", reply.contentType.c_str());
  // A prefix match, so that "text/html; charset=utf-8" counts as a page too.
  AddCommonHeaders(response, reply.contentType.rfind("text/html", 0) == 0);
  // Added beside the common headers, not in their place: a name used in both would be sent twice.
  for (const auto& [name, value] : reply.headers) {
    Web().add_response_header(response, name.c_str(), value.c_str());
  }
  const MHD_Result result =
      Web().queue_response(connection, static_cast<unsigned>(reply.status), response);
  // Gives up our reference only; a queued response lives on until the library has sent it. Needed
  // when queueing failed too, or the response would leak.
  Web().destroy_response(response);
  return result;
}

void AddCommonHeaders(MHD_Response* response, bool html) {
  for (const auto& [name, value] : kCommonHeaders) Web().add_response_header(response, name, value);
  if (html) {
    // Everything the page needs comes from here; nothing may frame it.
    Web().add_response_header(response, "Content-Security-Policy",
                              "default-src 'none'; script-src 'self'; style-src 'self'; "
                              "connect-src 'self'; img-src 'self' data:; form-action 'self'; "
                              "frame-ancestors 'none'; base-uri 'none'");
    Web().add_response_header(response, "X-Frame-Options", "DENY");
  }
}

// An absent header and an empty one look the same here; HasHeader tells them apart.
std::string Header(MHD_Connection* connection, const char* name) {
  const char* value = Web().lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

std::vector<std::string> Headers(MHD_Connection* connection, const char* name) {
  struct Looking {
    const char* name;
    std::vector<std::string> values;
  } looking{name, {}};
  // The lookup in Header gives a single value, so repeated headers need this walk. The lambda
  // captures nothing, as a C callback must, and reaches `looking` through `cls`.
  Web().get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto* l = static_cast<Looking*>(cls);
        // Header names are compared without regard to case: "content-length" matches
        // "Content-Length".
        if (key && strcasecmp(key, l->name) == 0) l->values.emplace_back(value ? value : "");
        // MHD_YES continues the walk; MHD_NO would stop it at this header.
        return MHD_YES;
      },
      &looking);
  return looking.values;
}

bool HasHeader(MHD_Connection* connection, const char* name) {
  return Web().lookup_connection_value(connection, MHD_HEADER_KIND, name) != nullptr;
}

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      Web().get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "?";
  return AddressText(info->client_addr);
}

int Socket(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      Web().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  // The descriptor stays the library's: callers must not close it.
  return info ? info->connect_fd : -1;
}

int LocalPort(MHD_Connection* connection) {
  const int socket = Socket(connection);
  // Large enough for either family; which one it holds is known only after getsockname.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  if (address.ss_family == AF_INET6) {
    // The port is in network byte order: the bytes 0x1F 0x90 are 8080.
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  return 0;
}

void* SocketContext(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      Web().get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? info->socket_context : nullptr;
}

std::string AddressText(const sockaddr* address) {
  // Sized for the longest IPv6 text, so IPv4 fits too; "?" remains when neither branch writes.
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

}  // namespace http::mhd
