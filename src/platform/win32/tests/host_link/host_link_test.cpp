// A host as the import library serves it: the exports declared stdcall (as
// qen2kusb.h declares them) link by their decorated names, and every import
// slot the loader filled points at the export of that name. The module is
// loaded with the program here, so this test cannot watch attach or detach.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "qen2kusb.h"

// The import address table entries of the twenty imports.
#define QEN_IMPORT_SLOT(name, bytes) \
  extern "C" void* const imp_##name __asm__("__imp__" #name "@" #bytes);
QEN_IMPORT_SLOT(NetClose, 4)
QEN_IMPORT_SLOT(NetEndDoc, 4)
QEN_IMPORT_SLOT(NetEnumByUNC, 8)
QEN_IMPORT_SLOT(NetEnumSpecific, 8)
QEN_IMPORT_SLOT(NetEnumSpecificPort, 8)
QEN_IMPORT_SLOT(NetEnumerate, 4)
QEN_IMPORT_SLOT(NetExchangeInfo, 28)
QEN_IMPORT_SLOT(NetGetDeviceIDString, 12)
QEN_IMPORT_SLOT(NetGetInfo, 20)
QEN_IMPORT_SLOT(NetGetSpecificAddr, 8)
QEN_IMPORT_SLOT(NetGetVersion, 0)
QEN_IMPORT_SLOT(NetIsAdmin, 0)
QEN_IMPORT_SLOT(NetIsQueueAdmin, 4)
QEN_IMPORT_SLOT(NetOpen, 8)
QEN_IMPORT_SLOT(NetRegisterCallback, 4)
QEN_IMPORT_SLOT(NetSetInfo, 16)
QEN_IMPORT_SLOT(NetShutdown, 0)
QEN_IMPORT_SLOT(NetStartDoc, 8)
QEN_IMPORT_SLOT(NetUnregisterCallback, 0)
QEN_IMPORT_SLOT(NetWrite, 28)

namespace {

TEST(HostLink, EveryImportSlotHoldsTheExportOfItsName) {
  const HMODULE module = GetModuleHandleA("QEN2KUSB.dll");
  ASSERT_NE(module, nullptr) << "the module came with the program";
  const struct {
    const char* name;
    void* slot;
  } imports[] = {
      {"NetClose", imp_NetClose},
      {"NetEndDoc", imp_NetEndDoc},
      {"NetEnumByUNC", imp_NetEnumByUNC},
      {"NetEnumSpecific", imp_NetEnumSpecific},
      {"NetEnumSpecificPort", imp_NetEnumSpecificPort},
      {"NetEnumerate", imp_NetEnumerate},
      {"NetExchangeInfo", imp_NetExchangeInfo},
      {"NetGetDeviceIDString", imp_NetGetDeviceIDString},
      {"NetGetInfo", imp_NetGetInfo},
      {"NetGetSpecificAddr", imp_NetGetSpecificAddr},
      {"NetGetVersion", imp_NetGetVersion},
      {"NetIsAdmin", imp_NetIsAdmin},
      {"NetIsQueueAdmin", imp_NetIsQueueAdmin},
      {"NetOpen", imp_NetOpen},
      {"NetRegisterCallback", imp_NetRegisterCallback},
      {"NetSetInfo", imp_NetSetInfo},
      {"NetShutdown", imp_NetShutdown},
      {"NetStartDoc", imp_NetStartDoc},
      {"NetUnregisterCallback", imp_NetUnregisterCallback},
      {"NetWrite", imp_NetWrite},
  };
  for (const auto& i : imports) {
    EXPECT_EQ(i.slot, reinterpret_cast<void*>(GetProcAddress(module, i.name))) << i.name;
  }
}

TEST(HostLink, CallsThroughTheDeclaredPrototypesWork) {
  EXPECT_EQ(NetGetVersion(), 0x0102);
  EXPECT_EQ(NetIsAdmin(), 1u);
  EXPECT_EQ(NetIsQueueAdmin(0x12345678), 1u);
  EXPECT_EQ(NetSetInfo(1, 2, 3, 4), NET_OKAY);
  EXPECT_EQ(NetExchangeInfo(1, 2, 3, 4, 5, 6, 7), NET_OKAY);
  EXPECT_EQ(NetOpen(0x7777, nullptr), static_cast<uint32_t>(NET_FAIL));
  NetClose(0x7777);
  NetUnregisterCallback();
}

}  // namespace
