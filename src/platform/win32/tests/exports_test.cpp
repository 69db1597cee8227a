// The module's boundary as a host sees it on Windows: the twenty names and
// their ordinals, nothing else exported, nothing but system DLLs imported, the
// version resource, and for every export the stack clean-up of its slots and
// the result in its width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qen2kusb.h"
#include "win32_support.h"

namespace qentest {
namespace {

using Exports = ModuleTest;

// Each argument has its own weight, so swapped or shifted slots change the result: 1, 10, 100 give
// 1 + 20 + 300 = 321.
int32_t __stdcall AddThree(int32_t a, int32_t b, int32_t c) { return a + 2 * b + 3 * c; }
int32_t __cdecl SubtractTwo(int32_t a, int32_t b) { return a - b; }

// Tries CallCounted on two functions whose clean-up is known before the exports are judged by it:
// a __stdcall callee removes its three 4-byte slots, 12 bytes, while a __cdecl callee leaves them
// to the caller and removes 0.
TEST(StdcallThunk, MeasuresTheCalleesCleanUp) {
  const CountedCall stdcall = CallCounted(reinterpret_cast<FARPROC>(&AddThree), {1, 10, 100});
  EXPECT_EQ(stdcall.eax, 321u);
  EXPECT_EQ(stdcall.removedBytes, 12u);

  const CountedCall plain = CallCounted(reinterpret_cast<FARPROC>(&SubtractTwo), {50, 8});
  EXPECT_EQ(plain.eax, 42u);
  EXPECT_EQ(plain.removedBytes, 0u);
}

std::string Lower(std::string s) {
  // The cast to unsigned char comes first because std::tolower is undefined for negative values,
  // which a signed char above 127 would give.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A loaded module's handle is its base address, so the headers are read in place and the offsets
// in them are added to that base. Null when either signature does not match.
const IMAGE_NT_HEADERS32* NtHeaders(HMODULE module) {
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

// Looks at the exports twice: through GetProcAddress, which shows that each expected name and
// ordinal reach the same function, and through the raw directory, which also shows entries the
// table does not list.
TEST_F(Exports, ExportsTheTwentyNamesWithTheirOrdinalsAndNothingElse) {
  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded()) << "LoadLibraryA error " << GetLastError();

  for (const ExportRow& row : kExports) {
    SCOPED_TRACE(row.name);
    const FARPROC byName = dll.Proc(row.name);
    // MAKEINTRESOURCEA puts the ordinal where the name pointer goes, which makes GetProcAddress
    // look up by number.
    const FARPROC byOrdinal = GetProcAddress(dll.Handle(), MAKEINTRESOURCEA(row.ordinal));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName, byOrdinal);
  }

  // The export directory itself: ordinal base 1, twenty functions, twenty
  // names, each name on the ordinal of the table.
  const IMAGE_NT_HEADERS32* nt = NtHeaders(dll.Handle());
  ASSERT_NE(nt, nullptr);
  const auto* base = reinterpret_cast<const uint8_t*>(dll.Handle());
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  EXPECT_EQ(exports->Base, 1u);
  EXPECT_EQ(exports->NumberOfFunctions, 20u);
  ASSERT_EQ(exports->NumberOfNames, 20u);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* indexes = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  std::map<std::string, uint32_t> found;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    // The name-ordinal array holds indexes into the function table, not ordinals. The base has to
    // be added: with base 1, index 0 is ordinal 1.
    found[reinterpret_cast<const char*>(base + names[i])] = exports->Base + indexes[i];
  }
  std::map<std::string, uint32_t> expected;
  for (const ExportRow& row : kExports) expected[row.name] = row.ordinal;
  // Comparing whole maps reports a missing, a surplus and a wrongly numbered name in one failure.
  EXPECT_EQ(found, expected);
}

TEST_F(Exports, DecoratedNamesAreNotExported) {
  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded());
  for (const ExportRow& row : kExports) {
    // Builds the __stdcall decoration, the name followed by the bytes of its arguments: three
    // slots give "@12". Both spellings, with and without the leading underscore, must be absent.
    const std::string decorated = std::string(row.name) + "@" + std::to_string(4 * row.slots);
    EXPECT_EQ(dll.Proc(decorated.c_str()), nullptr) << decorated;
    EXPECT_EQ(dll.Proc(("_" + decorated).c_str()), nullptr) << "_" << decorated;
  }
  EXPECT_EQ(dll.Proc("DllMain@12"), nullptr);
  EXPECT_EQ(dll.Proc("DllMain"), nullptr);
}

