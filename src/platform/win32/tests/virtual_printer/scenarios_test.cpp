// The real QEN2KUSB.dll against virtual USB printers under Wine: discovery
// through SetupAPI and Wine's registry, the device-ID request, the pipe
// opens and their arguments, the read thread with a real pending request,
// NPA exchanges, NetOpen's callback, NetClose's loop-back, NetShutdown, and
// loads and unloads. One table of scenarios; each row loads the module
// afresh (so handles start at 1001) with the printers it needs plugged in,
// and every row checks the arguments of the module's opens.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client.h"
#include "pipe_redirect.h"
#include "qen2kusb.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr DWORD kPlugWaitMs = 15000;
constexpr uint32_t kLaser = 0;    // a QNPAP printer on USB001
constexpr uint32_t kGeneric = 1;  // a generic NPAP printer on USB002
constexpr uint32_t kReadWrite = 0xC0000000, kWriteOnly = 0x40000000, kReadOnly = 0x80000000;

const char kLaserId[] = "MFG:Quenrix;CMD:QNPAP,PJL;MODEL:VP Laser 1;CLS:PRINTER;";
const char kGenericId[] = "MFG:Other;CMD:PJL, NPAP,PCL;MODEL:Generic Two;CLS:PRINTER;";
const char kLaserPort[] = "usb-vp_laser_1(vp1sn)";
const char kGenericPort[] = "usb-generic_two(vp2sn)";

const Bytes kQuery = {0xA5, 0x00, 0x03, 0x00, 0xE0, 0x12};
const Bytes kAnswerData = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
// The answer as the host gets it: one packet, whatever number of packets
// carried it.
const Bytes kAnswer = {0xA5, 0x00, 0x09, 0x00, 0xE0, 0x12, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const Bytes kPrintPacket = {0xA5, 0x00, 0x04, 0x00, 0x00, 0x1B, 0x45};
const Bytes kLoopBack = {0xA5, 0x00, 0x06, 0x50, 0x03, 0x04, 0x20, 0x20, 0x20};
const Bytes kNpaMode = {0xA5, 0x00, 0x10, 0x80, 0xA4, 0x5B, 0xA4, 0x5B, 0x10, 0xEF,
                        0xA4, 0x5B, 0x11, 0xEE, 0x00, 0xFF, 0x13, 0xEC, 0x2E};

using EnumerateFn = uint32_t(__stdcall*)(QEN_ENUM_CALLBACK);
using EnumPortFn = uint32_t(__stdcall*)(const char*, QEN_ENUM_CALLBACK);
using NetWriteFn = uint32_t(__stdcall*)(uint32_t, uint8_t*, uint32_t, uint8_t*, uint16_t*, uint32_t,
                                        uint16_t*);
using DeviceIdFn = uint32_t(__stdcall*)(uint32_t, char*, uint32_t*);
using OpenFn = uint32_t(__stdcall*)(uint32_t, QEN_PACKET_CALLBACK);
using HandleFn = void(__stdcall*)(uint32_t);
using StartDocFn = void(__stdcall*)(uint32_t, uint32_t);
using VoidFn = void(__stdcall*)();

HANDLE Control() {
  static const HANDLE control = QvpOpenControl();
  return control;
}

QvpState State(uint32_t slot) {
  QvpState state{};
  EXPECT_TRUE(QvpReadState(Control(), slot, &state));
  return state;
}


std::string Hex(const uint8_t* data, size_t n) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(byte, sizeof byte, "%02X ", data[i]);
    out += byte;
  }
  return out;
}

QvpSetup Identity(uint32_t slot) {
  QvpSetup setup{};
  setup.slot = slot;
  setup.vendor = 0x1A2B;
  setup.product = slot == kLaser ? 0x0042 : 0x0043;
  setup.portNumber = slot + 1;
  std::strcpy(setup.instance, slot == kLaser ? "VP1SN" : "VP2SN");
  std::strcpy(setup.serial, slot == kLaser ? "VP1SN" : "VP2SN");
  std::strcpy(setup.deviceId, slot == kLaser ? kLaserId : kGenericId);
  return setup;
}

