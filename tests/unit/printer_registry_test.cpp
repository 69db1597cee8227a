// The printer registry's maps: ordered lookups, unique keys that keep their
// first value, port records freed at detach, and inserts from several threads
// at once while others look up without a lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frame/printer_registry.h"

namespace {

using ::testing::ElementsAre;

qen::UsbPrinter* Fake(uintptr_t n) { return reinterpret_cast<qen::UsbPrinter*>(n * 16); }

class PrinterRegistry : public ::testing::Test {
 protected:
  // Discovery runs of earlier tests in this process may have left printers.
  void SetUp() override { qen::FreePrinterSnapshots(); }
  void TearDown() override {
    qen::FreePrinterSnapshots();
    qen::FreePortRecords(qen::devPortNameMap);
    qen::FreePortRecords(qen::RegPortNameMap);
  }
};

TEST_F(PrinterRegistry, HandleLookupFindsOnlyExactKeys) {
  ASSERT_TRUE(qen::InsertPrinter(1003, Fake(3)));
  ASSERT_TRUE(qen::InsertPrinter(1001, Fake(1)));
  ASSERT_TRUE(qen::InsertPrinter(1005, Fake(5)));
  struct Case {
    qen::HBIDI handle;
    qen::UsbPrinter* printer;
  };
  for (const Case& c : {Case{1001, Fake(1)}, Case{1003, Fake(3)}, Case{1005, Fake(5)},
                        Case{1000, nullptr}, Case{1002, nullptr}, Case{1004, nullptr},
                        Case{1006, nullptr}, Case{0, nullptr}, Case{0xFFFF, nullptr}}) {
    EXPECT_EQ(qen::validateBidiHandle(c.handle), c.printer) << c.handle;
  }
  EXPECT_THAT(qen::PrintersInKeyOrder(), ElementsAre(Fake(1), Fake(3), Fake(5)));
}

TEST_F(PrinterRegistry, AnExistingKeyKeepsItsFirstValue) {
  ASSERT_TRUE(qen::InsertPrinter(1001, Fake(1)));
  EXPECT_FALSE(qen::InsertPrinter(1001, Fake(2)));
  EXPECT_EQ(qen::validateBidiHandle(1001), Fake(1));

  ASSERT_TRUE(qen::InsertPortRecord(qen::devPortNameMap, "usb-laser_5(s1)", 1001));
  EXPECT_FALSE(qen::InsertPortRecord(qen::devPortNameMap, "usb-laser_5(s1)", 1002));
  qen::HBIDI handle = 0;
  ASSERT_TRUE(qen::FindPortHandle(qen::devPortNameMap, "usb-laser_5(s1)", &handle));
  EXPECT_EQ(handle, 1001);
}

TEST_F(PrinterRegistry, PortNamesOrderByteWiseAndCaseSensitive) {
  for (const char* name : {"usb-b", "usb-a", "USB-a", "usb-ab", "usb-\xE9", "usb-"}) {
    ASSERT_TRUE(qen::InsertPortRecord(qen::devPortNameMap, name, 0)) << name;
  }
  EXPECT_THAT(qen::PortNames(qen::devPortNameMap),
              ElementsAre("USB-a", "usb-", "usb-a", "usb-ab", "usb-b", "usb-\xE9"));
  // Each map has its own records.
  EXPECT_TRUE(qen::PortNames(qen::RegPortNameMap).empty());
  EXPECT_FALSE(qen::FindPortHandle(qen::devPortNameMap, "USB-A", nullptr));
}

TEST_F(PrinterRegistry, PortHandleInUseLooksAtEveryRecordOfTheMap) {
  ASSERT_TRUE(qen::InsertPortRecord(qen::devPortNameMap, "usb-a", 1001));
  ASSERT_TRUE(qen::InsertPortRecord(qen::devPortNameMap, "usb-b", 0));
  ASSERT_TRUE(qen::InsertPortRecord(qen::RegPortNameMap, "usb-c", 1002));
  EXPECT_TRUE(qen::PortHandleInUse(qen::devPortNameMap, 1001));
  EXPECT_TRUE(qen::PortHandleInUse(qen::devPortNameMap, 0));
  EXPECT_FALSE(qen::PortHandleInUse(qen::devPortNameMap, 1002));
  EXPECT_TRUE(qen::PortHandleInUse(qen::RegPortNameMap, 1002));
}

// The records are the map's: after FreePortRecords the map is empty and usable
// again (under LeakSanitizer a record left allocated fails the run).
TEST_F(PrinterRegistry, FreePortRecordsEmptiesTheMap) {
  ASSERT_TRUE(qen::InsertPortRecord(qen::devPortNameMap, "usb-a", 1001));
  ASSERT_TRUE(qen::InsertPortRecord(qen::devPortNameMap, "usb-b", 1002));
  qen::FreePortRecords(qen::devPortNameMap);
  EXPECT_TRUE(qen::PortNames(qen::devPortNameMap).empty());
  EXPECT_FALSE(qen::FindPortHandle(qen::devPortNameMap, "usb-a", nullptr));
  EXPECT_FALSE(qen::PortHandleInUse(qen::devPortNameMap, 1001));
  EXPECT_TRUE(qen::InsertPortRecord(qen::devPortNameMap, "usb-a", 1003));
}

// Two host threads enumerating insert the same and different keys at once
// while other threads look up: every key ends up in the map once, exactly one
// insert of each key succeeds, and a reader never sees an entry vanish or the
// order broken.
TEST_F(PrinterRegistry, ConcurrentInsertsAndLockFreeLookups) {
  constexpr int kInserters = 4;
  constexpr int kKeys = 300;
  std::atomic<bool> go{false};
  std::atomic<int> insertersDone{0};
  std::atomic<int> wins{0};
  std::atomic<int> portWins{0};
  std::atomic<int> readerFaults{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kInserters; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Every thread inserts every key, starting at a different place.
      for (int i = 0; i < kKeys; ++i) {
        const int k = (i + t * kKeys / kInserters) % kKeys;
        if (qen::InsertPrinter(static_cast<qen::HBIDI>(1001 + k), Fake(k + 1))) ++wins;
        if (qen::InsertPortRecord(qen::devPortNameMap, "usb-" + std::to_string(k),
                                  static_cast<qen::HBIDI>(1001 + k))) {
          ++portWins;
        }
      }
      ++insertersDone;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      size_t seen = 0;
      while (insertersDone.load() < kInserters) {
        const std::vector<qen::UsbPrinter*> all = qen::PrintersInKeyOrder();
        if (all.size() < seen || !std::is_sorted(all.begin(), all.end())) ++readerFaults;
        seen = all.size();
        for (int k = 0; k < kKeys; k += 37) {
          qen::UsbPrinter* p = qen::validateBidiHandle(static_cast<qen::HBIDI>(1001 + k));
          if (p != nullptr && p != Fake(k + 1)) ++readerFaults;
          qen::HBIDI handle = 0;
          if (qen::FindPortHandle(qen::devPortNameMap, "usb-" + std::to_string(k), &handle) &&
              handle != 1001 + k) {
            ++readerFaults;
          }
        }
      }
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(readerFaults.load(), 0);
  EXPECT_EQ(wins.load(), kKeys);
  EXPECT_EQ(portWins.load(), kKeys);
  const std::vector<qen::UsbPrinter*> all = qen::PrintersInKeyOrder();
  ASSERT_EQ(all.size(), static_cast<size_t>(kKeys));
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(all[k], Fake(k + 1));
  EXPECT_EQ(qen::PortNames(qen::devPortNameMap).size(), static_cast<size_t>(kKeys));
}

}  // namespace
