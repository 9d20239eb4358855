/*
 * Tests the engine's containers and helpers: raw bit setters on byte buffers, the bit array, the
 * integer array, key-path copying, the pointer list and unique-name generation. Each test builds
 * an object, drives it through calls and checks the results against literal numbers or, in one
 * case, a std::vector<bool> model. Failures are checked through Raised, which yields the native
 * code paired with the full message text.
 */
#include "engine/foundation/ORQContainers.h"

#include <gtest/gtest.h>

#include "ExpectNative.h"

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQMemory.h"
#include "engine/foundation/ORQStreams.h"

using namespace orq;

namespace {

// Sizes the array to count and sets each listed bit, returning the same array so a test can build
// and use it in one statement.
TORQBitsArray& WithBits(TORQBitsArray& a, int32_t count, std::initializer_list<int32_t> set) {
    a.SetSize(count);
    for (int32_t i : set) a.SetBit(i, true);
    return a;
}

}  // namespace

// Bit n lives in byte n / 8 at position n % 8, so bit 9 is mask 0x02 of byte 1.
TEST(BitHelpers, BitZeroIsTheLowestBitOfByteZero) {
    uint8_t buf[2] = {0, 0};
    SetBit(buf, 0);
    SetBit(buf, 9);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
    EXPECT_TRUE(GetBit(buf, 9));
    EXPECT_FALSE(GetBit(buf, 8));
    SetBit(buf, 0, false);
    EXPECT_EQ(buf[0], 0);
}

TEST(BitsArray, SizesSetAllAndStreamForm) {
    TORQBitsArray a;
    a.SetSize(10);
    a.SetAll();
    EXPECT_EQ(a.SetBitsCount(), 10);
    EXPECT_EQ(a.Bits()[1], 0xFF);
    // 10 bits need (10 + 7) / 8 = 2 bytes, and the block holds exactly that many.
    EXPECT_EQ(GlobalMemoryManager().GetBlockSize(a.Bits()), 2);
    TORQMemoryStream s;
    a.SaveToStream(s);
    // The stream form is a 4-byte bit count, a 4-byte set-bit count (low byte first, as head
    // shows), then the 2 bit bytes: 4 + 4 + 2 = 10.
    EXPECT_EQ(s.Size(), 10);
    const uint8_t head[8] = {10, 0, 0, 0, 10, 0, 0, 0};
    EXPECT_EQ(std::memcmp(s.Memory(), head, 8), 0);
}

TEST(BitsArray, GrowingAfterSetAllAddsClearBits) {
    TORQBitsArray a;
    a.SetSize(10);
    a.SetAll();
    // SetAll filled whole bytes (byte 1 reads 0xFF above), so storage bits 10..15 are set; growing
    // must clear them before they count.
    a.SetSize(20);
    EXPECT_EQ(a.SetBitsCount(), 10);
    for (int32_t i = 10; i < 20; ++i) EXPECT_FALSE(a.GetBit(i)) << i;
    // CountSetBits recounts from storage and has to agree with the kept count.
    EXPECT_EQ(a.CountSetBits(), 10);
    int32_t first = -1;
    ASSERT_TRUE(a.FindFirst(false, first));
    EXPECT_EQ(first, 10);
    // The same after a shrink that leaves set bits in the last byte's tail.
    TORQBitsArray b;
    // After the shrink to 6, bits 6 and 7 remain in byte 0's storage; regrowing must not bring
    // them back.
    WithBits(b, 16, {6, 7});
    b.SetSize(6);
    b.SetSize(16);
    EXPECT_EQ(b.SetBitsCount(), 0);
    EXPECT_FALSE(b.GetBit(6));
}

