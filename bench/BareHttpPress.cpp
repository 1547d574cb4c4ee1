// The baseline for the HTTP face: a libmicrohttpd program, in the same threading mode as the
// face, that does nothing but take POST /api/boards/b0/outputs/N with ON or OFF, read the
// board's remembered state under its line's lock and put the frame on the line with the bare
// termios cycle, then answer 200. Same library, none of the checks, logins, state or order.
//   bare-http-press DEVICE LOCK_FILE STATE_FILE
// Prints "port N" once it answers, and serves until its standard input ends.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "bench/BareMinimum.h"

namespace {

std::string device, lockFile, stateFile;
unsigned char bits = 0;  // the outputs, output 1 in bit 0

MHD_Result Answer(void*, MHD_Connection* connection, const char* url, const char*, const char*,
                  const char* upload, std::size_t* uploadSize, void** state) {
  if (!*state) {
    *state = new std::string;
    return MHD_YES;
  }
  auto* body = static_cast<std::string*>(*state);
  if (*uploadSize > 0) {
    body->append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  const std::string path = url;
  const int output = path.empty() ? 0 : path.back() - '0';
  if (output >= 1 && output <= 4) {
    const unsigned char bit = static_cast<unsigned char>(1u << (output - 1));
    bits = *body == "ON" ? (bits | bit) : (bits & ~bit);
    const char frame[2] = {'\x0C', static_cast<char>(((bits & 1) << 7) | ((bits & 2) << 5) |
                                                     ((bits & 4) << 3) | ((bits & 8) << 1))};
    bench::BareMinimumRecordLookup(lockFile, stateFile);
    bench::BareMinimumPress(device.c_str(), frame);
  }
  static const char kDone[] = "{}";
  MHD_Response* response =
      MHD_create_response_from_buffer(2, const_cast<char*>(kDone), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "application/json");
  const MHD_Result result = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return result;
}

void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<std::string*>(*state);
  *state = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bare-http-press DEVICE LOCK_FILE STATE_FILE\n");
    return 2;
  }
  device = argv[1];
  lockFile = argv[2];
  stateFile = argv[3];
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &loopback.sin_addr);
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr,
      nullptr, &Answer, nullptr, MHD_OPTION_SOCK_ADDR, &loopback, MHD_OPTION_NOTIFY_COMPLETED,
      &Completed, nullptr, MHD_OPTION_END);
  if (!daemon) return 1;
  std::cout << "port " << MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  MHD_stop_daemon(daemon);
  return 0;
}
