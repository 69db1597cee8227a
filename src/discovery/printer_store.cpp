#include "discovery/printer_store.h"

#include <atomic>

namespace qen {
namespace {

struct KeptPrinter {
  std::unique_ptr<UsbPrinter> printer;
  KeptPrinter* next;
};

// A push-only list: entries are never removed while the module runs. It has
// no destructor of its own: the printers' channels close kernel objects, which
// must happen at process detach, not among the static destructors at exit.
class PrinterStore {
 public:
  void FreeAll() {
    KeptPrinter* entry = head_.exchange(nullptr);
    while (entry != nullptr) {
      std::unique_ptr<KeptPrinter> owned(entry);
      entry = entry->next;
    }
  }

  UsbPrinter* Keep(std::unique_ptr<UsbPrinter> printer) {
    auto entry = std::make_unique<KeptPrinter>(KeptPrinter{std::move(printer), nullptr});
    UsbPrinter* kept = entry->printer.get();
    KeptPrinter* node = entry.release();
    node->next = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    return kept;
  }

 private:
  std::atomic<KeptPrinter*> head_{nullptr};
};

// A namespace-scope object: no guarded local static, nothing to destroy.
PrinterStore g_printers;

}  // namespace

UsbPrinter* KeepPrinter(std::unique_ptr<UsbPrinter> printer) {
  return g_printers.Keep(std::move(printer));
}

void FreeKeptPrinters() { g_printers.FreeAll(); }

}  // namespace qen
