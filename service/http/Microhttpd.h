#pragma once

// A thin C++ face over the loaded libmicrohttpd calls that the rest of the face needs: a Reply
// sent as the library's response, a request's headers, the client's address. Nothing here
// decides anything.

#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "service/http/Api.h"
#include "service/http/Library.h"

namespace http::mhd {

// The headers every answer of this face carries, whoever writes it.
inline constexpr std::pair<const char*, const char*> kCommonHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    // Not no-referrer: under it a browser sends "Origin: null" with the page's own forms.
    {"Referrer-Policy", "same-origin"},
    {"Cache-Control", "no-store"},
};

// Sends `reply` with the headers every answer of this face carries.
MHD_Result Send(MHD_Connection* connection, const Reply& reply);

// The common headers; with `html`, also those that keep a page from being framed
// or from loading anything from elsewhere.
void AddCommonHeaders(MHD_Response* response, bool html);

// A request header's value; empty when absent.
std::string Header(MHD_Connection* connection, const char* name);
// Every value of a request header given more than once, in their order.
std::vector<std::string> Headers(MHD_Connection* connection, const char* name);
// Whether the request has the header at all (an empty Origin is still an Origin).
bool HasHeader(MHD_Connection* connection, const char* name);

// The client's address as text (127.0.0.1, ::1); "?" when the library does not know it.
std::string ClientAddress(MHD_Connection* connection);
// The connection's socket, or -1.
int Socket(MHD_Connection* connection);
// The port of this side of the connection (the listener's), or 0.
int LocalPort(MHD_Connection* connection);
// What the connection's notification left with it (MHD_OPTION_NOTIFY_CONNECTION), or null.
void* SocketContext(MHD_Connection* connection);

// A numeric address as text, without the port; "?" for another family.
std::string AddressText(const sockaddr* address);

}  // namespace http::mhd
