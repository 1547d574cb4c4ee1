#pragma once

// A named locale for the length of a test, taken from the locales the build compiles into its
// own folder (VOSTEM_TEST_LOCALES), so that a test sees what a user of that language sees
// without any change to the machine.

#include <clocale>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/BuildFiles.h"

namespace testing_support {

class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
    setenv("LOCPATH", VOSTEM_TEST_LOCALES, 1);
    if (!std::setlocale(LC_ALL, name)) {
      throw std::runtime_error(std::string("the locale ") + name + " is not in " +
                               VOSTEM_TEST_LOCALES);
    }
  }
  ~ScopedLocale() {
    std::setlocale(LC_ALL, previous_.c_str());
    unsetenv("LOCPATH");
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  std::string previous_;
};

}  // namespace testing_support
