// The B-tree record index over a table's records, against a model: a seeded run of key
// inserts, deletes and updates in small pages (so the tree splits and merges over several
// levels) checks after every step the tree's soundness and its entries, and at intervals
// the navigation, key searches and record numbers; then a table of errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BTreeTestSupport.h"
#include "engine/storage/ORQBTree.h"
#include "engine/storage/ORQCursor.h"
#include "engine/storage/ORQTableData.h"
#include "foundation/ExpectNative.h"

using namespace orq;

namespace {

// Stands for a null I. Record() sets the null bit instead of storing it, and as the smallest
// int64_t it sorts first in Model, matching the index's null-first order.
constexpr int64_t NullKey = std::numeric_limits<int64_t>::min();
// An index made without a cursor is made for session -2, whose changes only it sees.
constexpr int32_t kS = -2;

// A record manager that only serves reads from the Records map. Its write methods do nothing and
// return false, because the fixture writes Records directly. CompareRecordIds always answers 0,
// and EstimateRecordsBefore always answers 0.
struct MapRecords : TORQBaseRecordManager {
    std::map<int32_t, std::vector<uint8_t>> Records;  // by page number
    void EmptyRecords(int32_t) override {}
    bool InsertRecord(int32_t, const uint8_t*, TORQRecordID&) override { return false; }
    bool UpdateRecord(int32_t, const uint8_t*, const TORQRecordID&) override { return false; }
    bool DeleteRecord(int32_t, TORQRecordID&) override { return false; }
    // Looks records up by PageNo alone, ignoring the slot. It copies the whole stored vector, so
    // the request buffer must hold at least a memory record; an unknown page yields grError.
    void ReadRecord(int32_t, TORQGetRecordRequest& Request) override {
        auto it = Records.find(Request.RecordID.PageNo);
        if (it == Records.end()) {
            Request.Result = grError;
            return;
        }
        std::memcpy(Request.RecordBuffer, it->second.data(), it->second.size());
        Request.Result = grOK;
    }
    int32_t CompareRecordIds(const TORQRecordID&, const TORQRecordID&) override { return 0; }
    int64_t EstimateRecordsBefore(int32_t, const TORQRecordID&) override { return 0; }
};

// A table of fields I Integer, T VarChar(10), its records, a small-page manager and one
// index on I (null first), the model holding (I, record id) in index order.
struct Fixture {
    TORQTableData Data{nullptr};
    // Not owning: points at the manager owned by Data.RecordManager, set in the constructor.
    MapRecords* Records = nullptr;
    // 160-byte pages: with 5-byte keys a page holds only 17 entries, so a few hundred records
    // force splits and merges over several levels.
    btreetest::TTestPageManager PM{160};
    // Its TablePageManager is set to PM in the constructor, so the index's pages are counted and
    // freed there.
    TORQBaseIndexManager Manager{&Data, nullptr};
    TORQBTreeRecordIndex Index{&Manager};
    // Given ID kS in the constructor, so cursor-driven inserts, deletes and updates act in the
    // same session as the index calls made with kS.
    TORQBaseSession Session;
    TORQCursor Cursor;
    // Ordered by key, then page, then slot. NullKey therefore sorts first, and equal keys sort by
    // record id, e.g. (10,{1,1}) before (10,{2,2}); this is the order the tests expect the leaves
    // to hold.
    std::set<std::pair<int64_t, std::pair<int32_t, uint16_t>>> Model;
    // Needed because Delete and Update must erase the Model entry under the key the record had,
    // which is gone once its bytes change.
    std::map<int32_t, int64_t> KeyOf;  // record page -> key

    // The order matters. Field offsets are calculated before any record is built, and the record
    // and page managers are in place before CreateIndex. CreateIndex writes the new root into def,
    // which is checked against the index.
    explicit Fixture(bool Unique = false) {
        Data.FieldManager = std::make_unique<TORQBaseFieldManager>(&Data);
        TORQFieldDefs& defs = Data.FieldManager->FieldDefs;
        TORQFieldDef* f = defs.Add();
        f->Name = "I";
        f->ObjectID = 1;
        f->SetDataType(aftInteger, 0);
        f = defs.Add();
        f->Name = "T";
        f->ObjectID = 2;
        f->SetDataType(aftVarChar, 10);
        defs.CalculateOffsets();
        auto rm = std::make_unique<MapRecords>();
        Records = rm.get();
        Data.RecordManager = std::move(rm);
        Manager.TablePageManager = &PM;
        Session.SessionID = kS;
        Cursor.Session = &Session;
        TORQIndexDef def;
        def.ObjectID = 7;
        def.Unique = Unique ? 1 : 0;
        def.SetColumnCount(1);
        def.GetColumn(0).FieldName = "I";
        def.GetColumn(0).MaxIndexedSize = 20;
        Index.CreateIndex(nullptr, def);
        EXPECT_EQ(def.RootPage, Index.RootPageNo());
    }
    // Detaches the cursor from the fixture's own Session before the members are torn down.
    ~Fixture() { Cursor.Session = nullptr; }

