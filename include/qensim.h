/*
 * QEN2KUSB on the simulated machine (the Linux build): the C interface for a
 * host of one's own. It sets up a simulated Windows with the USB devices a
 * machine file describes (docs/machine-files.md), loads the module through
 * the simulated loader as Windows loads a DLL, and hands back the table of
 * the twenty exports, which the host then calls as it calls QEN2KUSB.dll.
 *
 * Build: link the CMake target `qensimhost` (libqensimhost.so, with
 * libqensim.so and libqen2kusb.so beside it), or by hand:
 *   cc -Iinclude host.c -Lbuild/native -lqensimhost -lqensim \
 *      -Wl,-rpath,build/native
 * See docs/host-interface.md.
 */
#ifndef QENSIM_H
#define QENSIM_H

#include <stddef.h>

#include "qen2kusb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The twenty exports of one load of the module, by name. */
typedef struct QEN_EXPORTS {
  void(QEN_CALL* NetClose)(uint32_t hBidi);
  void(QEN_CALL* NetEndDoc)(uint32_t hBidi);
  uint32_t(QEN_CALL* NetEnumByUNC)(uint32_t a, uint32_t b);
  uint32_t(QEN_CALL* NetEnumSpecific)(const char* pPortName, QEN_ENUM_CALLBACK callBack);
  uint32_t(QEN_CALL* NetEnumSpecificPort)(const char* pPortName, QEN_ENUM_CALLBACK callBack);
  uint32_t(QEN_CALL* NetEnumerate)(QEN_ENUM_CALLBACK callBack);
  uint16_t(QEN_CALL* NetExchangeInfo)(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                      uint32_t f, uint32_t g);
  uint32_t(QEN_CALL* NetGetDeviceIDString)(uint32_t hBidi, char* buffer, uint32_t* pSize);
  uint16_t(QEN_CALL* NetGetInfo)(uint32_t hBidi, uint32_t type, uint32_t a, uint32_t b, uint32_t c);
  uint32_t(QEN_CALL* NetGetSpecificAddr)(uint32_t hBidi, uint8_t* pAddr);
  uint16_t(QEN_CALL* NetGetVersion)(void);
  uint32_t(QEN_CALL* NetIsAdmin)(void);
  uint32_t(QEN_CALL* NetIsQueueAdmin)(uint32_t a);
  uint32_t(QEN_CALL* NetOpen)(uint32_t hBidi, QEN_PACKET_CALLBACK callBack);
  uint16_t(QEN_CALL* NetRegisterCallback)(void* callBack);
  uint16_t(QEN_CALL* NetSetInfo)(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  void(QEN_CALL* NetShutdown)(void);
  void(QEN_CALL* NetStartDoc)(uint32_t hBidi, uint32_t x);
  void(QEN_CALL* NetUnregisterCallback)(void);
  uint32_t(QEN_CALL* NetWrite)(uint32_t hBidi, uint8_t* data, uint32_t lenData, uint8_t* resBuf,
                               uint16_t* resBufLen, uint32_t Function, uint16_t* Status);
} QEN_EXPORTS;

/* One load of the module. */
typedef struct QenSimModule QenSimModule;

/*
 * A fresh simulated machine as the machine file describes it: its devices
 * plugged in, its time scale, its LoggingLevel, and a fresh C: drive (or the
 * directory `drive`, when not null, which then holds the log). Returns 0, or
 * -1 with the reason in `error` (at most `errorSize` bytes, zero-terminated),
 * naming the file and line of a fault in it. Fails while a module is loaded.
 */
int QenSimSetUpMachine(const char* machineFile, const char* drive, char* error, size_t errorSize);

/*
 * Loads the module (process attach runs) and fills `exports`. `modulePath`
 * null: the libqen2kusb.so this library was built with. Null on failure,
 * with the reason in `error`.
 */
QenSimModule* QenSimLoadModule(const char* modulePath, QEN_EXPORTS* exports, char* error,
                               size_t errorSize);

/*
 * Unloads the module (process detach runs; it calls NetShutdown when the host
 * did not). Returns 0, or -1 when the module did not unload cleanly.
 */
int QenSimUnloadModule(QenSimModule* module);

/*
 * The host path of the module's log, C:\Qen2kusb.log on the simulated drive,
 * zero-terminated in `path`; 0, or -1 when it does not fit.
 */
int QenSimLogFile(char* path, size_t pathSize);

#ifdef __cplusplus
}
#endif

#endif /* QENSIM_H */
