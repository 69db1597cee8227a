// The handle table and the small shared services of the machine: creation
// failure injection, path openers, reset hooks, name comparison.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <shared_mutex>

#include "platform/sim/internal.h"

namespace sim::detail {

bool Object::Write(const void*, uint32_t, uint32_t* written) {
  if (written != nullptr) *written = 0;
  SetError(plat::err::kInvalidHandle);
  return false;
}

bool Object::QueryLinks(FileLinks*) {
  SetError(plat::err::kInvalidHandle);
  return false;
}

bool Object::Truncate() {
  SetError(plat::err::kInvalidHandle);
  return false;
}

namespace {

constexpr size_t kKindCount = static_cast<size_t>(Kind::Other) + 1;

// Handle numbers start above the few a fresh Windows process already has open
// and step by 4; a closed number is given out again later (most recently
// closed first), as Windows does, but never while it is open.
constexpr uintptr_t kFirstHandle = 0x40;

// The objects are kept in shards by number, each with its own lock, its own
// closed numbers and its own next new number, so that threads working on
// different handles do not wait for each other. A thread takes its new
// numbers from the shards in turn, so a number closed on one thread is given
// out again on another, as on Windows.
constexpr size_t kShards = 64;
constexpr uintptr_t kShardStride = 4 * kShards;

// A shard's numbers are first, first + stride, first + 2 stride, ...: each
// has its slot, found by its place in that row.
struct HandleShard {
  std::mutex lock;
  std::vector<std::shared_ptr<Object>> slots;  // null: the number is closed
  std::vector<uintptr_t> freeNumbers;
};

// The first number of shard `index`, at or above kFirstHandle.
uintptr_t FirstNumberOf(size_t index) {
  return kFirstHandle + (index * 4 + kShardStride - kFirstHandle % kShardStride) % kShardStride;
}

// The slot of the number in its shard, or null for a number never given out.
std::shared_ptr<Object>* SlotOf(HandleShard& shard, size_t index, uintptr_t number) {
  const uintptr_t first = FirstNumberOf(index);
  if (number < first || (number - first) % kShardStride != 0) return nullptr;
  const size_t place = (number - first) / kShardStride;
  return place < shard.slots.size() ? &shard.slots[place] : nullptr;
}

struct HandleTable {
  std::array<std::atomic<size_t>, kKindCount> perKind{};
  std::atomic<size_t> total{0};
  std::atomic<size_t> nextShard{0};  // where a thread's first new number comes from
  HandleShard shards[kShards];

