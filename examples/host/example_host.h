/*
 * An example host of QEN2KUSB: the host's logic, written against a table of
 * the module's exports so that the same code runs whether the exports come
 * from the import library (Windows) or from a loader that looks them up by
 * name (the simulated machine on Linux).
 */
#ifndef EXAMPLE_HOST_H
#define EXAMPLE_HOST_H

#include <stdio.h>

#include "qen2kusb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The exports this host calls. */
typedef struct QenExports {
  uint16_t(QEN_CALL* NetGetVersion)(void);
  uint32_t(QEN_CALL* NetEnumerate)(QEN_ENUM_CALLBACK callBack);
  uint32_t(QEN_CALL* NetOpen)(uint32_t hBidi, QEN_PACKET_CALLBACK callBack);
  uint32_t(QEN_CALL* NetGetDeviceIDString)(uint32_t hBidi, char* buffer, uint32_t* pSize);
  uint32_t(QEN_CALL* NetWrite)(uint32_t hBidi, uint8_t* data, uint32_t lenData, uint8_t* resBuf,
                               uint16_t* resBufLen, uint32_t Function, uint16_t* Status);
  void(QEN_CALL* NetClose)(uint32_t hBidi);
  void(QEN_CALL* NetShutdown)(void);
} QenExports;

/*
 * Enumerates the printers, reads each one's device ID, sends each one NPA
 * query and prints the answer, closes them and shuts the module down. Writes
 * its report to `out`. Returns 0 when the module did what was asked (also
 * when no printer is attached), 1 when an export refused.
 */
int RunExampleHost(const QenExports* module, FILE* out);

#ifdef __cplusplus
}
#endif

#endif /* EXAMPLE_HOST_H */