    std::vector<uint8_t> Record(int64_t I) const {
        const TORQFieldDefs& defs = Data.FieldManager->FieldDefs;
        std::vector<uint8_t> r(static_cast<size_t>(defs.GetMemoryRecordSize()), 0);
        if (I == NullKey) {
            r[0] |= 1;
        } else {
            const int32_t v = static_cast<int32_t>(I);
            std::memcpy(r.data() + defs.GetItem(0)->MemoryOffset, &v, 4);
        }
        r[0] |= 2;  // T null
        return r;
    }
    // Derives a fixed slot from the page so ids can be rebuilt from pages alone: page 3 → 65535, 4
    // → 1, 5 → 2. This also exercises the largest uint16_t slot.
    static uint16_t SlotOf(int32_t Page) { return static_cast<uint16_t>(Page % 3 == 0 ? 65535 : Page % 3); }
    // The cursor only points at Buffer, so Buffer must stay alive and unmoved for the following
    // index call.
    void Point(int32_t Page, std::vector<uint8_t>& Buffer) {
        Cursor.CurrentRecord = Buffer.data();
        Cursor.CurrentRecordID = TORQRecordID{Page, SlotOf(Page)};
    }
    // The record is stored first and the cursor pointed at the map's copy, so the index builds its
    // key from the same bytes ReadRecord later returns.
    void Insert(int32_t Page, int64_t I) {
        Records->Records[Page] = Record(I);
        Point(Page, Records->Records[Page]);
        Index.InsertKey(&Cursor);
        Model.insert({I, {Page, SlotOf(Page)}});
        KeyOf[Page] = I;
    }
    // The cursor points at the stored, unchanged record so the index finds the entry by its
    // current key. The record is erased only after Point and the Model lookup have used it.
    void Delete(int32_t Page) {
        Point(Page, Records->Records[Page]);
        Index.DeleteKey(&Cursor);
        Model.erase({KeyOf[Page], {Page, SlotOf(Page)}});
        KeyOf.erase(Page);
        Records->Records.erase(Page);
    }
    // Both passes of a record update: the old key out before, the new key in after.
    void Update(int32_t Page, int64_t I) {
        // Copied before Records[Page] is overwritten, since OldRecord must show the old key. It is
        // cleared after both passes so no later call sees a pointer to this local copy.
        std::vector<uint8_t> old = Records->Records[Page];
        Records->Records[Page] = Record(I);
        Point(Page, Records->Records[Page]);
        Cursor.OldRecord = old.data();
        Index.UpdateKey(&Cursor, true);
        Index.UpdateKey(&Cursor, false);
        Cursor.OldRecord = nullptr;
        Model.erase({KeyOf[Page], {Page, SlotOf(Page)}});
        Model.insert({I, {Page, SlotOf(Page)}});
        KeyOf[Page] = I;
    }
    // The record ids in Model order, i.e. the leaf order the index is expected to have.
    std::vector<TORQRecordID> Expected() const {
        std::vector<TORQRecordID> ids;
        for (const auto& e : Model) ids.push_back(TORQRecordID{e.second.first, e.second.second});
        return ids;
    }
};

// A raised message as the exception carries it.
std::string Text(const char* Message, int32_t Code) {
    // E.g. Text("Invalid page number", 20121) gives "Invalid page number - Native error: 20121".
    return std::string(Message) + " - Native error: " + std::to_string(Code);
}

// First and Last position the path at an end and return false on an empty index; Next or Prior
// then step until they return false. The ids collected are compared with the model order or its
// reverse.
std::vector<TORQRecordID> Walk(Fixture& F, bool Forward) {
    std::vector<TORQRecordID> ids;
    TORQKeyPath path;
    bool ok = Forward ? F.Index.First(kS, path) : F.Index.Last(kS, path);
    while (ok) {
        ids.push_back(F.Index.RecordIdAtPath(kS, path));
        ok = Forward ? F.Index.Next(kS, path) : F.Index.Prior(kS, path);
    }
    return ids;
}

// Models the search conditions on int64_t keys, with the default branch serving scGreaterOrEqual.
// Because NullKey is the minimum, null keys meet "less" against every other probe, and a null
// probe meets "equal" only for nulls.
bool Meets(int64_t Key, int32_t Condition, int64_t Probe) {
    switch (Condition) {
        case scEqual: return Key == Probe;
        case scLess: return Key < Probe;
        case scGreater: return Key > Probe;
        case scLessOrEqual: return Key <= Probe;
        default: return Key >= Probe;
    }
}

// Compares the index with the model by full walks, by FindKey for random probes under every
// condition and direction, and by record numbers at sampled positions.
void CheckSearches(Fixture& F, std::mt19937& Rng) {
    const std::vector<TORQRecordID> order = F.Expected();
    std::vector<int64_t> keys;
    for (const auto& e : F.Model) keys.push_back(e.first);
    // Navigation both ways.
    ASSERT_EQ(Walk(F, true), order);
    std::vector<TORQRecordID> back(order.rbegin(), order.rend());
    ASSERT_EQ(Walk(F, false), back);
    // Key searches: the first (forward) or last (backward) entry meeting the condition.
    for (int probeNo = 0; probeNo < 4; ++probeNo) {
        // One probe in ten is null. The others run from -2 to 30, beyond the inserted 0..25 on
        // both sides, so searches with no match also occur.
        const int64_t probe = std::uniform_int_distribution<int>(0, 9)(Rng) == 0
                                  ? NullKey
                                  : std::uniform_int_distribution<int64_t>(-2, 30)(Rng);
        const std::vector<uint8_t> rec = F.Record(probe);
        // Steps through the consecutive condition values from scEqual to scGreaterOrEqual.
        for (int32_t cond = scEqual; cond <= scGreaterOrEqual; ++cond) {
            for (bool forward : {true, false}) {
                // Forward keeps the first matching position and breaks; backward overwrites on
                // every match and ends on the last. E.g. keys {3,5,5,8}, probe 5, scEqual: forward
                // 1, backward 2. With scLess both give 0, and with scGreater probe 8 neither finds
                // one (-1).
                int expected = -1;
                for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
                    if (!Meets(keys[static_cast<size_t>(i)], cond, probe)) continue;
                    if (expected == -1 || !forward) expected = i;
                    if (forward) break;
                }
                TORQKeyPath path;
                const bool found = F.Index.FindKey(kS, forward, path, cond, rec.data(), 1);
                ASSERT_EQ(found, expected != -1) << "probe " << probe << " cond " << cond << " fwd " << forward;
                if (found) {
                    ASSERT_EQ(F.Index.RecordIdAtPath(kS, path), order[static_cast<size_t>(expected)])
                        << "probe " << probe << " cond " << cond << " fwd " << forward;
                }
            }
        }
    }
    // Record numbers, 1-based in index order, both ways.
    for (size_t i = 0; i < order.size(); i += 1 + order.size() / 7) {
        const TORQRecordID id = order[i];
        ASSERT_EQ(F.Index.GetRecNo(kS, id, F.Records->Records[id.PageNo].data()), static_cast<int64_t>(i + 1));
        TORQRecordID got;
        F.Index.GetRecordIdByRecNo(kS, got, static_cast<int64_t>(i + 1));
        ASSERT_EQ(got, id);
    }
}

