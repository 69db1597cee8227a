/*
 * The example host on Windows: the exports come from QEN2KUSB.dll through its
 * import library, so the module is loaded with the program and unloaded when
 * the program ends.
 */
#include "example_host.h"

#ifdef QEN_VIRTUAL_PRINTERS
/* A test build under Wine with virtual USB printers: Wine 8 cannot open a
 * printer's pipes by their names, so the module's opens of them are
 * redirected before the first call (see docs/virtual-printers-under-wine.md). */
#include "pipe_redirect.h"
#endif

int main(void) {
#ifdef QEN_VIRTUAL_PRINTERS
  if (!QvpRedirectPipes(GetModuleHandleA("QEN2KUSB.dll"))) {
    fprintf(stderr, "the pipe-name redirect could not be installed\n");
    return 1;
  }
#endif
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