  static size_t ShardIndexOf(uintptr_t number) { return (number / 4) % kShards; }
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: threads may outlive exit
  return *table;
}

struct CreationFailures {
  std::mutex lock;
  std::array<int, kKindCount> remaining{};
  std::array<uint32_t, kKindCount> error{};
};

CreationFailures& Failures() {
  static CreationFailures* failures = new CreationFailures;
  return *failures;
}

struct Openers {
  std::shared_mutex lock;  // shared by the lookups of every open
  std::vector<std::pair<std::string, PathOpener>> list;
};

Openers& PathOpeners() {
  static Openers* openers = new Openers;
  return *openers;
}

struct ResetHooks {
  std::mutex lock;
  std::vector<std::function<void()>> hooks;
};

ResetHooks& Hooks() {
  static ResetHooks* hooks = new ResetHooks;
  return *hooks;
}

}  // namespace

thread_local size_t t_handleShard = SIZE_MAX;

plat::Handle InsertHandle(std::shared_ptr<Object> object) {
  HandleTable& t = Table();
  if (t_handleShard == SIZE_MAX) t_handleShard = t.nextShard.fetch_add(1);
  const size_t index = t_handleShard++ % kShards;
  HandleShard& shard = t.shards[index];
  t.perKind[static_cast<size_t>(object->kind())]++;
  t.total++;
  std::lock_guard<std::mutex> guard(shard.lock);
  uintptr_t number;
  if (!shard.freeNumbers.empty()) {
    number = shard.freeNumbers.back();
    shard.freeNumbers.pop_back();
    *SlotOf(shard, index, number) = std::move(object);
  } else {
    number = FirstNumberOf(index) + shard.slots.size() * kShardStride;
    shard.slots.push_back(std::move(object));
  }
  return reinterpret_cast<plat::Handle>(number);
}

std::shared_ptr<Object> LookupHandle(plat::Handle handle) {
  const auto number = reinterpret_cast<uintptr_t>(handle);
  const size_t index = HandleTable::ShardIndexOf(number);
  HandleShard& shard = Table().shards[index];
  std::lock_guard<std::mutex> guard(shard.lock);
  std::shared_ptr<Object>* slot = SlotOf(shard, index, number);
  return slot != nullptr ? *slot : nullptr;
}

std::shared_ptr<Object> RemoveHandle(plat::Handle handle) {
  HandleTable& t = Table();
  const auto number = reinterpret_cast<uintptr_t>(handle);
  std::shared_ptr<Object> object;
  {
    const size_t index = HandleTable::ShardIndexOf(number);
    HandleShard& shard = t.shards[index];
    std::lock_guard<std::mutex> guard(shard.lock);
    std::shared_ptr<Object>* slot = SlotOf(shard, index, number);
    if (slot == nullptr || !*slot) return nullptr;
    object = std::move(*slot);
    slot->reset();
    shard.freeNumbers.push_back(number);
  }
  t.perKind[static_cast<size_t>(object->kind())]--;
  t.total--;
  return object;
}

bool TakeCreationFailure(Kind kind, uint32_t* error) {
  CreationFailures& f = Failures();
  std::lock_guard<std::mutex> guard(f.lock);
  int& left = f.remaining[static_cast<size_t>(kind)];
  if (left <= 0) return false;
  --left;
  *error = f.error[static_cast<size_t>(kind)];
  return true;
}

void RegisterPathOpener(const std::string& prefix, PathOpener opener) {
  Openers& o = PathOpeners();
  std::lock_guard<std::shared_mutex> guard(o.lock);
  o.list.emplace_back(prefix, std::move(opener));
}

PathOpener FindPathOpener(const std::string& path) {
  Openers& o = PathOpeners();
  std::shared_lock<std::shared_mutex> guard(o.lock);
  for (const auto& [prefix, opener] : o.list) {
    if (StartsWithNoCase(path, prefix)) return opener;
  }
  return {};
}

void RegisterResetHook(std::function<void()> hook) {
  ResetHooks& h = Hooks();
  std::lock_guard<std::mutex> guard(h.lock);
  h.hooks.push_back(std::move(hook));
}

void RunResetHooks() {
  std::vector<std::function<void()>> hooks;
  {
    ResetHooks& h = Hooks();
    std::lock_guard<std::mutex> guard(h.lock);
    hooks = h.hooks;
  }
  for (auto& hook : hooks) hook();
}

namespace {
// ASCII only, as the C locale's toupper.
unsigned char UpperAscii(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - ('a' - 'A')) : u;
}
// UpperAscii on each byte of a word: 0x20 off every byte from 'a' to 'z'.
uint64_t UpperAscii8(uint64_t bytes) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t low7 = bytes & (0x7F * kOnes);
  const uint64_t fromA = low7 + (0x80 - 'a') * kOnes;        // high bit: >= 'a'
  const uint64_t pastZ = low7 + (0x80 - 'z' - 1) * kOnes;    // high bit: > 'z'
  const uint64_t lower = fromA & ~pastZ & ~bytes & (0x80 * kOnes);
  return bytes - (lower >> 2);
}
}  // namespace

// Names are mostly met in the case they were made in: the bytes are compared
// as they are up to the first that differs, and folded from there on.
int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // Eight bytes at a time while they match: the registry's long names share
  // long beginnings.
  for (uint64_t x, y; i + sizeof x <= n; i += sizeof x) {
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    if (x != y && UpperAscii8(x) != UpperAscii8(y)) break;
  }
  for (; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const unsigned char x = UpperAscii(a[i]);
    const unsigned char y = UpperAscii(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(UpperAscii(c));
  return text;
}

void ClearCreationFailures() {
  CreationFailures& f = Failures();
  std::lock_guard<std::mutex> guard(f.lock);
  f.remaining.fill(0);
}

}  // namespace sim::detail

namespace sim {

size_t OpenHandleCount() { return detail::Table().total.load(); }

size_t OpenHandleCount(Kind kind) {
  return detail::Table().perKind[static_cast<size_t>(kind)].load();
}

void FailObjectCreations(Kind kind, int count, uint32_t error) {
  auto& f = detail::Failures();
  std::lock_guard<std::mutex> guard(f.lock);
  f.remaining[static_cast<size_t>(kind)] = count;
  f.error[static_cast<size_t>(kind)] = error;
}

}  // namespace sim