// A bitmap following its table's inserts grows a bit at a time into spare room: the
// bits it gains read 0 there too, after a set-all and after a shrink.
TEST(BitsArray, GrowingBitByBitIntoSpareRoomAddsClearBits) {
    TORQBitsArray a;
    a.SetSize(1);
    for (int32_t n = 2; n <= 200; ++n) {
        // Size is 69 here, so SetAll sets bits 0..68; the shrink at n == 150 keeps only 0..59,
        // giving the final count of 60.
        if (n == 70) a.SetAll();
        if (n == 150) {
            a.SetSize(60);  // leaves set bits 0 .. 59 and stale bytes past them
            a.SetSize(150);
        }
        a.SetSize(n);
        ASSERT_FALSE(a.GetBit(n - 1)) << n;
    }
    EXPECT_EQ(a.SetBitsCount(), 60);
    EXPECT_EQ(a.CountSetBits(), 60);
    int32_t first = -1;
    ASSERT_TRUE(a.FindFirst(false, first));
    EXPECT_EQ(first, 60);
}

TEST(BitsArray, PositionRankAndSearch) {
    TORQBitsArray a;
    // With bits 1, 4 and 6 set: the set bit at zero-based index 2 is 6, and bit 4 has one set bit
    // below it, so its rank is 1.
    WithBits(a, 8, {1, 4, 6});
    EXPECT_EQ(a.SetBitsCount(), 3);
    EXPECT_EQ(a.GetSetBitPosition(2), 6);
    EXPECT_EQ(a.GetBitRank(4), 1);
    int32_t at = -1;
    ASSERT_TRUE(a.FindNextSetBit(false, true, at, 1));
    EXPECT_EQ(at, 4);
    ASSERT_TRUE(a.FindNextSetBit(true, false, at, 0));
    EXPECT_EQ(at, 6);
    EXPECT_FALSE(a.FindNextSetBit(false, true, at, 6));
    EXPECT_FALSE(a.FindNextSetBit(false, false, at, 1));
    // The kept count only moves when a bit's value actually changes.
    a.SetBit(4, true);  // unchanged value: count stays
    EXPECT_EQ(a.SetBitsCount(), 3);
    a.SetBit(4, false);
    EXPECT_EQ(a.SetBitsCount(), 2);

    TORQBitsArray wide;
    // 40 bits span 5 bytes, so position and rank cross byte edges: the fourth set bit is 39, and
    // bit 30 has 3 and 17 below it, giving rank 2.
    WithBits(wide, 40, {3, 17, 30, 39});
    EXPECT_EQ(wide.GetSetBitPosition(3), 39);
    EXPECT_EQ(wide.GetBitRank(30), 2);
    wide.SetAll();
    // With every bit set, position and rank both map 25 to 25.
    EXPECT_EQ(wide.GetSetBitPosition(25), 25);
    EXPECT_EQ(wide.GetBitRank(25), 25);
}

// Grown a bit at a time (a set numbered by key position), with bits set at the end as it
// grows and shrinks in between: every new bit reads 0, every set one stays.
TEST(BitsArray, GrowingBitByBitKeepsSetBitsAndAddsClearOnes) {
    TORQBitsArray a;
    std::vector<bool> model;
    // Compares size, every bit and the kept count against the model.
    auto check = [&] {
        ASSERT_EQ(a.BitCount(), static_cast<int32_t>(model.size()));
        int32_t set = 0;
        for (size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(a.GetBit(static_cast<int32_t>(i)), model[i]) << i;
            set += model[i] ? 1 : 0;
        }
        EXPECT_EQ(a.SetBitsCount(), set);
    };
    for (int32_t n = 1; n <= 3000; ++n) {
        a.SetSize(n);
        model.resize(static_cast<size_t>(n), false);
        if (n % 3 == 0) {
            a.SetBit(n - 1, true);
            model[static_cast<size_t>(n - 1)] = true;
        }
        // At n = 997 the array drops to 997 / 2 + 3 = 501 bits, which ends inside byte 62, then
        // grows back; the model expects the regrown bits to read false.
        if (n % 997 == 0) {
            check();
            // Down into the middle of a byte, then on again past what it held.
            a.SetSize(n / 2 + 3);
            model.resize(static_cast<size_t>(n / 2 + 3));
            check();
            a.SetSize(n);
            model.resize(static_cast<size_t>(n), false);
            check();
        }
    }
    check();
    a.SetAll();
    model.assign(model.size(), true);
    // 3000 set bits grow to 3011; the model expects the 11 new ones clear.
    a.SetSize(3011);
    model.resize(3011, false);
    check();
}

