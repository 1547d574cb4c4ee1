#pragma once

// The programs and files a test or benchmark runs, from their places in the build folder
// (NAME_IN_BUILD, given by the build; see cmake/BuildPaths.cmake). Every test and benchmark
// program sits one folder below the build folder's top, so the top is found from the running
// program itself. Each full path is made once, before main, so a child between fork and exec
// only reads it.

#include <filesystem>
#include <string>

namespace testing_support {

inline std::filesystem::path BuildTop() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path();
}

inline std::string BuildFile(const char* inBuild) {
  return (BuildTop() / inBuild).lexically_normal().string();
}

#define VOSTEM_BUILD_FILE(name) \
  inline const std::string name##_PATH = ::testing_support::BuildFile(name##_IN_BUILD);

#ifdef VOSTEMCTL_IN_BUILD
VOSTEM_BUILD_FILE(VOSTEMCTL)
#define VOSTEMCTL (::testing_support::VOSTEMCTL_PATH.c_str())
#endif
#ifdef VOSTEMCTL_COMPLETION_IN_BUILD
VOSTEM_BUILD_FILE(VOSTEMCTL_COMPLETION)
#define VOSTEMCTL_COMPLETION (::testing_support::VOSTEMCTL_COMPLETION_PATH.c_str())
#endif
#ifdef VOSTEM_BOARD_IN_BUILD
VOSTEM_BUILD_FILE(VOSTEM_BOARD)
#define VOSTEM_BOARD (::testing_support::VOSTEM_BOARD_PATH.c_str())
#endif
#ifdef VOSTEMD_IN_BUILD
VOSTEM_BUILD_FILE(VOSTEMD)
#define VOSTEMD (::testing_support::VOSTEMD_PATH.c_str())
#endif
#ifdef VOSTEM_TEST_LOCALES_IN_BUILD
VOSTEM_BUILD_FILE(VOSTEM_TEST_LOCALES)
#define VOSTEM_TEST_LOCALES (::testing_support::VOSTEM_TEST_LOCALES_PATH.c_str())
#endif
#ifdef VOSTEM_PROGRAM_IN_BUILD
VOSTEM_BUILD_FILE(VOSTEM_PROGRAM)
#define VOSTEM_PROGRAM (::testing_support::VOSTEM_PROGRAM_PATH.c_str())
#endif
#ifdef VOSTEM_BASELINE_IN_BUILD
VOSTEM_BUILD_FILE(VOSTEM_BASELINE)
#define VOSTEM_BASELINE (::testing_support::VOSTEM_BASELINE_PATH.c_str())
#endif
#ifdef VOSTEM_BENCH_PROBE_IN_BUILD
VOSTEM_BUILD_FILE(VOSTEM_BENCH_PROBE)
#define VOSTEM_BENCH_PROBE (::testing_support::VOSTEM_BENCH_PROBE_PATH.c_str())
#endif
#ifdef BARE_PRESS_IN_BUILD
VOSTEM_BUILD_FILE(BARE_PRESS)
#define BARE_PRESS (::testing_support::BARE_PRESS_PATH.c_str())
#endif
#ifdef BARE_MQTT_BRIDGE_IN_BUILD
VOSTEM_BUILD_FILE(BARE_MQTT_BRIDGE)
#define BARE_MQTT_BRIDGE (::testing_support::BARE_MQTT_BRIDGE_PATH.c_str())
#endif

#undef VOSTEM_BUILD_FILE

}  // namespace testing_support
