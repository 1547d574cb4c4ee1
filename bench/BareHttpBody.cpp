// The baseline for answering GET /api/boards: a libmicrohttpd program, in the same threading
// mode as the service's web face, that answers every request with the bytes of one file, as
// JSON. Same library and body size, nothing read, checked or written per request.
//   bare-http-body FILE
// Prints "port N" once it answers, and serves until its standard input ends.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string body;

MHD_Result Answer(void*, MHD_Connection* connection, const char*, const char*, const char*,
                  const char*, std::size_t*, void** state) {
  if (!*state) {
    *state = connection;  // the headers are in; the answer follows at the next call
    return MHD_YES;
  }
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "application/json");
  const MHD_Result result = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare-http-body FILE\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  body.assign(std::istreambuf_iterator<char>(file), {});
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &loopback.sin_addr);
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr,
      nullptr, &Answer, nullptr, MHD_OPTION_SOCK_ADDR, &loopback, MHD_OPTION_END);
  if (!daemon) return 1;
  std::cout << "port " << MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  MHD_stop_daemon(daemon);
  return 0;
}