QvpBehaviour Answering(uint32_t slot) {
  QvpBehaviour b{};
  b.slot = slot;
  b.echoLoopBack = 1;
  b.answerLength = static_cast<uint32_t>(kAnswerData.size());
  std::memcpy(b.answer, kAnswerData.data(), kAnswerData.size());
  return b;
}

// Every handle of this process, counted by asking after each value in turn.
size_t ProcessHandleCount() {
  size_t count = 0;
  for (uintptr_t value = 4; value <= 0x4000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

std::vector<QEN_PRINTER> g_records;
int32_t __stdcall KeepRecord(QEN_PRINTER* printer) {
  g_records.push_back(*printer);
  return 0;
}

// What the packet callback saw, and an event set when it ran.
struct CallbackSeen {
  HANDLE arrived = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD thread = 0;
  uint32_t handle = 0;
  Bytes packet;
};
CallbackSeen g_callback;
int32_t __stdcall PacketCallback(uint32_t hBidi, uint8_t* packet, uint32_t length) {
  g_callback.thread = GetCurrentThreadId();
  g_callback.handle = hBidi;
  g_callback.packet.assign(packet, packet + length);
  SetEvent(g_callback.arrived);
  return 0;
}

// The module, loaded with its pipe opens redirected to the virtual printers.
class Module {
 public:
  Module() {
    QvpClearOpens();
    module_ = LoadLibraryA("QEN2KUSB.dll");
    redirected_ = module_ != nullptr && QvpRedirectPipes(module_);
  }
  ~Module() { Unload(); }
  bool Ready() const { return redirected_; }
  template <typename F>
  F Fn(const char* name) const {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }
  void Unload() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
  }

  std::vector<QEN_PRINTER> Enumerate() const {
    g_records.clear();
    EXPECT_EQ(Fn<EnumerateFn>("NetEnumerate")(KeepRecord), static_cast<uint32_t>(NET_OKAY));
    return g_records;
  }
  struct Reply {
    uint32_t result;
    uint16_t status;
    Bytes answer;
  };
  Reply Write(uint32_t handle, Bytes packet, uint16_t kind) const {
    uint8_t buffer[512] = {};
    uint16_t length = sizeof buffer;
    uint16_t status = kind;
    const uint32_t result = Fn<NetWriteFn>("NetWrite")(handle, packet.data(), static_cast<uint32_t>(packet.size()),
                                                       buffer, &length, 0x1234, &status);
    const size_t got = kind == NPA_QUERY ? std::min<size_t>(length, sizeof buffer) : 0;
    return {result, status, Bytes(buffer, buffer + got)};
  }

 private:
  HMODULE module_ = nullptr;
  bool redirected_ = false;
};

// The opens the module made through CreateFileA since the module was loaded.
std::vector<QvpOpenRecord> Opens() {
  std::vector<QvpOpenRecord> opens;
  for (LONG i = 0; i < QvpOpenCount(); ++i) {
    if (const QvpOpenRecord* r = QvpOpenAt(i)) opens.push_back(*r);
  }
  return opens;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every open of a printer's device or pipe used the module's arguments: the
// bare path read-write, PIPE00 write-only, PIPE01 read-only; all shared for
// reading and writing, open-existing, no security attributes and no
// template; no flags but on PIPE01, which is opened overlapped (its reads
// must return at once and complete later).
void ExpectOpenArguments() {
  for (const QvpOpenRecord& r : Opens()) {
    const std::string path = r.path;
    if (path.find("\\\\?\\usb#") != 0) continue;
    const uint32_t access =
        EndsWith(path, "\\PIPE00") ? kWriteOnly : EndsWith(path, "\\PIPE01") ? kReadOnly : kReadWrite;
    EXPECT_EQ(r.access, access) << path;
    EXPECT_EQ(r.share, 3u) << path;
    EXPECT_EQ(r.disposition, static_cast<DWORD>(OPEN_EXISTING)) << path;
    EXPECT_EQ(r.flags, access == kReadOnly ? static_cast<DWORD>(FILE_FLAG_OVERLAPPED) : 0u) << path;
    EXPECT_FALSE(r.security) << path;
    EXPECT_FALSE(r.template_) << path;
  }
}

// The last bytes the printer was sent.
void ExpectSentLast(const QvpState& s, const Bytes& bytes) {
  ASSERT_GE(s.recordedLength, bytes.size());
  EXPECT_EQ(Hex(s.recorded + s.recordedLength - bytes.size(), bytes.size()), Hex(bytes.data(), bytes.size()));
}

size_t CountOpens(const char* suffix) {
  size_t n = 0;
  for (const QvpOpenRecord& r : Opens()) n += EndsWith(r.path, suffix) && r.error == 0;
  return n;
}

// ------------------------------------------------------------------ rows

void FoundWithHandle1001(Module& m) {
  const std::vector<QEN_PRINTER> found = m.Enumerate();
  ASSERT_EQ(found.size(), 1u);
  const QEN_PRINTER& p = found[0];
  EXPECT_STREQ(p.printerName, kLaserPort);
  EXPECT_STREQ(p.portName, "USB001");
  EXPECT_EQ(p.bibiHandle, 1001);
  EXPECT_EQ(p.classFlags, QEN_CLASS_QNPAP);
  EXPECT_EQ(p.maxPacket, 1024u);
  EXPECT_EQ(p.reserved0, 0u);
  EXPECT_EQ(p.reserved1 | p.reserved2 | p.reserved3, 0);
  // The port name was looked up under Wine's own registry layout.
  g_records.clear();
  EXPECT_EQ(m.Fn<EnumPortFn>("NetEnumSpecificPort")("USB001", KeepRecord), static_cast<uint32_t>(NET_OKAY));
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].bibiHandle, 1001);
  EXPECT_STREQ(g_records[0].printerName, kLaserPort);
  EXPECT_GT(State(kLaser).deviceIdRequests, 0u);
  // Discovery opens the interface path it was given, never a pipe.
  EXPECT_GT(CountOpens("#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"), 0u);
}

