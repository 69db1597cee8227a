/*
 * The example host on Windows: the exports come from QEN2KUSB.dll through its
 * import library, so the module is loaded with the program and unloaded when
 * the program ends.
 */
#include "example_host.h"

int main(void) {
  const QenExports module = {
      .NetGetVersion = NetGetVersion,
      .NetEnumerate = NetEnumerate,
      .NetOpen = NetOpen,
      .NetGetDeviceIDString = NetGetDeviceIDString,
      .NetWrite = NetWrite,
      .NetClose = NetClose,
      .NetShutdown = NetShutdown,
  };
  return RunExampleHost(&module, stdout);
}
