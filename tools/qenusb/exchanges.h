// The host's exchanges with one printer through NetWrite: one NPA query or
// print packet, a raw print job in blocks, and watching the packets the
// printer sends on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "module_api.h"

namespace qenusb {

// Exit codes of the tool's commands.
constexpr int kExitDone = 0;
constexpr int kExitRefused = 1;  // the module said no
constexpr int kExitUsage = 2;

// "NETWRITE_OKAY", "NETWRITE_TIMEOUT", "NETWRITE_NPAFAIL", or the request
// kind the status word still holds ("NPA_QUERY (unchanged)").
std::string StatusWordText(uint16_t status);

enum class NpaRequest { Query, QueryNoReply, Print };

struct NpaOutcome {
  uint32_t result = NET_FAIL;
  uint16_t status = 0;
  size_t sent = 0;              // bytes handed to NetWrite
  std::vector<uint8_t> answer;  // what the module copied into the response buffer
  uint32_t elapsedMs = 0;
};

// One NetWrite of `packet` (a whole NPA packet) with a response buffer of the
// largest size the length word can give.
NpaOutcome SendNpa(ModuleApi& api, uint32_t hBidi, std::vector<uint8_t> packet, NpaRequest kind);
// The outcome: the status word, the answer as hex with its header decoded, or
// why there is none. Returns the exit code.
int ReportNpa(const NpaOutcome& outcome, NpaRequest kind, std::ostream& out);

struct PrintOptions {
  size_t blockSize = 4096;  // at most 65535: the length travels in 16 bits
  bool progressBar = false;  // one line redrawn in place, for a terminal
};

// NetStartDoc, the data as raw print data (NON_NPA_PRINT) block by block, each
// block's status, NetEndDoc; the rate at the end. Stops at the first block
// the module could not write. Returns the exit code.
int PrintRawData(ModuleApi& api, uint32_t hBidi, const std::vector<uint8_t>& data,
                 const PrintOptions& options, std::ostream& out);

struct WatchOptions {
  // Sent as an NPA query first: the module starts a printer's read thread
  // with the first request that awaits an answer. Default: the loop-back
  // packet, whose echo the module takes and throws away.
  std::vector<uint8_t> startRequest;
  uint32_t seconds = 0;  // after the start request; 0: until Ctrl-C (or count)
  size_t count = 0;      // end after this many packets; 0: no limit
};

// NetOpen with a callback that prints every unsolicited packet as it arrives,
// the start request, the wait, then NetClose. Returns the exit code.
int WatchPackets(ModuleApi& api, uint32_t hBidi, const WatchOptions& options, std::ostream& out);

// The loop-back packet A5 00 06 50 03 04 20 20 20.
std::vector<uint8_t> LoopBackPacket();

}  // namespace qenusb