void TwoPrinters(Module& m) {
  std::set<std::pair<std::string, std::string>> names;
  std::set<uint16_t> handles;
  for (const QEN_PRINTER& p : m.Enumerate()) {
    names.insert({p.portName, p.printerName});
    handles.insert(p.bibiHandle);
  }
  EXPECT_EQ(names, (std::set<std::pair<std::string, std::string>>{{"USB001", kLaserPort}, {"USB002", kGenericPort}}));
  EXPECT_EQ(handles, (std::set<uint16_t>{1001, 1002}));
}

uint16_t LaserHandle(Module& m) {
  for (const QEN_PRINTER& p : m.Enumerate()) {
    if (std::string(p.printerName) == kLaserPort) return p.bibiHandle;
  }
  ADD_FAILURE() << "the laser printer was not found";
  return 0;
}

void DeviceIdTwoCalls(Module& m) {
  const uint16_t h = LaserHandle(m);
  const auto get = m.Fn<DeviceIdFn>("NetGetDeviceIDString");
  const uint32_t required = static_cast<uint32_t>(std::strlen(kLaserId) + 1);
  uint32_t size = 0;
  EXPECT_EQ(get(h, nullptr, &size), static_cast<uint32_t>(NET_OKAY));
  EXPECT_EQ(size, required);
  std::vector<char> buffer(required + 8, 'x');
  EXPECT_EQ(get(h, buffer.data(), &size), static_cast<uint32_t>(NET_OKAY));
  EXPECT_EQ(std::string(buffer.data(), required), std::string(kLaserId, required));
  EXPECT_EQ(size, required);
  // A short buffer gets a cut, terminated text and the size it should have had.
  std::vector<char> shortBuffer(8, 'x');
  size = static_cast<uint32_t>(shortBuffer.size());
  EXPECT_EQ(get(h, shortBuffer.data(), &size), static_cast<uint32_t>(NET_OKAY));
  EXPECT_EQ(std::string(shortBuffer.data()), std::string(kLaserId, 7));
  EXPECT_EQ(size, required);
  EXPECT_GT(State(kLaser).deviceIdRequests, 0u);
}

