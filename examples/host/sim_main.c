/*
 * The example host on the simulated machine (Linux), in C, through the public
 * interface of the simulated machine (qensim.h): sets up the machine a machine
 * file describes, loads the module, takes the exports from the table it hands
 * back and runs the same host logic as on Windows.
 *
 *   example_host_sim MACHINE.json [--show-log]
 */
#include <stdio.h>
#include <string.h>

#include "example_host.h"
#include "qensim.h"

static void ShowLog(void) {
  char path[4096];
  char line[1024];
  FILE* log;
  if (QenSimLogFile(path, sizeof path) != 0 || (log = fopen(path, "rb")) == NULL) {
    printf("\n== no log (the machine sets no LoggingLevel)\n");
    return;
  }
  printf("\n== the module's log, C:\\Qen2kusb.log:\n");
  while (fgets(line, sizeof line, log) != NULL) fputs(line, stdout);
  fclose(log);
}

int main(int argc, char** argv) {
  const char* machineFile = NULL;
  int showLog = 0;
  char error[512];
  QEN_EXPORTS exports;
  QenExports used;
  QenSimModule* module;
  int result;
  int i;

  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--show-log") == 0) {
      showLog = 1;
    } else if (argv[i][0] != '-' && machineFile == NULL) {
      machineFile = argv[i];
    } else {
      machineFile = NULL;
      break;
    }
  }
  if (machineFile == NULL) {
    fprintf(stderr, "usage: %s MACHINE.json [--show-log]\n", argv[0]);
    return 2;
  }
  if (QenSimSetUpMachine(machineFile, NULL, error, sizeof error) != 0) {
    fprintf(stderr, "example_host_sim: %s\n", error);
    return 2;
  }
  module = QenSimLoadModule(NULL, &exports, error, sizeof error);
  if (module == NULL) {
    fprintf(stderr, "example_host_sim: %s\n", error);
    return 1;
  }
  used.NetGetVersion = exports.NetGetVersion;
  used.NetEnumerate = exports.NetEnumerate;
  used.NetOpen = exports.NetOpen;
  used.NetGetDeviceIDString = exports.NetGetDeviceIDString;
  used.NetWrite = exports.NetWrite;
  used.NetClose = exports.NetClose;
  used.NetShutdown = exports.NetShutdown;
  result = RunExampleHost(&used, stdout);
  fflush(stdout);
  if (QenSimUnloadModule(module) != 0) {
    fprintf(stderr, "example_host_sim: the module did not unload cleanly\n");
    result = 1;
  }
  if (showLog) ShowLog();
  return result;
}
