// The handle table and the small shared services of the machine: creation
// failure injection, path openers, reset hooks, name comparison.
#include <algorithm>
#include <array>
#include <cctype>
#include <shared_mutex>
#include <unordered_map>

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

// Lookups, by far the most frequent, share the lock.
struct HandleTable {
  std::shared_mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
  std::vector<uintptr_t> freeNumbers;
  uintptr_t next = kFirstHandle;
  std::array<size_t, kKindCount> perKind{};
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
  std::mutex lock;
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

plat::Handle InsertHandle(std::shared_ptr<Object> object) {
  HandleTable& t = Table();
  std::lock_guard<std::shared_mutex> guard(t.lock);
  uintptr_t number;
  if (!t.freeNumbers.empty()) {
    number = t.freeNumbers.back();
    t.freeNumbers.pop_back();
  } else {
    number = t.next;
    t.next += 4;
  }
  t.perKind[static_cast<size_t>(object->kind())]++;
  t.objects.emplace(number, std::move(object));
  return reinterpret_cast<plat::Handle>(number);
}

std::shared_ptr<Object> LookupHandle(plat::Handle handle) {
  HandleTable& t = Table();
  std::shared_lock<std::shared_mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return nullptr;
  return it->second;
}

std::shared_ptr<Object> RemoveHandle(plat::Handle handle) {
  HandleTable& t = Table();
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::shared_mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    object = std::move(it->second);
    t.objects.erase(it);
    t.freeNumbers.push_back(reinterpret_cast<uintptr_t>(handle));
    t.perKind[static_cast<size_t>(object->kind())]--;
  }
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
  std::lock_guard<std::mutex> guard(o.lock);
  o.list.emplace_back(prefix, std::move(opener));
}

PathOpener FindPathOpener(const std::string& path) {
  Openers& o = PathOpeners();
  std::lock_guard<std::mutex> guard(o.lock);
  for (const auto& [prefix, opener] : o.list) {
    if (path.size() >= prefix.size() && EqualNoCase(path.substr(0, prefix.size()), prefix)) {
      return opener;
    }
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

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void ClearCreationFailures() {
  CreationFailures& f = Failures();
  std::lock_guard<std::mutex> guard(f.lock);
  f.remaining.fill(0);
}

}  // namespace sim::detail

namespace sim {

size_t OpenHandleCount() {
  auto& t = detail::Table();
  std::shared_lock<std::shared_mutex> guard(t.lock);
  return t.objects.size();
}

size_t OpenHandleCount(Kind kind) {
  auto& t = detail::Table();
  std::shared_lock<std::shared_mutex> guard(t.lock);
  return t.perKind[static_cast<size_t>(kind)];
}

void FailObjectCreations(Kind kind, int count, uint32_t error) {
  auto& f = detail::Failures();
  std::lock_guard<std::mutex> guard(f.lock);
  f.remaining[static_cast<size_t>(kind)] = count;
  f.error[static_cast<size_t>(kind)] = error;
}

}  // namespace sim
