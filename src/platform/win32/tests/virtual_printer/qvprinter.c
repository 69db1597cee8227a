/* qvprinter: sets up virtual USB printers in a Wine prefix from a script.
 *
 *   qvprinter install DRIVER.sys
 *   qvprinter add SLOT VID PID INSTANCE PORT SERIAL|- "DEVICE ID"   (plugs it in)
 *   qvprinter answer SLOT HEXBYTES [DELAY_MS [PACKETS]]             (answer to every request)
 *   qvprinter unplug SLOT
 *   qvprinter state SLOT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client.h"

/* Exit status 2 marks a wrong command line, 1 an operation that failed. */
static int Usage(void) {
  fprintf(stderr,
          "usage: qvprinter install DRIVER.sys\n"
          "       qvprinter add SLOT VID PID INSTANCE PORT SERIAL|- \"DEVICE ID\"\n"
          "       qvprinter answer SLOT HEXBYTES [DELAY_MS [PACKETS]]\n"
          "       qvprinter unplug SLOT\n"
          "       qvprinter state SLOT\n");
  return 2;
}

/* Call it straight after the failing call, since it reads the last error only now. */
static int Fail(const char *what) {
  fprintf(stderr, "qvprinter: %s failed, error %lu\n", what, GetLastError());
  return 1;
}

/* Text without leading digits gives 0, so a mistyped slot means slot 0. Base 16 takes the number
   with or without 0x. */
static uint32_t Number(const char *text, int base) { return (uint32_t)strtoul(text, NULL, base); }

/* `argv` starts at SLOT, and main has made sure that all seven arguments are there. */
static int Add(HANDLE control, char **argv) {
  static QvpSetup setup;
  memset(&setup, 0, sizeof setup);
  setup.slot = Number(argv[0], 10);
  setup.vendor = (uint16_t)Number(argv[1], 16);
  setup.product = (uint16_t)Number(argv[2], 16);
  lstrcpynA(setup.instance, argv[3], sizeof setup.instance);
  setup.portNumber = Number(argv[4], 10);
  /* With "-" the serial stays empty, and the printer then reports no serial string. */
  if (strcmp(argv[5], "-") != 0) lstrcpynA(setup.serial, argv[5], sizeof setup.serial);
  lstrcpynA(setup.deviceId, argv[6], sizeof setup.deviceId);
  QvpBehaviour behaviour;
  /* The zeroed behaviour still answers: requests other than the loop-back get a packet without
     answer data, A5 00 02 00 and the command byte, with an extra sub-command byte for 0xE0. */
  memset(&behaviour, 0, sizeof behaviour);
  behaviour.slot = setup.slot;
  behaviour.echoLoopBack = 1;
  /* Setup and behaviour go in before the plug-in, so that the first requests to the new device
     already meet them. */
  if (!QvpSetPrinter(control, &setup) || !QvpSetBehaviour(control, &behaviour)) return Fail("setup");
  if (!QvpPlugPrinter(control, setup.slot, TRUE, NULL, 10000)) return Fail("plug-in");
  return 0;
}

static int Answer(HANDLE control, int argc, char **argv) {
  static QvpBehaviour behaviour;
  /* The whole behaviour is replaced, not merged with the earlier one. A delay left out becomes 0,
     and a packet count left out becomes 0, which the driver treats as one packet. */
  memset(&behaviour, 0, sizeof behaviour);
  behaviour.slot = Number(argv[0], 10);
  behaviour.echoLoopBack = 1;
  const char *hex = argv[1];
  /* Takes two digits at a time: "0102ff" gives 01 02 FF. An odd last digit is dropped, and so is
     whatever exceeds QVP_ANSWER bytes. */
  while (hex[0] != 0 && hex[1] != 0 && behaviour.answerLength < QVP_ANSWER) {
    char byte[3] = {hex[0], hex[1], 0};
    behaviour.answer[behaviour.answerLength++] = (uint8_t)strtoul(byte, NULL, 16);
    hex += 2;
  }
  /* `argc` counts from SLOT here, so more than 2 means that DELAY_MS was given. */
  if (argc > 2) behaviour.delayMs = Number(argv[2], 10);
  if (argc > 3) behaviour.packets = Number(argv[3], 10);
  return QvpSetBehaviour(control, &behaviour) ? 0 : Fail("answer");
}

static int State(HANDLE control, uint32_t slot) {
  static QvpState s;
  if (!QvpReadState(control, slot, &s)) return Fail("state");
  /* The counters are cast because %lu wants an unsigned long, which need not be the type of a
     32-bit field. */
  printf("present %lu starts %lu removals %lu\n", (unsigned long)s.present, (unsigned long)s.starts,
         (unsigned long)s.removals);
  printf("opens control %lu write %lu read %lu (most at once %lu %lu %lu)\n", (unsigned long)s.opens[0],
         (unsigned long)s.opens[1], (unsigned long)s.opens[2], (unsigned long)s.openMost[0],
         (unsigned long)s.openMost[1], (unsigned long)s.openMost[2]);
  printf("device ID requests %lu, packets %lu, NPA mode %lu, loop-backs %lu, answers %lu, writes %lu\n",
         (unsigned long)s.deviceIdRequests, (unsigned long)s.packets, (unsigned long)s.npaModePackets,
         (unsigned long)s.loopBacks, (unsigned long)s.answers, (unsigned long)s.writes);
  return 0;
}

int main(int argc, char **argv) {
  /* Each command takes at least one argument, so argv[2] exists from here on. */
  if (argc < 3) return Usage();
  /* Handled before the control device is opened, because that device exists only once the driver
     runs. The error comes as the return value, so Fail, which reads the last error, is not used. */
  if (strcmp(argv[1], "install") == 0) {
    const DWORD error = QvpInstall(argv[2]);
    if (error != 0) fprintf(stderr, "qvprinter: install failed, error %lu\n", error);
    return error == 0 ? 0 : 1;
  }
  HANDLE control = QvpOpenControl();
  if (control == INVALID_HANDLE_VALUE) return Fail("opening the control device");
  int status;
  /* Nine counts the program, the command and the seven arguments, so a device ID with spaces must
     be quoted. A wrong count falls through to Usage, and the handle is still closed below. */
  if (strcmp(argv[1], "add") == 0 && argc == 9) status = Add(control, argv + 2);
  else if (strcmp(argv[1], "answer") == 0 && argc >= 4) status = Answer(control, argc - 2, argv + 2);
  else if (strcmp(argv[1], "unplug") == 0) status = QvpPlugPrinter(control, Number(argv[2], 10), FALSE, NULL, 10000) ? 0 : Fail("unplug");
  else if (strcmp(argv[1], "state") == 0) status = State(control, Number(argv[2], 10));
  else status = Usage();
  CloseHandle(control);
  return status;
}
