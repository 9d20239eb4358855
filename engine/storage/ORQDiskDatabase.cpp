/*
 * Runs one disk database file for every session of the process that connects to it. The first
 * ConnectSession opens the file through Open, which builds the page manager, system directory,
 * sessions file, catalog and, in multi-user mode only, the table lock manager; the last
 * DisconnectSession closes it all again through Close. Every public call first takes
 * LockSection(), and catalog calls then take the nesting tables lock (TTablesLock) before
 * ChangeCatalog reloads, changes, saves and commits for the system session. Commit checks the
 * tables, takes the post locks, commits through the base class and then tells every disk table
 * that the session committed.
 */
#include "engine/storage/ORQDiskDatabase.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>

#include "engine/foundation/ORQExcept.h"
#include "engine/storage/ORQCursor.h"
#include "engine/storage/ORQDiskTable.h"
#include "engine/storage/ORQEngineState.h"
#include "engine/storage/ORQSecurity.h"
#include "engine/storage/ORQTableData.h"

namespace orq {

namespace {

// The session whose pages carry directory and catalog changes; each such change is committed for
// it at once, apart from any user session.
constexpr int32_t SessionSystem = -2;

}  // namespace

// Pairs with the LockAllTables of the constructor; when scopes nest this only lowers the count, so
// only the outermost scope releases the byte.
TORQDiskDatabaseData::TTablesLock::~TTablesLock() {
    try {
        FDatabase.UnlockAllTables();
    } catch (...) {
        // Leaving after another failure, which is the one the caller sees; otherwise the byte
        // goes with the file's handle at the latest.
    }
}

// Defaults that stay in force until CreateDatabase or Open replace them with the file's own
// figures.
TORQDiskDatabaseData::TORQDiskDatabaseData() {
    MaxConnections = 500;
    PageSize = 4096;
    PagesPerExtent = 8;
}

TORQDiskDatabaseData::~TORQDiskDatabaseData() {
    try {
        Close();
    } catch (...) {
        // A destructor never throws; the file's handle goes with the page manager.
    }
}

void TORQDiskDatabaseData::CheckOpen() const {
    if (!FPageManager) RaiseNativeFmt(30964, "Database '%s' is not open", {DatabaseName});
}

void TORQDiskDatabaseData::CheckWritable() const {
    CheckOpen();
    if (ReadOnly != 0)
        RaiseNativeFmt(30962, "Cannot write to database '%s': it is open read-only (another process holds it)",
                       {DatabaseName});
}

// The manager is moved into FPageManager before anything is read from the file, so the Close of
// the catch block can close the file again. The readOnly local is written back to ReadOnly after
// the file opens, so the object keeps the mode the open reported.
bool TORQDiskDatabaseData::Open(TORQBaseSession* Session, bool Exclusive) {
    auto manager = std::make_unique<TORQDiskPageManager>();
    manager->CommitBarriers = CommitBarriers;
    manager->HoldMapChanges = true;
    bool multiUser = Session->MultiUser != 0;
    bool readOnly = ReadOnly != 0;
    const bool needsRepair = manager->OpenDatabaseFile(DatabaseName, Password, multiUser, Exclusive, readOnly);
    FPageManager = std::move(manager);
    PageManager = FPageManager.get();
    EngineValue = multiUser ? 1 : 0;
    ReadOnly = readOnly ? 1 : 0;
    try {
        Password = FPageManager->GetPassword();
        PageSize = FPageManager->PageSize;
        PagesPerExtent = FPageManager->PagesPerExtent();
        FDirectory = std::make_unique<TORQSystemDirectory>(*FPageManager);
        FDirectory->LoadDirectory();
        // Both directory entries must exist before anything is built on them; 30965 names the
        // sessions file when both are missing.
        const int32_t sessionsPage = FDirectory->FindEntry(DirectoryActiveSessions);
        const int32_t catalogPage = FDirectory->FindEntry(DirectoryTableList);
        if (sessionsPage < 0 || catalogPage < 0)
            RaiseNativeFmt(30965, "Database '%s' is damaged: its system directory lacks the %s", {DatabaseName,
                           std::string_view(sessionsPage < 0 ? "sessions file" : "table catalog")});
        FSessionsFile = std::make_unique<TORQActiveSessionsFile>(FPageManager.get());
        FSessionsFile->OpenSessionsFile(sessionsPage);
        MaxConnections = FSessionsFile->ConnectionCount();
        // Raised before the catalog is read, so a look-up answer kept from before this open no
        // longer counts as current.
        ++FCatalogChanges;
        FCatalog = std::make_unique<TORQTableListFile>(*FPageManager);
        FCatalog->OpenCatalog(catalogPage);
        FCatalog->LoadCatalog();
        // Sized by the file's session count, which only multi-user numbers are bounded by;
        // single-user never creates it.
        if (multiUser) FLockManager = std::make_unique<TORQDatabaseTableLockManager>(MaxConnections, FPageManager.get());
    } catch (...) {
        // Tears down whatever was built, the file included, so a failed open leaves the object
        // closed.
        Close();
        throw;
    }
    // Set only once the open succeeded; each connecting session copies it into NeedsRepair.
    FNeedsRepair = needsRepair ? 1 : 0;
    return needsRepair;
}

// Table data objects go first, the sessions file next (a failed close is ignored), and the page
// manager last. It is moved out before CloseDatabaseFile, so even if that close throws, the
// manager is destroyed and the object reads as closed.
void TORQDiskDatabaseData::Close() {
    std::lock_guard guard(LockSection());
    // Table data objects point at the page manager: none may outlive it.
    while (TableDataCount() > 0) FreeTableData(TableDataAt(TableDataCount() - 1));
    FParked.clear();
    FLockManager.reset();
    FCatalog.reset();
    if (FSessionsFile) {
        try {
            FSessionsFile->CloseSessionsFile();
        } catch (...) {
            // Its bytes go with the file's handle below.
        }
        FSessionsFile.reset();
    }
    FDirectory.reset();
    FSingleUserLockTaken = 0;
    FTablesLockCount = 0;
    PageManager = nullptr;
    if (!FPageManager) return;
    std::unique_ptr<TORQDiskPageManager> manager = std::move(FPageManager);
    manager->CloseDatabaseFile();
}

// Replaces any state already parked for the same table id.
void TORQDiskDatabaseData::ParkTable(int32_t TableID, TParkedTable&& State) {
    std::lock_guard guard(LockSection());
    FParked[TableID] = std::move(State);
}

// The state is moved out and erased, so each parked state is handed out only once.
bool TORQDiskDatabaseData::UnparkTable(int32_t TableID, TParkedTable& State) {
    std::lock_guard guard(LockSection());
    auto it = FParked.find(TableID);
    if (it == FParked.end()) return false;
    State = std::move(it->second);
    FParked.erase(it);
    return true;
}

// Lowest number no listed session holds: with sessions 0, 1 and 3 it answers 2. The loop ends
// because the list is finite.
int32_t TORQDiskDatabaseData::FreeSingleUserNumber() const {
    for (int32_t n = 0;; ++n)
        if (std::none_of(Sessions.begin(), Sessions.end(), [n](const TORQBaseSession* s) { return s->SessionID == n; }))
            return n;
}

// Multi-user frees the session's own byte. Single-user releases the lock on all session bytes, and
// only when the last session leaves and this process holds that lock.
void TORQDiskDatabaseData::ReleaseSessionNumber(int32_t Number, bool LastSession) {
    if (IsMultiUser()) {
        FSessionsFile->DisconnectSession(Number);
    } else if (FSingleUserLockTaken != 0 && LastSession) {
        FSessionsFile->UnlockAllSessions();
        FSingleUserLockTaken = 0;
    }
}

void TORQDiskDatabaseData::ConnectSession(TORQBaseSession* Session) {
    std::lock_guard guard(LockSection());
    // A session that is already listed connects again without any effect.
    if (std::find(Sessions.begin(), Sessions.end(), Session) != Sessions.end()) return;
    const bool opened = !FPageManager;
    if (opened) {
        Open(Session, Session->Exclusive != 0);
        // The first session takes the mode the open settled on, so the check below passes for it.
        Session->MultiUser = EngineValue != 0 ? 1 : 0;
    }
    int32_t claimed = -1;
    try {
        // Later sessions must match the open file's mode.
        if ((Session->MultiUser != 0) != IsMultiUser())
            RaiseNative(20235, "Cannot open database in multi-user and signle-user mode at the same time");
        int32_t number = 0;
        if (IsMultiUser()) {
            number = FSessionsFile->ConnectSession();
            claimed = number;
        } else {
            number = FreeSingleUserNumber();
            if (FSingleUserLockTaken == 0) {
                // Taken once per process; later single-user sessions find it held and only get a
                // number.
                if (FSessionsFile->LockAllSessions()) {
                    FSingleUserLockTaken = 1;
                } else if (ReadOnly == 0) {
                    // Another process has the file: read-only from now on, enforced by a
                    // handle that cannot write. Only the first session can get here.
                    ReadOnly = 1;
                    // The exclusive flag of the current handle is kept for the read-only reopen;
                    // Close clears it along with the manager.
                    const bool exclusive = FPageManager->Exclusive();
                    Close();
                    Open(Session, exclusive);
                }
            }
        }
        Session->NeedsRepair = FNeedsRepair;
        Session->SessionID = number;
        Sessions.push_back(Session);
    } catch (...) {
        try {
            if (claimed >= 0) FSessionsFile->DisconnectSession(claimed);
        } catch (...) {
            // The byte goes with the file's handle when the file closes below.
        }
        if (Sessions.empty()) Close();
        throw;
    }
}

void TORQDiskDatabaseData::DisconnectSession(TORQBaseSession* Session) {
    std::lock_guard guard(LockSection());
    if (std::find(Sessions.begin(), Sessions.end(), Session) == Sessions.end()) return;
    // The session leaves the list whatever fails on the way: its owner frees it after this
    // call, and a listed session would be read again by the next connect.
    std::exception_ptr failure;
    // The session's own rollback and the database rollback both run; the first failure is kept and
    // raised only after the session has left the list.
    if (Session->InTransaction != 0) {
        try {
            Session->Rollback();
        } catch (...) {
            failure = std::current_exception();
        }
        // Whatever the session's own rollback did: its pages and transaction locks go.
        try {
            Rollback(Session->SessionID);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        Session->InTransaction = 0;
    }
    // Its allocation list goes with it (when empty) while the session's number is still held.
    if (IsMultiUser() && FPageManager) FPageManager->CloseList(Session->SessionID);
    try {
        // Counted before the erase below: a size of 1 means this session is the last.
        ReleaseSessionNumber(Session->SessionID, Sessions.size() == 1);
    } catch (...) {
        // At design time a failure to release the number is not raised.
        if (!IsDesignTime() && !failure) failure = std::current_exception();
    }
    std::erase(Sessions, Session);
    if (Sessions.empty()) {
        try {
            Close();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void TORQDiskDatabaseData::GetTablesList(std::vector<std::string>& List) {
    std::lock_guard guard(LockSection());
    CheckOpen();
    TTablesLock tables(*this);
    FCatalog->GetTablesList(List);
}

void TORQDiskDatabaseData::CreateDatabase() {
    std::lock_guard guard(LockSection());
    // A file this object holds open cannot be created over.
    if (FPageManager) RaiseNativeFmt(10461, "Error - database file %s is in use.", {DatabaseName});
    // A sessions file without bytes could never be connected to in multi-user mode.
    if (MaxConnections < 1)
        RaiseNativeFmt(30967, "Cannot create database '%s': the number of allowed connections must be at least 1, not %d",
                       {DatabaseName, MaxConnections});
    // A local manager: the new file is closed again whether the creation succeeds or fails, and a
    // session's later connect reopens it.
    TORQDiskPageManager manager;
    manager.CommitBarriers = CommitBarriers;
    manager.CreateDatabaseFile(DatabaseName, Password, static_cast<uint16_t>(PagesPerExtent),
                               static_cast<uint16_t>(PageSize));
    try {
        TORQSystemDirectory directory(manager);
        TORQActiveSessionsFile sessions(&manager);
        TORQTableListFile catalog(manager);
        directory.CreateDirectory();
        directory.AddEntry(DirectoryActiveSessions, sessions.CreateSessionsFile(MaxConnections));
        directory.AddEntry(DirectoryTableList, catalog.CreateCatalog());
        directory.SaveDirectory();
        // Directory, sessions file and catalog reach the file together in this one commit.
        manager.CommitSession(SessionSystem);
    } catch (...) {
        manager.CloseDatabaseFile();
        throw;
    }
    manager.CloseDatabaseFile();
}

TORQTableData* TORQDiskDatabaseData::CreateTableData(TORQCursor* Cursor) {
    std::lock_guard guard(LockSection());
    CheckOpen();
    auto table = std::make_unique<TORQDiskTableData>(this);
    if (Cursor != nullptr) table->TableName = Cursor->TableName;
    TORQDiskTableData* result = table.get();
    // The list takes ownership; Close frees every listed object.
    AddTableData(table.release());
    return result;
}

int32_t TORQDiskDatabaseData::GetNextObjectID() {
    std::lock_guard guard(LockSection());
    CheckOpen();
    return FPageManager->GetNextObjectID();
}

void TORQDiskDatabaseData::Commit(int32_t SessionID, bool Flush) {
    std::lock_guard guard(LockSection());
    CheckWritable();
    // A change that failed midway left part of itself in the session's pages.
    for (int32_t i = 0; i < TableDataCount(); ++i)
        if (auto* t = dynamic_cast<TORQDiskTableData*>(TableDataAt(i)); t != nullptr && t->HasFailedChange(SessionID))
            RaiseNativeFmt(31020,
                           "Cannot commit changes of table '%s': an earlier change failed and must be rolled back",
                           {t->TableName});
    // The post locks are taken before any page is written, so a 20233 leaves the session's pages
    // uncommitted.
    if (FLockManager && !FLockManager->LockTablesForCommit(SessionID))
        RaiseNative(20233, "Cannot commit changes. Locks of modified tables failed");
    // If the count moved by the time a failure arrives, part of the session's pages were already
    // written.
    const uint64_t commits = CommitWriteCount();
    try {
        TORQDatabaseData::Commit(SessionID, Flush);
    } catch (...) {
        // A commit that began writing took part of the session's pages with it: the rest
        // alone must never be committed.
        if (CommitWriteCount() != commits)
            for (int32_t i = 0; i < TableDataCount(); ++i)
                if (auto* t = dynamic_cast<TORQDiskTableData*>(TableDataAt(i)))
                    t->RefuseCommitUntilRollback(SessionID);
        throw;
    }
    // Runs only after the commit succeeded, so the tables let the other sessions' changes in
    // again.
    for (int32_t i = 0; i < TableDataCount(); ++i)
        if (auto* t = dynamic_cast<TORQDiskTableData*>(TableDataAt(i))) t->SessionCommitted(SessionID);
    // With barriers on, the commit synced the file already.
    if (Flush && !CommitBarriers) FPageManager->DatabaseFile().FlushFileBuffers();
    // Transaction locks are released last; after a failed commit they stay until Rollback releases
    // them.
    if (FLockManager) FLockManager->UnlockTransactionTables(SessionID);
}

void TORQDiskDatabaseData::Rollback(int32_t SessionID) {
    std::lock_guard guard(LockSection());
    if (FLockManager) FLockManager->UnlockTransactionTables(SessionID);
    TORQDatabaseData::Rollback(SessionID);
}

// Takes no section lock and does nothing while closed.
void TORQDiskDatabaseData::FlushBuffers() {
    if (FPageManager) FPageManager->DatabaseFile().FlushFileBuffers();
}

bool TORQDiskDatabaseData::IsEncrypted() {
    std::lock_guard guard(LockSection());
    return FPageManager && FPageManager->IsEncrypted();
}

uint8_t TORQDiskDatabaseData::GetRecoveryMode() {
    std::lock_guard guard(LockSection());
    CheckOpen();
    return FPageManager->FreeSpaceManager()->RecoveryMode;
}

void TORQDiskDatabaseData::SetRecoveryMode(uint8_t Value) {
    std::lock_guard guard(LockSection());
    CheckOpen();
    FPageManager->FreeSpaceManager()->RecoveryMode = Value;
}

void TORQDiskDatabaseData::ShrinkDatabaseFile() {
    std::lock_guard guard(LockSection());
    CheckWritable();
    FPageManager->ShrinkFile();
}

void TORQDiskDatabaseData::LockAllTables() {
    std::lock_guard guard(LockSection());
    CheckOpen();
    // Nested calls only count, with no file access.
    if (FTablesLockCount > 0) {
        ++FTablesLockCount;
        return;
    }
    TORQDiskPageManager* manager = FPageManager.get();
    // Only the outermost call touches the file, retrying LockTries times LockDelay apart; the
    // count is set only on success, so a failure leaves it at 0.
    if (!RetryWithSleep(TORQDiskPageManager::LockTries, TORQDiskPageManager::LockDelay,
                        [manager] { return manager->LockTables(); }))
        RaiseNative(20210, "Database tables are locked");
    FTablesLockCount = 1;
}

void TORQDiskDatabaseData::UnlockAllTables() {
    std::lock_guard guard(LockSection());
    if (FTablesLockCount > 1) {
        --FTablesLockCount;
        return;
    }
    // Raises when nothing is held, the file is closed or the byte cannot be released; the count
    // stays at 1 after a failed release.
    if (FTablesLockCount == 0 || !FPageManager || !FPageManager->UnlockTables())
        RaiseNative(20211, "Cannot unlock database tables");
    FTablesLockCount = 0;
}

void TORQDiskDatabaseData::ChangeCatalog(const std::function<void()>& Change) {
    // Counted before the change runs, so a failed change counts as well.
    ++FCatalogChanges;
    FCatalog->LoadCatalog();
    try {
        Change();
        FCatalog->SaveCatalog();
        FPageManager->CommitSession(SessionSystem);
    } catch (...) {
        // Nothing half-saved stays for the next look-up: the system session's pages go and
        // the catalog is read again as the file has it.
        try {
            // The system session's uncommitted pages are dropped before the reload, so the reload
            // sees only what the file has committed.
            FPageManager->RollbackSession(SessionSystem);
            FCatalog->LoadCatalog();
        } catch (...) {
            // The first failure is the one the caller sees; the next change reloads.
        }
        throw;
    }
}

void TORQDiskDatabaseData::AddTable(int32_t TableID, std::string_view Name, int32_t LocksPage, int32_t StatePage,
                                    int32_t MetaDataPage) {
    std::lock_guard guard(LockSection());
    // Checked before CheckWritable, so a closed database answers 30966 rather than 30964.
    if (!FCatalog) RaiseNative(30966, "Pointer is nil");
    CheckWritable();
    TTablesLock tables(*this);
    ChangeCatalog([&] { FCatalog->AddTable(Name, TableID, LocksPage, StatePage, MetaDataPage); });
}

void TORQDiskDatabaseData::FindTable(std::string_view Name, int32_t& TableID, int32_t& LocksPage, int32_t& StatePage,
                                     int32_t& MetaDataPage) {
    // A look-up needs no write access and works on a read-only file too.
    std::lock_guard guard(LockSection());
    if (!FCatalog) RaiseNative(20129, "Pointer is nil");
    TTablesLock tables(*this);
    FCatalog->LoadCatalog();
    FCatalog->GetTable(Name, TableID, MetaDataPage, StatePage, LocksPage);
}

void TORQDiskDatabaseData::DeleteTable(std::string_view Name) {
    std::lock_guard guard(LockSection());
    // Same order as AddTable: section lock, open check, write check, tables lock, then the
    // committed change.
    if (!FCatalog) RaiseNative(20130, "Pointer is nil");
    CheckWritable();
    TTablesLock tables(*this);
    ChangeCatalog([&] { FCatalog->DeleteTable(Name); });
}

void TORQDiskDatabaseData::RenameTable(std::string_view OldName, std::string_view NewName) {
    std::lock_guard guard(LockSection());
    // A rename is committed like any other catalog change, under the tables lock, before that lock
    // is left.
    if (!FCatalog) RaiseNative(20131, "Pointer is nil");
    CheckWritable();
    TTablesLock tables(*this);
    ChangeCatalog([&] { FCatalog->RenameTable(OldName, NewName); });
}

}  // namespace orq
