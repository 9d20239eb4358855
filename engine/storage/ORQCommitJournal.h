// TORQCommitJournal: the redo journal that makes a disk database's commit all-or-nothing.
// The file lives beside the database, named after it with "-journal" added.
//
// A commit's writes to pages the file already holds (and to the header's part 1, the map
// pages and the stamps of freed pages) are captured here instead of reaching the file;
// reads of the commit see them. The map pages and the length that the session's
// allocations wrote before the commit, unsynced, are captured too (the pages with their
// change stamps advanced, as every page a commit writes); a sole writer's held map pages
// are written into the journal with the commit's own. Then the
// journal is sealed (commit mark, fdatasync): that is the commit point. Only then are the
// writes applied in place, the database file synced, and the journal's header zeroed.
// Pages the commit allocated are referenced by nothing committed, so many of them may go
// straight to the file; the commit syncs them before the journal's seal.
//
// Redo, not undo: the after-images are in memory already (no read of what a page held),
// and a journal found valid is simply applied again, so a lost invalidation costs
// nothing and needs no barrier of its own: a commit takes two fdatasync calls, the
// journal's and the database's (three when it wrote allocated pages straight through).
//
// Layout (little-endian, zero where nothing is stored):
//   header, 192 bytes: "ORQJRNL2", header size u32 (192), nonce u32, header base i64,
//   database size before i64 (-1 when the commit's transaction allocated nothing: its
//   writes then lie within the pages the header counts), part 1 of the header before (76
//   bytes; its bytes 44..59 carry the database's random identity, 60..67 the commit stamp
//   of the state the commit starts from; the part 1 it writes carries the stamp it
//   draws), the allocation list the commit empties: its
//   number + 1 u32 (0: none) and owner id u64, the database file's identity on its disk
//   (device u64, inode u64, birth seconds i64, nanoseconds u32: it only colours a notice),
//   40 zero bytes; CRC32 of bytes 0..187 u32
//   records: tag u32 (1 write, 2 size, 4 allocated), count u32, position i64, CRC32 of the
//   data seeded with the nonce u32, then count data bytes (none for a size record; its
//   position is the new size; an allocated record lists page numbers, u32 each)
//   commit mark: tag u32 (3), record count u32, running CRC32 (seeded with the nonce)
//   of every record's header and data u32, 4 zero bytes
// A journal of the earlier layout ("ORQJRNL1", 128 bytes: the same fields up to the list's
// owner, then 4 zero bytes and the CRC32 of bytes 0..123) names no identity: it is applied
// only to a file that has none either (one no writer of this layout opened yet).
//
// Rules kept here:
// - A journal is applied only when it is complete (header, every record and the commit
//   mark check out), written for this database and plausible for it: the header base and
//   the random identity are the file's (both travel with the file: a database copied,
//   moved, restored or mounted anew is the same database; where the file lay on which disk,
//   recorded too, only colours a notice), part 1 as the file holds it is the one before or
//   the one the journal writes, but for the state byte and the page counts (allocations
//   store those before the commit, unsynced): the change count and the commit stamp name
//   the very state of the file, so copies of one database that took different commits
//   never take each other's journal, at any change count (two copies in one state may:
//   the commit is as much one's as the other's), the file is no longer than the commit left
//   it, and every record lies where one commit can write (Implausibility). A journal whose
//   header checks out but that is incomplete, beside a file not marked as being written
//   (state 2) that holds none of its pages, never reached its seal: it is removed.
//   Anything else is set aside under a name of its own ("-journal.rejected-", the UTC time
//   and a random part), never applied at an open and never removed there, and a notice
//   says why, once per journal.
// - Whether a file may hold a commit half applied is never read from its state byte alone
//   (the mark before the writes in place is not synced), nor from its commit stamp or
//   identity (one damaged byte changes them): its pages decide. Beside a journal that is
//   not applied, whose state before or after is the file's (its identity and stamp aside)
//   or whose header is damaged, the file is compared with the journal's page images (of
//   records that check out). A commit writes every page it changes with its change stamp
//   advanced (the map pages that allocations wrote before it are captured so too), so a
//   page image is never what the file held before that commit: the file holds an image
//   when its page is that image byte for byte, and lacks one when its page is the one the
//   image rewrote (the change stamp the image's was advanced from). A page rewritten since
//   (its stamp advanced further), or written by a copy that went its own way, tells
//   nothing. The file holds part of the commit when it holds an image and lacks another;
//   or when it holds one while its part 1 (the commit's last write in place) is still the
//   one before, whatever the journal lost since (records cut short or damaged): the
//   journal was synced whole before any page was written in place.
//   Such a file needs repair, and its state byte says so, synced, before the journal goes
//   under another name. A file that holds no image, or every image it can compare, is
//   whole; so is one that has moved past the journal's commit (its part 1 is neither the
//   one before nor the one after, or its pages were rewritten since), or never had its
//   state (nothing of the file is compared or written then). Where no record of the
//   journal is left whole to compare, the file opens as it is. A file marked as being
//   written whose journal is not applied needs repair too.
// - A repair completes from a whole journal beside the file, or set aside, a commit of the
//   file's own that the file holds in part or not at all (CompleteForRepair): own by its
//   state, or, where the file holds part of it, whatever bytes of the stamp or identity
//   of either, or of the journal's header, were damaged.
// - The journal is opened only as a regular file: never through a symbolic link
//   (O_NOFOLLOW), never blocking on a pipe (O_NONBLOCK), checked with fstat before it is
//   read; nothing is written through its name but to the journal itself.
// - A commit in a shared file standing on pages its transaction allocated (marked used in
//   the map before the commit, unsynced) writes their numbers first, with the header,
//   before any other write of the commit. (A sole writer's map changes are held until the
//   commit and travel in its journal: the file's map never had those pages.) An open that finds such a journal incomplete but matching knows
//   the commit never happened and gives those pages back to the map (when it still shows
//   them used), then removes the journal; cut short, the next open does it again.
// - Recovery writes whole records at absolute positions, so it can be cut short at any
//   point and run again to the same state; the journal goes only after the database
//   file was synced.
// - A commit of a session whose allocation list (below) names pages names that list; the
//   journal is invalidated only after the list was emptied (and synced), and a recovery
//   that applies the journal empties the list (when its owner is still the one named)
//   before the journal goes: a completed commit's pages are never given back as a dead
//   session's.
// - Found, checked, applied and removed only under the header lock, which every commit
//   holds from before its journal is written until it is invalidated. A process that
//   shares the file looks for a live journal each time it takes that lock afresh: one
//   found then was left by a writer killed after its seal, before the state mark told the
//   others, and is applied before this process changes anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/ORQCompression.h"
#include "engine/storage/ORQAllocationList.h"
#include "engine/storage/ORQDatabaseFile.h"

