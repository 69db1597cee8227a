// A test fixture that loads the module through the simulated loader on a fresh
// simulated machine, with the exports resolved by name.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "qen2kusb.h"

namespace qentest {

constexpr char kModuleKey[] = "SOFTWARE\\QUENRIX\\Optavane\\QENUSB";
constexpr char kLogFile[] = "C:\\Qen2kusb.log";

struct Exports {
  decltype(&::NetClose) NetClose;
  decltype(&::NetEndDoc) NetEndDoc;
  decltype(&::NetEnumByUNC) NetEnumByUNC;
  decltype(&::NetEnumSpecific) NetEnumSpecific;
  decltype(&::NetEnumSpecificPort) NetEnumSpecificPort;
  decltype(&::NetEnumerate) NetEnumerate;
  decltype(&::NetExchangeInfo) NetExchangeInfo;
  decltype(&::NetGetDeviceIDString) NetGetDeviceIDString;
  decltype(&::NetGetInfo) NetGetInfo;
  decltype(&::NetGetSpecificAddr) NetGetSpecificAddr;
  decltype(&::NetGetVersion) NetGetVersion;
  decltype(&::NetIsAdmin) NetIsAdmin;
  decltype(&::NetIsQueueAdmin) NetIsQueueAdmin;
  decltype(&::NetOpen) NetOpen;
  decltype(&::NetRegisterCallback) NetRegisterCallback;
  decltype(&::NetSetInfo) NetSetInfo;
  decltype(&::NetShutdown) NetShutdown;
  decltype(&::NetStartDoc) NetStartDoc;
  decltype(&::NetUnregisterCallback) NetUnregisterCallback;
  decltype(&::NetWrite) NetWrite;
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    // Waits of seconds in the module take milliseconds here; relative times stay true.
    sim::SetTimeScale(250);
  }

  void TearDown() override {
    if (module_ != nullptr) Unload();
  }

  void SetLevel(uint32_t level) { ASSERT_TRUE(sim::RegSetDword(kModuleKey, "LoggingLevel", level)); }

  void Load() {
    module_ = sim::LoadModule(QEN_MODULE_PATH);
    ASSERT_NE(module_, nullptr) << sim::LoaderError();
#define QEN_RESOLVE(name)                                                        \
  api.name = reinterpret_cast<decltype(api.name)>(sim::GetExport(module_, #name)); \
  ASSERT_NE(api.name, nullptr) << #name;
    QEN_RESOLVE(NetClose) QEN_RESOLVE(NetEndDoc) QEN_RESOLVE(NetEnumByUNC)
    QEN_RESOLVE(NetEnumSpecific) QEN_RESOLVE(NetEnumSpecificPort) QEN_RESOLVE(NetEnumerate)
    QEN_RESOLVE(NetExchangeInfo) QEN_RESOLVE(NetGetDeviceIDString) QEN_RESOLVE(NetGetInfo)
    QEN_RESOLVE(NetGetSpecificAddr) QEN_RESOLVE(NetGetVersion) QEN_RESOLVE(NetIsAdmin)
    QEN_RESOLVE(NetIsQueueAdmin) QEN_RESOLVE(NetOpen) QEN_RESOLVE(NetRegisterCallback)
    QEN_RESOLVE(NetSetInfo) QEN_RESOLVE(NetShutdown) QEN_RESOLVE(NetStartDoc)
    QEN_RESOLVE(NetUnregisterCallback) QEN_RESOLVE(NetWrite)
#undef QEN_RESOLVE
  }

  void Unload() {
    ASSERT_TRUE(sim::FreeModule(module_)) << sim::LoaderError();
    module_ = nullptr;
  }

  static bool LogFileExists() {
    std::ifstream in(sim::HostPath(kLogFile));
    return in.good();
  }

  static std::string LogText() {
    std::ifstream in(sim::HostPath(kLogFile), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The log split at line feeds; a line that starts with the file's
  // "HH:MM:SS: " prefix loses it. Messages that end with their own line feed
  // leave an empty line behind, which is kept.
  static std::vector<std::string> LogLines() {
    static const std::regex prefix("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]: ");
    std::vector<std::string> lines;
    const std::string text = LogText();
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (std::regex_search(line, prefix)) line = line.substr(10);
      lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }

  // Lines of the log that match the pattern completely.
  static std::vector<std::string> LogLinesMatching(const std::string& pattern) {
    const std::regex re(pattern);
    std::vector<std::string> found;
    for (const std::string& line : LogLines()) {
      if (std::regex_match(line, re)) found.push_back(line);
    }
    return found;
  }

  sim::Module* module_ = nullptr;
  Exports api{};
};

// "HH:MM:SS.m" to "HH:MM:SS.mmm": the callers' own stamp.
inline std::string StampPattern() { return "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{1,3}"; }

}  // namespace qentest