void QueryAnswered(Module& m) {
  const uint16_t h = LaserHandle(m);
  const Module::Reply reply = m.Write(h, kQuery, NPA_QUERY);
  EXPECT_EQ(reply.status, NETWRITE_OKAY);
  EXPECT_EQ(reply.result, kQuery.size());
  EXPECT_EQ(Hex(reply.answer.data(), reply.answer.size()), Hex(kAnswer.data(), kAnswer.size()));
  const QvpState s = State(kLaser);
  // The printer got the host's bytes unchanged, and answered once (what
  // follows is the read thread's own stop: the loop-back packet).
  ASSERT_GE(s.recordedLength, kQuery.size());
  EXPECT_EQ(Hex(s.recorded, kQuery.size()), Hex(kQuery.data(), kQuery.size()));
  EXPECT_EQ(s.packets - s.loopBacks, 1u);
  EXPECT_GE(CountOpens("\\PIPE00"), 1u);
  EXPECT_GE(CountOpens("\\PIPE01"), 1u);
}

void AnswerInThreePackets(Module& m) {
  QvpBehaviour b = Answering(kLaser);
  b.packets = 3;
  b.delayMs = 50;
  ASSERT_TRUE(QvpSetBehaviour(Control(), &b));
  const uint16_t h = LaserHandle(m);
  const Module::Reply reply = m.Write(h, kQuery, NPA_QUERY);
  EXPECT_EQ(reply.status, NETWRITE_OKAY);
  EXPECT_EQ(Hex(reply.answer.data(), reply.answer.size()), Hex(kAnswer.data(), kAnswer.size()));
  const QvpState s = State(kLaser);
  EXPECT_EQ(s.answers - s.loopBacks, 3u) << "three packets, besides the loop-back echo";
}

// An answer with the error bit: answered all the same; the host sees the
// printer's error in the flags of the answer only.
void ErrorBitReachesHost(Module& m) {
  QvpBehaviour b = Answering(kLaser);
  b.errorBit = 1;
  ASSERT_TRUE(QvpSetBehaviour(Control(), &b));
  const Module::Reply reply = m.Write(LaserHandle(m), kQuery, NPA_QUERY);
  EXPECT_EQ(reply.status, NETWRITE_OKAY);
  Bytes expected = kAnswer;
  expected[3] = 0x80;
  EXPECT_EQ(Hex(reply.answer.data(), reply.answer.size()), Hex(expected.data(), expected.size()));
}

