// The host's exchanges with one printer through NetWrite: one NPA query or
// print packet, a raw print job in blocks, and watching the packets the
// printer sends on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "exit_codes.h"
#include "module_api.h"

namespace qenusb {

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

// What an outcome means, read from the status word and the result (a result
// of 1 is NET_FAIL or one byte written: the status word tells them apart).
// `getsNpaMode`: the module switches this printer into NPA mode when a query
// goes unanswered (its device ID names neither QNPAP nor a CPD token).
struct NpaVerdict {
  const char* outcome;  // "answered", "acknowledged", "sent", "no answer", "busy",
                        // "write failed", "refused"
  std::string why;      // one sentence, empty when answered
  int exitCode = kExitDone;
};
NpaVerdict JudgeNpa(const NpaOutcome& outcome, NpaRequest kind, bool getsNpaMode);

// The outcome: the status word, the answer as hex with its header decoded, or
// why there is none.
void ReportNpa(const NpaOutcome& outcome, const NpaVerdict& verdict, std::ostream& out);
// The outcome as JSON: request, sent, result, status, outcome, why, answer
// (hex, or null), flags (of the answer, or null), elapsedMs.
nlohmann::json NpaJson(const NpaOutcome& outcome, NpaRequest kind, const NpaVerdict& verdict);
// "NPA_QUERY", "NPA_PRINT".
const char* RequestKindText(NpaRequest kind);
// "1 byte", "6 bytes".
std::string ByteCount(uint64_t count);

// The device status query A5 00 03 00 E0 12 (command 0xE0, sub-command 0x12):
// `status` sends it, and `watch` starts the read thread with it.
std::vector<uint8_t> StatusQuery();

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
  // with the first request that awaits an answer, so it should be one the
  // printer answers (the status query by default).
  std::vector<uint8_t> startRequest;
  uint32_t seconds = 0;  // after the start request; 0: until Ctrl-C (or count)
  size_t count = 0;      // end after this many packets; 0: no limit
};

// With the printer opened (the caller's NetOpen; see OpenPrinter): the start
// request, then the wait, printing every unsolicited packet as it arrives.
// Returns the exit code.
int WatchPackets(ModuleApi& api, uint32_t hBidi, const WatchOptions& options, std::ostream& out);

// The printer opened as a host opens it: NetOpen (with `callBack`, which may
// be null: unsolicited packets are then dropped) for the object's lifetime,
// NetClose at its end. One read thread then serves every exchange, as it
// does for a host, where without NetOpen each exchange starts its own.
class OpenPrinter {
 public:
  OpenPrinter(ModuleApi& api, uint32_t hBidi, QEN_PACKET_CALLBACK callBack);
  ~OpenPrinter();
  OpenPrinter(const OpenPrinter&) = delete;
  OpenPrinter& operator=(const OpenPrinter&) = delete;
  bool Opened() const { return opened_; }
  // NetClose now rather than at the end of the object.
  void Close();

 private:
  ModuleApi& api_;
  uint32_t hBidi_;
  bool opened_;
};

// The callback of `watch`: prints each unsolicited packet to the stream of
// the running WatchPackets.
int32_t QEN_CALL PrintUnsolicited(uint32_t hBidi, uint8_t* packet, uint32_t length);

}  // namespace qenusb