TEST_F(Exports, ImportsOnlyWindowsSystemDlls) {
  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded());
  const IMAGE_NT_HEADERS32* nt = NtHeaders(dll.Handle());
  ASSERT_NE(nt, nullptr);
  const auto* base = reinterpret_cast<const uint8_t*>(dll.Handle());

  const IMAGE_DATA_DIRECTORY& delayed =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
  // Delay-loaded DLLs stand in a directory of their own, which the walk below does not read, so
  // that directory has to be empty for the walk to be complete.
  EXPECT_EQ(delayed.Size, 0u) << "no delay-loaded imports";

  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);
  std::vector<std::string> imported;
  // The descriptor array carries no count; a zeroed entry ends it, recognised here by its Name of
  // 0.
  for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       d->Name != 0; ++d) {
    // DLL names are case-insensitive on Windows, so they are lowered to compare with the list.
    imported.push_back(Lower(reinterpret_cast<const char*>(base + d->Name)));
  }
  // These are the DLLs allowed, not the ones required; only kernel32.dll must be present, as the
  // last check demands.
  const std::vector<std::string> system = {"kernel32.dll", "advapi32.dll", "msvcrt.dll",
                                           "setupapi.dll", "user32.dll",   "ntdll.dll"};
  ASSERT_FALSE(imported.empty());
  for (const std::string& name : imported) {
    EXPECT_NE(std::find(system.begin(), system.end(), name), system.end())
        << name << " is not a Windows system DLL";
  }
  EXPECT_NE(std::find(imported.begin(), imported.end(), "kernel32.dll"), imported.end());
}

TEST_F(Exports, CarriesVersionOnePointTwoAndItsNames) {
  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded());
  char path[MAX_PATH] = {};
  // The version functions read from a file, not from a module handle, so the path of the loaded
  // DLL is fetched first.
  ASSERT_GT(GetModuleFileNameA(dll.Handle(), path, sizeof path), 0u);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data()));

  // VerQueryValueA returns pointers into info rather than copies, so info must outlive fixed and
  // the string values below.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  ASSERT_GE(fixedSize, sizeof(VS_FIXEDFILEINFO));
  // The high word is the major and the low word the minor number, so 0x00010002 is 1.2; the zero
  // in the other half makes it 1.2.0.0.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);

  const struct {
    const char* field;
    const char* value;
  } strings[] = {
      {"ProductName", "QEN2KUSB"},          {"FileDescription", "USB printer transport module"},
      {"OriginalFilename", "QEN2KUSB.dll"}, {"InternalName", "QEN2KUSB"},
      {"CompanyName", "QUENRIX"},
  };
  for (const auto& s : strings) {
    // Only this one language and code page block is asked; the same strings stored under another
    // block would fail the query.
    const std::string query = std::string("\\StringFileInfo\\040904B0\\") + s.field;
    char* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(
        VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << s.field;
    EXPECT_STREQ(value, s.value) << s.field;
  }
}

// ------------------------------------------------------------ calls

int g_enumCallbacks = 0;
int32_t __stdcall RecordPrinter(QEN_PRINTER*) {
  ++g_enumCallbacks;
  return 0;
}

constexpr uint32_t kUnknownHandle = 0x7777;
constexpr uint32_t kAll32 = 0xFFFFFFFFu;
// A 16-bit result fills only the low half of EAX and the upper half may hold anything, so it is
// masked off before comparing.
constexpr uint32_t kLow16 = 0x0000FFFFu;

struct Expected {
  uint32_t value;
  uint32_t mask;  // the bits of EAX that carry the result
};

// One call of the table: args holds one value per 4-byte stack slot, in parameter order, with
// pointers turned into numbers by Slot.
struct CallRow {
  const char* name;
  std::vector<uint32_t> args;
  std::optional<Expected> result;  // none: no result, or one that discovery decides
};

