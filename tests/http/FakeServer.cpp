// The HTTP face over boards in memory, for the browser test and for trying the page by hand:
//   http-fake-server [--listen ADDRESS:PORT]... [--users FILE] [--allowed-host NAME]...
// Prints "port N" for each address once it answers. Lines on standard input change the boards as
// another program would: "set BOARD 1010", "fail MESSAGE" (the next change fails on its line),
// "busy on|off". Ends at the end of its input.
#include <cstdio>
#include <iostream>
#include <string>

#include "FakeBoards.h"
#include "service/http/Server.h"

int main(int argc, char** argv) {
  http::Config config;
  bool listenGiven = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--listen") {
      if (!listenGiven) config.listen.clear();
      listenGiven = true;
      http::Listen listen;
      if (!http::ParseListen(value, listen)) {
        std::cerr << "http-fake-server: " << value << " is not ADDRESS:PORT\n";
        return 2;
      }
      config.listen.push_back(listen);
    } else if (option == "--users") {
      config.usersFile = value;
    } else if (option == "--allowed-host") {
      config.allowedHosts.push_back(value);
    } else {
      std::cerr << "http-fake-server: unknown option " << option << "\n";
      return 2;
    }
  }
  try {
    http::Check(config, "the command line");
    fake::FakeBoards boards;
    http::Limits limits;
    limits.loginDelay = std::chrono::milliseconds(100);
    http::Server server(boards, config, limits,
                        [](const std::string& line) { std::cerr << line << std::endl; });
    for (int port : server.Ports()) std::cout << "port " << port << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("set ", 0) == 0 && line.size() >= 9) {
        const std::string board = line.substr(4, line.size() - 9);
        const std::string mask = line.substr(line.size() - 4);
        boards.SetElsewhere(board,
                            {mask[0] == '1', mask[1] == '1', mask[2] == '1', mask[3] == '1'});
      } else if (line.rfind("forget ", 0) == 0) {
        boards.Forget(line.substr(7));
      } else if (line.rfind("fail ", 0) == 0) {
        boards.FailNext(line.substr(5));
      } else if (line == "busy on" || line == "busy off") {
        boards.SetBusy(line == "busy on");
      }
      std::cout << "done" << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "http-fake-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
