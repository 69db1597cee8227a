// qenusb: a host for the module, for diagnosing printers and the module
// itself. `qenusb --help` lists the commands.
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) { return qenusb::RunQenusb(argc, argv, std::cout, std::cerr); }