namespace orq {

// Where the storage layer tells of what it did on its own to a file beside a database (a
// journal set aside) or found wrong with one (a page count beyond the file's length): the
// program points it at its system log; by default lines go to standard error.
void SetStorageNoticeHook(std::function<void(const std::string&)> Hook);
void StorageNotice(const std::string& Text);

class TORQCommitJournal final : public TORQWriteSink {
public:
    static constexpr int32_t HeaderSize = 192;
    static constexpr int32_t OldHeaderSize = 128;
    static constexpr int32_t PartSize = 76;

    explicit TORQCommitJournal(std::string DatabaseFileName);
    ~TORQCommitJournal() override;
    TORQCommitJournal(const TORQCommitJournal&) = delete;
    TORQCommitJournal& operator=(const TORQCommitJournal&) = delete;

    static std::string JournalFileName(const std::string& DatabaseFileName) { return DatabaseFileName + "-journal"; }
    const std::string& FileName() const { return FFileName; }

    // Starts collecting a commit: the file's part 1 and size as they are now (-1: not
    // known). Opens (or creates, syncing its folder) the journal file, following its name
    // when Shared; 31480 when it cannot.
    // Allocated: the pages the commit's transaction allocated, written with the header by
    // WriteList when there are any.
    // List: the allocation list the commit empties once it is applied, named in the header.
    // Identity: the database file's on its disk, recorded for the notices of a later open.
    void Begin(int64_t HeaderBase, const uint8_t* Part1Before, int64_t SizeBefore, bool Barrier, bool Shared,
               const std::vector<int32_t>& Allocated = {}, TORQListRef List = {},
               const TORQFileIdentity* Identity = nullptr);
    // Writes the header and the list of allocated pages now, unless written already: the
    // commit calls it once it owns the session's pages, before its first write in place.
    void WriteList();
    void Capture(int64_t Position, const void* Buffer, int32_t Count) override;
    void Patch(void* Buffer, int64_t Position, int32_t Count) override;
    void CaptureSize(int64_t Size) override;
    uint8_t* BeginCapture(int64_t Position, int32_t Count) override;
    void EndCapture() override;
    void DropCapture() noexcept override;
    bool Collecting() const { return FCollecting; }
    // Every record collected (writes, size changes, the list of allocated pages).
    int32_t RecordCount() const { return FRecordCount; }
    // Writes what is buffered and the commit mark, then (Barrier) fdatasync: the commit
    // point. 31480 on failure.
    void Seal(bool Barrier);
    // The captured writes to File at their positions, in order, then the size. Raises the
    // file's errors.
    void Apply(TORQDatabaseFile& File);
    // Zeroes the journal's header, unsynced: the commit is in the file and synced, so a
    // journal a power cut brings back is applied again to the same effect by a writer, and
    // found already in the file by a read-only open (HasValidJournal). A failure is left
    // to the next recovery, which finds a journal it can apply again.
    void Invalidate() noexcept;
    // A seal that failed: the journal must never parse again, whatever a power cut keeps.
    // Zeroes its header and syncs it; failing that, cuts it to nothing and syncs; failing
    // that, removes it and syncs its folder. 31480 when none of them is durable.
    void InvalidateDurably();
    // Forgets the commit: the records go and a journal header already written is zeroed.
    void Abandon() noexcept;
    // Forgets the commit but leaves what reached the journal file (its list of allocated
    // pages, for the next open); the next Begin overwrites it.
    void Forget() noexcept;
    // A forgotten commit's list lies in the journal file: it must not be removed.
    bool ListLeft() const { return FListLeft; }
    // Closes the journal file; Remove deletes it too.
    void Close(bool Remove) noexcept;

