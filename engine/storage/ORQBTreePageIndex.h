// The page-number indexes of a disk table: B+ trees keyed by the Int32 number of a data
// page, whose leaf value is a 16-bit amount. TORQBTreeRecordPageIndex keeps one entry
// per record page with its record count; TORQBTreeBlobPageIndex one entry per shared
// BLOB page with its used bytes. The base holds the tree and the generic operations;
// CanAdd decides when a page still has room.
//
// Rules kept here:
// - A data page has at most one entry; an amount of 0 removes it.
// - An amount never leaves 0 .. 65535: a subtraction below 0 or a sum beyond 16 bits
//   raises 20061 and stores nothing.
// - Every page loaded is released before return, also on failure; a path's entry number
//   is checked against its page's entry count before it is read.
// - The record page index's walks along the leaves check that page numbers keep rising
//   (falling, backwards): a damaged chain gives 31005, never pages counted twice.
// - The room summary mirrors every listed page's amount in memory, so that finding a page
//   with room is a look-up. It is built from the tree on first use and kept in step with
//   every change made through this object; a change that fails half-way, a new, emptied or
//   dropped tree, a new root and any session's rollback on the page manager (its discard
//   generation) make it invalid, and it is built again on next use. A page it offers is
//   checked against the session's own view of the tree before it is given, so a summary
//   that another process made stale can cost room, never a wrong page.
// - Other processes' commits are caught up with, not rebuilt from scratch: the summary
//   keeps the change stamp of every leaf it was read from. A leaf whose stamp has not
//   moved holds what it held then (a commit writes each page it changed with its stamp
//   advanced, and a new page starts from a random one); the summary's entries between two
//   such leaves are replaced by the entries of the leaves met between them, so only the
//   leaves another commit rewrote are read. A catch-up follows an offer found wrong, or a
//   table owner's word that the table changed (SummaryMayBeStale).
// - A summary in step can be taken out when the table closes and given to the next open of
//   the same tree (TakeSummary / AdoptSummary): it is adopted only for the same root and
//   while no rollback has happened on the page manager since it was taken; an owner that
//   finds the table's change stamp moved marks it stale.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/foundation/ORQContainers.h"
#include "engine/storage/ORQBTreePage.h"
#include "engine/storage/ORQKeyRef.h"
#include "engine/storage/ORQPage.h"

namespace orq {

// A room summary kept between two opens of a table (see the rules above).
struct TORQRoomSummary {
    bool Valid = false;
    // Another process may have changed the tree since: caught up before it is trusted.
    bool Stale = false;
    int32_t RootPageNo = -1;
    uint64_t Generation = 0;
    std::map<int32_t, uint16_t> Amounts;
    std::set<std::pair<uint16_t, int32_t>> ByAmount;
    // Leaf page number -> its change stamp when its entries were last read.
    std::unordered_map<int32_t, int32_t> LeafStamps;
};

// What room summaries cost in this process (all indexes): whole builds, catch-ups with
// other processes' commits, and the leaves whose entries either read.
struct TORQSummaryCounters {
    int64_t Builds = 0;
    int64_t CatchUps = 0;
    int64_t LeavesRead = 0;
};

class TORQBTreePageIndex {
public:
    explicit TORQBTreePageIndex(TORQPageManager& PageManager);
    virtual ~TORQBTreePageIndex() = default;
    TORQBTreePageIndex(const TORQBTreePageIndex&) = delete;
    TORQBTreePageIndex& operator=(const TORQBTreePageIndex&) = delete;

    virtual bool CanAdd(int32_t CurrentAmount, int32_t AmountToAdd) const = 0;
    // The largest current amount for which CanAdd(amount, AmountToAdd) holds; -1 for none.
    virtual int32_t MaxAmountWithRoom(int32_t AmountToAdd) const = 0;

    void CreateIndex(int32_t SessionID);
    void DropIndex(int32_t SessionID);
    void EmptyIndex(int32_t SessionID);
    void SetRootPageNo(int32_t PageNo) {
        FRootPageNo = PageNo;
        InvalidateSummary();
    }
    int32_t RootPageNo() const { return FRootPageNo; }

