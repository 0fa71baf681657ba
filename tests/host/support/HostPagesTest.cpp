// Host pages: whole pages, anywhere or at exactly the address asked for, and a range in use is
// never taken twice.
#include "host/support/HostPages.h"

#include <gtest/gtest.h>

#include <utility>

namespace kov::support {
namespace {

TEST(HostPages, TakeAnywhere_RoundsUpToWritablePages) {
  HostPages Pages;
  EXPECT_EQ(Pages.Base(), nullptr);
  EXPECT_FALSE(Pages.TakeAnywhere(0));
  ASSERT_TRUE(Pages.TakeAnywhere(HOST_PAGE_SIZE + 1));
  EXPECT_EQ(Pages.Size(), 2 * HOST_PAGE_SIZE);
  EXPECT_EQ(Pages.Address() % HOST_PAGE_SIZE, 0u);
  Pages.Base()[Pages.Size() - 1] = 0x5A;
  EXPECT_EQ(Pages.Base()[Pages.Size() - 1], 0x5A);
  EXPECT_EQ(PagesFor(0), 0u);
  EXPECT_EQ(PagesFor(1), HOST_PAGE_SIZE);
  EXPECT_EQ(PagesFor(HOST_PAGE_SIZE), HOST_PAGE_SIZE);
}

TEST(HostPages, TakeAt_FreeRangeTakenExactly_RangeInUseOrMisalignedRefused) {
  HostPages Held;
  ASSERT_TRUE(Held.TakeAnywhere(2 * HOST_PAGE_SIZE));
  const uint32_t Base = Held.Address();
  EXPECT_NE(WhyNotFree(Base, HOST_PAGE_SIZE), "");

  HostPages Other;
  EXPECT_FALSE(Other.TakeAt(Base, HOST_PAGE_SIZE));
  EXPECT_FALSE(Other.TakeAt(Base + HOST_PAGE_SIZE, 1));
  EXPECT_EQ(Other.Base(), nullptr);

  Held = HostPages(); // released
  EXPECT_EQ(WhyNotFree(Base, 2 * HOST_PAGE_SIZE), "");
  EXPECT_FALSE(Other.TakeAt(Base + 1, HOST_PAGE_SIZE));
  EXPECT_FALSE(Other.TakeAt(Base, 0));
  ASSERT_TRUE(Other.TakeAt(Base, HOST_PAGE_SIZE + 1));
  EXPECT_EQ(Other.Address(), Base);
  EXPECT_EQ(Other.Size(), 2 * HOST_PAGE_SIZE);

  HostPages Moved = std::move(Other);
  EXPECT_EQ(Other.Base(), nullptr);
  EXPECT_EQ(Moved.Address(), Base);
  EXPECT_FALSE(HostPages().TakeAt(0xFFFFF000u, 2 * HOST_PAGE_SIZE)); // past 4 GiB
}

// Pages placed without an address of their own go to the lowest free range of a fixed zone,
// so the same requests in the same order get the same addresses on every run; the top of the
// address space, where the host's stack lies on some runs, is never taken.
TEST(HostPages, TakeFirstFree_LowestFreeRangeOfZone_StackZoneNeverTaken) {
  constexpr uint32_t Zone = 0x1C000000;
  HostPages First;
  ASSERT_TRUE(First.TakeFirstFree(Zone, Zone + 0x100000, 1));
  EXPECT_EQ(First.Address(), Zone);
  HostPages Second;
  ASSERT_TRUE(Second.TakeFirstFree(Zone, Zone + 0x100000, 2 * HOST_PAGE_SIZE));
  EXPECT_EQ(Second.Address(), Zone + HOST_PAGE_SIZE);
  First = HostPages();
  HostPages Again;
  ASSERT_TRUE(Again.TakeFirstFree(Zone, Zone + 0x100000, HOST_PAGE_SIZE));
  EXPECT_EQ(Again.Address(), Zone) << "a released range is the lowest free one again";
  HostPages Outside; // no room left in a zone of one page: anywhere
  ASSERT_TRUE(Outside.TakeFirstFree(Zone, Zone + HOST_PAGE_SIZE, HOST_PAGE_SIZE));
  EXPECT_NE(Outside.Address(), Zone);

  HostPages Top;
  EXPECT_FALSE(Top.TakeAt(static_cast<uint32_t>(HOST_STACK_ZONE_BASE), HOST_PAGE_SIZE));
  EXPECT_FALSE(
      Top.TakeAt(static_cast<uint32_t>(HOST_STACK_ZONE_BASE) - HOST_PAGE_SIZE, 2 * HOST_PAGE_SIZE));
  EXPECT_EQ(Top.Base(), nullptr);
}

} // namespace
} // namespace kov::support
