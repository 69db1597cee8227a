/*
 * Carries out the exchanges with a printer: NPA requests, raw print jobs and watching for packets
 * the printer sends unasked. An NPA request passes through three stages: SendNpa makes the
 * NetWrite call and records the raw outcome, JudgeNpa turns it into a verdict with an exit code,
 * and ReportNpa or NpaJson presents both. PrintRawData bypasses these and judges each block by its
 * status word. WatchPackets sends a start request through SendNpa, then polls a counter that
 * PrintUnsolicited raises. Those two share g_sink, so the printer must have been opened with
 * PrintUnsolicited as its callback before a watch begins.
 */
#include "exchanges.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "hex_bytes.h"
#include "npa_header_text.h"
#include "platform/clock.h"

namespace qenusb {
namespace {

constexpr uint16_t kLargestResponse = 0xFFFF;  // the length word is 16 bits

// Unsigned subtraction stays right across a wrap of the 32-bit count: from 0xFFFFFFF0 to 0x10
// gives 32 ms.
uint32_t ElapsedSince(uint32_t start) { return plat::TickCount() - start; }

std::string TimeOfDayText() {
  const plat::TimeOfDay t = plat::LocalTimeOfDay();
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", t.hour, t.minute, t.second,
                t.millisecond);
  return text;
}

std::string RateText(uint64_t bytes, uint32_t ms) {
  char text[64];
  // Zero milliseconds would divide by zero below, so no rate is given. Otherwise 10,240 bytes in
  // 500 ms gives 20.0 KB/s.
  if (ms == 0) {
    std::snprintf(text, sizeof text, "%llu bytes in under 1 ms",
                  static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%llu bytes in %u ms, %.1f KB/s",
                  static_cast<unsigned long long>(bytes), ms,
                  static_cast<double>(bytes) * 1000.0 / 1024.0 / ms);
  }
  return text;
}

// ---------------------------------------------------------------- watching

// The callback has no context argument: one watch at a time writes here.
struct PacketSink {
  std::mutex lock;
  // Null while no watch is running; PrintUnsolicited then counts the packet but prints nothing.
  std::ostream* out = nullptr;
  // Atomic because the polling loop in WatchPackets reads it without taking the lock.
  std::atomic<size_t> received{0};
};
PacketSink g_sink;

// The type a signal handler may portably write; the handler just sets it and the watch loop does
// the rest.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) { g_interrupted = 1; }

// Installs the Ctrl-C handler for the lifetime of the object.
class InterruptWatch {
 public:
  InterruptWatch() {
    // Cleared before the handler is installed, so a Ctrl-C from an earlier watch does not end this
    // one at once.
    g_interrupted = 0;
    previous_ = std::signal(SIGINT, OnInterrupt);
  }
  // SIG_ERR is not a handler and cannot be put back, so a failed install falls back to the default
  // action.
  ~InterruptWatch() { std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_); }
  // A copy would restore the previous handler a second time, possibly while a watch still needs
  // its own.
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  void (*previous_)(int) = SIG_DFL;
};

}  // namespace

// Holds the sink's lock for the whole call, so WatchPackets cannot withdraw the stream in the
// middle of a packet.
int32_t QEN_CALL PrintUnsolicited(uint32_t hBidi, uint8_t* packet, uint32_t length) {
  // The packet lives only during the call: it is printed here.
  std::lock_guard<std::mutex> hold(g_sink.lock);
  if (g_sink.out != nullptr && packet != nullptr) {
    *g_sink.out << TimeOfDayText() << "  HBIDI " << (hBidi & 0xFFFF) << "  packet "
                << HexBytesText(packet, length) << "\n  " << NpaHeaderText(packet, length)
                << "\n";
    // Flushed so that a packet shows up when it arrives, even if the watch goes on for long.
    g_sink.out->flush();
  }
  g_sink.received.fetch_add(1);
  return 0;
}

std::vector<uint8_t> StatusQuery() { return {0xA5, 0x00, 0x03, 0x00, 0xE0, 0x12}; }

// QueryNoReply also reads as NPA_QUERY, matching the status word SendNpa puts in for it.
const char* RequestKindText(NpaRequest kind) {
  return kind == NpaRequest::Print ? "NPA_PRINT" : "NPA_QUERY";
}