    bool First(int32_t SessionID, TORQKeyPath& Path);
    bool Last(int32_t SessionID, TORQKeyPath& Path);
    bool Next(int32_t SessionID, TORQKeyPath& Path);
    bool Prior(int32_t SessionID, TORQKeyPath& Path);
    bool FindKey(int32_t SessionID, int32_t PageNo, TORQKeyPath& Path);
    int32_t GetKey(int32_t SessionID, const TORQKeyPath& Path);
    uint16_t GetAmount(int32_t SessionID, const TORQKeyPath& Path);
    void SetAmount(int32_t SessionID, const TORQKeyPath& Path, uint16_t Amount);

    // Offers any listed page with room: the fullest one that still takes AmountToAdd (of
    // equal ones, the highest number), so freed room is filled as densely as new pages.
    // Found, when given, receives a path whose last level is the offered page's entry
    // (the levels above it may be left out), and FoundLeaf the leaf that holds it, still
    // taken.
    bool FindPageWithRoom(int32_t SessionID, int32_t AmountToAdd, int32_t& PageNo, TORQKeyPath* Found = nullptr,
                          TORQBTreePageHolder* FoundLeaf = nullptr);
    // Found: a path FindPageWithRoom gave with no change to the index since (FoundLeaf the
    // leaf it handed over with it); a path that no longer leads to PageNo's entry is
    // searched again.
    void AddAmount(int32_t SessionID, int32_t Amount, int32_t PageNo, const TORQKeyPath* Found = nullptr,
                   TORQBTreePage* FoundLeaf = nullptr);
    // NewAmount below 0 subtracts Amount; 0 removes the entry; otherwise it is stored.
    void SubtractAmount(int32_t SessionID, int32_t Amount, int32_t NewAmount, int32_t PageNo);

    TORQPageKeyRef& KeyRef() { return FKeyRef; }
    TORQPageManager& PageManager() const { return FPageManager; }

    // The room summary as (page number, amount) in page order, built first when invalid
    // and caught up first when stale.
    std::vector<std::pair<int32_t, uint16_t>> RoomSummary(int32_t SessionID);
    void InvalidateSummary();
    // Another process may have changed the tree: the next use catches up with it.
    void SummaryMayBeStale();
    // Moves the summary out when it is in step (Summary.Valid says so); this index is
    // left without one.
    void TakeSummary(TORQRoomSummary& Summary);
    // Uses Summary when it was taken from this tree and no rollback came since; true then.
    bool AdoptSummary(TORQRoomSummary&& Summary);
    // How many summaries were built from the tree in this process (all indexes).
    static int64_t SummaryBuilds();
    // Searches from the root for a page's entry, by every index of the process.
    static int64_t EntrySearches();
    static TORQSummaryCounters SummaryCounters();

protected:
    TORQBTreePageHolder LoadRoot(int32_t SessionID);
    // The leaf page of the path's deepest level, its entry number checked (Code otherwise).
    TORQBTreePageHolder LoadLeafAt(int32_t SessionID, const TORQKeyPath& Path, int32_t Code, int32_t& EntryNo);
    // FindKey that also hands over the leaf holding the entry found.
    bool FindEntry(int32_t SessionID, int32_t PageNo, TORQKeyPath& Path, TORQBTreePageHolder& Leaf);

    int32_t FRootPageNo = -1;
    TORQPageKeyRef FKeyRef;
    TORQPageManager& FPageManager;

private:
    void EnsureSummary(int32_t SessionID);
    // Reads the leaves whose stamps moved since the summary last saw them (every leaf when
    // there is no summary) and puts their entries in place of what it held between them.
    void ReadSummary(int32_t SessionID);
    // AddAmount on the entry Path leads to; false, changing nothing, when it is not PageNo's.
    // Held: the path's leaf when the search that gave the path still holds it.
    bool AddAmountAt(int32_t SessionID, int32_t Amount, int32_t PageNo, const TORQKeyPath& Path,
                     TORQBTreePage* Held);
    bool DescendExact(int32_t SessionID, TORQBTreePageHolder& Page, int32_t PageNo, TORQKeyPath& Path,
                      TORQBTreePageHolder& Leaf);
    // The summary follows a change that reached the tree (an amount of 0: the entry left).
    void NoteAmount(int32_t PageNo, int32_t Amount);
    // Runs Change; a failure leaves the tree in a state the summary cannot tell.
    template <typename TChange>
    void Changing(TChange&& Change);