TEST(BitsArray, ShrinkRecountsAndEmptyFrees) {
    TORQBitsArray a;
    WithBits(a, 16, {3, 12});
    // Dropping to 8 bits loses bit 12, so the count falls from 2 to 1.
    a.SetSize(8);
    EXPECT_EQ(a.SetBitsCount(), 1);
    a.SetSize(0);
    EXPECT_EQ(a.Bits(), nullptr);
    EXPECT_EQ(a.SetBitsCount(), 0);
    // A negative size leaves zero bits, as BitCount shows.
    a.SetSize(-3);
    EXPECT_EQ(a.BitCount(), 0);
}

TEST(BitsArray, OutOfRangeBitNumbersRaiseTheirCodes) {
    TORQBitsArray a;
    WithBits(a, 8, {1});
    // GetSetBitPosition checks its argument against the number of set bits (1), not the bit count,
    // so 1 is already out of range.
    struct Case { std::function<void()> f; int32_t code; std::string text; } cases[] = {
        {[&] { a.GetBit(8); }, 10394, "Invalid bit no = 8, number of bits = 8 - Native error: 10394"},
        {[&] { a.SetBit(-1, true); }, 10395, "Invalid bit no = -1, number of bits = 8 - Native error: 10395"},
        {[&] { a.GetSetBitPosition(1); }, 10428, "Invalid bit no = 1, number of bits = 1 - Native error: 10428"},
        {[&] { a.GetBitRank(9); }, 10429, "Invalid bit no = 9, number of bits = 8 - Native error: 10429"},
    };
    for (auto& c : cases) EXPECT_EQ(Raised(c.f), std::make_pair(c.code, c.text));
}

TEST(BitsArray, StreamRoundTripAndDamagedCounts) {
    TORQBitsArray a;
    WithBits(a, 21, {0, 5, 20});
    TORQMemoryStream s;
    a.SaveToStream(s);
    s.SetPosition(0);
    TORQBitsArray b;
    WithBits(b, 50, {40, 41});
    // Loading replaces b's 50 bits and its two set bits entirely.
    b.LoadFromStream(s);
    EXPECT_EQ(b.BitCount(), 21);
    EXPECT_EQ(b.SetBitsCount(), 3);
    EXPECT_TRUE(b.GetBit(20));
    EXPECT_FALSE(b.GetBit(19));

    // Byte 4 is the stored set-bit count; after loading, the count is still 3, not the 99 written
    // there.
    s.Memory()[4] = 99;  // a stored set-bit count that lies
    s.SetPosition(0);
    b.LoadFromStream(s);
    EXPECT_EQ(b.SetBitsCount(), 3);

    // 21 bits need 3 bytes, so the full form is 11 bytes; cutting to 9 leaves 1 of them after the
    // 8-byte header, as the message reports.
    s.SetSize(9);  // bytes cut short
    s.SetPosition(0);
    auto r = Raised([&] { b.LoadFromStream(s); });
    EXPECT_EQ(r.first, 10402);
    EXPECT_EQ(r.second, "Cannot read from stream. Position = 8, Stream size = 9, Block size = 3, Bytes Read = 1 - Native error: 10402");
    TORQMemoryStream empty;
    // An empty stream fails while reading the header, with its own code.
    EXPECT_EQ(Raised([&] { b.LoadFromStream(empty); }).first, 10401);
}

TEST(IntegerArray, CapacityGrowsInDoublingStepsUpToTheMaximum) {
    TORQIntegerArray a(0, 10, 100);
    std::vector<int32_t> capacities;
    for (int32_t i = 0; i < 141; ++i) {
        int32_t before = a.Capacity();
        a.Append(i);
        if (a.Capacity() != before) capacities.push_back(a.Capacity());
    }
    // The growths are +20, +40, +80 and then +100, so capacity runs 20, 60, 140, 240.
    EXPECT_EQ(capacities, (std::vector<int32_t>{20, 60, 140, 240}));
    EXPECT_EQ(a.Count(), 141);
    EXPECT_EQ(a[140], 140);
}

