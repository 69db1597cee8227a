// Process detach shuts the module down through the NetShutdown export: a fault
// inside the shutdown is caught and logged as in any export, and detach still
// frees, closes and flushes everything.
#include "module_fixture.h"

namespace qentest {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

const std::string kStamp = StampPattern();

TEST_F(ModuleTest, AFaultInTheShutdownAtUnloadIsCaughtAndDetachGoesOn) {
  SetLevel(0x01);
  const size_t handlesBefore = sim::OpenHandleCount();
  Load();
  // The shutdown's wait for the registry mutex has its own time limit.
  sim::FaultInNextWait(500);
  Unload();
  EXPECT_FALSE(sim::InjectedFaultPending()) << "the shutdown did not reach its wait";

  EXPECT_THAT(
      LogLines(),
      ElementsAre("QENUSB32.DLL started ", "Got InitializeUSBDLL ",
                  "InitializeUSBDLL(): returning TRUE ",
                  "Gotten DLL_PROCESS_ATTACH and HAD CALLED InitializeUSBDLL() already",
                  MatchesRegex(kStamp + "Got DLL_PROCESS_DETACH  "), "",
                  MatchesRegex(kStamp + "NetShutdown Exception"), "",
                  MatchesRegex("DLL_PROCESS_DETACH, closed handle:[0-9]+, to hmtxDevHbidiMap"), "",
                  MatchesRegex("while DLL_PROCESS_DETACH, closed handle:[0-9]+, to "
                               "hmtxDevPortNameMap "),
                  "",
                  MatchesRegex("while DLL_PROCESS_DETACH, closed handle:[0-9]+, to "
                               "hmtxRegPortNameMap "),
                  "", MatchesRegex(kStamp + " DLL_PROCESS_DETACH returning TRUE  "), ""));
  EXPECT_THAT(sim::DebugOutputLines(),
              ElementsAre("USB32DLL: Got DLL_PROCESS_DETACH - 2 - Cleaning up devHbidiMap \n",
                          "USB32DLL: Got DLL_PROCESS_DETACH - 3 - Cleaning up devPortNameMap \n",
                          "USB32DLL: Got DLL_PROCESS_DETACH - 4 - Cleaning up RegPortNameMap \n",
                          "USB32DLL: DLL_PROCESS_DETACH returning TRUE\n"));
  EXPECT_EQ(sim::LiveThreadCount(), 0u);
  EXPECT_EQ(sim::OpenHandleCount(), handlesBefore);

  // A new load starts clean and shuts down normally.
  Load();
  EXPECT_EQ(api.NetOpen(1001, nullptr), static_cast<uint32_t>(NET_FAIL));
  api.NetShutdown();
  Unload();
  EXPECT_TRUE(LogLinesMatching(".*Exception").empty());
}

}  // namespace
}  // namespace qentest
