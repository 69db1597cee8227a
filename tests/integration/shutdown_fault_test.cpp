// Process detach shuts the module down through the NetShutdown export: a fault
// inside the shutdown is caught and logged as in any export, and detach still
// frees, closes and flushes everything.
#include "detach_log.h"
#include "module_fixture.h"

namespace qentest {
namespace {

using ::testing::ElementsAreArray;

TEST_F(ModuleTest, AFaultInTheShutdownAtUnloadIsCaughtAndDetachGoesOn) {
  SetLevel(0x01);
  const size_t handlesBefore = sim::OpenHandleCount();
  Load();
  // The shutdown's wait for the registry mutex has its own time limit.
  sim::FaultInNextWait(500);
  Unload();
  EXPECT_FALSE(sim::InjectedFaultPending()) << "the shutdown did not reach its wait";

  EXPECT_THAT(LogLines(), ElementsAreArray(LoadAndUnloadLogLines(ShutdownAtDetach::Faults)));
  EXPECT_THAT(sim::DebugOutputLines(), ElementsAreArray(UnloadDebuggerLines()));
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
