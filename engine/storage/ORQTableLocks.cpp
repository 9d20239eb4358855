#include "engine/storage/ORQTableLocks.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "engine/foundation/ORQExcept.h"
#include "engine/storage/ORQConst.h"
#include "engine/storage/ORQDiskPageManager.h"
#include "engine/storage/ORQEngineState.h"
#include "engine/storage/ORQInternalFiles.h"
#include "engine/storage/ORQSecurity.h"
#include "engine/storage/ORQWaitTrace.h"

namespace orq {

namespace {

// Rows: the lock held; columns: the lock requested.
constexpr std::array<std::array<uint8_t, 7>, 7> Compatibility = {{
    {1, 1, 1, 1, 1, 1, 0},
    {1, 1, 1, 1, 0, 1, 0},
    {1, 1, 1, 0, 1, 1, 0},
    {1, 1, 0, 0, 0, 1, 0},
    {1, 0, 1, 0, 0, 1, 0},
    {1, 1, 1, 1, 1, 1, 0},
    {0, 0, 0, 0, 0, 0, 0},
}};

constexpr char SessionsFileUnlockText[] = "Cannot unlock sessions file";

TORQDirectFileFactory& Factory() {
    static TORQDirectFileFactory factory;
    return factory;
}

[[noreturn]] void RaiseClosed(const char* Operation) {
    RaiseNativeFmt(20156, "Cannot perform this operation (%s) on closed internal file", {std::string(Operation)});
}

// The direct internal file has no close of its own: a closed one is a fresh object.
class TEngineDirectFile final : public TORQDirectFileAccess {
public:
    TEngineDirectFile(TORQDiskPageManager* PageManager, uint16_t PageType)
        : FPageManager(PageManager), FPageType(PageType),
          FFile(std::make_unique<TORQInternalDBDirectAccessFile>(*PageManager, PageType)) {}
    int32_t CreateFile(int32_t Size) override {
        FFile->CreateFile(Size);
        return FFile->FirstPage();
    }
    void OpenFile(int32_t FirstPage) override { FFile->OpenFile(FirstPage); }
    void DeleteFile(int32_t FirstPage) override { FFile->DeleteFile(FirstPage); }
    void CloseFile() override { FFile = std::make_unique<TORQInternalDBDirectAccessFile>(*FPageManager, FPageType); }
    int32_t FirstPage() const override { return FFile->FirstPage(); }
    int32_t GetSize() override { return FFile->GetSize(); }
    int32_t OpenSize() const override { return FFile->FileSize(); }
    int32_t DirectReadBuffer(void* Buffer, int32_t Count, int32_t Position) override {
        return FFile->DirectReadBuffer(Buffer, Count, Position);
    }
    int32_t DirectWriteBuffer(const void* Buffer, int32_t Count, int32_t Position) override {
        return FFile->DirectWriteBuffer(Buffer, Count, Position);
    }
    bool LockFile() override { return FFile->LockFile(); }
    bool UnlockFile() override { return FFile->UnlockFile(); }
    bool LockByte(int32_t Position) override { return FFile->LockByte(Position); }
    bool UnlockByte(int32_t Position) override { return FFile->UnlockByte(Position); }
    bool IsByteLocked(int32_t Position) override { return FFile->IsByteLocked(Position); }
    bool IsRegionLocked(int32_t Position, int32_t Count) override { return FFile->IsRegionLocked(Position, Count); }
    bool LockRegion(int32_t Position, int32_t Count) override { return FFile->LockRegion(Position, Count); }
    bool UnlockRegion(int32_t Position, int32_t Count) override { return FFile->UnlockRegion(Position, Count); }

private:
    TORQDiskPageManager* FPageManager;
    uint16_t FPageType;
    std::unique_ptr<TORQInternalDBDirectAccessFile> FFile;
};

}  // namespace

void SetDirectFileFactory(TORQDirectFileFactory NewFactory) { Factory() = std::move(NewFactory); }

std::unique_ptr<TORQDirectFileAccess> MakeEngineDirectFile(TORQDiskPageManager* PageManager, uint16_t PageType) {
    return std::make_unique<TEngineDirectFile>(PageManager, PageType);
}

std::unique_ptr<TORQDirectFileAccess> MakeDirectFile(TORQDiskPageManager* PageManager, uint16_t PageType) {
    if (Factory()) return Factory()(PageManager, PageType);
    return MakeEngineDirectFile(PageManager, PageType);
}

bool LocksCompatible(uint8_t Held, uint8_t Requested) {
    return Held <= MaxLockType && Requested <= MaxLockType && Compatibility[Held][Requested] != 0;
}

int32_t LockRetryWait(int32_t Delay, int32_t Attempt) {
    if (Delay <= 0) return 0;
    const int32_t cap = std::max(Delay, 1);
    const int32_t grown = Attempt >= 60 ? cap : std::min(cap, int32_t{1} << std::max(Attempt / 2, 0));
    const int32_t half = grown / 2;
    return std::max(grown - half + EngineRandom(half), 1);
}

bool LockCovers(uint8_t Held, uint8_t Requested) {
    if (Held > MaxLockType || Requested > MaxLockType) return false;
    for (uint8_t i = 0; i <= MaxLockType; ++i)
        if (Compatibility[Held][i] != 0 && Compatibility[Requested][i] == 0) return false;
    return true;
}

// ---------------------------------------------------------------------------------
// Active-sessions file

TORQActiveSessionsFile::TORQActiveSessionsFile(TORQDiskPageManager* PageManager) : FPageManager(PageManager) {}

TORQActiveSessionsFile::~TORQActiveSessionsFile() = default;

int32_t TORQActiveSessionsFile::CreateSessionsFile(int32_t ConnectionCount) {
    std::unique_ptr<TORQDirectFileAccess> file = MakeDirectFile(FPageManager, ptActiveSessionList);
    const int32_t first = file->CreateFile(ConnectionCount);
    file->CloseFile();
    return first;
}

void TORQActiveSessionsFile::OpenSessionsFile(int32_t FirstPage) {
    std::unique_ptr<TORQDirectFileAccess> file = MakeDirectFile(FPageManager, ptActiveSessionList);
    file->OpenFile(FirstPage);
    FConnectionCount = std::min(file->GetSize(), file->OpenSize());
    FFile = std::move(file);
}

void TORQActiveSessionsFile::CloseSessionsFile() {
    if (FFile) FFile->CloseFile();
    FFile.reset();
    FConnectionCount = 0;
}

bool TORQActiveSessionsFile::IsOpen() const { return FFile && FFile->FirstPage() >= 0; }

TORQDirectFileAccess& TORQActiveSessionsFile::File(const char* Operation) const {
    if (!IsOpen()) RaiseClosed(Operation);
    return *FFile;
}

bool TORQActiveSessionsFile::TakeFileLock() {
    return RetryWithSleep(FileLockTries, FileLockDelay, [this] { return FFile->LockFile(); });
}

// Without the whole-file lock nothing is scanned or changed: the release would fail and
// raise anyway, and a byte claimed on the way would stay held with no session to own it.
int32_t TORQActiveSessionsFile::ConnectSession() {
    if (FPageManager->SharedAccess == 0) return 0;
    TORQDirectFileAccess& file = File("ConnectSession");
    if (!TakeFileLock()) RaiseNative(20093, SessionsFileUnlockText);
    int32_t number = -1;
    try {
        for (int32_t k = 0; k < FConnectionCount && number < 0; ++k)
            if (file.LockByte(k)) number = k;
    } catch (...) {
        file.UnlockFile();
        throw;
    }
    if (!file.UnlockFile()) {
        if (number >= 0) file.UnlockByte(number);
        RaiseNative(20093, SessionsFileUnlockText);
    }
    if (number < 0)
        RaiseNative(20094,
                    "Cannot connect session. Maximum connections quantity exceeded or database is open in "
                    "single-user mode");
    return number;
}

void TORQActiveSessionsFile::DisconnectSession(int32_t SessionNumber) {
    if (FPageManager->SharedAccess == 0) return;
    TORQDirectFileAccess& file = File("DisconnectSession");
    const bool guarded = TakeFileLock();
    const bool released = SessionNumber >= 0 && SessionNumber < FConnectionCount && file.UnlockByte(SessionNumber);
    const bool fileUnlocked = guarded && file.UnlockFile();
    if (!released) RaiseNative(20095, "Cannot disconnect session");
    if (!fileUnlocked) RaiseNative(20096, SessionsFileUnlockText);
}

// Runs only under the whole-file lock: a probe followed by locking the region is a
// test-and-set only while no connect can slip in between. A region that still cannot be
// locked leaves nothing held.
bool TORQActiveSessionsFile::LockAllSessions() {
    TORQDirectFileAccess& file = File("LockAllSessions");
    if (!TakeFileLock()) RaiseNative(20240, SessionsFileUnlockText);
    bool all = false;
    try {
        all = !file.IsRegionLocked(0, FConnectionCount) && file.LockRegion(0, FConnectionCount);
    } catch (...) {
        file.UnlockFile();
        throw;
    }
    if (!file.UnlockFile()) {
        if (all) file.UnlockRegion(0, FConnectionCount);
        RaiseNative(20240, SessionsFileUnlockText);
    }
    return all;
}

void TORQActiveSessionsFile::UnlockAllSessions() {
    TORQDirectFileAccess& file = File("UnlockAllSessions");
    const bool guarded = TakeFileLock();
    file.UnlockRegion(0, FConnectionCount);
    if (!guarded || !file.UnlockFile()) RaiseNative(20241, SessionsFileUnlockText);
}

// ---------------------------------------------------------------------------------
// Table-locks file

TORQTableLocksFile::TORQTableLocksFile(TORQDiskPageManager* PageManager) : FPageManager(PageManager) {}

TORQTableLocksFile::~TORQTableLocksFile() = default;

int32_t TORQTableLocksFile::CreateLocksFile(int32_t SessionCount) {
    std::unique_ptr<TORQDirectFileAccess> file = MakeDirectFile(FPageManager, ptTableLocks);
    const int32_t first = file->CreateFile(12 * SessionCount);
    FFile = std::move(file);
    FSessionCount = SessionCount;
    return first;
}

void TORQTableLocksFile::DeleteLocksFile(int32_t FirstPage) {
    if (!FFile) FFile = MakeDirectFile(FPageManager, ptTableLocks);
    FFile->DeleteFile(FirstPage);
    FSessionCount = 0;
}

void TORQTableLocksFile::OpenLocksFile(int32_t FirstPage) {
    std::unique_ptr<TORQDirectFileAccess> file = MakeDirectFile(FPageManager, ptTableLocks);
    file->OpenFile(FirstPage);
    FSessionCount = file->GetSize() / 12;
    FFile = std::move(file);
}

void TORQTableLocksFile::CloseLocksFile() {
    if (FFile) FFile->CloseFile();
    FFile.reset();
    FSessionCount = 0;
}

bool TORQTableLocksFile::IsOpen() const { return FFile && FFile->FirstPage() >= 0; }

TORQDirectFileAccess& TORQTableLocksFile::File(int32_t Code) const {
    if (!IsOpen()) RaiseNative(Code, "Nil pointer occured");
    return *FFile;
}

int32_t TORQTableLocksFile::GetLocksFileID() const { return File(10483).FirstPage(); }

bool TORQTableLocksFile::LockLocksFile() {
    if (!IsOpen()) RaiseClosed("LockFile");
    return FFile->LockFile();
}

bool TORQTableLocksFile::UnlockLocksFile() {
    if (!IsOpen()) RaiseClosed("UnlockFile");
    return FFile->UnlockFile();
}

void TORQTableLocksFile::CheckSession(int32_t SessionID) const {
    if (SessionID < 0 || SessionID >= FSessionCount)
        RaiseNative(20200,
                    "Cannot set table lock. Try to repair database or to increase number of allowed connections");
}

bool TORQTableLocksFile::SetLockByte(int32_t SessionID, uint8_t LockType) {
    TORQDirectFileAccess& file = File(10489);
    CheckSession(SessionID);
    if (LockType >= ltExclusive) return false;
    return file.LockByte(LockType * FSessionCount + SessionID);
}

bool TORQTableLocksFile::ClearLockByte(int32_t SessionID, uint8_t LockType) {
    TORQDirectFileAccess& file = File(10490);
    CheckSession(SessionID);
    if (LockType >= ltExclusive) return false;
    return file.UnlockByte(LockType * FSessionCount + SessionID);
}

namespace {

// Another session's byte in the row of S bytes at Base; around Own when it may be held.
bool RowHeldByOthers(TORQDirectFileAccess& File, int32_t Base, int32_t Count, int32_t Own, bool OwnHeld) {
    if (!OwnHeld) return File.IsRegionLocked(Base, Count);
    return File.IsRegionLocked(Base, Own) || File.IsRegionLocked(Base + Own + 1, Count - Own - 1);
}

}  // namespace

bool TORQTableLocksFile::IsLockedByOthers(int32_t SessionID, uint8_t LockType) {
    TORQDirectFileAccess& file = File(10491);
    CheckSession(SessionID);
    if (LockType >= ltExclusive) return false;
    return RowHeldByOthers(file, LockType * FSessionCount, FSessionCount, SessionID, true);
}

bool TORQTableLocksFile::CanSetLock(int32_t SessionID, uint8_t LockType, uint8_t Mode) {
    return CanSetLock(SessionID, LockType, Mode, ~uint32_t{0});
}

bool TORQTableLocksFile::CanSetLock(int32_t SessionID, uint8_t LockType, uint8_t Mode, uint32_t OwnBytes) {
    TORQDirectFileAccess& file = File(10491);
    for (uint8_t held = 0; held < ltExclusive; ++held) {
        if (LocksCompatible(held, LockType)) continue;
        // A transaction lock asked for with a mode other than 0 lives beside others' edits.
        if (Mode != 0 && LockType == ltTransaction && held == ltEdit) continue;
        CheckSession(SessionID);
        if (RowHeldByOthers(file, held * FSessionCount, FSessionCount, SessionID, (OwnBytes & OwnByteOf(held)) != 0))
            return false;
    }
    // Type 6 has no byte: its holder keeps the whole-file lock, which the caller holds.
    return true;
}

// The waiting marks: one byte a session in a row of the record-id area.
bool TORQTableLocksFile::SetMarkByte(int32_t Row, int32_t SessionID) {
    TORQDirectFileAccess& file = File(10489);
    CheckSession(SessionID);
    return file.LockByte(Row * FSessionCount + SessionID);
}

bool TORQTableLocksFile::ClearMarkByte(int32_t Row, int32_t SessionID) {
    TORQDirectFileAccess& file = File(10490);
    CheckSession(SessionID);
    return file.UnlockByte(Row * FSessionCount + SessionID);
}

bool TORQTableLocksFile::SetPendingByte(int32_t SessionID) { return SetMarkByte(PendingRow, SessionID); }

bool TORQTableLocksFile::ClearPendingByte(int32_t SessionID) { return ClearMarkByte(PendingRow, SessionID); }

bool TORQTableLocksFile::IsAnyRowByteHeld(int32_t FirstRow, int32_t Rows) {
    TORQDirectFileAccess& file = File(10491);
    return file.IsRegionLocked(FirstRow * FSessionCount, Rows * FSessionCount);
}

bool TORQTableLocksFile::IsWriteByteHeld() {
    static_assert(ltRecord == ltPost + 1 && PendingRow == ltRecord + 1, "the rows a read looks at lie together");
    return IsAnyRowByteHeld(ltPost, PendingRow - ltPost + 1);
}

bool TORQTableLocksFile::SetReaderWaitByte(int32_t SessionID) { return SetMarkByte(ReaderWaitRow, SessionID); }

bool TORQTableLocksFile::ClearReaderWaitByte(int32_t SessionID) { return ClearMarkByte(ReaderWaitRow, SessionID); }

bool TORQTableLocksFile::SetOverdueByte(int32_t SessionID) { return SetMarkByte(OverdueRow, SessionID); }

bool TORQTableLocksFile::ClearOverdueByte(int32_t SessionID) { return ClearMarkByte(OverdueRow, SessionID); }

bool TORQTableLocksFile::IsOverdueByOthers(int32_t SessionID) {
    TORQDirectFileAccess& file = File(10491);
    CheckSession(SessionID);
    return RowHeldByOthers(file, OverdueRow * FSessionCount, FSessionCount, SessionID, true);
}

bool TORQTableLocksFile::IsReaderWaitingByOthers(int32_t SessionID, bool OwnHeld) {
    TORQDirectFileAccess& file = File(10491);
    CheckSession(SessionID);
    return RowHeldByOthers(file, ReaderWaitRow * FSessionCount, FSessionCount, SessionID, OwnHeld);
}

bool TORQTableLocksFile::IsPendingByOthers(int32_t SessionID, bool OwnHeld) {
    TORQDirectFileAccess& file = File(10491);
    CheckSession(SessionID);
    return RowHeldByOthers(file, PendingRow * FSessionCount, FSessionCount, SessionID, OwnHeld);
}

bool TORQTableLocksFile::SetRecordLockByte(int32_t SessionID, const TORQRecordID& RecordID) {
    TORQDirectFileAccess& file = File(10492);
    CheckSession(SessionID);
    if (!file.LockByte(ltRecord * FSessionCount + SessionID)) return false;
    uint8_t bytes[TORQRecordID::ByteSize];
    RecordID.ToBytes(bytes);
    try {
        file.DirectWriteBuffer(bytes, TORQRecordID::ByteSize, RecordIdAt(SessionID));
    } catch (...) {
        // A byte without its record would lock whatever id was written there before.
        file.UnlockByte(ltRecord * FSessionCount + SessionID);
        throw;
    }
    return true;
}

bool TORQTableLocksFile::ClearRecordLockByte(int32_t SessionID) {
    TORQDirectFileAccess& file = File(10493);
    CheckSession(SessionID);
    return file.UnlockByte(ltRecord * FSessionCount + SessionID);
}

bool TORQTableLocksFile::IsRecordLockedByOthers(int32_t SessionID, const TORQRecordID& RecordID) {
    TORQDirectFileAccess& file = File(10494);
    CheckSession(SessionID);
    const int32_t base = ltRecord * FSessionCount;
    if (!file.IsRegionLocked(base, SessionID) &&
        !file.IsRegionLocked(base + SessionID + 1, FSessionCount - SessionID - 1))
        return false;
    for (int32_t j = 0; j < FSessionCount; ++j) {
        if (j == SessionID || !file.IsByteLocked(base + j)) continue;
        uint8_t bytes[TORQRecordID::ByteSize] = {};
        file.DirectReadBuffer(bytes, TORQRecordID::ByteSize, RecordIdAt(j));
        if (TORQRecordID::FromBytes(bytes) == RecordID) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------
// Lock lists

std::optional<int64_t> TORQTableLockList::PendingStart(int32_t TableKey) const {
    for (const auto& [table, since] : PendingSince)
        if (table == TableKey) return since;
    return std::nullopt;
}

int32_t TORQTableLockList::Find(uint8_t LockType, int32_t TableKey) const {
    for (std::size_t i = 0; i < Items.size(); ++i)
        if (Items[i].LockType == LockType && Items[i].TableKey == TableKey) return static_cast<int32_t>(i);
    return -1;
}

bool TORQTableLockList::Covers(uint8_t LockType, int32_t TableKey) const {
    return std::any_of(Items.begin(), Items.end(), [&](const TORQTableLockEntry& E) {
        return E.TableKey == TableKey && LockCovers(E.LockType, LockType);
    });
}

// ---------------------------------------------------------------------------------
// Lock manager

TORQDatabaseTableLockManager::TORQDatabaseTableLockManager(int32_t SessionCount, TORQDiskPageManager* PageManager)
    : FSessionCount(std::max(SessionCount, 0)), FLists(static_cast<std::size_t>(FSessionCount)),
      FPageManager(PageManager) {}

TORQDatabaseTableLockManager::~TORQDatabaseTableLockManager() = default;

void TORQDatabaseTableLockManager::Close() {
    std::lock_guard guard(FCriticalSection);
    for (const TORQTableLockList& list : FLists)
        if (list.Count() != 0) RaiseNative(20201, "Some table locks still exist");
}

TORQTableLockList& TORQDatabaseTableLockManager::List(int32_t SessionID) {
    if (SessionID < 0 || SessionID >= FSessionCount)
        RaiseNative(20200,
                    "Cannot set table lock. Try to repair database or to increase number of allowed connections");
    return FLists[static_cast<std::size_t>(SessionID)];
}

const TORQTableLockList& TORQDatabaseTableLockManager::LockList(int32_t SessionID) const {
    return const_cast<TORQDatabaseTableLockManager*>(this)->List(SessionID);
}

void TORQDatabaseTableLockManager::SleepOutside(std::unique_lock<std::recursive_mutex>& Guard,
                                                int32_t Milliseconds) {
    if (Guard.owns_lock()) {
        Guard.unlock();
        EngineSleep(Milliseconds);
        Guard.lock();
    } else {
        EngineSleep(Milliseconds);
    }
}

int64_t TORQDatabaseTableLockManager::SleepOutside(std::unique_lock<std::recursive_mutex>& Guard,
                                                  int64_t Microseconds, const std::function<bool()>& Ready,
                                                  bool LookFirst) {
    if (!Guard.owns_lock()) return EngineSleepUntil(Microseconds, Ready, LookFirst);
    Guard.unlock();
    int64_t left = 0;
    try {
        left = EngineSleepUntil(Microseconds, Ready, LookFirst);
    } catch (...) {
        Guard.lock();
        throw;
    }
    Guard.lock();
    return left;
}

bool TORQDatabaseTableLockManager::MayBeGranted(int32_t SessionID, uint8_t LockType, uint8_t Mode,
                                                TORQTableLocksFile& LocksFile, bool WaitsTurn) {
    std::lock_guard guard(FCriticalSection);
    try {
        if (!LocksFile.IsOpen() || SessionID < 0 || SessionID >= FSessionCount) return false;
        const TORQTableLockList& list = List(SessionID);
        const uint32_t own = OwnBytes(list, LocksFile.GetLocksFileID());
        if (LockType >= ltExclusive) return false;
        if (LockType == ltPost && (own & OwnPendingMark) == 0) {
            // A writer not yet pending leaves readers it turned away their turn first. With
            // none waiting, reads inside are no reason to sleep out the whole delay: its
            // next round marks it pending, which keeps new reads out while those end.
            if (LocksFile.IsReaderWaitingByOthers(SessionID, true)) return false;
            return !LocksFile.IsLockedByOthers(SessionID, ltPost) && !LocksFile.IsLockedByOthers(SessionID, ltTransaction);
        }
        if (!LocksFile.CanSetLock(SessionID, LockType, Mode, own)) return false;
        return !WaitsTurn || !LocksFile.IsPendingByOthers(SessionID, (own & OwnPendingMark) != 0);
    } catch (...) {
        // A probe that fails leaves the wait to run its course; the round meets the fault.
        return false;
    }
}

bool TORQDatabaseTableLockManager::LockFileWithRetries(TORQTableLocksFile& LocksFile,
                                                       std::unique_lock<std::recursive_mutex>& Guard) {
    // Busy for microseconds as a rule (another test-and-set): asked again at once before
    // the long waits, which only an exclusive open calls for. A release waiting here keeps
    // its lock from everyone meanwhile.
    for (int32_t attempt = 0; attempt < FileLockTries; ++attempt) {
        if (attempt == 0 ? LockFileBriefly(LocksFile, Guard) : LocksFile.LockLocksFile()) return true;
        SleepOutside(Guard, FileLockDelay);
    }
    return false;
}

bool TORQDatabaseTableLockManager::LockFileBriefly(TORQTableLocksFile& LocksFile,
                                                   std::unique_lock<std::recursive_mutex>& Guard) {
    // Another process's test-and-set holds it for microseconds; an exclusive open for long,
    // which the caller's own retries then wait out.
    const TORQWaitSpan span("file-lock");
    for (int32_t wait = 25; wait <= 800; wait *= 2) {
        if (LocksFile.LockLocksFile()) return true;
        const bool owned = Guard.owns_lock();
        if (owned) Guard.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(wait));
        if (owned) Guard.lock();
    }
    return LocksFile.LockLocksFile();
}

uint32_t TORQDatabaseTableLockManager::OwnBytes(const TORQTableLockList& List, int32_t Table) {
    uint32_t bits = 0;
    for (const TORQTableLockEntry& e : List.Items)
        if (e.TableKey == Table && e.FileByteHeld != 0 && e.LockType < ltExclusive) bits |= OwnByteOf(e.LockType);
    if (List.IsPending(Table)) bits |= OwnPendingMark;
    // A reader's wait mark lives only inside its own request.
    bits |= OwnReaderWaitMark;
    return bits;
}

bool TORQDatabaseTableLockManager::BusyElsewhere(const TORQTableLockList& List, int32_t Table) {
    return std::any_of(List.Items.begin(), List.Items.end(), [&](const TORQTableLockEntry& e) {
        return e.TableKey != Table && (e.LockType == ltRead || e.LockType == ltPost);
    });
}

void TORQDatabaseTableLockManager::ClearPending(TORQTableLockList& List, int32_t SessionID,
                                                TORQTableLocksFile& LocksFile) {
    const int32_t table = LocksFile.GetLocksFileID();
    const bool pending = List.IsPending(table);
    std::erase_if(List.PendingSince, [&](const std::pair<int32_t, int64_t>& p) { return p.first == table; });
    if (const auto overdue = std::find(List.OverdueTables.begin(), List.OverdueTables.end(), table);
        overdue != List.OverdueTables.end()) {
        List.OverdueTables.erase(overdue);
        LocksFile.ClearOverdueByte(SessionID);
    }
    if (!pending) return;
    // An exclusive lock of the session still needs the mark.
    if (std::find(List.ExclusiveMarks.begin(), List.ExclusiveMarks.end(), table) != List.ExclusiveMarks.end()) return;
    // A mark that cannot be cleared goes with the handle; readers wait for it only as long
    // as their own tries last.
    LocksFile.ClearPendingByte(SessionID);
}

// One request of SetTableLock that the session's list could not answer: its rounds of
// test-and-set, the waits between them and what it leaves marked. The manager's critical
// section is held (through Guard) whenever a method runs, but during the sleeps and looks.
class TORQTableLockRequest {
public:
    TORQTableLockRequest(TORQDatabaseTableLockManager& Manager, std::unique_lock<std::recursive_mutex>& Guard,
                         TORQWaitSpan& Span, int32_t SessionID, uint8_t LockType, uint8_t Mode,
                         TORQTableLocksFile& LocksFile, bool WaitsTurn);
    // Up to Tries tries, each followed by a wait of LockRetryWait(Delay, try) that ends
    // early for another round when the way looks clear.
    bool Run(int32_t Delay, int32_t Tries);

private:
    using TClock = std::chrono::steady_clock;

    // One round: for a read the set-then-look without the whole-file lock first, then the
    // test under it; a pending writer tests again as soon as the reads inside have left,
    // within PendingSpinSpan.
    bool Round(int32_t Round);
    // Set, then look: with no post lock, record lock, pending mark or exclusive holder's
    // mark anywhere, the read is granted (a post or exclusive request sets its byte or
    // mark before it looks at the read bytes, so it sees this one or this one sees it).
    bool ReadWithoutFileLock();
    // Looks, without the whole-file lock, until SpinEnd for the reads inside to leave;
    // false when they did not, or another writer's byte (which lasts milliseconds) showed.
    bool ReadsLeft(TClock::time_point SpinEnd);
    // One test-and-set under the whole-file lock, which the caller holds.
    bool Test(int32_t Round);
    // A writer's first round lets readers that wait for an earlier writer in first, and a
    // writer that does not hold what an overdue one could wait for lets that one go first.
    bool TestPost(int32_t Round, uint32_t Own);
    // The exclusive lock is the whole-file lock, which readers do not take: its holder also
    // sets its pending mark, which they look for, before it looks at their bytes.
    bool TestExclusive(uint32_t Own);
    // The other types: their byte, when nothing held by others is in the way (and, for a
    // reader that waits its turn, no writer is pending).
    bool TestByte(uint32_t Own);
    // After a refused test: from its second round (or when it joins an overdue writer) a
    // writer is pending, and overdue once it has been so for OverdueWaitMs; a refused
    // reader waits marked, so the next writer lets it in first.
    void NoteRefusal(int32_t Round, uint32_t Own);
    bool Overdue() const;
    void End(bool Granted);

    TORQDatabaseTableLockManager& FManager;
    std::unique_lock<std::recursive_mutex>& FGuard;
    TORQWaitSpan& FSpan;
    TORQTableLockList& FList;
    TORQTableLocksFile& FFile;
    TORQLockCounters& FCounters;
    const int32_t FSessionID;
    const uint8_t FLockType;
    const uint8_t FMode;
    const int32_t FTable;
    const bool FPost;
    // Inside a post wait: its rounds count across the wait's tries.
    bool FInWait = false;
    int32_t FPriorRounds = 0;
    // A read that waits its turn behind pending writers: a session inside an operation on
    // another table is let past them, as it may hold what they wait for.
    bool FReader;
    // A post request waits behind overdue writers only when nothing it holds could be what
    // they wait for: no read, transaction or post lock on the table, no operation on
    // another table.
    bool FYields;
    bool FJoinNow = false;
    bool FReaderMarked = false;
    int32_t FRounds = 0;
};

TORQTableLockRequest::TORQTableLockRequest(TORQDatabaseTableLockManager& Manager,
                                           std::unique_lock<std::recursive_mutex>& Guard, TORQWaitSpan& Span,
                                           int32_t SessionID, uint8_t LockType, uint8_t Mode,
                                           TORQTableLocksFile& LocksFile, bool WaitsTurn)
    : FManager(Manager),
      FGuard(Guard),
      FSpan(Span),
      FList(Manager.List(SessionID)),
      FFile(LocksFile),
      FCounters(Manager.FCounters),
      FSessionID(SessionID),
      FLockType(LockType),
      FMode(Mode),
      FTable(LocksFile.GetLocksFileID()),
      FPost(LockType == ltPost) {
    if (FPost)
        for (const auto& [table, rounds] : FList.PostWaits)
            if (table == FTable) {
                FInWait = true;
                FPriorRounds = rounds;
                break;
            }
    const bool busyElsewhere = TORQDatabaseTableLockManager::BusyElsewhere(FList, FTable);
    FReader = LockType == ltRead && WaitsTurn && !busyElsewhere;
    FYields = FPost &&
              (TORQDatabaseTableLockManager::OwnBytes(FList, FTable) &
               (OwnByteOf(ltRead) | OwnByteOf(ltTransaction) | OwnByteOf(ltPost))) == 0 &&
              !busyElsewhere;
    ++FCounters.Requests;
}

bool TORQTableLockRequest::Run(int32_t Delay, int32_t Tries) {
    try {
        for (int32_t attempt = 0; attempt < Tries; ++attempt) {
            ++FRounds;
            ++FCounters.Rounds;
            if (Round(FPriorRounds + FRounds)) {
                End(true);
                return true;
            }
            // Rounds run before the wait is over belong to this try, so the tries and
            // their waits add up as before.
            int64_t left = int64_t{LockRetryWait(Delay, attempt)} * 1000;
            for (bool first = true; left > 0; first = false) {
                left = FManager.SleepOutside(
                    FGuard, left,
                    [&] { return FManager.MayBeGranted(FSessionID, FLockType, FMode, FFile, FReader); }, first);
                if (left <= 0) break;
                ++FRounds;
                ++FCounters.Rounds;
                ++FCounters.EarlyRounds;
                if (Round(FPriorRounds + FRounds)) {
                    End(true);
                    return true;
                }
            }
        }
    } catch (...) {
        try {
            End(false);
            if (FInWait) FManager.ClearPending(FList, FSessionID, FFile);
        } catch (...) {
        }
        throw;
    }
    End(false);
    return false;
}

bool TORQTableLockRequest::Round(int32_t Round) {
    if (FLockType == ltRead && ReadWithoutFileLock()) return true;
    const auto spinEnd = TClock::now() + std::chrono::microseconds(PendingSpinSpan);
    for (bool again = false;; again = true) {
        if (again && !ReadsLeft(spinEnd)) return false;
        if (!FManager.LockFileBriefly(FFile, FGuard)) return false;
        bool granted = false;
        try {
            granted = Test(Round);
        } catch (...) {
            FFile.UnlockLocksFile();
            throw;
        }
        // An exclusive lock is the whole-file lock itself.
        if (!granted || FLockType != ltExclusive) FFile.UnlockLocksFile();
        if (granted) {
            FList.Add({FLockType, FTable, 1, 1, FMode, {}});
            return true;
        }
        if (!FPost || (TORQDatabaseTableLockManager::OwnBytes(FList, FTable) & OwnPendingMark) == 0) return false;
    }
}

bool TORQTableLockRequest::ReadWithoutFileLock() {
    if (!FFile.SetLockByte(FSessionID, ltRead)) RaiseNative(20203, "Cannot set table lock");
    bool clear = false;
    try {
        clear = !FFile.IsWriteByteHeld();
    } catch (...) {
        FFile.ClearLockByte(FSessionID, ltRead);
        throw;
    }
    if (clear) {
        FList.Add({FLockType, FTable, 1, 1, FMode, {}});
        return true;
    }
    if (!FFile.ClearLockByte(FSessionID, ltRead)) RaiseNative(20204, "Cannot unlock table");
    return false;
}

bool TORQTableLockRequest::ReadsLeft(TClock::time_point SpinEnd) {
    // Looked at without the whole-file lock, so that the readers' releases and the
    // test-and-sets of others go on meanwhile. Only reads are worth the looks: another
    // writer's post or commit lasts milliseconds, which the caller's wait sleeps out. A
    // look that fails ends the round; the next one meets the fault.
    const int64_t spin = std::chrono::duration_cast<std::chrono::microseconds>(SpinEnd - TClock::now()).count();
    const bool owned = FGuard.owns_lock();
    if (owned) FGuard.unlock();
    bool writing = false;
    const bool clear = EngineSpinUntil(spin, [&] {
        std::lock_guard looking(FManager.FCriticalSection);
        try {
            writing = !FFile.IsOpen() || FFile.IsLockedByOthers(FSessionID, ltPost) ||
                      FFile.IsLockedByOthers(FSessionID, ltTransaction);
            return writing || !FFile.IsLockedByOthers(FSessionID, ltRead);
        } catch (...) {
            writing = true;
            return true;
        }
    });
    if (owned) FGuard.lock();
    return clear && !writing;
}

bool TORQTableLockRequest::Test(int32_t Round) {
    const uint32_t own = TORQDatabaseTableLockManager::OwnBytes(FList, FTable);
    bool granted = false;
    if (FPost) granted = TestPost(Round, own);
    else if (FLockType == ltExclusive) granted = TestExclusive(own);
    else granted = TestByte(own);
    if (granted) return true;
    NoteRefusal(Round, own);
    return false;
}

bool TORQTableLockRequest::TestPost(int32_t Round, uint32_t Own) {
    if (Round == 1 && FFile.IsReaderWaitingByOthers(FSessionID, (Own & OwnReaderWaitMark) != 0)) {
        ++FCounters.ReaderTurns;
        return false;
    }
    if (FYields && !Overdue() && FFile.IsOverdueByOthers(FSessionID)) {
        // A writer that waited long goes first; this one joins the waiting at once.
        if (!FJoinNow) ++FCounters.WriterTurns;
        FJoinNow = true;
        return false;
    }
    // Set, then look: readers take their byte without the whole-file lock and look for
    // post bytes after, so one of the two always sees the other.
    if (!FFile.SetLockByte(FSessionID, ltPost)) RaiseNative(20203, "Cannot set table lock");
    bool can = false;
    try {
        can = FFile.CanSetLock(FSessionID, ltPost, FMode, Own | OwnByteOf(ltPost));
    } catch (...) {
        FFile.ClearLockByte(FSessionID, ltPost);
        throw;
    }
    if (can) return true;
    if (!FFile.ClearLockByte(FSessionID, ltPost)) RaiseNative(20204, "Cannot unlock table");
    return false;
}

bool TORQTableLockRequest::TestExclusive(uint32_t Own) {
    const bool marks = (Own & OwnPendingMark) == 0;
    if (marks && !FFile.SetPendingByte(FSessionID)) RaiseNative(20203, "Cannot set table lock");
    bool can = false;
    try {
        can = FFile.CanSetLock(FSessionID, FLockType, FMode, Own);
    } catch (...) {
        if (marks) FFile.ClearPendingByte(FSessionID);
        throw;
    }
    if (can) {
        FList.ExclusiveMarks.push_back(FTable);
        return true;
    }
    if (marks) FFile.ClearPendingByte(FSessionID);
    return false;
}

bool TORQTableLockRequest::TestByte(uint32_t Own) {
    if (!FFile.CanSetLock(FSessionID, FLockType, FMode, Own)) return false;
    if (FReader && FFile.IsPendingByOthers(FSessionID, (Own & OwnPendingMark) != 0)) {
        ++FCounters.PendingRefusals;
        LockTraceNote("read-refused-pending");
        return false;
    }
    if (!FFile.SetLockByte(FSessionID, FLockType)) RaiseNative(20203, "Cannot set table lock");
    return true;
}

void TORQTableLockRequest::NoteRefusal(int32_t Round, uint32_t Own) {
    if (FPost && (Round >= 2 || FJoinNow) && (Own & OwnPendingMark) == 0 && FFile.SetPendingByte(FSessionID)) {
        FList.PendingSince.emplace_back(FTable, EngineTickCount());
        ++FCounters.PendingMarks;
        LockTraceNote("pending-mark");
    }
    if (FPost && !Overdue()) {
        const std::optional<int64_t> since = FList.PendingStart(FTable);
        if (since && EngineTickCount() - *since >= OverdueWaitMs && FFile.SetOverdueByte(FSessionID)) {
            LockTraceNote("overdue-mark");
            FList.OverdueTables.push_back(FTable);
            ++FCounters.OverdueMarks;
        }
    }
    if (FReader && !FReaderMarked && FFile.SetReaderWaitByte(FSessionID)) FReaderMarked = true;
}

bool TORQTableLockRequest::Overdue() const {
    return std::find(FList.OverdueTables.begin(), FList.OverdueTables.end(), FTable) != FList.OverdueTables.end();
}

void TORQTableLockRequest::End(bool Granted) {
    FCounters.LastRounds = FRounds;
    FSpan.SetDetail(FLockType + 10 * FRounds + (Granted ? 0 : 1000000));
    if (FReaderMarked) {
        FReaderMarked = false;
        FFile.ClearReaderWaitByte(FSessionID);
    }
    if (!FPost) return;
    if (FInWait) {
        for (auto& w : FList.PostWaits)
            if (w.first == FTable) w.second = FPriorRounds + FRounds;
    }
    if (Granted) {
        FCounters.LastPostRounds = FPriorRounds + FRounds;
        FManager.ClearPending(FList, FSessionID, FFile);
    } else if (!FInWait) {
        FManager.ClearPending(FList, FSessionID, FFile);
    }
}

bool TORQDatabaseTableLockManager::SetTableLock(int32_t SessionID, uint8_t LockType, uint8_t Mode, bool LockHeld,
                                                int32_t Delay, int32_t Tries, TORQTableLocksFile& LocksFile,
                                                bool WaitsTurn) {
    if (FPageManager->Exclusive()) return true;
    // Traced with the type, 10 x the rounds, and 1,000,000 more when refused.
    TORQWaitSpan span("lock", LockType);
    std::unique_lock guard(FCriticalSection, std::defer_lock);
    if (!LockHeld) guard.lock();
    TORQTableLockList& list = List(SessionID);
    if (LockType > MaxLockType) RaiseNative(20203, "Cannot set table lock");
    const int32_t table = LocksFile.GetLocksFileID();

    if (const int32_t at = list.Find(LockType, table); at >= 0) {
        // Edit locks do not nest: a second edit of the same table is refused.
        if (LockType == ltEdit) return false;
        ++list.Items[static_cast<std::size_t>(at)].UseCount;
        return true;
    }
    if (list.Covers(LockType, table)) {
        list.Add({LockType, table, 1, 0, 1, {}});
        return true;
    }
    TORQTableLockRequest request(*this, guard, span, SessionID, LockType, Mode, LocksFile, WaitsTurn);
    return request.Run(Delay, Tries);
}

void TORQDatabaseTableLockManager::BeginPostWait(int32_t SessionID, TORQTableLocksFile& LocksFile) {
    std::lock_guard guard(FCriticalSection);
    TORQTableLockList& list = List(SessionID);
    const int32_t table = LocksFile.GetLocksFileID();
    for (auto& w : list.PostWaits)
        if (w.first == table) return;
    list.PostWaits.emplace_back(table, 0);
}

void TORQDatabaseTableLockManager::EndPostWait(int32_t SessionID, TORQTableLocksFile& LocksFile) {
    std::lock_guard guard(FCriticalSection);
    TORQTableLockList& list = List(SessionID);
    const int32_t table = LocksFile.GetLocksFileID();
    std::erase_if(list.PostWaits, [&](const std::pair<int32_t, int32_t>& w) { return w.first == table; });
    ClearPending(list, SessionID, LocksFile);
}

bool TORQDatabaseTableLockManager::HoldsChangeLocks(int32_t SessionID) {
    std::lock_guard guard(FCriticalSection);
    const TORQTableLockList& list = List(SessionID);
    return std::any_of(list.Items.begin(), list.Items.end(),
                       [](const TORQTableLockEntry& E) { return E.LockType >= ltEdit; });
}

TORQLockCounters TORQDatabaseTableLockManager::Counters() const {
    std::lock_guard guard(const_cast<std::recursive_mutex&>(FCriticalSection));
    return FCounters;
}

bool TORQDatabaseTableLockManager::ReleaseTableLock(int32_t SessionID, uint8_t LockType, bool Force,
                                                    bool OnlyIfHeld, TORQTableLocksFile& LocksFile) {
    if (FPageManager->Exclusive()) return true;
    const TORQWaitSpan span("release", LockType);
    std::unique_lock guard(FCriticalSection);
    TORQTableLockList& list = List(SessionID);
    const int32_t table = LocksFile.GetLocksFileID();
    const int32_t at = list.Find(LockType, table);
    if (at < 0) {
        if (OnlyIfHeld) return true;
        RaiseNative(20202, "Cannot remove table lock. Lock not found");
    }
    TORQTableLockEntry& found = list.Items[static_cast<std::size_t>(at)];
    if (--found.UseCount > 0 && !Force) return true;
    TORQTableLockEntry entry = found;
    entry.UseCount = std::max(entry.UseCount + 1, 1);
    list.Delete(at);
    if (entry.FileByteHeld == 0) return true;

    auto putBack = [&] {
        entry.Mode = 1;
        list.Add(entry);
    };
    // The session's own exclusive lock is the whole-file lock: it already has the file to
    // itself, and asking again would only wait for itself.
    const bool fileHeld = LockType == ltExclusive || list.Holds(ltExclusive, table);
    // Hand-over: locks this one covered take their own bytes before it goes, under the
    // whole-file lock like any byte set.
    const bool handOver = std::any_of(list.Items.begin(), list.Items.end(), [&](const TORQTableLockEntry& e) {
        return e.TableKey == table && e.FileByteHeld == 0 && LockCovers(LockType, e.LockType);
    });
    if (handOver) {
        bool handedOver = fileHeld || LockFileWithRetries(LocksFile, guard);
        if (handedOver) {
            for (TORQTableLockEntry& other : list.Items) {
                if (other.TableKey != table || other.FileByteHeld != 0 || !LockCovers(LockType, other.LockType))
                    continue;
                const bool set = other.LockType == ltRecord ? LocksFile.SetRecordLockByte(SessionID, other.RecordID)
                                                            : LocksFile.SetLockByte(SessionID, other.LockType);
                if (!set) {
                    handedOver = false;
                    break;
                }
                other.FileByteHeld = 1;
            }
            if (!fileHeld) LocksFile.UnlockLocksFile();
        }
        if (!handedOver) {
            putBack();
            return false;
        }
    }

    if (LockType == ltRead && !fileHeld) {
        // The read lock of every single read goes with one unlock of its byte: freeing a
        // byte needs no test, and others see it held or free, never half of it.
        if (!LocksFile.ClearLockByte(SessionID, LockType)) {
            putBack();
            RaiseNative(20204, "Cannot unlock table");
        }
        return true;
    }
    for (int32_t attempt = 0; attempt < FileLockTries; ++attempt) {
        if (LockType == ltExclusive) {
            if (const auto mark = std::find(list.ExclusiveMarks.begin(), list.ExclusiveMarks.end(), table);
                mark != list.ExclusiveMarks.end()) {
                // Readers that see the mark wait for the whole-file lock: it goes first,
                // unless the session still waits for a post here.
                if (!list.IsPending(table) && !LocksFile.ClearPendingByte(SessionID)) {
                    putBack();
                    RaiseNative(20204, "Cannot unlock table");
                }
                list.ExclusiveMarks.erase(mark);
            }
            if (LocksFile.UnlockLocksFile()) return true;
        } else if (fileHeld || (attempt == 0 ? LockFileBriefly(LocksFile, guard) : LocksFile.LockLocksFile())) {
            // Busy for microseconds as a rule: asked again at once before the long waits,
            // through which this lock would keep everyone out.
            const bool cleared = LocksFile.ClearLockByte(SessionID, LockType);
            if (!fileHeld) LocksFile.UnlockLocksFile();
            if (!cleared) {
                putBack();
                RaiseNative(20204, "Cannot unlock table");
            }
            return true;
        }
        SleepOutside(guard, FileLockDelay);
    }
    putBack();
    return false;
}

bool TORQDatabaseTableLockManager::LockRecord(int32_t SessionID, TORQTableLocksFile& LocksFile, int32_t Delay,
                                              int32_t Tries, const TORQRecordID& RecordID) {
    const int64_t start = EngineTickCount();
    std::unique_lock guard(FCriticalSection);
    TORQTableLockList& list = List(SessionID);
    const int32_t table = LocksFile.GetLocksFileID();
    // One record lock per session and table.
    if (list.Holds(ltRecord, table)) return false;
    // Nobody else can edit the table: the list alone remembers the record.
    const int32_t inTransaction = list.Find(ltTransaction, table);
    if (list.Holds(ltExclusive, table) ||
        (inTransaction >= 0 && list.Items[static_cast<std::size_t>(inTransaction)].Mode == 0)) {
        list.Add({ltRecord, table, 1, 0, 1, RecordID});
        return true;
    }
    for (int32_t attempt = 0; attempt < Tries; ++attempt) {
        if (LocksFile.LockLocksFile()) {
            bool locked = false;
            try {
                if (!LocksFile.IsRecordLockedByOthers(SessionID, RecordID)) {
                    if (!LocksFile.SetRecordLockByte(SessionID, RecordID)) RaiseNative(20205, "Cannot lock record");
                    locked = true;
                }
            } catch (...) {
                LocksFile.UnlockLocksFile();
                throw;
            }
            LocksFile.UnlockLocksFile();
            if (locked) {
                list.Add({ltRecord, table, 1, 1, 1, RecordID});
                return true;
            }
        }
        SleepOutside(guard, Delay);
        if (EngineTickCount() - start >= int64_t{Delay} * Tries) break;
    }
    return false;
}

bool TORQDatabaseTableLockManager::UnlockRecord(int32_t SessionID, TORQTableLocksFile& LocksFile,
                                                const TORQRecordID&) {
    std::unique_lock guard(FCriticalSection);
    TORQTableLockList& list = List(SessionID);
    const int32_t at = list.Find(ltRecord, LocksFile.GetLocksFileID());
    if (at < 0) return false;
    const TORQTableLockEntry entry = list.Items[static_cast<std::size_t>(at)];
    list.Delete(at);
    if (entry.FileByteHeld == 0) return true;
    const bool fileHeld = list.Holds(ltExclusive, entry.TableKey);
    for (int32_t attempt = 0; attempt < FileLockTries; ++attempt) {
        if (fileHeld || LocksFile.LockLocksFile()) {
            const bool cleared = LocksFile.ClearRecordLockByte(SessionID);
            if (!fileHeld) LocksFile.UnlockLocksFile();
            if (!cleared) {
                list.Add(entry);
                RaiseNative(20206, "Cannot unlock record");
            }
            return true;
        }
        SleepOutside(guard, FileLockDelay);
    }
    // Still held on the file: the list keeps it, so a later unlock can clear it.
    list.Add(entry);
    return false;
}

bool TORQDatabaseTableLockManager::LockTablesForCommit(int32_t SessionID) {
    std::unique_lock guard(FCriticalSection);
    TORQTableLockList& list = List(SessionID);
    if (list.Count() == 0) return true;
    std::vector<int32_t> tables;
    for (const TORQTableLockEntry& e : list.Items)
        if (e.LockType == ltTransaction) tables.push_back(e.TableKey);
    bool ok = true;
    for (const int32_t table : tables) {
        if (list.Covers(ltPost, table)) continue;
        TORQTableLocksFile file(FPageManager);
        file.OpenLocksFile(table);
        if (!SetTableLock(SessionID, ltPost, 1, true, EditLockDelay, EditLockTries, file)) {
            ok = false;
            break;
        }
    }
    if (ok) return true;
    std::vector<int32_t> posted;
    for (const TORQTableLockEntry& e : list.Items)
        if (e.LockType == ltPost) posted.push_back(e.TableKey);
    for (const int32_t table : posted) {
        TORQTableLocksFile file(FPageManager);
        file.OpenLocksFile(table);
        ReleaseTableLock(SessionID, ltPost, false, false, file);
    }
    for (const TORQTableLockEntry& e : list.Items)
        if (e.LockType == ltPost) RaiseNative(20234, "Some table locks still exist");
    return false;
}

// A session whose records stay locked after the transaction keeps an edit lock on their
// tables. One that already holds an edit lock there keeps it as it is: asking for a
// second would be refused (edit locks do not nest) and strand every lock of the
// transaction.
bool TORQDatabaseTableLockManager::UnlockTransactionTables(int32_t SessionID) {
    std::unique_lock guard(FCriticalSection);
    TORQTableLockList& list = List(SessionID);
    if (list.Count() == 0) return true;
    std::vector<int32_t> recordTables;
    for (const TORQTableLockEntry& e : list.Items)
        if (e.LockType == ltRecord) recordTables.push_back(e.TableKey);
    for (const int32_t table : recordTables) {
        if (list.Holds(ltEdit, table)) continue;
        TORQTableLocksFile file(FPageManager);
        file.OpenLocksFile(table);
        if (!SetTableLock(SessionID, ltEdit, 1, true, EditLockDelay, EditLockTries, file)) return false;
    }
    std::vector<std::pair<uint8_t, int32_t>> ending;
    for (const TORQTableLockEntry& e : list.Items)
        if (e.LockType == ltTransaction || e.LockType == ltPost) ending.emplace_back(e.LockType, e.TableKey);
    for (const auto& [type, table] : ending) {
        TORQTableLocksFile file(FPageManager);
        file.OpenLocksFile(table);
        ReleaseTableLock(SessionID, type, true, false, file);
    }
    return true;
}

}  // namespace orq