// The answer is null in the JSON when none was kept, and flags, the answer's byte 3, is null
// unless the answer has at least four bytes. The status text is cut at its first space; where
// there is none, find gives npos and the whole text stays.
nlohmann::json NpaJson(const NpaOutcome& outcome, NpaRequest kind, const NpaVerdict& verdict) {
  const bool answered = !outcome.answer.empty();
  const std::string status = StatusWordText(outcome.status);
  return {{"request", RequestKindText(kind)},
          {"sent", outcome.sent},
          {"result", outcome.result},
          {"statusWord", outcome.status},
          {"status", status.substr(0, status.find(' '))},  // without "(unchanged)"
          {"outcome", verdict.outcome},
          {"why", verdict.why},
          {"answer", answered ? nlohmann::json(HexBytesText(outcome.answer)) : nlohmann::json()},
          {"flags", answered && outcome.answer.size() > 3 ? nlohmann::json(outcome.answer[3])
                                                          : nlohmann::json()},
          {"elapsedMs", outcome.elapsedMs}};
}

std::string ByteCount(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// A refused NetOpen is remembered rather than reported, and Close then makes no NetClose call. The
// ModuleApi is held for the closing call, so it must outlive this object.
OpenPrinter::OpenPrinter(ModuleApi& api, uint32_t hBidi, QEN_PACKET_CALLBACK callBack)
    : api_(api), hBidi_(hBidi), opened_(api.NetOpen(hBidi, callBack) == NET_OKAY) {}

OpenPrinter::~OpenPrinter() { Close(); }

// Can be called early and more than once: clearing opened_ keeps the destructor from closing the
// handle again.
void OpenPrinter::Close() {
  if (opened_) api_.NetClose(hBidi_);
  opened_ = false;
}

// The status word goes into NetWrite holding the request kind, so finding a kind here means the
// module did not replace it with a result.
std::string StatusWordText(uint16_t status) {
  switch (status) {
    case NETWRITE_TIMEOUT: return "NETWRITE_TIMEOUT";
    case NETWRITE_OKAY: return "NETWRITE_OKAY";
    case NETWRITE_NPAFAIL: return "NETWRITE_NPAFAIL";
    case NPA_QUERY: return "NPA_QUERY (unchanged)";
    case NPA_PRINT: return "NPA_PRINT (unchanged)";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "0x%04X", status);
      return text;
    }
  }
}

NpaOutcome SendNpa(ModuleApi& api, uint32_t hBidi, std::vector<uint8_t> packet, NpaRequest kind) {
  NpaOutcome outcome;
  // Just a Query gets a response buffer. For Print and QueryNoReply the vector is empty, so
  // NetWrite receives a null pointer and length 0.
  std::vector<uint8_t> response(kind == NpaRequest::Query ? kLargestResponse : 0);
  uint16_t length = static_cast<uint16_t>(response.size());
  // An in-out word: it tells NetWrite the kind of request and afterwards holds the result, unless
  // it was left unchanged.
  outcome.status = kind == NpaRequest::Print ? NPA_PRINT : NPA_QUERY;
  outcome.sent = packet.size();
  const uint32_t start = plat::TickCount();
  outcome.result = api.NetWrite(hBidi, packet.data(), static_cast<uint32_t>(packet.size()),
                                response.empty() ? nullptr : response.data(), &length, 0,
                                &outcome.status);
  outcome.elapsedMs = ElapsedSince(start);
  if (kind == NpaRequest::Query && outcome.result != NET_FAIL &&
      outcome.status == NETWRITE_OKAY) {
    // A 16-bit length cannot exceed the present buffer of 65,535 bytes; the clamp keeps the copy
    // in bounds if that buffer is ever made smaller.
    outcome.answer.assign(response.begin(), response.begin() + (length < response.size() ? length : response.size()));
  }
  return outcome;
}