// Three seeds, each with a fresh fixture and 600 random steps, then a full drain and drop.
TEST(BTreeRecordIndex, SeededRunMatchesTheModel) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Fixture f;
        std::mt19937 rng(seed);
        int32_t nextPage = 1;
        // One key in thirteen is null, the rest 0..25. Few distinct keys over hundreds of records
        // make long runs of equal keys that span leaves.
        auto anyKey = [&] {
            return std::uniform_int_distribution<int>(0, 12)(rng) == 0 ? NullKey
                                                                       : std::uniform_int_distribution<int64_t>(0, 25)(rng);
        };
        // An empty index always gets an insert. Otherwise ops 0-5 insert in the first 300 steps
        // and ops 0-2 after, so the tree grows and then shrinks; of the rest, op < 7 deletes and
        // 7-9 update.
        for (int step = 0; step < 600; ++step) {
            const int op = std::uniform_int_distribution<int>(0, 9)(rng);
            const bool grow = step < 300;
            if (f.KeyOf.empty() || op < (grow ? 6 : 3)) {
                f.Insert(nextPage++, anyKey());
            } else {
                auto it = f.KeyOf.begin();
                // A uniformly chosen existing page.
                std::advance(it, std::uniform_int_distribution<size_t>(0, f.KeyOf.size() - 1)(rng));
                if (op < 7)
                    f.Delete(it->first);
                else
                    f.Update(it->first, anyKey());
            }
            // The tree's structure is checked after every step. Values are the leaf entries'
            // record-id bytes in order, decoded and compared with the model.
            const btreetest::TTreeShape shape = btreetest::ValidateTree(f.PM, f.Index.KeyRef(), kS, f.Index.RootPageNo());
            ASSERT_EQ(shape.Error, "") << "step " << step;
            std::vector<TORQRecordID> ids;
            for (const auto& v : shape.Values) ids.push_back(TORQRecordID::FromBytes(v.data()));
            ASSERT_EQ(ids, f.Expected()) << "step " << step;
            // At steps 49, 99, … the tree must have at least two levels. A failed ASSERT inside
            // CheckSearches only leaves the helper, so HasFatalFailure ends the test here.
            if (step % 50 == 49) {
                EXPECT_GE(shape.Depth, 2);
                CheckSearches(f, rng);
                if (HasFatalFailure()) return;
            }
        }
        // Drained, the root is an empty leaf again and every other page is free.
        while (!f.KeyOf.empty()) f.Delete(f.KeyOf.begin()->first);
        f.PM.CommitSession(kS);
        EXPECT_EQ(f.PM.PageCount, 1);
        f.Index.DropIndex(kS);
        f.PM.CommitSession(kS);
        EXPECT_EQ(f.PM.PageCount, 0);
        EXPECT_EQ(f.Index.RootPageNo(), -1);
    }
}

