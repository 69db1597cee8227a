// An ordered map with unique keys that many threads read and any thread may
// extend, without a lock. The entries live in an immutable snapshot, a sorted
// array; an insert builds the next snapshot beside the current one and
// publishes it with one atomic exchange, so a reader sees either the old or
// the new contents, never a half-done insert. Entries are never erased, so a
// snapshot a reader still walks is never freed while the map is in use: the
// old snapshots stay chained behind the newest one until Clear or the map's
// destruction.
//
// A thread ended by force in the middle of an insert leaves at most its
// unpublished snapshot behind (a leak, never a lock held for ever).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace qen {

template <typename Key, typename Value>
class SnapshotMap {
 public:
  struct Entry {
    Key key;
    Value value;
  };

  // The entries of one snapshot in key order; valid until Clear.
  class View {
   public:
    const Entry* begin() const { return begin_; }
    const Entry* end() const { return end_; }
    size_t size() const { return static_cast<size_t>(end_ - begin_); }

   private:
    friend class SnapshotMap;
    View(const Entry* b, const Entry* e) : begin_(b), end_(e) {}
    const Entry* begin_;
    const Entry* end_;
  };

  constexpr SnapshotMap() = default;
  ~SnapshotMap() { FreeChain(newest_.exchange(nullptr)); }
  SnapshotMap(const SnapshotMap&) = delete;
  SnapshotMap& operator=(const SnapshotMap&) = delete;

  // Lock-free; no allocation.
  View Entries() const {
    const Snapshot* now = newest_.load(std::memory_order_acquire);
    if (now == nullptr) return View(nullptr, nullptr);
    return View(now->entries.data(), now->entries.data() + now->entries.size());
  }

  // The first entry whose key is not less than `key`, or null. Lock-free.
  const Entry* LowerBound(const Key& key) const {
    const View all = Entries();
    const Entry* it = std::lower_bound(all.begin(), all.end(), key, KeyLess);
    return it == all.end() ? nullptr : it;
  }

  // The entry of `key`, or null. Lock-free.
  const Entry* Find(const Key& key) const {
    const Entry* it = LowerBound(key);
    return it != nullptr && !(key < it->key) ? it : nullptr;
  }

  // Adds the entry unless the key is present; false when it was. Safe against
  // concurrent inserts and lookups.
  bool Insert(const Key& key, const Value& value) {
    Snapshot* seen = newest_.load(std::memory_order_acquire);
    for (;;) {
      const Entry* first = seen != nullptr ? seen->entries.data() : nullptr;
      const Entry* last = seen != nullptr ? first + seen->entries.size() : nullptr;
      const Entry* at = std::lower_bound(first, last, key, KeyLess);
      if (at != last && !(key < at->key)) return false;

      auto next = std::make_unique<Snapshot>();
      next->entries.reserve(static_cast<size_t>(last - first) + 1);
      next->entries.insert(next->entries.end(), first, at);
      next->entries.push_back(Entry{key, value});
      next->entries.insert(next->entries.end(), at, last);
      next->older = seen;
      // On failure `seen` becomes the snapshot another insert published; the
      // candidate was never seen by anyone and goes with `next`.
      if (newest_.compare_exchange_strong(seen, next.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
        next.release();  // owned by the chain now
        return true;
      }
    }
  }

  // Empties the map: calls `each` on every entry of the newest snapshot (all
  // entries ever inserted), then frees every snapshot. No lookup or insert may
  // run at the same time.
  template <typename Each>
  void Clear(Each&& each) {
    Snapshot* chain = newest_.exchange(nullptr, std::memory_order_acq_rel);
    if (chain != nullptr) {
      for (Entry& entry : chain->entries) each(entry);
    }
    FreeChain(chain);
  }
  void Clear() {
    Clear([](Entry&) {});
  }

 private:
  struct Snapshot {
    std::vector<Entry> entries;
    Snapshot* older = nullptr;
  };

  static bool KeyLess(const Entry& entry, const Key& key) { return entry.key < key; }

  static void FreeChain(Snapshot* chain) {
    while (chain != nullptr) {
      std::unique_ptr<Snapshot> dropped(chain);
      chain = dropped->older;
    }
  }

  std::atomic<Snapshot*> newest_{nullptr};
};

}  // namespace qen