TEST(IntegerArray, DeleteMovesDownAndExposedSlotsAreZero) {
    TORQIntegerArray a;
    for (int32_t v : {5, 6, 7, 8}) a.Append(v);
    a.Delete(1);
    EXPECT_EQ(a.Count(), 3);
    EXPECT_EQ(a[0], 5);
    EXPECT_EQ(a[1], 7);
    EXPECT_EQ(a[2], 8);
    EXPECT_TRUE(a.Contains(8));
    EXPECT_FALSE(a.Contains(6));
    // Regrowing exposes slot 3, which must read 0.
    a.SetSize(4);
    EXPECT_EQ(a[3], 0);  // not the 8 that sat there before the delete
    EXPECT_THROW(a.Delete(4), std::out_of_range);
    EXPECT_THROW(a[-1], std::out_of_range);
    a.SetSize(0);
    // A size of 0 releases the capacity as well.
    EXPECT_EQ(a.Capacity(), 0);
}

TEST(IndexPositionCache, StartsWithoutAPosition) {
    TORQIndexPositionCache c;
    EXPECT_EQ(c.IndexID, -1);
    EXPECT_EQ(c.PositionStamp, -1);
    EXPECT_EQ(c.KeyPath.LevelCount, 0);
    c.KeyPath.Levels[0] = {7, 1, 9};
    c.KeyPath.LevelCount = c.KeyPath.CurrentLevel = 1;
    TORQKeyPath copy;
    // Assign copies the levels and the level count.
    copy.Assign(c.KeyPath);
    EXPECT_EQ(copy.Levels[0].EntryCount, 9);
    EXPECT_EQ(copy.LevelCount, 1);
    copy.Clear();
    EXPECT_EQ(copy.LevelCount, 0);
}

TEST(SortedStringPtrArray, OwningListsCopyOnAssignAndFreeTheirItems) {
    TORQSortedStringPtrArray<std::string> owned(true);
    owned.Add(new std::string("B"));
    owned.Insert(0, new std::string("A"));
    TORQSortedStringPtrArray<std::string> copy(true);
    // An owning list copies items on Assign, so pointers differ and later edits to the source do
    // not reach the copy.
    copy.Assign(owned);
    EXPECT_NE(copy[0], owned[0]);
    *owned[0] = "changed";
    EXPECT_EQ(*copy[0], "A");
    owned.Delete(0);  // freed by the list (the sanitizer reports a leak otherwise)
    EXPECT_EQ(owned.Count(), 1);

    std::string x = "x";
    TORQSortedStringPtrArray<std::string> shared;
    shared.Add(&x);
    TORQSortedStringPtrArray<std::string> view;
    // A non-owning list shares the same pointers after Assign.
    view.Assign(shared);
    EXPECT_EQ(view[0], &x);
    EXPECT_EQ(view.IndexOf(&x), 0);
    // Extract removes the item and hands it to the caller, who frees it here through unique_ptr.
    std::unique_ptr<std::string> taken(copy.Extract(1));
    EXPECT_EQ(*taken, "B");
    EXPECT_THROW(view[3], std::out_of_range);
}

TEST(MakeUniqueName, PrefixAndUpperCaseRegistryGuid) {
    // "{8-4-4-4-12}" upper-case hex, version 4 and the RFC 4122 variant.
    auto wellFormed = [](const std::string& guid) {
        // X is an upper-case hex digit, the 4 is the version digit, and V must be one of 8, 9, A
        // or B.
        const std::string shape = "{XXXXXXXX-XXXX-4XXX-VXXX-XXXXXXXXXXXX}";
        if (guid.size() != shape.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            char c = guid[i];
            bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
            if (shape[i] == 'X' ? !hex : shape[i] == 'V' ? std::string("89AB").find(c) == std::string::npos
                                                          : c != shape[i])
                return false;
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string n = MakeUniqueName("TEMPORARY_TABLE_");
        ASSERT_EQ(n.rfind("TEMPORARY_TABLE_", 0), 0u);
        // 16 is the length of the "TEMPORARY_TABLE_" prefix.
        ASSERT_TRUE(wellFormed(n.substr(16))) << n;
        seen.insert(n);
    }
    // 1000 calls give 1000 distinct names.
    EXPECT_EQ(seen.size(), 1000u);
}