    enum class TRecovery : uint8_t { None, Discarded, Applied, Abandoned, SetAside };
    // What Recover found beside the file that the caller reports on.
    struct TReport {
        // Where a journal that was not applied went.
        std::string SetAsideName;
        // Why it was not applied, in words.
        std::string Why;
        // The file holds some of that journal's pages and not others: it may hold its
        // commit half applied, and its state byte now says so (synced with Barrier).
        bool HalfApplied = false;
    };
    // Under the header lock, on a handle that can write: applies a valid, complete and
    // matching journal (then syncs the database when Barrier, and removes the journal),
    // removes any other. A journal whose removal fails has its header zeroed (synced when
    // Barrier) instead; when that fails too for an applied one, 31480: left valid, it
    // would be applied again over later commits. With Abandoned given, an incomplete matching journal that lists
    // allocated pages is kept and answers them (Abandoned): the caller gives them back and
    // then removes it. An applied journal's allocation list is emptied (synced when
    // Barrier) before the journal goes, and answered in Emptied. Raises the file's errors
    // (31480 for the journal's and the list's own).
    // A journal that cannot be applied is set aside (SetAside), and the file's pages are
    // compared with its own: a file that holds some of them and not others may hold its
    // commit half applied (Report), whatever its state byte says; one that holds none or all
    // of them is whole.
    static TRecovery Recover(TORQDatabaseFile& File, int64_t HeaderBase, bool Barrier,
                             std::vector<int32_t>* Abandoned = nullptr, TORQListRef* Emptied = nullptr,
                             TReport* Report = nullptr);
    // Removes the journal beside the file; when it cannot, zeroes its header (synced when
    // Barrier) so that it never parses again. 31480 when neither works.
    static void Remove(const std::string& DatabaseFileName, bool Barrier);
    // What an open that cannot write finds beside the file; it never writes. A journal that
    // exists but cannot be read raises 31482 (a read-only open must not serve a file whose
    // commit may be half applied).
    struct TInspection {
        // A journal Recover would apply, whose writes the file does not hold already (a
        // completed commit whose invalidation a power cut lost is held whole).
        bool ToApply = false;
        // A journal that would not be applied, some of whose pages the file holds and others
        // not; Why says so in words.
        bool HalfApplied = false;
        std::string Why;
    };
    static TInspection Inspect(TORQDatabaseFile& File, int64_t HeaderBase);
    static bool HasValidJournal(TORQDatabaseFile& File, int64_t HeaderBase);
    // Before a repair reads the file (open for writing and held by no other): the commit
    // of a whole journal beside it, under its own name or set aside, that the file lacks in
    // whole or in part, is applied when the journal is the file's own: it expects the
    // file's header state (change count, geometry, commit stamp) and its random identity,
    // or the file holds part of its commit (its pages tell) and only bytes of the identity
    // or stamp differ, or of the journal's header, whose records all check out (damaged).
    // A repair then never keeps part of a commit the journal can give whole. Each journal
    // applied is removed; answers their names. Raises the file's errors.
    static std::vector<std::string> CompleteForRepair(TORQDatabaseFile& File, int64_t HeaderBase, bool Barrier);
    // The suffix a journal that cannot be applied is renamed with, followed by "-", the
    // UTC time (yyyymmdd-hhmmss), "-" and a random part: a name is always found. The engine
    // reads a journal set aside only in a repair (CompleteForRepair).
    static constexpr const char* SetAsideSuffix = ".rejected";
    // The journals set aside beside the database file, by name.
    static std::vector<std::string> SetAsideNames(const std::string& DatabaseFileName);
    // Whether a journal with a live header lies beside the database file: one read of its
    // first bytes, nothing checked further (Recover decides what it is worth).
    static bool HeaderPresent(const std::string& DatabaseFileName);

private:
    // Bytes left uninitialised when the buffer grows: a page laid out in it is written once.
    template <class T>
    struct TNoInit : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = TNoInit<U>;
        };
        TNoInit() = default;
        template <class U>
        TNoInit(const TNoInit<U>&) noexcept {}
        template <class U>
        void construct(U* At) noexcept {
            ::new (static_cast<void*>(At)) U;
        }
        template <class U, class... A>
        void construct(U* At, A&&... Args) {
            ::new (static_cast<void*>(At)) U(std::forward<A>(Args)...);
        }
    };
    using TBytes = std::vector<uint8_t, TNoInit<uint8_t>>;
    // The write header and the sums of a write record whose Count data bytes lie in the
    // buffer from At on; the record counts from here.
    void SealRecord(size_t At, int64_t Position, int32_t Count);
    struct TRecord {
        int64_t Position;
        int32_t Count;
        int64_t JournalAt;  // where its data starts in the journal file
    };
    void OpenJournal(bool Barrier, bool Shared);
    // Forgets what the commit collected: its records, the buffer, the bytes held.
    void ResetCommit() noexcept;
    void Append(const void* Bytes, int32_t Count);
    void Flush();
    // Copies Count journal bytes from At (held in memory or in the file).
    void ReadJournal(void* Buffer, int64_t At, int32_t Count);
    // The journal's bytes from At still in memory (an Append's whole), else null.
    const uint8_t* Held(int64_t At, int32_t Count) const;
    void ReleaseHeld() noexcept;
    const TCRC32Shift& ShiftFor(int32_t Count);
    [[noreturn]] void RaiseJournal(const char* Operation, int Error) const;

    std::string FFileName;
    int FHandle = -1;
    uint64_t FDevice = 0;
    uint64_t FInode = 0;
    bool FCollecting = false;
    bool FHeaderWritten = false;
    bool FListPending = false;
    bool FListLeft = false;
    bool FSealed = false;
    uint32_t FNonce = 0;
    uint32_t FRunning = 0;
    int64_t FFinalSize = -1;
    // The commit mark counts every record; only the writes are applied and patched.
    int32_t FRecordCount = 0;
    std::vector<TRecord> FWrites;
    TBytes FBuffer;
    // Where BeginCapture's record starts in FBuffer, and its write; -1: none open.
    int64_t FOpenAt = -1;
    int64_t FOpenPosition = 0;
    int32_t FOpenCount = 0;
    int64_t FBufferAt = 0;  // journal position of FBuffer[0]
    // Bytes written already and still in memory, in journal order from its start.
    struct THeldChunk {
        int64_t At;
        TBytes Bytes;
    };
    std::vector<THeldChunk> FHeld;
    std::vector<TBytes> FSpare;
    size_t FHeldBytes = 0;
    int64_t FHeldEnd = 0;
    std::vector<std::unique_ptr<TCRC32Shift>> FShifts;
    int64_t FLength = 0;    // of the journal file, as far as this object wrote it
    std::vector<uint8_t> FScratch;
    std::vector<struct iovec> FRun;
};

}  // namespace orq