// A record's entry found where the last delete left its leaf carries the path a search
// from the root finds: deletes in key order (the clean-up's, runs of one key crossing
// leaves and merging them), and looks for the record after, for one of the same key, for
// one far away and for one gone, between deletes elsewhere.
TEST(BTreeRecordIndex, ARecordsPathFoundBesideTheLastDeleteIsTheSearchs) {
    Fixture f;
    std::mt19937 rng(5);
    // Key page / 9 gives runs of nine records per key (pages 9-17 have key 1; pages 1-8 have key
    // 0). Pages 61, 122, …, 366 are null, six in all.
    for (int32_t page = 1; page <= 420; ++page) f.Insert(page, page % 61 == 0 ? NullKey : page / 9);
    // The reference path: the record's key bytes from KeyRef().BuildKey and its id as value bytes,
    // searched from the root by FindRecord.
    const auto searched = [&](int32_t Page, TORQKeyPath& Path) {
        std::vector<uint8_t> key(static_cast<size_t>(f.Index.KeyRef().KeySize));
        f.Index.KeyRef().BuildKey(f.Records->Records[Page].data(), key.data());
        uint8_t value[TORQRecordID::ByteSize];
        TORQRecordID{Page, Fixture::SlotOf(Page)}.ToBytes(value);
        Path.Clear();
        return TORQBTreePage::Load(f.PM, f.Index.KeyRef(), kS, f.Index.RootPageNo())
            ->FindRecord(kS, key.data(), Path, value);
    };
    // FindRecordPath must give the same path as the root search, with page, entry number and entry
    // count equal at every level.
    const auto check = [&](int32_t Page) {
        TORQKeyPath got, want;
        ASSERT_TRUE(searched(Page, want)) << Page;
        ASSERT_TRUE(f.Index.FindRecordPath(kS, TORQRecordID{Page, Fixture::SlotOf(Page)}, got,
                                           f.Records->Records[Page].data()))
            << Page;
        ASSERT_EQ(got.LevelCount, want.LevelCount) << Page;
        ASSERT_EQ(got.CurrentLevel, want.CurrentLevel) << Page;
        for (int32_t l = 0; l < want.LevelCount; ++l) {
            ASSERT_EQ(got.Levels[l].PageNo, want.Levels[l].PageNo) << Page << " level " << l;
            ASSERT_EQ(got.Levels[l].EntryNo, want.Levels[l].EntryNo) << Page << " level " << l;
            ASSERT_EQ(got.Levels[l].EntryCount, want.Levels[l].EntryCount) << Page << " level " << l;
        }
    };
    // The page of the I-th model entry in index order.
    const auto pageAt = [&](std::size_t I) {
        auto it = f.Model.begin();
        std::advance(it, static_cast<long>(I));
        return it->second.first;
    };
    // KeptFinds is static, so only the growth during this test is measured.
    const int64_t keptBefore = TORQBTreeRecordIndex::KeptFinds();
    // Runs until three entries remain. Four steps in five delete the first entry in key order, and
    // every fifth a random one; each step then checks the first, second, last and a random record.
    for (int step = 0; f.Model.size() > 3; ++step) {
        f.Delete(pageAt(step % 5 == 4 ? std::uniform_int_distribution<std::size_t>(0, f.Model.size() - 1)(rng) : 0));
        check(pageAt(0));
        check(pageAt(1));
        check(pageAt(f.Model.size() - 1));
        check(pageAt(std::uniform_int_distribution<std::size_t>(0, f.Model.size() - 1)(rng)));
        if (HasFatalFailure()) return;
        // Another record of the first record's key, its bytes in the deleted entry's place.
        TORQKeyPath none;
        std::vector<uint8_t> gone = f.Record(f.Model.begin()->first);
        // Page 9999 was never inserted, so the lookup must fail although its key is present.
        EXPECT_FALSE(f.Index.FindRecordPath(kS, TORQRecordID{9999, 1}, none, gone.data()));
        // Every 40th step adds a record with the current first key. Its page, 1000 + step, exceeds
        // every earlier page, so it sorts last within that key's run.
        if (step % 40 == 39) f.Insert(1000 + step, f.Model.begin()->first);
    }
    const btreetest::TTreeShape shape = btreetest::ValidateTree(f.PM, f.Index.KeyRef(), kS, f.Index.RootPageNo());
    EXPECT_EQ(shape.Error, "");
    // Most looks went beside the last delete's place.
    EXPECT_GT(TORQBTreeRecordIndex::KeptFinds() - keptBefore, 100);
}

