#pragma once

// What the tests of vostemctl share: the program, run as a script runs it, on a machine of the
// test's own making. No test may reach the real machine's serial ports (the first built-in one
// is often the system console), so every test gets an empty device tree and home of its own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/Run.h"

namespace testing_support {

// A temporary folder, removed with everything in it at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/vostemctl-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the length of a test, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, hadOld_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (hadOld_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

// A machine with no devices and an empty home: the base of every test here.
class CliTest : public testing::Test {
 protected:
  TempFolder machine, home, states;
  ScopedEnv deviceRoot{"VOSTEM_DEVICE_ROOT", machine.Path()};
  // Every frame is recorded: never in the real user's state folder.
  ScopedEnv stateDir{"VOSTEM_STATE_DIR", states.Path()};
  ScopedEnv homeEnv{"HOME", home.Path()};
  ScopedEnv config{"XDG_CONFIG_HOME", home.Path() + "/.config"};

  static RunResult Vostemctl(std::vector<std::string> args) {
    args.insert(args.begin(), VOSTEMCTL);
    return testing_support::Run(args);
  }
};

}  // namespace testing_support