// Calls every export through CallCounted with raw slots, then compares the bytes it removed with
// its slot count and, where the row gives one, the masked result. All rows run in one loaded
// module, so state left by one call is there for the next and the order of the rows matters.
TEST_F(Exports, EveryExportRemovesItsSlotsAndAnswersInItsWidth) {
  static char portName[] = "USB001";
  static char idBuffer[256];
  static uint32_t idSize = sizeof idBuffer;
  static uint8_t address[QEN_ADDR_MIN_SIZE + 64];
  static uint8_t request[4] = {0xA5, 0x00, 0x04, 0x00};
  static uint8_t response[64];
  static uint16_t responseLength = sizeof response;
  static uint16_t status = NPA_QUERY;
  const uint32_t callback = Slot(reinterpret_cast<void*>(&RecordPrinter));

  // Unknown handles and harmless arguments throughout; NetShutdown comes last.
  const std::vector<CallRow> calls = {
      {"NetClose", {kUnknownHandle}, std::nullopt},
      {"NetEndDoc", {kUnknownHandle}, std::nullopt},
      {"NetEnumByUNC", {0x11111111, 0x22222222}, Expected{NET_OKAY, kAll32}},
      {"NetEnumSpecific", {Slot(portName), callback}, std::nullopt},
      {"NetEnumSpecificPort", {Slot(portName), callback}, std::nullopt},
      {"NetEnumerate", {callback}, std::nullopt},
      {"NetExchangeInfo", {1, 2, 3, 4, 5, 6, 7}, Expected{NET_OKAY, kLow16}},
      {"NetGetDeviceIDString",
       {kUnknownHandle, Slot(idBuffer), Slot(&idSize)},
       Expected{NET_FAIL, kAll32}},
      {"NetGetInfo", {kUnknownHandle, 1, 0, 0, 0}, Expected{NET_OKAY, kLow16}},
      {"NetGetSpecificAddr", {kUnknownHandle, Slot(address)}, Expected{NET_FAIL, kAll32}},
      {"NetGetVersion", {}, Expected{0x0102, kLow16}},
      {"NetIsAdmin", {}, Expected{1, kAll32}},
      {"NetIsQueueAdmin", {0xDEADBEEF}, Expected{1, kAll32}},
      {"NetOpen", {kUnknownHandle, 0}, Expected{NET_FAIL, kAll32}},
      {"NetRegisterCallback", {callback}, Expected{NET_OKAY, kLow16}},
      {"NetSetInfo", {1, 2, 3, 4}, Expected{NET_OKAY, kLow16}},
      {"NetStartDoc", {kUnknownHandle, 0}, std::nullopt},
      {"NetUnregisterCallback", {}, std::nullopt},
      {"NetWrite",
       {kUnknownHandle, Slot(request), sizeof request, Slot(response), Slot(&responseLength), 0,
        Slot(&status)},
       Expected{NET_FAIL, kAll32}},
      {"NetShutdown", {}, std::nullopt},
  };
  // Catches a row dropped from the table, which would otherwise leave an export uncalled without
  // any failure.
  ASSERT_EQ(calls.size(), 20u);

  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded());
  for (const CallRow& call : calls) {
    SCOPED_TRACE(call.name);
    const ExportRow* row = nullptr;
    for (const ExportRow& r : kExports) {
      // Going through std::string compares the characters; two plain char pointers would be
      // compared by address.
      if (std::string(r.name) == call.name) row = &r;
    }
    ASSERT_NE(row, nullptr);
    // Must hold before the call: a __stdcall export removes its own fixed number of slots,
    // whatever was pushed.
    ASSERT_EQ(call.args.size(), row->slots);

    const FARPROC function = dll.Proc(call.name);
    ASSERT_NE(function, nullptr);
    const CountedCall counted = CallCounted(function, call.args);
    // Checked for rows without an expected result too. NetWrite with seven slots must remove 28
    // bytes, NetGetVersion with none 0.
    EXPECT_EQ(counted.removedBytes, 4 * row->slots);
    if (call.result) {
      // For NetGetVersion an EAX of 0xABCD0102 masked with 0xFFFF gives 0x0102 and passes; with
      // kAll32 a stray upper bit would fail.
      EXPECT_EQ(counted.eax & call.result->mask, call.result->value)
          << std::hex << "eax 0x" << counted.eax;
    }
  }
}

}  // namespace
}  // namespace qentest