// Navigation through GetRecord and GetNearestRecord, the unique test, and record numbers.
TEST(BTreeRecordIndex, RecordRequests) {
    // A unique index. Inserts still go in unchecked; uniqueness is only answered by IsKeyFree and
    // CanUpdateKey below.
    Fixture f(true);
    // Keys 10 (pages 1, 2 — not unique in data, the index only answers IsKeyFree), 20 (3), 30 (4).
    f.Insert(1, 10);
    f.Insert(2, 10);
    f.Insert(3, 20);
    f.Insert(4, 30);
    std::vector<uint8_t> buffer(f.Records->Records[1].size());
    TORQGetRecordRequest r;
    r.RecordBuffer = buffer.data();
    // gmNext with AtBeginning gives the first entry, page 1 with SlotOf(1) = 1. It clears
    // AtBeginning and reads the record into buffer through MapRecords.
    r.Mode = gmNext;
    r.AtBeginning = 1;
    f.Index.GetRecord(kS, r, 0, nullptr);
    EXPECT_EQ(r.Result, grOK);
    EXPECT_EQ(r.RecordID, (TORQRecordID{1, 1}));
    EXPECT_EQ(r.AtBeginning, 0);
    EXPECT_EQ(buffer, f.Records->Records[1]);
    // gmPrior with AtEnd gives the last entry, page 4 with SlotOf(4) = 1.
    r.Mode = gmPrior;
    r.AtEnd = 1;
    f.Index.GetRecord(kS, r, 0, nullptr);
    EXPECT_EQ(r.RecordID, (TORQRecordID{4, 1}));
    EXPECT_EQ(r.Mode, gmPrior);
    // Next from the last record: end, the id unchanged.
    r.Mode = gmNext;
    f.Index.GetRecord(kS, r, 0, nullptr);
    EXPECT_EQ(r.Result, grEOF);
    EXPECT_EQ(r.AtEnd, 1);
    EXPECT_EQ(r.RecordID, (TORQRecordID{4, 1}));
    // Prior from record 3 (key 20) lands on page 2, the later of the two 10s; a cache
    // given is filled and then serves the next step.
    TORQIndexPositionCache cache;
    // The current position is given as record 3's id with its bytes in the buffer. Stamp 5 and the
    // cache go in, and the cache comes back holding index id 7 and that stamp.
    r = TORQGetRecordRequest{};
    r.RecordBuffer = buffer.data();
    r.RecordID = TORQRecordID{3, 65535};
    buffer = f.Records->Records[3];
    r.Mode = gmPrior;
    f.Index.GetRecord(kS, r, 5, &cache);
    EXPECT_EQ(r.RecordID, (TORQRecordID{2, 2}));
    EXPECT_EQ(cache.IndexID, 7);
    EXPECT_EQ(cache.PositionStamp, 5);
    f.Index.GetRecord(kS, r, 5, &cache);
    EXPECT_EQ(r.RecordID, (TORQRecordID{1, 1}));
    f.Index.GetRecord(kS, r, 5, &cache);
    EXPECT_EQ(r.Result, grBOF);
    EXPECT_EQ(r.AtBeginning, 1);
    // A record that is not in the index.
    r = TORQGetRecordRequest{};
    // Key 20 exists, but id {9,0} is in no entry, so the record cannot be located.
    std::vector<uint8_t> ghost = f.Record(20);
    r.RecordBuffer = ghost.data();
    r.RecordID = TORQRecordID{9, 0};
    r.Mode = gmNext;
    f.Index.GetRecord(kS, r, 0, nullptr);
    EXPECT_EQ(r.Result, grError);
    // Nearest to a vanished record of key 10: equal keys are skipped both ways.
    ghost = f.Record(10);
    r.RecordBuffer = ghost.data();
    // The request keeps id {9,0} and mode gmNext. Both entries of key 10 are passed over, so the
    // next record is page 3 with key 20; going back there is nothing before them.
    f.Index.GetNearestRecord(kS, r, 0, nullptr);
    EXPECT_EQ(r.Result, grOK);
    EXPECT_EQ(r.RecordID, (TORQRecordID{3, 65535}));
    ghost = f.Record(10);
    r.RecordBuffer = ghost.data();
    r.Mode = gmPrior;
    f.Index.GetNearestRecord(kS, r, 0, nullptr);
    EXPECT_EQ(r.Result, grBOF);
    EXPECT_EQ(r.AtBeginning, 1);
    // Unique test: an equal key is taken, nulls included; unchanged keys need no search.
    EXPECT_FALSE(f.Index.IsKeyFree(kS, f.Record(20).data()));
    EXPECT_TRUE(f.Index.IsKeyFree(kS, f.Record(25).data()));
    EXPECT_TRUE(f.Index.IsKeyFree(kS, f.Record(NullKey).data()));
    f.Insert(5, NullKey);
    EXPECT_FALSE(f.Index.IsKeyFree(kS, f.Record(NullKey).data()));
    EXPECT_TRUE(f.Index.CanUpdateKey(kS, f.Record(20).data(), f.Record(20).data()));
    EXPECT_FALSE(f.Index.CanUpdateKey(kS, f.Record(25).data(), f.Record(20).data()));
    EXPECT_TRUE(f.Index.CanUpdateKey(kS, f.Record(20).data(), f.Record(25).data()));
    // Null first: the null record is number 1; number count + 1 is refused.
    EXPECT_EQ(f.Index.GetRecNo(kS, TORQRecordID{5, 2}, f.Records->Records[5].data()), 1);
    EXPECT_EQ(f.Index.GetRecNo(kS, TORQRecordID{5, 1}, f.Records->Records[5].data()), -1);
    TORQRecordID id;
    // Five records in order: page 5 (null), 1, 2, 3, 4. Number 5 is page 4, and number 6 is past
    // the count.
    f.Index.GetRecordIdByRecNo(kS, id, 5);
    EXPECT_EQ(id, (TORQRecordID{4, 1}));
    ExpectNative([&] { f.Index.GetRecordIdByRecNo(kS, id, 6); }, 20075,
                 Text("Cannot set RecNo greater than RecordCount", 20075));
    // A non-unique index takes any key.
    Fixture plain;
    plain.Insert(1, 10);
    EXPECT_TRUE(plain.Index.IsKeyFree(kS, plain.Record(10).data()));
    // Conditions: lower bounds first.
    TORQScanSearchCondition a, b;
    const std::pair<uint8_t, int32_t> conditions[] = {{scoGreater, -1}, {scoGreaterOrEqual, -1}, {scoLess, 1},
                                                      {scoLessOrEqual, 1}, {scoEqual, 0}};
    for (const auto& [op, expected] : conditions) {
        a.Operator = op;
        b.Operator = scoGreater;
        EXPECT_EQ(f.Index.CompareConditions(a, b), expected) << int(op);
    }
    // Sizes: one Integer column keys 5 bytes, so 160-byte pages hold 160 / 9 entries.
    EXPECT_EQ(f.Index.KeyRef().KeySize, 5);
    EXPECT_EQ(f.Index.MaxEntriesPerPage(), 17);
}