void UnsolicitedToCallback(Module& m) {
  const uint16_t h = LaserHandle(m);
  ResetEvent(g_callback.arrived);
  g_callback.packet.clear();
  ASSERT_EQ(m.Fn<OpenFn>("NetOpen")(h, PacketCallback), static_cast<uint32_t>(NET_OKAY));
  // The read thread starts with the first exchange that awaits an answer.
  ASSERT_EQ(m.Write(h, kQuery, NPA_QUERY).status, NETWRITE_OKAY);
  QvpUnsolicited u{};
  u.slot = kLaser;
  u.command = 0xF1;
  u.length = 2;
  u.data[0] = 0x7A;
  u.data[1] = 0x7B;
  ASSERT_TRUE(QvpSendUnsolicited(Control(), &u));
  ASSERT_EQ(WaitForSingleObject(g_callback.arrived, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(g_callback.handle, h);
  const Bytes expected = {0xA5, 0x00, 0x04, 0x00, 0xF1, 0x7A, 0x7B};
  EXPECT_EQ(Hex(g_callback.packet.data(), g_callback.packet.size()), Hex(expected.data(), expected.size()));
  EXPECT_NE(g_callback.thread, GetCurrentThreadId()) << "called on the module's read thread";
  m.Fn<HandleFn>("NetClose")(h);
}

void BusyThenAcknowledged(Module& m) {
  QvpBehaviour b = Answering(kLaser);
  b.busyAnswers = 2;
  b.answerLength = 0;
  ASSERT_TRUE(QvpSetBehaviour(Control(), &b));
  const uint16_t h = LaserHandle(m);
  const Module::Reply reply = m.Write(h, kPrintPacket, NPA_PRINT);
  EXPECT_EQ(reply.status, NETWRITE_OKAY);
  const QvpState s = State(kLaser);
  EXPECT_EQ(s.packets - s.loopBacks, 3u) << "sent once and resent twice";
  EXPECT_EQ(s.answers - s.loopBacks, 3u);
}

void SilentTimesOut(Module& m) {
  QvpBehaviour b = Answering(kLaser);
  b.silent = 1;
  ASSERT_TRUE(QvpSetBehaviour(Control(), &b));
  const uint16_t h = LaserHandle(m);
  const auto start = std::chrono::steady_clock::now();
  const Module::Reply reply = m.Write(h, kQuery, NPA_QUERY);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A QNPAP printer is not sent the NPA-mode packet and the query is not
  // repeated; the status word keeps the request kind, nothing is returned.
  EXPECT_EQ(reply.status, NPA_QUERY);
  EXPECT_TRUE(reply.answer.empty());
  const QvpState s = State(kLaser);
  EXPECT_EQ(s.packets - s.loopBacks, 1u);
  EXPECT_EQ(s.npaModePackets, 0u);
  EXPECT_GT(seconds, 10.0);
}

void NpaModeSentOnce(Module& m) {
  uint16_t h = 0;
  for (const QEN_PRINTER& p : m.Enumerate()) {
    if (std::string(p.printerName) == kGenericPort) h = p.bibiHandle;
  }
  ASSERT_NE(h, 0);
  const uint32_t before = State(kGeneric).npaModePackets;
  m.Fn<StartDocFn>("NetStartDoc")(h, 0);
  const QvpState s = State(kGeneric);
  EXPECT_EQ(s.npaModePackets, before + 1);
  ExpectSentLast(s, kNpaMode);
  // Now in NPA mode, the generic printer answers.
  EXPECT_EQ(m.Write(h, kQuery, NPA_QUERY).status, NETWRITE_OKAY);
  m.Fn<HandleFn>("NetEndDoc")(h);
  EXPECT_EQ(State(kGeneric).npaModePackets, before + 1);
}

void CloseSendsLoopBack(Module& m) {
  const uint16_t h = LaserHandle(m);
  ASSERT_EQ(m.Fn<OpenFn>("NetOpen")(h, nullptr), static_cast<uint32_t>(NET_OKAY));
  ASSERT_EQ(m.Write(h, kQuery, NPA_QUERY).status, NETWRITE_OKAY);
  m.Fn<HandleFn>("NetClose")(h);
  const QvpState s = State(kLaser);
  EXPECT_EQ(s.loopBacks, 1u);
  ExpectSentLast(s, kLoopBack);
}

// The read thread's idle passes: each opens PIPE01, waits, cancels its read
// (the driver's cancel routine completes it) before it closes the handle,
// and closes it before the next pass opens one.
void IdleReadPasses(Module& m) {
  const uint16_t h = LaserHandle(m);
  ASSERT_EQ(m.Fn<OpenFn>("NetOpen")(h, nullptr), static_cast<uint32_t>(NET_OKAY));
  ASSERT_EQ(m.Write(h, kQuery, NPA_QUERY).status, NETWRITE_OKAY);
  // Wait for two more passes than the exchange needed: a cancelled read each.
  const DWORD start = GetTickCount();
  while (State(kLaser).readsCancelled < 2 && GetTickCount() - start < 20000) Sleep(20);
  const QvpState s = State(kLaser);
  EXPECT_GE(s.readsCancelled, 2u);
  EXPECT_EQ(s.readsClosed, 0u) << "no read was still pending when its handle was closed";
  EXPECT_GE(s.opens[QVP_READ_PIPE], 3u);
  EXPECT_EQ(s.openMost[QVP_READ_PIPE], 1u) << "one read-pipe handle at a time";
  m.Fn<HandleFn>("NetClose")(h);
}

void ShutdownWithReadPending(Module& m) {
  const uint16_t h = LaserHandle(m);
  ASSERT_EQ(m.Fn<OpenFn>("NetOpen")(h, nullptr), static_cast<uint32_t>(NET_OKAY));
  ASSERT_EQ(m.Write(h, kQuery, NPA_QUERY).status, NETWRITE_OKAY);
  const DWORD start = GetTickCount();
  while (State(kLaser).openNow[QVP_READ_PIPE] == 0 && GetTickCount() - start < 10000) Sleep(5);
  ASSERT_EQ(State(kLaser).openNow[QVP_READ_PIPE], 1u) << "a read pass is waiting";
  m.Fn<VoidFn>("NetShutdown")();
  m.Unload();
  const QvpState s = State(kLaser);
  EXPECT_EQ(s.openNow[QVP_READ_PIPE], 0u);
  EXPECT_EQ(s.openNow[QVP_WRITE_PIPE], 0u);
  EXPECT_EQ(s.openNow[QVP_CONTROL_PIPE], 0u);
}

// Unplugged and plugged in again under the same instance: the same handle
// reaches the printer through the same path.
void ReplugSameInstance(Module& m) {
  const uint16_t h = LaserHandle(m);
  ASSERT_EQ(h, 1001);
  ASSERT_EQ(m.Write(h, kQuery, NPA_QUERY).status, NETWRITE_OKAY);
  ASSERT_TRUE(QvpPlugPrinter(Control(), kLaser, FALSE, nullptr, kPlugWaitMs));
  ASSERT_TRUE(QvpPlugPrinter(Control(), kLaser, TRUE, nullptr, kPlugWaitMs));
  const Module::Reply reply = m.Write(h, kQuery, NPA_QUERY);
  EXPECT_EQ(reply.status, NETWRITE_OKAY);
  EXPECT_EQ(Hex(reply.answer.data(), reply.answer.size()), Hex(kAnswer.data(), kAnswer.size()));
  const std::vector<QEN_PRINTER> found = m.Enumerate();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].bibiHandle, 1001);
}