    // The leaf an amount change last found its page's entry in: the next change of that
    // page or of one listed beside it (a clean-up empties record after record of one page,
    // then of the next) looks there first. Trusted only while nothing can have moved an
    // entry to another leaf: the same session, no change of the tree's shape through this
    // object, no commit or rollback on the page manager (its view generation), and no
    // other process writing the file.
    struct TLeafFinger {
        int32_t LeafPageNo = -1;
        // The entry the change found: the next change is mostly of the same page or the
        // one listed after it.
        int32_t EntryNo = -1;
        int32_t SessionID = 0;
        int32_t RootPageNo = -1;
        uint64_t Shape = 0;
        uint64_t View = 0;
    };
    // The leaf holding PageNo's entry and the entry's number, from the finger; false, with
    // nothing taken, when the finger cannot vouch for it.
    bool LeafFromFinger(int32_t SessionID, int32_t PageNo, TORQBTreePageHolder& Leaf, int32_t& EntryNo);
    void KeepLeafFinger(int32_t SessionID, int32_t LeafPageNo, int32_t EntryNo);

    TORQRoomSummary FSummary;
    TLeafFinger FFinger;
    // Moves with every change of the tree's shape made through this object.
    uint64_t FShapeChanges = 0;
};

class TORQBTreeRecordPageIndex : public TORQBTreePageIndex {
public:
    using TORQBTreePageIndex::TORQBTreePageIndex;

    bool CanAdd(int32_t CurrentAmount, int32_t AmountToAdd) const override;
    int32_t MaxAmountWithRoom(int32_t AmountToAdd) const override;

    bool FindPageWithRoom(int32_t SessionID, int32_t& PageNo, TORQKeyPath* Found = nullptr,
                          TORQBTreePageHolder* FoundLeaf = nullptr);
    void AddRecords(int32_t SessionID, int32_t PageNo, int32_t Count, const TORQKeyPath* Found = nullptr,
                    TORQBTreePage* FoundLeaf = nullptr);
    // 0 removes the page's entry; a negative count subtracts one record.
    void SetRecordCount(int32_t SessionID, int32_t PageNo, int32_t Count);
    bool FirstPage(int32_t SessionID, int32_t& PageNo);
    bool LastPage(int32_t SessionID, int32_t& PageNo);
    bool NextPage(int32_t SessionID, int32_t PageNo, int32_t& Next);
    bool PriorPage(int32_t SessionID, int32_t PageNo, int32_t& Prior);
    // The listed pages after PageNo (before it, going back), from the first of them to the
    // end of the leaf that holds it, nearest first: a walk over the pages searches once a
    // leaf instead of once a page. Pages ends before any number that does not keep rising
    // (falling), where a search from the last one given takes over. False when none is
    // listed there.
    bool PagesBeyond(int32_t SessionID, int32_t PageNo, bool Forward, std::vector<int32_t>& Pages);
    // The page holding the N-th record (0-based, page-number order) and its ordinal there.
    void FindPageByRecordOrdinal(int32_t SessionID, int32_t& PageNo, int32_t& Ordinal, int64_t N);
    void CountRecordsBefore(int32_t SessionID, int32_t PageNo, int64_t& Result, int64_t Offset);
    int64_t CheckRecordCount(int32_t SessionID, int64_t Expected);

    int32_t RecordsPerPage = 0;
};

class TORQBTreeBlobPageIndex : public TORQBTreePageIndex {
public:
    using TORQBTreePageIndex::TORQBTreePageIndex;

    bool CanAdd(int32_t CurrentAmount, int32_t AmountToAdd) const override;
    int32_t MaxAmountWithRoom(int32_t AmountToAdd) const override;

    bool FindPageWithRoom(int32_t SessionID, int32_t Size, int32_t& PageNo);
    void AddUsedSize(int32_t SessionID, int32_t Size, int32_t PageNo);
    void RemoveUsedSize(int32_t SessionID, int32_t Size, int32_t PageNo);
    // The page's used bytes, or -1 when it has no entry.
    int32_t GetUsedSize(int32_t SessionID, int32_t PageNo);
};

}  // namespace orq
