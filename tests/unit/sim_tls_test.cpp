// Thread-local storage indexes of the simulated machine: lowest free index
// first, a slot per thread that starts null, values gone with the index, and
// as few indexes as Windows has, so that a leak of one per load runs out.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace {

TEST(SimTls, EachThreadHasItsOwnSlotAndAFreedIndexForgetsTheValues) {
  const uint32_t index = plat::AllocateTlsIndex();
  ASSERT_NE(index, plat::kNoTlsIndex);
  int mine = 0;
  int theirs = 0;
  EXPECT_EQ(plat::GetTlsValue(index), nullptr);
  ASSERT_TRUE(plat::SetTlsValue(index, &mine));
  std::thread other([&] {
    EXPECT_EQ(plat::GetTlsValue(index), nullptr);
    EXPECT_TRUE(plat::SetTlsValue(index, &theirs));
    EXPECT_EQ(plat::GetTlsValue(index), &theirs);
  });
  other.join();
  EXPECT_EQ(plat::GetTlsValue(index), &mine);

  // Reading leaves the last error alone.
  plat::SetLastErrorCode(1234);
  plat::GetTlsValue(index);
  EXPECT_EQ(plat::LastError(), 1234u);

  ASSERT_TRUE(plat::FreeTlsIndex(index));
  EXPECT_EQ(plat::GetTlsValue(index), nullptr);
  EXPECT_FALSE(plat::SetTlsValue(index, &mine));
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidParameter);
  EXPECT_FALSE(plat::FreeTlsIndex(index));

  // The lowest free index comes back, with every slot null again.
  ASSERT_EQ(plat::AllocateTlsIndex(), index);
  EXPECT_EQ(plat::GetTlsValue(index), nullptr);
  EXPECT_TRUE(plat::FreeTlsIndex(index));
}

TEST(SimTls, IndexesRunOutAsOnWindows) {
  std::vector<uint32_t> taken;
  for (;;) {
    const uint32_t index = plat::AllocateTlsIndex();
    if (index == plat::kNoTlsIndex) break;
    taken.push_back(index);
    ASSERT_LE(taken.size(), 1088u);
  }
  EXPECT_EQ(plat::LastError(), plat::err::kNoMoreItems);
  EXPECT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), 1087u);
  EXPECT_EQ(plat::GetTlsValue(1088), nullptr);
  EXPECT_FALSE(plat::SetTlsValue(1088, &taken));

  const uint32_t middle = taken[taken.size() / 2];
  ASSERT_TRUE(plat::FreeTlsIndex(middle));
  EXPECT_EQ(plat::AllocateTlsIndex(), middle);
  for (uint32_t index : taken) EXPECT_TRUE(plat::FreeTlsIndex(index));
}

}  // namespace