// Plugged in again under a new instance ("Inst_" form: the serial number
// comes from the string descriptor, so the port name stays): discovery
// recognises the printer, keeps its handle and moves it to the new path, so
// the next exchange on the old handle opens the pipes of the new instance
// and is answered.
void ReplugUnderNewInstance(Module& m) {
  const uint16_t h = LaserHandle(m);
  ASSERT_EQ(h, 1001);
  ASSERT_EQ(m.Write(h, kQuery, NPA_QUERY).status, NETWRITE_OKAY);
  ASSERT_TRUE(QvpPlugPrinter(Control(), kLaser, FALSE, nullptr, kPlugWaitMs));
  ASSERT_TRUE(QvpPlugPrinter(Control(), kLaser, TRUE, "Inst_7", kPlugWaitMs));
  const std::vector<QEN_PRINTER> found = m.Enumerate();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].bibiHandle, 1001);
  EXPECT_STREQ(found[0].printerName, kLaserPort);
  QvpClearOpens();
  const Module::Reply reply = m.Write(h, kQuery, NPA_QUERY);
  EXPECT_EQ(reply.status, NETWRITE_OKAY);
  EXPECT_EQ(Hex(reply.answer.data(), reply.answer.size()), Hex(kAnswer.data(), kAnswer.size()));
  bool oldPath = false;
  bool newPath = false;
  for (const QvpOpenRecord& r : Opens()) {
    if (!EndsWith(r.path, "\\PIPE00")) continue;
    std::string path(r.path);
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    oldPath = oldPath || path.find("#vp1sn#") != std::string::npos;
    newPath = newPath || path.find("#inst_7#") != std::string::npos;
  }
  EXPECT_FALSE(oldPath) << "PIPE00 was asked for under the old instance";
  EXPECT_TRUE(newPath) << "PIPE00 was not asked for under the new instance";
}

