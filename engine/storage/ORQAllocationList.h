// TORQAllocationList: the pages one session of a shared database file took and has neither
// committed nor given back, in a file beside the database named after it with "-journal-"
// and the list's number added (the number is the session's own where that name is free), so
// that the pages of a program killed with a transaction open go back to the map. Only
// shared files keep them: a sole writer holds its map changes until the commit.
//
// Layout (little-endian, zero where nothing is stored):
//   header, 64 bytes: "ORQALST2", header size u32 (64), list number u32, owner id u64 (random
//   per list), the database's random identity (the 16 bytes its header keeps at 44), header
//   base i64, 12 zero bytes; CRC32 of bytes 0..59 u32
//   entries from byte 64, 8 bytes each: page number u32, CRC32 of (owner id u64, entry
//   index u32, page number u32) u32
// A list of the earlier layout ("ORQALST1": the database file's device u64, inode u64,
// birth time seconds i64 and nanoseconds u32 and the header base i64 where the random
// identity and the header base are now) belongs to the file that is that file on its disk.
//
// Rules kept here:
// - A list belongs to its database by what travels with the file: the random identity and
//   where the header lies. A database copied, moved, restored or mounted anew keeps its
//   lists, and the pages a killed program took go back there too.
// - The owner holds a write lock (F_OFD_SETLK) on the list file's first byte for as long as
//   the list is open: a list whose lock another can take has no owner left (the lock goes
//   with the program that dies).
// - A number is added after the map marked its page used, under the same header lock: a kill
//   in between leaks that one page; the other order could give back a page that another
//   program took meanwhile.
// - A list is emptied (cut back to its header, synced with barriers) before any page it
//   names is marked free again (a rollback, a failed commit, a give-back), and a completed
//   commit empties it before its journal is invalidated: whatever a list names is marked
//   used in the map and belongs to no committed data, also after a power cut.
// - A dead list is taken (its lock), emptied, its pages that the map still shows used given
//   back, and removed, all under the header lock, by every open that may write, before it
//   allocates anything; after a power cut, pages whose marks were lost are then still free
//   and nobody took them yet.
// - Entries count up to the first that does not check out (a torn append). A header that
//   does not check out, or names another database, gives back nothing: the list is
//   removed, and a notice says so. A file of that name that is no list at all (not our
//   magic, not empty) is never touched.
// - Created, emptied, taken over and given back only under the header lock; an owner
//   removes its own empty list when it closes it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/ORQFile.h"

namespace orq {

// An allocation list as a commit journal names it.
struct TORQListRef {
    int32_t Number = -1;
    uint64_t Owner = 0;
    bool Named() const { return Number >= 0; }
};

// A database file's identity on its disk as the commit journal records it (and lists of
// the earlier layout did): the file's, and where its header lies in it.
struct TORQFileIdentity : TORQFile::TIdentity {
    int64_t HeaderBase = 0;
    bool operator==(const TORQFileIdentity&) const = default;
};

// What an allocation list records of its database: the random identity the database's
// header carries (zero for a file written before there was one) and the file's identity
// on its disk, of which lists of the present layout keep only where the header lies.
struct TORQListIdentity {
    static constexpr int32_t DatabaseSize = 16;
    TORQFileIdentity File;
    std::array<uint8_t, DatabaseSize> Database{};
    TORQListIdentity() = default;
    // A database without a random identity.
    TORQListIdentity(const TORQFileIdentity& F) : File(F) {}  // NOLINT(google-explicit-constructor)
};

class TORQAllocationList {
public:
    static constexpr int32_t HeaderSize = 64;
    static constexpr int32_t EntrySize = 8;

    // What the list records of its database.
    using TIdentity = TORQListIdentity;
    // Of the file as named now; 31480 when it cannot be asked.
    static TORQFileIdentity IdentityOf(const std::string& DatabaseFileName, int64_t HeaderBase);
    static std::string ListFileName(const std::string& DatabaseFileName, int32_t Number) {
        return DatabaseFileName + "-journal-" + std::to_string(Number);
    }

    TORQAllocationList() = default;
    ~TORQAllocationList();
    TORQAllocationList(const TORQAllocationList&) = delete;
    TORQAllocationList& operator=(const TORQAllocationList&) = delete;

    // Creates a list of its own, locked, with its header: the first number from First
    // whose name is free or names an empty file no one holds. 31480 when it cannot.
    void Create(const std::string& DatabaseFileName, const TIdentity& Identity, int32_t First);
    bool IsOpen() const { return FHandle >= 0; }
    TORQListRef Ref() const { return {FNumber, FOwner}; }
    int32_t Count() const { return FCount; }
    // Appends a page number: one write. 31480 when it fails (the list is as before).
    void Add(int32_t PageNo);
    // Cuts the list back to its header and, with Barrier, syncs it. 31480 when it fails;
    // the entries then still count.
    void Empty(bool Barrier);
    // Someone else (a recovery) emptied it; an append notices that by itself too.
    void Emptied() { FCount = 0; }
    // Gives the lock up; RemoveIfEmpty removes an empty list first.
    void Close(bool RemoveIfEmpty) noexcept;

    // Under the header lock: every dead list beside the database taken over (locked), each
    // valid one with the pages it names. A list not of this database or damaged names
    // none, and a notice says so.
    struct TDead {
        std::string FileName;
        int Handle = -1;
        bool Valid = false;
        std::vector<int32_t> Pages;
    };
    static std::vector<TDead> TakeDead(const std::string& DatabaseFileName, const TIdentity& Identity);
    // Empties the taken lists that name pages (synced with Barrier), before their pages are
    // given back. 31480 when it fails.
    static void EmptyDead(std::vector<TDead>& Lists, bool Barrier);
    // Removes the taken lists and gives their locks up.
    static void RemoveDead(std::vector<TDead>& Lists) noexcept;
    // The list Ref names emptied when it is still that owner's (recovery of a commit).
    // 31480 when it fails.
    static bool EmptyNamed(const std::string& DatabaseFileName, TORQListRef Ref, bool Barrier);
    // Removes every list beside the database, held or not (the file goes or is replaced).
    static void RemoveAll(const std::string& DatabaseFileName) noexcept;

private:
    [[noreturn]] void Raise(const char* Operation, int Error) const;

    std::string FFileName;
    int FHandle = -1;
    int32_t FNumber = -1;
    uint64_t FOwner = 0;
    int32_t FCount = 0;
};

}  // namespace orq
