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
#include "tests/support/BuildFiles.h"
#include "tests/support/TempFolder.h"

namespace testing_support {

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

#ifdef VOSTEMCTL_COMPLETION
  // What bash completion (cli/vostemctl.bash) offers for `words`, the last being the word being
  // completed: one offer a line.
  static std::string Complete(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"/bin/bash",
                                     "--norc",
                                     "--noprofile",
                                     "-c",
                                     "source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                                     "_vostemctl; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                     VOSTEMCTL_COMPLETION};
    args.insert(args.end(), words.begin(), words.end());
    return testing_support::Run(args).out;
  }
#endif
};

}  // namespace testing_support