// Range scans under start and end conditions, both ways, against the model; and range
// estimates.
TEST(BTreeRecordIndex, ScansAndEstimates) {
    Fixture f;
    std::mt19937 rng(7);
    // 120 records over keys 0..15, about 7.5 records per key.
    for (int32_t page = 1; page <= 120; ++page) f.Insert(page, std::uniform_int_distribution<int64_t>(0, 15)(rng));
    const std::vector<TORQRecordID> order = f.Expected();
    std::vector<int64_t> keys;
    for (const auto& e : f.Model) keys.push_back(e.first);
    // Low and High pick the expected keys from the model. 99 and -99 lie beyond every key 0..15,
    // so they act as open ends; Low 1 > High 0 selects nothing.
    struct Scan {
        const char* Name;
        uint8_t StartOp;
        int64_t Start;
        uint8_t EndOp;  // scoNone: no end condition
        int64_t End;
        bool Forward;
        int64_t Low, High;  // the keys expected, inclusive
    };
    const Scan scans[] = {
        {"equal, no end, forward", scoEqual, 7, scoNone, 0, true, 7, 7},
        {"equal, no end, backward", scoEqual, 7, scoNone, 0, false, 7, 7},
        {"equal to the first key", scoEqual, keys.front(), scoNone, 0, true, keys.front(), keys.front()},
        {"equal to the last key, backward", scoEqual, keys.back(), scoNone, 0, false, keys.back(), keys.back()},
        {"closed range forward", scoGreaterOrEqual, 4, scoLessOrEqual, 9, true, 4, 9},
        {"open range forward", scoGreater, 4, scoLess, 9, true, 5, 8},
        {"closed range backward", scoLessOrEqual, 9, scoGreaterOrEqual, 4, false, 4, 9},
        {"from a key to the end", scoGreater, 12, scoNone, 0, true, 13, 99},
        {"from the start up to a key, backward", scoLess, 3, scoNone, 0, false, -99, 2},
        {"empty range", scoGreater, 99, scoNone, 0, true, 1, 0},
    };
    // The expected ids are the model's entries within [Low, High] in index order, reversed for a
    // backward scan.
    for (const Scan& sc : scans) {
        SCOPED_TRACE(sc.Name);
        std::vector<TORQRecordID> expected;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] >= sc.Low && keys[i] <= sc.High) expected.push_back(order[i]);
        if (!sc.Forward) std::reverse(expected.begin(), expected.end());
        std::vector<uint8_t> startRec = f.Record(sc.Start);
        std::vector<uint8_t> endRec = f.Record(sc.End);
        TORQScanSearchCondition start(true), end(true);
        start.Operator = sc.StartOp;
        start.Key = startRec.data();
        start.FieldCount = 1;
        end.Operator = sc.EndOp;
        end.Key = endRec.data();
        end.FieldCount = 1;
        TORQIndexScanPosition* pos = f.Index.CreateScanPosition();
        std::vector<TORQRecordID> got;
        TORQRecordID id;
        std::vector<uint8_t> buffer(startRec.size());
        bool restart = true;
        // Only the first call restarts. Before each later call the buffer gets the returned
        // record's bytes, which the scan continues from. ASSERT_LE stops a scan that would run
        // forever.
        while (f.Index.ScanNext(kS, restart, *pos, id, buffer.data(), sc.EndOp == scoNone ? nullptr : &end, &start,
                                sc.Forward)) {
            got.push_back(id);
            buffer = f.Records->Records[id.PageNo];
            restart = false;
            ASSERT_LE(got.size(), order.size());
        }
        EXPECT_EQ(got, expected);
        // A used position records its direction. A restart on it with no end condition must raise
        // 20078; this is checked only when the scan returned something.
        if (!got.empty()) {
            EXPECT_EQ(pos->Forward, sc.Forward ? 1 : 0);
            ExpectNative([&] { f.Index.ScanNext(kS, true, *pos, id, buffer.data(), nullptr, &start, sc.Forward); },
                         20078, Text("Index error: invalid params", 20078));
        }
        // FreeScanPosition nulls the caller's pointer.
        f.Index.FreeScanPosition(pos);
        EXPECT_EQ(pos, nullptr);
    }
    // A scan without conditions from a record continues after it.
    TORQIndexScanPosition* pos = f.Index.CreateScanPosition();
    TORQRecordID id = order[10];
    std::vector<uint8_t> buffer = f.Records->Records[id.PageNo];
    // With no conditions and no restart, the scan steps from the given record to the one after it.
    ASSERT_TRUE(f.Index.ScanNext(kS, false, *pos, id, buffer.data(), nullptr, nullptr, true));
    EXPECT_EQ(id, order[11]);
    f.Index.FreeScanPosition(pos);
    // A first step that is not a restart starts from the current record: one before the
    // start lands on the start, one inside the range (also the tree's first entry when
    // the start is there) continues after itself.
    auto firstStep = [&](size_t from, uint8_t op, int64_t value) {
        std::vector<uint8_t> startRec = f.Record(value);
        TORQScanSearchCondition start(true);
        start.Operator = op;
        start.Key = startRec.data();
        start.FieldCount = 1;
        TORQIndexScanPosition* p = f.Index.CreateScanPosition();
        TORQRecordID at = order[from];
        std::vector<uint8_t> rec = f.Records->Records[at.PageNo];
        const bool ok = f.Index.ScanNext(kS, false, *p, at, rec.data(), nullptr, &start, true);
        f.Index.FreeScanPosition(p);
        return ok ? at : TORQRecordID{-1, 0};
    };
    // Keys are in index order, hence sorted, so lower_bound gives the first position with a key of
    // at least 5.
    const size_t firstOf5 = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), 5) - keys.begin());
    // order[0] lies before a start of 5 when the smallest key is below 5. Starting from
    // order[firstOf5 + 3] inside the range continues to the next entry, and so does starting from
    // order[0] when the start equals the first key.
    EXPECT_EQ(firstStep(0, scoGreaterOrEqual, 5), order[firstOf5]);
    EXPECT_EQ(firstStep(firstOf5 + 3, scoGreaterOrEqual, 5), order[firstOf5 + 4]);
    EXPECT_EQ(firstStep(0, scoGreaterOrEqual, keys.front()), order[1]);

    // Estimates: whole range near the count and never above it; an empty range 0.
    const int64_t total = static_cast<int64_t>(order.size());
    // Both conditions take their key from a built record; total is passed as the table's record
    // count.
    auto estimate = [&](uint8_t op1, int64_t v1, uint8_t op2, int64_t v2) {
        std::vector<uint8_t> r1 = f.Record(v1), r2 = f.Record(v2);
        TORQScanSearchCondition a(true), b(true);
        a.Operator = op1;
        a.Key = r1.data();
        a.FieldCount = 1;
        b.Operator = op2;
        b.Key = r2.data();
        b.FieldCount = 1;
        return f.Index.EstimateRangeCount(kS, &a, &b, total);
    };
    // Keys lie in 0..15, so this range covers every record. The estimate may fall short of 120 but
    // not below 108.
    const int64_t all = estimate(scoGreaterOrEqual, 0, scoLessOrEqual, 15);
    EXPECT_LE(all, total);
    EXPECT_GE(all, total * 9 / 10);
    EXPECT_EQ(estimate(scoLessOrEqual, 15, scoGreaterOrEqual, 0), all);  // either order
    EXPECT_EQ(estimate(scoGreater, 15, scoLess, 99), 0);                 // nothing above the last key
    EXPECT_EQ(estimate(scoGreaterOrEqual, 9, scoLessOrEqual, 4), 0);     // crossed bounds
    const int64_t half = estimate(scoGreaterOrEqual, 0, scoLessOrEqual, 7);
    const int64_t below8 = static_cast<int64_t>(std::count_if(keys.begin(), keys.end(), [](int64_t k) { return k <= 7; }));
    // Must come within total / 8 = 15 records of the true count of keys up to 7.
    EXPECT_NEAR(static_cast<double>(half), static_cast<double>(below8), total / 8.0);
}

