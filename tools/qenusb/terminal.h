// Whether the tool writes to a terminal (a progress bar is drawn only there).
#pragma once

namespace qenusb {

bool StandardOutputIsTerminal();

}  // namespace qenusb
