// Printer enumeration: NetEnumerate walks USB001 to USB010; NetEnumSpecificPort
// and NetEnumSpecific answer for one port name. The two single-port exports are
// twins that differ only in their texts and in the NPA-mode packet.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "discovery/custom_port_name.h"
#include "discovery/device_id.h"
#include "discovery/usb_enumerator.h"
#include "enumapi/os_check.h"
#include "frame/export.h"
#include "frame/guard.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "frame/printer_registry.h"
#include "frame/usb_printer.h"
#include "npa/packet.h"
#include "npa/packet_writer.h"

namespace qen {
namespace {

// Both tables below are filled by position, so a field added or moved here must be matched in
// both. The fields named as formats, and cpdLine, are used as printf formats whose arguments are
// fixed in the code below; the other texts are printed through "%s".
struct EnumVariant {
  const char* entryFormat;
  const char* osRefusal;
  bool logPortKeys;
  const char* mappedFormat;
  const char* unmappedFormat;
  const char* emptyNameFailure;
  // Serves two cases: a name absent from devPortNameMap, and a handle that no longer validates.
  const char* lookupFailure;
  const char* cpdLine;
  bool sendsNpaMode;
  const char* callbackFormat;
  const char* success;
};

// NetEnumerate uses this variant too, because it goes through NetEnumSpecificPort for each name.
const EnumVariant kSpecificPort = {
    "%s.%u Got NetEnumSpecificPort with pPortName:%s, callBack:%d",
    "USB32DLL: NetEnumSpecificPort() - The OS is not Win2000 or later version, NOT ENUMERATING "
    "returning NET_FAIL",
    true,
    "%s.%u NetEnumSpecificPort(): for portName:%s, mapped to customPortName:%s \n",
    "%s.%u NetEnumSpecificPort(): for portName:%s, maped to customPortName:%s \n",
    "Got NetEnumSpecificPort - returning NET_FAIL",
    "Got NetEnumSpecificPort - returning NET_FAIL",
    "%s.%u NetEnumSpecificPort(): got CPDNPA001 |'ing CPD_INKJET_001 bit \n",
    true,
    "%s.%u NetEnumSpecificPort(): for portName:%s, callBack with thePrinter.bibiHandle:%d \n",
    "Got NetEnumSpecificPortPort - returning NET_OKAY",
};

const EnumVariant kSpecific = {
    "%s.%u Got NetEnumSpecific with pPortName:%s, callBack:%d",
    "USB32DLL: NetEnumSpecific() - The OS is not Win2000 or later version, NOT ENUMERATING "
    "returning NET_FAIL",
    false,
    "%s.%u NetEnumSpecific(): for portName:%s, mapped to customPortName:%s \n",
    "%s.%u NetEnumSpecific(): for portName:%s, maped to customPortName:%s \n",
    "Got NetEnumSpecific() - returning NET_FAIL",
    "Got NetEnumSpecific - returning NET_FAIL",
    "%s.%u NetEnumSpecific(): got CPDNPA001 |'ing CPD_INKJET_001 bit \n",
    false,
    "%s.%u NetEnumSpecific(): for portName:%s, callBack with thePrinter.bibiHandle:%d \n",
    "Got NetEnumSpecificPort - returning NET_OKAY",
};

// The record's strings: copied whole with their zero, cut to 79 characters.
void CopyRecordText(char (&field)[80], const std::string& text) {
  // The parameter is a reference to the array, so sizeof gives 80 and not a pointer's size.
  // "USB001" copies 6 bytes and puts the zero at index 6; a text of 100 characters copies 79 and
  // puts it at index 79.
  const size_t n = std::min(text.size(), sizeof field - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// The caller must hold hmtxDevHbidiMap, under which the printer was validated. Besides filling the
// record, this stores the host's port name in the printer itself.
void FillRecord(const EnumVariant& v, UsbPrinter& printer, const char* pPortName,
                QEN_PRINTER* record) {
  CopyRecordText(record->printerName, printer.RegisteredPortName());
  CopyRecordText(record->portName, pPortName);
  printer.SetHostPortName(pPortName);
  const uint16_t flags = DeviceClassFlags(printer.DeviceIdString());
  if (flags == CLASS_FLAGS_CPD) QEN_LOG_STAMPED(v.cpdLine);
  record->classFlags = flags;
  record->bibiHandle = printer.hBidi;
  record->maxPacket = 1024;
  record->reserved0 = 0;
  record->reserved1 = 0;
  record->reserved2 = 0;
  record->reserved3 = 0;
}

// Printers that need it are switched into NPA mode; no answer is awaited and
// a failed write changes nothing.
void SendStartNpaMode(UsbPrinter& printer) {
  if (IsCpdDeviceId(printer.DeviceIdString())) return;
  uint32_t written = 0;
  if (WriteOnce(printer.ioFactory, START_NPA_MODE, kStartNpaModeLength, &written)) {
    QEN_LOG("EnumSpecificPort: Successfully wrote START_NPA_MODE\n");
  }
}

uint32_t EnumSpecificBody(const EnumVariant& v, const char* pPortName,
                          QEN_ENUM_CALLBACK callBack) {
  // The format takes %d, so the callback address is narrowed to int; a 64-bit build logs only its
  // low 32 bits.
  QEN_LOG_STAMPED(v.entryFormat, pPortName,
                  static_cast<int>(reinterpret_cast<intptr_t>(callBack)));
  if (!IsSupportedOs()) {
    QEN_LOG("%s", v.osRefusal);
    return NET_FAIL;
  }

  // Runs on every call and before the lookups, with no mutex taken by this function; one
  // NetEnumerate on a supported system can reach it ten times.
  RunGlobalEnumeration();

  // Testing the log first spares the mutex and the walk over the map when logging is off. The
  // log's own mutex is taken inside this one, so the order is map first, log second.
  if (v.logPortKeys && log::On()) {
    MutexLock hold(hmtxDevPortNameMap);
    for (const std::string& key : PortNames(devPortNameMap)) {
      log::Logf(log::kTrace, "devPortNameMap entry: %s \n", key.c_str());
    }
  }

  // Names built by the module never hold "USB" in capitals, so a name without
  // it is taken as a custom port name itself.
  std::string customName;
  // The search is case-sensitive and matches anywhere in the name: "USB001" is translated, while
  // "usb001" is looked up exactly as given.
  if (std::strstr(pPortName, "USB") != nullptr) {
    customName = CustomPortName(pPortName);
    QEN_LOG_STAMPED(v.mappedFormat, pPortName, customName.c_str());
  } else {
    customName = pPortName;
    QEN_LOG_STAMPED(v.unmappedFormat, pPortName, customName.c_str());
  }
  // Reached with an empty pPortName, which takes the second branch unchanged, or when the
  // translation gives nothing.
  if (customName.empty()) {
    QEN_LOG("%s", v.emptyNameFailure);
    return NET_FAIL;
  }

  HBIDI handle = 0;
  {
    MutexLock hold(hmtxDevPortNameMap);
    // A failed wait and a missing name both end as handle 0, so one test below covers them.
    if (!hold.Held() || !FindPortHandle(devPortNameMap, customName, &handle)) handle = 0;
  }
  if (handle == 0) {
    QEN_LOG("%s", v.lookupFailure);
    return NET_FAIL;
  }
  // Zeroed whole, so that the two bytes at its end carry nothing from the stack.
  QEN_PRINTER thePrinter{};
  {
    MutexLock hold(hmtxDevHbidiMap);
    // The map mutex was released before this one was taken, so the handle may have gone stale in
    // between and is checked again. The pointer is used only inside this block, while the mutex is
    // held.
    UsbPrinter* printer = hold.Held() ? validateBidiHandle(handle) : nullptr;
    if (printer == nullptr) {
      // Released early so that the failure line is logged without the mutex; the destructor then
      // finds nothing left to release.
      hold.Release();
      QEN_LOG("%s", v.lookupFailure);
      return NET_FAIL;
    }
    FillRecord(v, *printer, pPortName, &thePrinter);
    // Still inside the lock because it uses the printer pointer, so the write to the device
    // lengthens the hold.
    if (v.sendsNpaMode) SendStartNpaMode(*printer);
  }
  // No module mutex is held from here on: the host may call other exports
  // from its callback.
  QEN_LOG_STAMPED(v.callbackFormat, pPortName, static_cast<int>(thePrinter.bibiHandle));
  // The record lives on this stack frame and is valid for the host only during the call. Whatever
  // the callback does with it, the export reports NET_OKAY once it returns.
  callBack(&thePrinter);
  QEN_LOG("%s", v.success);
  return NET_OKAY;
}

}  // namespace
}  // namespace qen

QEN_EXPORT uint32_t QEN_CALL NetEnumSpecificPort(const char* pPortName,
                                                 QEN_ENUM_CALLBACK callBack) {
  // The callback runs inside this guard too, so a fault in the host's code also ends as NET_FAIL.
  return qen::Guarded<uint32_t>("%s.%uNetEnumSpecificPort Exception\n", NET_FAIL, [&] {
    return qen::EnumSpecificBody(qen::kSpecificPort, pPortName, callBack);
  });
}

QEN_EXPORT uint32_t QEN_CALL NetEnumSpecific(const char* pPortName, QEN_ENUM_CALLBACK callBack) {
  return qen::Guarded<uint32_t>("%s.%uNetEnumSpecific Exception\n", NET_FAIL, [&] {
    return qen::EnumSpecificBody(qen::kSpecific, pPortName, callBack);
  });
}

QEN_EXPORT uint32_t QEN_CALL NetEnumerate(QEN_ENUM_CALLBACK callBack) {
  // Unlike the single-port exports, a fault caught here gives NET_OKAY; only the refusal of the OS
  // gives NET_FAIL.
  return qen::Guarded<uint32_t>("%s.%uNetEnumerate Exception\n", NET_OKAY, [&]() -> uint32_t {
    QEN_LOG_STAMPED("%s.%uGot NetEnumerate with  callBack:%d \n",
                    static_cast<int>(reinterpret_cast<intptr_t>(callBack)));
    if (!qen::IsSupportedOs()) {
      QEN_LOG(
          "USB32DLL: NetEnumerate() - The OS is not Win2000 or later version, NOT ENUMERATING "
          "returning NET_FAIL");
      return NET_FAIL;
    }
    for (int n = 1; n <= 10; ++n) {
      char name[16];
      // Pads to three digits: 1 gives "USB001" and 10 gives "USB010", 7 bytes with the zero.
      std::snprintf(name, sizeof name, "USB%03d", n);
      QEN_LOG_STAMPED("%s.%u NetEnumerate(): calling NetEnumSpecificPort(%s) \n", name);
      // The result is ignored and each call has its own guard, so a port that fails or faults does
      // not stop the ones after it.
      NetEnumSpecificPort(name, callBack);
    }
    return NET_OKAY;
  });
}