// Goes by the status word first and uses the result just where the word still holds the request
// kind. getsNpaMode changes the wording of one reason, never the outcome or exit code.
NpaVerdict JudgeNpa(const NpaOutcome& outcome, NpaRequest kind, bool getsNpaMode) {
  const bool print = kind == NpaRequest::Print;
  switch (outcome.status) {
    case NETWRITE_OKAY:
      return {print ? "acknowledged" : kind == NpaRequest::QueryNoReply ? "sent" : "answered", "",
              kExitDone};
    case NETWRITE_TIMEOUT:
      // Only a query is repeated after the NPA-mode packet; a print packet
      // is sent once and waited for.
      return {"no answer",
              print ? "the printer did not acknowledge the print packet within the module's wait"
                    : "no answer within the module's wait, also after the module switched NPA "
                      "mode on and asked again",
              kExitNoAnswer};
    case NETWRITE_NPAFAIL:
      return {"write failed", "the write pipe could not be opened or written", kExitFailed};
    case NPA_PRINT:
      // The tool has found the handle by enumerating, so a NET_FAIL with the
      // request kind left in the status word is the busy limit.
      if (print && outcome.result == NET_FAIL) {
        return {"busy", "the printer answered busy to every one of the module's 30 sends",
                kExitPrinterFailed};
      }
      break;
    case NPA_QUERY:
      // A query left with its request kind went unanswered; a result of
      // NET_FAIL then is one byte written, unless more were sent.
      if (!print && (outcome.result != NET_FAIL || outcome.sent == 1)) {
        return {"no answer",
                getsNpaMode ? "no answer within the module's wait; switching NPA mode on, or "
                              "asking again, could not be written"
                            : "no answer within the module's wait (the module does not switch a "
                              "QNPAP or CPD printer into NPA mode to ask again)",
                kExitNoAnswer};
      }
      break;
    default:
      break;
  }
  // Reached by an unknown status and by the cases that broke out above, such as a query of 6 bytes
  // whose status is still NPA_QUERY and whose result is NET_FAIL.
  return {"refused", "NetWrite refused the request", kExitFailed};
}

void ReportNpa(const NpaOutcome& outcome, const NpaVerdict& verdict, std::ostream& out) {
  out << "NetWrite              ";
  // NET_FAIL has the same value as one byte written, so it is shown as a failure only when the
  // verdict is one too; a missing answer is reported with its byte count.
  if (outcome.result == NET_FAIL && verdict.exitCode != kExitDone &&
      verdict.exitCode != kExitNoAnswer) {
    out << "NET_FAIL, status " << StatusWordText(outcome.status) << "\n  " << verdict.why << "\n";
    return;
  }
  out << "status " << StatusWordText(outcome.status) << ", " << ByteCount(outcome.result)
      << " written\n";
  if (!verdict.why.empty()) {
    out << "  " << verdict.why << "\n";
  } else if (std::string(verdict.outcome) == "sent") {
    out << "  no answer wanted\n";
  } else if (std::string(verdict.outcome) == "acknowledged") {
    out << "  acknowledged by the printer\n";
  } else if (outcome.answer.empty()) {
    out << "  answered, but the answer did not fit the response buffer\n";
  } else {
    out << "answer                " << HexBytesText(outcome.answer) << "\n "
        << NpaHeaderText(outcome.answer.data(), outcome.answer.size()) << "\n";
  }
}

