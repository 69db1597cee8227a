// Enumeration through the real DLL on a machine without USB printers: the
// ten ports are asked, nothing is called back, and the answer comes quickly.
#include <gtest/gtest.h>

#include "qen2kusb.h"
#include "win32_support.h"

namespace qentest {
namespace {

using Enumeration = ModuleTest;

int g_calledBack = 0;
int32_t __stdcall CountCallback(QEN_PRINTER*) {
  ++g_calledBack;
  return 0;
}

TEST_F(Enumeration, NoPrinterNoCallbackQuickly) {
  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded()) << "LoadLibraryA error " << GetLastError();
  const auto netEnumerate = dll.Fn<uint32_t(__stdcall*)(QEN_ENUM_CALLBACK)>("NetEnumerate");
  const auto netEnumSpecific =
      dll.Fn<uint32_t(__stdcall*)(const char*, QEN_ENUM_CALLBACK)>("NetEnumSpecific");
  ASSERT_NE(netEnumerate, nullptr);
  ASSERT_NE(netEnumSpecific, nullptr);

  g_calledBack = 0;
  const DWORD start = GetTickCount();
  EXPECT_EQ(netEnumerate(CountCallback), static_cast<uint32_t>(NET_OKAY));
  EXPECT_EQ(netEnumSpecific("USB001", CountCallback), static_cast<uint32_t>(NET_FAIL));
  const DWORD elapsed = GetTickCount() - start;
  EXPECT_EQ(g_calledBack, 0);
  // Eleven discovery runs over two empty device lists and eleven registry
  // walks: no pause, no retry. A generous bound against a hang.
  EXPECT_LT(elapsed, 5000u);
}

}  // namespace
}  // namespace qentest