void LoadTalkUnload50(Module& first) {
  first.Unload();
  auto cycle = [] {
    Module m;
    ASSERT_TRUE(m.Ready());
    const uint16_t h = LaserHandle(m);
    ASSERT_EQ(m.Write(h, kQuery, NPA_QUERY).status, NETWRITE_OKAY);
    m.Fn<VoidFn>("NetShutdown")();
  };
  cycle();
  const size_t handles = ProcessHandleCount();
  for (int i = 0; i < 50; ++i) {
    cycle();
    const QvpState s = State(kLaser);
    ASSERT_EQ(s.openNow[QVP_CONTROL_PIPE] + s.openNow[QVP_WRITE_PIPE] + s.openNow[QVP_READ_PIPE], 0u) << "cycle " << i;
  }
  EXPECT_EQ(ProcessHandleCount(), handles);
}

struct Row {
  const char* name;
  std::vector<uint32_t> printers;
  std::function<void(Module&)> run;
};

const Row kRows[] = {
    {"FoundWithHandle1001", {kLaser}, FoundWithHandle1001},
    {"TwoPrinters", {kLaser, kGeneric}, TwoPrinters},
    {"DeviceIdTwoCalls", {kLaser}, DeviceIdTwoCalls},
    {"QueryAnswered", {kLaser}, QueryAnswered},
    {"AnswerInThreePackets", {kLaser}, AnswerInThreePackets},
    {"ErrorBitReachesHost", {kLaser}, ErrorBitReachesHost},
    {"UnsolicitedToCallback", {kLaser}, UnsolicitedToCallback},
    {"BusyThenAcknowledged", {kLaser}, BusyThenAcknowledged},
    {"SilentTimesOut", {kLaser}, SilentTimesOut},
    {"NpaModeSentOnce", {kLaser, kGeneric}, NpaModeSentOnce},
    {"CloseSendsLoopBack", {kLaser}, CloseSendsLoopBack},
    {"IdleReadPasses", {kLaser}, IdleReadPasses},
    {"ShutdownWithReadPending", {kLaser}, ShutdownWithReadPending},
    {"ReplugSameInstance", {kLaser}, ReplugSameInstance},
    {"ReplugUnderNewInstance", {kLaser}, ReplugUnderNewInstance},
    {"LoadTalkUnload50", {kLaser}, LoadTalkUnload50},
};

class Scenario : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ASSERT_NE(Control(), INVALID_HANDLE_VALUE) << "the virtual printers' driver is not running";
    for (uint32_t slot = 0; slot < 2; ++slot) {
      if (State(slot).present) {
        ASSERT_TRUE(QvpPlugPrinter(Control(), slot, FALSE, nullptr, kPlugWaitMs));
      }
      const QvpSetup setup = Identity(slot);
      QvpBehaviour behaviour = Answering(slot);
      behaviour.needsNpaMode = slot == kGeneric;
      ASSERT_TRUE(QvpSetPrinter(Control(), &setup) && QvpSetBehaviour(Control(), &behaviour));
    }
    for (uint32_t slot : GetParam().printers) ASSERT_TRUE(QvpPlugPrinter(Control(), slot, TRUE, nullptr, kPlugWaitMs));
    for (uint32_t slot = 0; slot < 2; ++slot) ASSERT_TRUE(QvpClear(Control(), slot));
  }
};

TEST_P(Scenario, Runs) {
  const auto start = std::chrono::steady_clock::now();
  {
    Module m;
    ASSERT_TRUE(m.Ready()) << "QEN2KUSB.dll loaded and its CreateFileA import redirected";
    GetParam().run(m);
    ExpectOpenArguments();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ row time ] %s: %.0f ms\n", GetParam().name, ms);
}

INSTANTIATE_TEST_SUITE_P(VirtualPrinters, Scenario, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
