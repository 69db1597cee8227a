// The exit codes of qenusb, one for each way a command can end, so that a
// script can tell "no such printer" from "the printer did not answer".
#pragma once

namespace qenusb {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;         // the module failed: not loaded, an export said NET_FAIL,
                                       // a pipe could not be written
constexpr int kExitUsage = 2;          // the command line is wrong (the usage follows)
constexpr int kExitNoPrinter = 3;      // no printer goes by the name given
constexpr int kExitNoAnswer = 4;       // the printer did not answer within the module's wait
constexpr int kExitPrinterFailed = 5;  // the printer answered with a failure (stayed busy)

// The list for --help.
constexpr char kExitCodesHelp[] =
    "Exit codes:\n"
    "  0  done\n"
    "  1  the module failed (it did not load, an export answered NET_FAIL, or a pipe could not\n"
    "     be written)\n"
    "  2  usage: the command line is wrong\n"
    "  3  no such printer\n"
    "  4  the printer did not answer within the module's wait\n"
    "  5  the printer answered with a failure (busy through every resend)";

}  // namespace qenusb
