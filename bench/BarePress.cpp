// The baseline for vostemctl: a C++ program that does nothing but the termios cycle that puts
// two bytes on a line, built as vostemctl is (dynamically linked). It takes its argument as a
// std::string, as C++ programs do, so it loads the same C++ runtime: without any use of it the
// linker leaves the runtime out, and the baseline would measure a C program instead.

#include <cstdio>
#include <string>

#include "bench/BareMinimum.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare-press DEVICE\n");
    return 2;
  }
  const std::string device = argv[1];
  bench::BareMinimumPress(device.c_str(), "\x0C\xA0");
  return 0;
}
