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
  std::ostream* out = nullptr;
  std::atomic<size_t> received{0};
};
PacketSink g_sink;

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) { g_interrupted = 1; }

int32_t QEN_CALL PrintUnsolicited(uint32_t hBidi, uint8_t* packet, uint32_t length) {
  // The packet lives only during the call: it is printed here.
  std::lock_guard<std::mutex> hold(g_sink.lock);
  if (g_sink.out != nullptr && packet != nullptr) {
    *g_sink.out << TimeOfDayText() << "  HBIDI " << (hBidi & 0xFFFF) << "  packet "
                << HexBytesText(packet, length) << "\n  " << NpaHeaderText(packet, length)
                << "\n";
    g_sink.out->flush();
  }
  g_sink.received.fetch_add(1);
  return 0;
}

// Installs the Ctrl-C handler for the lifetime of the object.
class InterruptWatch {
 public:
  InterruptWatch() {
    g_interrupted = 0;
    previous_ = std::signal(SIGINT, OnInterrupt);
  }
  ~InterruptWatch() { std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_); }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  void (*previous_)(int) = SIG_DFL;
};

}  // namespace

std::vector<uint8_t> LoopBackPacket() { return {0xA5, 0x00, 0x06, 0x50, 0x03, 0x04, 0x20, 0x20, 0x20}; }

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
  std::vector<uint8_t> response(kind == NpaRequest::Query ? kLargestResponse : 0);
  uint16_t length = static_cast<uint16_t>(response.size());
  outcome.status = kind == NpaRequest::Print ? NPA_PRINT : NPA_QUERY;
  outcome.sent = packet.size();
  const uint32_t start = plat::TickCount();
  outcome.result = api.NetWrite(hBidi, packet.data(), static_cast<uint32_t>(packet.size()),
                                response.empty() ? nullptr : response.data(), &length, 0,
                                &outcome.status);
  outcome.elapsedMs = ElapsedSince(start);
  if (kind == NpaRequest::Query && outcome.result != NET_FAIL &&
      outcome.status == NETWRITE_OKAY) {
    outcome.answer.assign(response.begin(), response.begin() + (length < response.size() ? length : response.size()));
  }
  return outcome;
}

int ReportNpa(const NpaOutcome& outcome, NpaRequest kind, std::ostream& out) {
  out << "NetWrite              ";
  // The result is the count of bytes written unless it is NET_FAIL; a call
  // that wrote one byte returns the same number, and then the status word
  // tells the two apart: a time-out, or a query whose status word was left
  // as it was (the handle is known, so that is a query left unanswered).
  const bool refused =
      outcome.result == NET_FAIL && outcome.status != NETWRITE_OKAY &&
      outcome.status != NETWRITE_TIMEOUT &&
      !(outcome.sent == 1 && kind != NpaRequest::Print && outcome.status == NPA_QUERY);
  if (refused) {
    out << "NET_FAIL, status " << StatusWordText(outcome.status) << "\n";
    if (outcome.status == NETWRITE_NPAFAIL) out << "  the write pipe could not be opened or written\n";
    if (outcome.status == NPA_QUERY || outcome.status == NPA_PRINT) {
      out << "  the handle is unknown"
          << (outcome.status == NPA_PRINT ? ", or the printer stayed busy through 30 sends" : "")
          << "\n";
    }
    return kExitRefused;
  }
  out << "status " << StatusWordText(outcome.status) << ", " << outcome.result
      << " bytes written\n";
  switch (outcome.status) {
    case NETWRITE_OKAY:
      break;
    case NETWRITE_TIMEOUT:
      out << "  time-out: no answer within the module's wait (also after switching NPA mode on)\n";
      return kExitRefused;
    case NPA_QUERY:
      out << "  time-out: no answer within the module's wait\n";
      return kExitRefused;
    default:
      return kExitRefused;
  }
  if (kind == NpaRequest::QueryNoReply) {
    out << "  no answer wanted\n";
  } else if (kind == NpaRequest::Print) {
    out << "  acknowledged by the printer\n";
  } else if (outcome.answer.empty()) {
    out << "  answered, but the answer did not fit the response buffer\n";
  } else {
    out << "answer                " << HexBytesText(outcome.answer) << "\n "
        << NpaHeaderText(outcome.answer.data(), outcome.answer.size()) << "\n";
  }
  return kExitDone;
}