int PrintRawData(ModuleApi& api, uint32_t hBidi, const std::vector<uint8_t>& data,
                 const PrintOptions& options, std::ostream& out) {
  const size_t blockSize = options.blockSize;
  // Rounds up, so blockSize must not be zero. With 10,244 bytes and blocks of 4,096 this gives 3
  // blocks, the last of 2,052 bytes. Empty data gives 0 blocks: the document is started and ended
  // with nothing written.
  const size_t blocks = (data.size() + blockSize - 1) / blockSize;
  api.NetStartDoc(hBidi, 0);
  out << "NetStartDoc           HBIDI " << hBidi << "\n";
  const uint32_t start = plat::TickCount();
  uint64_t sent = 0;
  int exitCode = kExitDone;
  for (size_t block = 0; block < blocks; ++block) {
    const size_t offset = block * blockSize;
    const size_t size = data.size() - offset < blockSize ? data.size() - offset : blockSize;
    std::vector<uint8_t> bytes(data.begin() + offset, data.begin() + offset + size);
    // Set afresh for each block, because NetWrite overwrites it with the result of the block
    // before.
    uint16_t status = NON_NPA_PRINT;
    uint16_t length = 0;
    const uint32_t result = api.NetWrite(hBidi, bytes.data(), static_cast<uint32_t>(size), nullptr,
                                         &length, 0, &status);
    const bool okay = status == NETWRITE_OKAY;
    // For raw data the result is the byte count (so 1 can mean one byte
    // written): the status word is the verdict.
    if (okay) sent += result;
    if (options.progressBar && okay) {
      constexpr int kWidth = 30;
      // Multiplying before dividing keeps the integer result useful: block 1 of 3 fills 10 of 30
      // places, where 1 / 3 would give 0.
      const int filled = static_cast<int>((block + 1) * kWidth / blocks);
      out << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ') << "] "
          << (block + 1) << "/" << blocks << " blocks, " << sent << " bytes" << std::flush;
      if (block + 1 == blocks) out << "\n";
      continue;
    }
    // A failed block leaves the bar's line unfinished; the newline keeps the error from being
    // written over it.
    if (options.progressBar) out << "\n";
    out << "block " << (block + 1) << "/" << blocks << "  " << size << " bytes  NetWrite "
        << result << "  status " << StatusWordText(status) << "\n";
    // The first failed block ends the job, since sending later ones would leave a gap in the data.
    // NetEndDoc below still runs, so a started document is ended either way.
    if (!okay) {
      exitCode = kExitFailed;
      break;
    }
  }
  // Taken before NetEndDoc, so the rate covers just the writes.
  const uint32_t elapsed = ElapsedSince(start);
  api.NetEndDoc(hBidi);
  out << "NetEndDoc             HBIDI " << hBidi << "\n";
  out << (exitCode == kExitDone ? "printed " : "stopped after ") << RateText(sent, elapsed)
      << "\n";
  return exitCode;
}

int WatchPackets(ModuleApi& api, uint32_t hBidi, const WatchOptions& options, std::ostream& out) {
  {
    // The sink is set before the start request, so a packet that arrives as soon as reading starts
    // is printed and counted. The lock is released before SendNpa, because a callback during that
    // call needs it.
    std::lock_guard<std::mutex> hold(g_sink.lock);
    g_sink.out = &out;
    g_sink.received.store(0);
  }
  // Installed before the start request: a Ctrl-C during it sets the flag, and the loop below then
  // ends at its first test.
  const InterruptWatch interrupt;
  int exitCode = kExitDone;
  out << "start request         " << HexBytesText(options.startRequest)
      << " (starts the read thread)\n" << std::flush;
  const NpaOutcome start = SendNpa(api, hBidi, options.startRequest, NpaRequest::Query);
  // The true affects just the reason text, which is not printed here.
  const NpaVerdict verdict = JudgeNpa(start, NpaRequest::Query, true);
  out << "start request done    status " << StatusWordText(start.status) << " (" << verdict.outcome
      << ")\n";
  // Only a failed request gives up. A start request without an answer still leads to the watch, as
  // the printer may send packets later.
  if (verdict.exitCode == kExitFailed) {
    exitCode = kExitFailed;
  } else {
    const std::string seconds = std::to_string(options.seconds) + " s";
    const std::string packets = std::to_string(options.count) + " packet(s)";
    // A zero count or zero seconds means no such limit. With both zero the pieces join to
    // "watching for ever: Ctrl-C ends it".
    out << "watching for "
        << (options.count == 0 ? (options.seconds == 0 ? std::string("ever: Ctrl-C ends it") : seconds)
                               : packets + (options.seconds == 0 ? std::string(" or Ctrl-C")
                                                                 : ", at most " + seconds))
        << "\n" << std::flush;
    // The time limit starts here, after the start request, so its wait is not deducted; packets
    // received meanwhile do count.
    const uint32_t watchStart = plat::TickCount();
    constexpr uint32_t kSliceMs = 50;
    while (g_interrupted == 0) {
      if (options.count > 0 && g_sink.received.load() >= options.count) break;
      if (options.seconds > 0 && ElapsedSince(watchStart) >= options.seconds * 1000u) break;
      plat::SleepMs(kSliceMs);
    }
  }
  // Waits for a callback still printing, then clears the stream pointer, so later packets cannot
  // write to a stream the caller may have destroyed. Ending without a packet still returns
  // kExitDone.
  std::lock_guard<std::mutex> hold(g_sink.lock);
  out << "packets received      " << g_sink.received.load() << "\n";
  g_sink.out = nullptr;
  return exitCode;
}

}  // namespace qenusb
