// What a load and an unload at log level 0x01 leave in the log file and in the
// debugger output. The unloads the tests check differ by design in one line:
//
//   | the shutdown inside detach | after "<stamp>Got DLL_PROCESS_DETACH  " |
//   | --------------------------- | --------------------------------------- |
//   | runs cleanly                | nothing                                 |
//   | faults                      | "<stamp>NetShutdown Exception"          |
//
// The attach lines, the closed mutex handles, the last line and the debugger
// output are the same either way.
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "module_fixture.h"

namespace qentest {

enum class ShutdownAtDetach { Clean, Faults };

// Every line of the log file, in order (blank lines included).
inline std::vector<::testing::Matcher<const std::string&>> LoadAndUnloadLogLines(
    ShutdownAtDetach shutdown) {
  using ::testing::MatchesRegex;
  const std::string stamp = StampPattern();
  std::vector<::testing::Matcher<const std::string&>> lines = {
      "QENUSB32.DLL started ",
      "Got InitializeUSBDLL ",
      "InitializeUSBDLL(): returning TRUE ",
      "Gotten DLL_PROCESS_ATTACH and HAD CALLED InitializeUSBDLL() already",
      MatchesRegex(stamp + "Got DLL_PROCESS_DETACH  "),
      "",
  };
  if (shutdown == ShutdownAtDetach::Faults) {
    lines.push_back(MatchesRegex(stamp + "NetShutdown Exception"));
    lines.push_back("");
  }
  const std::vector<::testing::Matcher<const std::string&>> rest = {
      MatchesRegex("DLL_PROCESS_DETACH, closed handle:[0-9]+, to hmtxDevHbidiMap"),
      "",
      MatchesRegex("while DLL_PROCESS_DETACH, closed handle:[0-9]+, to hmtxDevPortNameMap "),
      "",
      MatchesRegex("while DLL_PROCESS_DETACH, closed handle:[0-9]+, to hmtxRegPortNameMap "),
      "",
      MatchesRegex(stamp + " DLL_PROCESS_DETACH returning TRUE  "),
      "",
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

// Every line of the debugger output of the unload, in order.
inline std::vector<std::string> UnloadDebuggerLines() {
  return {"USB32DLL: Got DLL_PROCESS_DETACH - 2 - Cleaning up devHbidiMap \n",
          "USB32DLL: Got DLL_PROCESS_DETACH - 3 - Cleaning up devPortNameMap \n",
          "USB32DLL: Got DLL_PROCESS_DETACH - 4 - Cleaning up RegPortNameMap \n",
          "USB32DLL: DLL_PROCESS_DETACH returning TRUE\n"};
}

}  // namespace qentest