int PrintRawData(ModuleApi& api, uint32_t hBidi, const std::vector<uint8_t>& data,
                 const PrintOptions& options, std::ostream& out) {
  const size_t blockSize = options.blockSize;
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
      const int filled = static_cast<int>((block + 1) * kWidth / blocks);
      out << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ') << "] "
          << (block + 1) << "/" << blocks << " blocks, " << sent << " bytes" << std::flush;
      if (block + 1 == blocks) out << "\n";
      continue;
    }
    if (options.progressBar) out << "\n";
    out << "block " << (block + 1) << "/" << blocks << "  " << size << " bytes  NetWrite "
        << result << "  status " << StatusWordText(status) << "\n";
    if (!okay) {
      exitCode = kExitRefused;
      break;
    }
  }
  const uint32_t elapsed = ElapsedSince(start);
  api.NetEndDoc(hBidi);
  out << "NetEndDoc             HBIDI " << hBidi << "\n";
  out << (exitCode == kExitDone ? "printed " : "stopped after ") << RateText(sent, elapsed)
      << "\n";
  return exitCode;
}

int WatchPackets(ModuleApi& api, uint32_t hBidi, const WatchOptions& options, std::ostream& out) {
  {
    std::lock_guard<std::mutex> hold(g_sink.lock);
    g_sink.out = &out;
    g_sink.received.store(0);
  }
  const InterruptWatch interrupt;
  const uint32_t opened = api.NetOpen(hBidi, PrintUnsolicited);
  out << "NetOpen               HBIDI " << hBidi << ": "
      << (opened == NET_OKAY ? "NET_OKAY" : "NET_FAIL") << "\n";
  int exitCode = kExitDone;
  if (opened != NET_OKAY) {
    exitCode = kExitRefused;
  } else {
    out << "start request         " << HexBytesText(options.startRequest)
        << " (starts the read thread)\n" << std::flush;
    const NpaOutcome start = SendNpa(api, hBidi, options.startRequest, NpaRequest::Query);
    out << "start request done    status " << StatusWordText(start.status)
        << (options.startRequest == LoopBackPacket()
                ? " (the module takes the echo and throws it away: no answer is expected)"
                : "")
        << "\n";
    if (start.result == NET_FAIL && start.status != NETWRITE_OKAY) {
      exitCode = kExitRefused;
    } else {
      const std::string seconds = std::to_string(options.seconds) + " s";
      const std::string packets = std::to_string(options.count) + " packet(s)";
      out << "watching for "
          << (options.count == 0 ? (options.seconds == 0 ? std::string("ever: Ctrl-C ends it") : seconds)
                                 : packets + (options.seconds == 0 ? std::string(" or Ctrl-C")
                                                                   : ", at most " + seconds))
          << "\n" << std::flush;
      const uint32_t watchStart = plat::TickCount();
      constexpr uint32_t kSliceMs = 50;
      while (g_interrupted == 0) {
        if (options.count > 0 && g_sink.received.load() >= options.count) break;
        if (options.seconds > 0 && ElapsedSince(watchStart) >= options.seconds * 1000u) break;
        plat::SleepMs(kSliceMs);
      }
    }
  }
  if (opened == NET_OKAY) {
    api.NetClose(hBidi);
    out << "NetClose              HBIDI " << hBidi << "\n";
  }
  std::lock_guard<std::mutex> hold(g_sink.lock);
  out << "packets received      " << g_sink.received.load() << "\n";
  g_sink.out = nullptr;
  return exitCode;
}

}  // namespace qenusb