// Each failing call must raise its own code and message and leave the entries as they were. After
// DropIndex every call reports a missing root.
TEST(BTreeRecordIndex, Errors) {
    Fixture f;
    f.Insert(1, 10);
    std::vector<uint8_t> rec = f.Record(10);
    std::vector<uint8_t> other = f.Record(11);
    TORQKeyPath empty;
    TORQKeyPath stale;
    ASSERT_TRUE(f.Index.First(kS, stale));
    // First puts the leaf, the path's last level, at entry 0, its only entry; entry 1 lies past
    // it.
    stale.Levels[stale.LevelCount - 1].EntryNo = 1;  // past the page's only entry
    TORQRecordID id;
    struct Case {
        const char* Name;
        std::function<void()> Call;
        int32_t Code;
        const char* Message;
    };
    // Calls made while the root exists. Each must raise the given code with its message, formatted
    // by Text.
    const std::vector<Case> withRoot = {
        {"empty path", [&] { f.Index.RecordIdAtPath(kS, empty); }, 20068, "Index error: invalid position"},
        {"entry outside its page", [&] { f.Index.RecordIdAtPath(kS, stale); }, 20068, "Index error: invalid position"},
        {"entry outside its page by number", [&] { f.Index.GetRecordIdAtPath(kS, stale, id); }, 20068,
         "Index error: invalid position"},
        {"next on empty path", [&] { f.Index.Next(kS, empty); }, 20069, "Index error: invalid position"},
        {"prior on empty path", [&] { f.Index.Prior(kS, empty); }, 20069, "Index error: invalid position"},
        {"delete of an absent key",
         [&] {
             // Id of page 1, but the bytes carry key 11, which has no entry.
             f.Point(1, other);
             f.Index.DeleteKey(&f.Cursor);
         },
         20027, "Index error: cannot delete entry. Entry not found"},
        {"update removing an absent key",
         [&] {
             // The old record carries key 11, so the removal pass finds no entry. The message
             // matches the delete case, but the code differs.
             f.Point(1, rec);
             f.Cursor.OldRecord = other.data();
             f.Index.UpdateKey(&f.Cursor, true);
         },
         20250, "Index error: cannot delete entry. Entry not found"},
        {"get record current", [&] {
             // A default request, with no mode set.
             TORQGetRecordRequest r;
             f.Index.GetRecord(kS, r, 0, nullptr);
         },
         20053, "Invalid 'get record' mode for index: grmCurrent"},
    };
    for (const Case& c : withRoot) {
        SCOPED_TRACE(c.Name);
        ExpectNative(c.Call, c.Code, Text(c.Message, c.Code));
    }
    // The update case left OldRecord pointing at other.
    f.Cursor.OldRecord = nullptr;
    // Nothing was lost by the failed calls.
    EXPECT_EQ(Walk(f, true), f.Expected());
    // EmptyIndex removes every entry but keeps the root, so the errors that follow differ from the
    // no-root ones.
    f.Index.EmptyIndex(kS);
    EXPECT_TRUE(Walk(f, true).empty());
    ExpectNative([&] { f.Index.GetRecordIdByRecNo(kS, id, 1); }, 20074,
                 Text("Cannot retrieve record from empty index", 20074));

    f.Index.DropIndex(kS);
    TORQGetRecordRequest r;
    r.Mode = gmNext;
    r.RecordBuffer = rec.data();
    TORQKeyPath path;
    f.Point(1, rec);
    // Every call, a second DropIndex included, must report "Invalid page number", each with its
    // own code.
    const std::vector<std::pair<std::function<void()>, int32_t>> noRoot = {
        {[&] { f.Index.DropIndex(kS); }, 20119},
        {[&] { f.Index.EmptyIndex(kS); }, 20120},
        {[&] { f.Index.First(kS, path); }, 20121},
        {[&] { f.Index.Last(kS, path); }, 20122},
        {[&] { f.Index.GetRecord(kS, r, 0, nullptr); }, 20123},
        {[&] { f.Index.FindRecordPath(kS, TORQRecordID{1, 1}, path, rec.data()); }, 20124},
        {[&] {
             TORQScanSearchCondition c;
             f.Index.EstimateRangeCount(kS, &c, &c, 1);
         },
         20125},
        {[&] { f.Index.IsKeyFree(kS, rec.data()); }, 20126},
        {[&] { f.Index.InsertKey(&f.Cursor); }, 20127},
        {[&] { f.Index.GetNearestRecord(kS, r, 0, nullptr); }, 20293},
    };
    for (size_t i = 0; i < noRoot.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectNative(noRoot[i].first, noRoot[i].second, Text("Invalid page number", noRoot[i].second));
    }
    // The count of 0 after the commit shows that the drop freed the root and that no failed call
    // left a page allocated.
    f.PM.CommitSession(kS);
    EXPECT_EQ(f.PM.PageCount, 0);
}

}  // namespace
