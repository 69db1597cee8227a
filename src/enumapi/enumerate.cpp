// Printer enumeration: NetEnumerate walks USB001 to USB010; NetEnumSpecificPort
// and NetEnumSpecific answer for one port name. The two single-port exports are
// twins that differ only in their texts and in the NPA-mode packet.
#include <cstdio>
#include <cstring>
#include <string>

#include "discovery/usb_enumerator.h"
#include "enumapi/os_check.h"
#include "frame/export.h"
#include "frame/guard.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "frame/printer_registry.h"

namespace qen {
namespace {

struct EnumVariant {
  const char* entryFormat;
  const char* osRefusal;
  bool logPortKeys;
  const char* mappedFormat;
  const char* unmappedFormat;
  const char* emptyNameFailure;
  const char* lookupFailure;
};

const EnumVariant kSpecificPort = {
    "%s.%u Got NetEnumSpecificPort with pPortName:%s, callBack:%d",
    "USB32DLL: NetEnumSpecificPort() - The OS is not Win2000 or later version, NOT ENUMERATING "
    "returning NET_FAIL",
    true,
    "%s.%u NetEnumSpecificPort(): for portName:%s, mapped to customPortName:%s \n",
    "%s.%u NetEnumSpecificPort(): for portName:%s, maped to customPortName:%s \n",
    "Got NetEnumSpecificPort - returning NET_FAIL",
    "Got NetEnumSpecificPort - returning NET_FAIL",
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
};

// The custom port name of a system port name such as USB001, derived through
// the interface registry and the printer's device ID. Comes with discovery;
// until then no port maps to a printer.
std::string DeriveCustomPortName(const char*) { return std::string(); }

uint32_t EnumSpecificBody(const EnumVariant& v, const char* pPortName,
                          QEN_ENUM_CALLBACK callBack) {
  QEN_LOG_STAMPED(v.entryFormat, pPortName,
                  static_cast<int>(reinterpret_cast<intptr_t>(callBack)));
  if (!IsSupportedOs()) {
    QEN_LOG("%s", v.osRefusal);
    return NET_FAIL;
  }

  RunGlobalEnumeration();

  if (v.logPortKeys && log::On()) {
    MutexLock hold(hmtxDevPortNameMap);
    for (const std::string& key : PortNames(devPortNameMap)) {
      log::Logf(log::kTrace, "devPortNameMap entry: %s \n", key.c_str());
    }
  }

  // Names built by the module never hold "USB" in capitals, so a name without
  // it is taken as a custom port name itself.
  std::string customName;
  if (std::strstr(pPortName, "USB") != nullptr) {
    customName = DeriveCustomPortName(pPortName);
    QEN_LOG_STAMPED(v.mappedFormat, pPortName, customName.c_str());
  } else {
    customName = pPortName;
    QEN_LOG_STAMPED(v.unmappedFormat, pPortName, customName.c_str());
  }
  if (customName.empty()) {
    QEN_LOG("%s", v.emptyNameFailure);
    return NET_FAIL;
  }

  HBIDI handle = 0;
  {
    MutexLock hold(hmtxDevPortNameMap);
    if (!hold.Held() || !FindPortHandle(devPortNameMap, customName, &handle)) handle = 0;
  }
  if (handle == 0) {
    QEN_LOG("%s", v.lookupFailure);
    return NET_FAIL;
  }
  MutexLock hold(hmtxDevHbidiMap);
  UsbPrinter* printer = hold.Held() ? validateBidiHandle(handle) : nullptr;
  if (printer == nullptr) {
    hold.Release();
    QEN_LOG("%s", v.lookupFailure);
    return NET_FAIL;
  }
  // Filling the record and calling back come with the printer object.
  QEN_LOG("%s", v.lookupFailure);
  return NET_FAIL;
}

}  // namespace
}  // namespace qen

QEN_EXPORT uint32_t QEN_CALL NetEnumSpecificPort(const char* pPortName,
                                                 QEN_ENUM_CALLBACK callBack) {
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
      std::snprintf(name, sizeof name, "USB%03d", n);
      QEN_LOG_STAMPED("%s.%u NetEnumerate(): calling NetEnumSpecificPort(%s) \n", name);
      NetEnumSpecificPort(name, callBack);
    }
    return NET_OKAY;
  });
}
