/*
 * Binds a named database to a session and opens the file through a TORQLocalSession handle, either
 * its own or one the session shares, asking for a password again when the connection reports
 * native error 30445. When a newly opened file needs repair, it offers conversion or repair and
 * then opens again. Open attaches the session, connects under the session lock and then resolves
 * leftover tables. Close tells the session, closes the registered datasets (queries first),
 * releases the handle and only then re-raises the first failure. FHandle, FHandleBorrowed and
 * OpenRefCount are the state that Open, Close and the transaction calls share.
 */
#include "engine/access/ORQDatabase.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "classlib/DB.h"
#include "engine/access/ORQLocalSession.h"
#include "engine/access/ORQUserInterface.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/storage/ORQDiskDatabase.h"
#include "engine/storage/ORQEngineState.h"
#include "engine/storage/ORQSecurity.h"

namespace orq {

using classlib::DatabaseError;
using classlib::DatabaseErrorFmt;
using classlib::TComponent;

const char* const TORQDatabase::RepairQuestion =
    "Database file was not correctly closed last time. Do you want to repair it?";
const char* const TORQDatabase::ConversionNotice =
    "Database file you are opening is of old format. It will be converted to the current Orquant Database format "
    "now. It is recommended to make a backup of the database before continuing.";

namespace {

bool FileExists(const std::string& Name) {
    // An empty name counts as absent, and the error_code overload turns a filesystem error into
    // false instead of an exception; a directory is not a regular file and so also answers false.
    if (Name.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(Name, ec);
}

// The handle's deleter: the last holder disconnects it. A failure to disconnect has no
// caller left to go to; the storage object frees the session's state all the same.
void FreeHandle(TORQLocalSession* Handle) {
    try {
        Handle->SetConnected(false);
    } catch (...) {
    }
    delete Handle;
}

}  // namespace

TORQDatabase::TORQDatabase(TComponent* AOwner) : TComponent(AOwner) {
    // The session is chosen in order: the owner itself when it is a session, then an auto-named
    // session among the owner's components, then the default session.
    TORQSession* session = dynamic_cast<TORQSession*>(AOwner);
    if (session == nullptr && AOwner != nullptr) {
        // The owner announced this component before it was a database (base constructor):
        // a session of the owner that makes its name automatically takes it here.
        for (int i = 0; i < AOwner->ComponentCount() && session == nullptr; ++i)
            if (auto* s = dynamic_cast<TORQSession*>(AOwner->Components(i)); s != nullptr && s->AutoSessionName())
                session = s;
    }
    // From here on FSession is never null in a constructed database.
    if (session == nullptr) session = &DefaultSession();
    FSession = session;
    FSessionName = session->SessionName();
    // FreeNotification makes Notification hear of this session's removal.
    FreeNotification(session);
    session->AddDatabase(this);
    if (!IsDesignTime() && AOwner != nullptr && AOwner->IsDesigning()) SetDesignTime(true);
}

TORQDatabase::~TORQDatabase() {
    // Destroying is marked before Close so that setters reached during teardown, such as
    // SetSessionName, skip reattaching.
    Destroying();
    try {
        Close();
    } catch (...) {
        // A destructor never throws; Close has freed the handle before passing a failure.
    }
    FDataSets.clear();
    if (FSession != nullptr) {
        // FSession is nulled before the removal calls, so nothing reached through them sees a
        // half-detached session.
        TORQSession* session = FSession;
        FSession = nullptr;
        RemoveFreeNotification(session);
        session->RemoveDatabase(this);
    }
}

std::string TORQDatabase::CurrentVersion() const { return "5.18 "; }

void TORQDatabase::SetConnected(bool Value) {
    if (IsLoading()) {
        // While streaming, the value is only recorded; Loaded acts on it.
        FStreamedConnected = Value;
        return;
    }
    if (Value == Connected()) return;
    if (Value)
        Open();
    else
        Close();
}

void TORQDatabase::Loaded() {
    TComponent::Loaded();
    // Without a streamed Connected, only an existing session of that name is looked up
    // (FindSession), and the session is not activated.
    if (FStreamedConnected)
        Open();
    else
        AttachSession(false);
}

void TORQDatabase::Notification(TComponent* AComponent, classlib::TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    // The default session's removal is ignored here; only other sessions trigger rebinding.
    if (Operation == classlib::TOperation::opRemove && AComponent != nullptr && AComponent == FSession &&
        !FSession->IsDefault())
        SessionDestroyed(FSession);
}

void TORQDatabase::SessionDestroyed(TORQSession* Dying) {
    // Close's failure is swallowed, then the database detaches and, once sessions have started,
    // rebinds to the list's default session when that is another session.
    if (FSession != Dying) return;
    try {
        Close();
    } catch (...) {
        // The session goes whatever its databases report; the handle is freed already.
    }
    FSession = nullptr;
    RemoveFreeNotification(Dying);
    Dying->RemoveDatabase(this);
    FSessionName.clear();
    if (SessionsStarted() && !Dying->IsDefault()) {
        TORQSession* def = SessionList().Default();
        if (def != nullptr && def != Dying) {
            FSession = def;
            FSessionName = def->SessionName();
            FreeNotification(def);
            def->AddDatabase(this);
        }
    }
}

// ---------------------------------------------------------------------------------
// Setters and guards

void TORQDatabase::SetDatabaseName(const std::string& Value) {
    if (IsLoading()) {
        FDatabaseName = Value;
        return;
    }
    if (Value == FDatabaseName) return;
    // At design time an open database is closed; at run time the change raises.
    CheckInactive();
    // This may delete an idle, session-made database of the same name before the new name is
    // taken.
    CheckDuplicateName(Value);
    FDatabaseName = Value;
}

void TORQDatabase::SetDatabaseFileName(const std::string& Value) {
    if (IsLoading()) {
        FDatabaseFileName = Value;
        return;
    }
    if (Value == FDatabaseFileName) return;
    // Unlike SetDatabaseName, changing the file closes the database instead of raising.
    Close();
    FDatabaseFileName = Value;
}

void TORQDatabase::SetSessionName(const std::string& Value) {
    if (IsLoading()) {
        FSessionName = Value;
        return;
    }
    // The inactive check runs before the equality test, so even setting the same name on an open
    // run-time database raises.
    CheckInactive();
    if (Value == FSessionName) return;
    FSessionName = Value;
    if (!IsDestroying()) AttachSession(false);
}

void TORQDatabase::SetKeepConnection(bool Value) {
    if (Value == FKeepConnection) return;
    FKeepConnection = Value;
    // Turning KeepConnection off closes only when no open references remain.
    if (!Value && OpenRefCount == 0) Close();
}

void TORQDatabase::CheckDatabaseName() const {
    // A database the session made itself may go unnamed.
    if (FDatabaseName.empty() && !OwnedBySession) DatabaseError("Database name missing", this);
}

void TORQDatabase::CheckInactive() {
    if (!Connected()) return;
    if (IsDesigning())
        Close();
    else
        DatabaseError("Cannot perform this operation on an open database", this);
}

void TORQDatabase::CheckClosed() const {
    if (Connected()) DatabaseError("Cannot perform this operation on an open database", this);
}

void TORQDatabase::CheckConnected() const {
    if (!Connected()) DatabaseError("Cannot perform this operation on a closed database", this);
}

void TORQDatabase::AttachSession(bool Activate) {
    TORQSessionList& list = SessionList();
    // With FindSession, a missing session leaves the current FSession in place.
    TORQSession* found = Activate ? &list.GetSession(FSessionName) : list.FindSession(FSessionName);
    if (found != nullptr && found != FSession) {
        if (FSession != nullptr) {
            RemoveFreeNotification(FSession);
            FSession->RemoveDatabase(this);
        }
        FSession = found;
        FreeNotification(found);
        found->AddDatabase(this);
        try {
            // On a name clash in the new session, the name is cleared and the error passes on; the
            // database stays attached to the new session.
            CheckDuplicateName(FDatabaseName);
        } catch (...) {
            FDatabaseName.clear();
            throw;
        }
    }
    if (Activate && FSession != nullptr) FSession->SetActive(true);
}

void TORQDatabase::CheckDuplicateName(const std::string& Name) {
    if (Name.empty() || FSession == nullptr) return;
    TORQSessionLock lock(*FSession);
    TORQDatabase* other = FSession->FindDatabase(Name);
    // Two databases that both share the handle may carry the same name.
    if (other == nullptr || other == this || (other->HandleShared && HandleShared)) return;
    // Only an idle database made by the session gives way; any other same-named one raises.
    if (!other->OwnedBySession || other->OpenRefCount != 0) DatabaseErrorFmt("Duplicate database name '%s'", {Name}, this);
    // An idle database the session made on demand gives way.
    delete other;
}

// ---------------------------------------------------------------------------------
// Handle

bool TORQDatabase::TakeSharedHandle() {
    if (FSession == nullptr) return false;
    std::shared_ptr<TORQLocalSession> shared = FSession->FindSharedHandle(FDatabaseName);
    if (!shared) return false;
    // The borrowed flag makes Close drop just this reference instead of disconnecting.
    FHandle = std::move(shared);
    FHandleBorrowed = true;
    return true;
}

void TORQDatabase::CreateSessionHandle() {
    // The FreeHandle deleter disconnects when the last holder of the handle lets go.
    std::shared_ptr<TORQLocalSession> handle(new TORQLocalSession, FreeHandle);
    handle->DatabaseName = FDatabaseName;
    handle->DatabaseFileName = FDatabaseFileName;
    handle->GetPasswordRecord()->Password = Password;
    handle->GetPasswordRecord()->Algorithm = EncryptionAlgorithm;
    handle->PageSize = PageSize;
    handle->PagesPerExtent = PagesPerExtent;
    handle->MaxConnections = MaxConnections;
    // A read-only forced by an earlier repair-needing open is not carried into the new handle;
    // only a read-only the caller asked for is. Example: FReadOnly true with FReadOnlyForRepair
    // true gives ReadOnly 0.
    handle->ReadOnly = FReadOnly && !FReadOnlyForRepair ? 1 : 0;
    handle->Exclusive = Exclusive ? 1 : 0;
    handle->MultiUser = MultiUser ? 1 : 0;
    // The session name goes to the handle only for multi-user access.
    if (MultiUser) handle->SessionName = FSessionName;
    FHandle = std::move(handle);
    FHandleBorrowed = false;
}

void TORQDatabase::FreeSessionHandle() {
    // The handle is moved out first, so FHandle is empty even when SetConnected throws.
    std::shared_ptr<TORQLocalSession> handle = std::move(FHandle);
    FHandle.reset();
    FHandleBorrowed = false;
    if (!handle) return;
    // The last holder disconnects here, so its failure reaches the caller; a handle that
    // borrowers still use is only let go.
    if (handle.use_count() == 1) handle->SetConnected(false);
}

// ---------------------------------------------------------------------------------
// Prompts

bool TORQDatabase::AskPassword() {
    // An OnPassword handler decides alone; without one, silent mode refuses, and the dialog edits
    // a copy, so a cancelled dialog leaves Password unchanged.
    if (OnPassword) {
        bool proceed = false;
        OnPassword(this, proceed);
        return proceed;
    }
    if (SilentMode) return false;
    std::string typed = Password;
    if (!UserInterface().PasswordDialog("", typed)) return false;
    Password = typed;
    return true;
}

void TORQDatabase::AskRepair(bool& DoRepair) {
    // A handler is asked even during repair; otherwise a repair already running declines a nested
    // one.
    if (OnNeedRepair) {
        OnNeedRepair(this, DoRepair);
        return;
    }
    if (InRepair) {
        DoRepair = false;
        return;
    }
    DoRepair = UserInterface().Confirm(RepairQuestion);
}

void TORQDatabase::ConfirmConversion(bool& DoConvert) {
    // Conversion is refused during repair; otherwise, after the notice, it always proceeds.
    if (InRepair) {
        DoConvert = false;
        return;
    }
    UserInterface().ShowInformation(ConversionNotice);
    DoConvert = true;
}

// ---------------------------------------------------------------------------------
// Open and close

void TORQDatabase::Open() {
    if (FHandle) return;
    const bool designing = IsDesigning();
    try {
        CheckDatabaseName();
        AttachSession(true);
        // A taken shared handle returns at once, skipping OpenLocked, ResolveLeftoverTables and
        // the dbOpen notification.
        if (HandleShared && TakeSharedHandle()) return;
        {
            // OpenLocked runs under the session lock; ResolveLeftoverTables runs after the lock is
            // released.
            TORQSessionLock lock(*FSession);
            OpenLocked(designing);
        }
        ResolveLeftoverTables();
    } catch (...) {
        // After any failed open the component is closed.
        if (FHandle) {
            try {
                FreeSessionHandle();
            } catch (...) {
            }
        }
        // When designing, the failure is shown rather than raised, and the database stays closed.
        if (!designing) throw;
        UserInterface().ShowError(ExceptionText(std::current_exception()));
    }
}

void TORQDatabase::OpenLocked(bool Designing) {
    // The repair results describe only the latest open.
    RepairRanAtOpen = false;
    RepairTextAtOpen.clear();
    // Reserved database names skip the rebuild and file-existence checks.
    const bool reserved = IsReservedDatabaseName(FDatabaseName);
    if (!reserved) {
        CheckNoRebuildOfFile();
        if (OwnedBySession) {
            if (!FileExists(FDatabaseFileName))
                DatabaseErrorFmt("Database '%s' is not open and names no file", {FDatabaseName}, this);
        } else if (!FileExists(FDatabaseFileName)) {
            DatabaseErrorFmt("Database file '%s' does not exist", {FDatabaseFileName}, this);
        }
    }
    // Each attempt builds a fresh handle from the current Password; a failed connect or repair
    // frees it. A 30445 failure loops only when AskPassword supplies a new password, and a
    // declined prompt re-raises.
    for (;;) {
        try {
            CreateSessionHandle();
            try {
                FHandle->SetConnected(true);
                // The repair prompt is skipped in silent mode and at design time, and the file
                // then opens read-only below.
                if (FHandle->NeedsRepair != 0 && !SilentMode && !IsDesignTime()) HandleNeedsRepair();
            } catch (...) {
                FreeSessionHandle();
                throw;
            }
            break;
        } catch (const EORQException& e) {
            if (e.NativeError() == 30445 && AskPassword()) continue;
            throw;
        }
    }
    if (!Designing) {
        // A file left needing repair opens for reading: its commits are refused anyway.
        const bool asked = FReadOnly && !FReadOnlyForRepair;
        // Example: the caller did not ask (FReadOnly false), the file needs repair and the handle
        // is writable, so FReadOnly becomes true and FReadOnlyForRepair true. Had the caller
        // asked, FReadOnlyForRepair would be false.
        FReadOnly = FHandle->ReadOnly != 0 || FHandle->NeedsRepair != 0;
        FReadOnlyForRepair = FReadOnly && !asked && FHandle->ReadOnly == 0;
    }
    // The settings are read back from the file as opened, and the copies record them as they were
    // at connect time.
    EncryptionAlgorithm = FHandle->GetPasswordRecord()->Algorithm;
    PageSize = FHandle->PageSize;
    PagesPerExtent = FHandle->PagesPerExtent;
    MaxConnections = FHandle->MaxConnections;
    FAlgorithmAtConnect = EncryptionAlgorithm;
    FPageSizeAtConnect = PageSize;
    FPagesPerExtentAtConnect = PagesPerExtent;
    FMaxConnectionsAtConnect = MaxConnections;
    FSession->DBNotification(dbOpen, this);
}

void TORQDatabase::HandleNeedsRepair() {
    TORQDiskDatabaseData* disk = FHandle->DiskDatabaseData();
    // Without disk data or a page manager, nothing is asked.
    if (disk == nullptr || disk->DiskPageManager() == nullptr) return;
    const double version = disk->DiskPageManager()->Version();
    bool yes = false;
    // Written as a negation, so a version that does not compare (NaN) also counts as old and leads
    // to conversion.
    if (!(version >= MinimumFileVersion))
        ConfirmConversion(yes);
    else
        AskRepair(yes);
    if (!yes) return;
    // The handle is freed before RepairDatabase runs, and a new one is connected afterwards.
    FreeSessionHandle();
    const bool saved = InRepair;
    // InRepair makes the prompts reached during the repair decline; it is restored on both paths.
    InRepair = true;
    try {
        std::string errorText;
        RepairDatabase(errorText);
        RepairRanAtOpen = true;
        RepairTextAtOpen = errorText;
        if (!errorText.empty()) UserInterface().ShowWarning(errorText);
    } catch (...) {
        InRepair = saved;
        // Any failure of the repair is replaced by native error 20238, and the original error is
        // not kept.
        RaiseNative(20238,
                    "Cannot convert database to the new format. Please contact your system administrator with this "
                    "issue");
    }
    InRepair = saved;
    CreateSessionHandle();
    // A failure here reaches OpenLocked's catch, which frees the handle.
    FHandle->SetConnected(true);
}

void TORQDatabase::Close() {
    if (!FHandle) return;
    // The session hears of the close before any dataset is closed.
    if (FSession != nullptr) FSession->DBNotification(dbClose, this);
    std::exception_ptr failure;
    // Every step runs whatever fails earlier: datasets are closed, the handle is dropped and
    // OpenRefCount is zeroed, and only then is the first failure re-raised.
    try {
        CloseDataSets();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (FHandleBorrowed) {
            FHandle.reset();
            FHandleBorrowed = false;
        } else {
            FreeSessionHandle();
        }
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    FHandle.reset();
    OpenRefCount = 0;
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------
// Datasets and catalog

void TORQDatabase::AddDataSet(classlib::TDataSet* DataSet) {
    // A record stored in the source after its table was copied would vanish with the
    // replacement.
    if (!FRebuildOperation.empty() && DataSet != nullptr &&
        std::find(FRebuildDataSets.begin(), FRebuildDataSets.end(), DataSet) == FRebuildDataSets.end())
        RaiseNativeFmt(31462, "Database '%s' is busy: %s is running", {FDatabaseName, FRebuildOperation});
    // A dataset already in the list is not added again.
    if (DataSet != nullptr && std::find(FDataSets.begin(), FDataSets.end(), DataSet) == FDataSets.end())
        FDataSets.push_back(DataSet);
}

// std::erase removes every occurrence of the dataset.
void TORQDatabase::RemoveDataSet(classlib::TDataSet* DataSet) { std::erase(FDataSets, DataSet); }

void TORQDatabase::CloseDataSets() {
    std::exception_ptr failure;
    auto closeOne = [&](classlib::TDataSet* ds) {
        try {
            ds->Close();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        // A dataset leaves the list on closing; one that did not is taken out here, so the
        // walk always ends.
        RemoveDataSet(ds);
    };
    // All query datasets are closed before any table, and the rest are then closed from the back
    // of the list.
    for (;;) {
        auto it = std::find_if(FDataSets.begin(), FDataSets.end(), [](classlib::TDataSet* ds) {
            auto* link = dynamic_cast<TORQSessionDataSet*>(ds);
            return link != nullptr && link->IsQuery();
        });
        if (it == FDataSets.end()) break;
        closeOne(*it);
    }
    while (!FDataSets.empty()) closeOne(FDataSets.back());
    if (failure) std::rethrow_exception(failure);
}

bool TORQDatabase::InTransaction() const { return FHandle && FHandle->InTransaction != 0; }

bool TORQDatabase::MarkNeedsRepair() {
    CheckConnected();
    TORQDiskDatabaseData* disk = FHandle->DiskDatabaseData();
    TORQDiskPageManager* pages = disk != nullptr ? disk->DiskPageManager() : nullptr;
    // False when there is no disk page manager, as with an in-memory database.
    if (pages == nullptr) return false;
    if (pages->DatabaseFile().AccessMode() != 1)
        RaiseNativeFmt(30962, "Cannot write to database '%s': it is open read-only", {FDatabaseFileName});
    // Part 1 as the file holds it, its state byte 1, written back under the header lock
    // the way a commit writes it, then synced: a commit's state mark.
    if (!RetryWithSleep(TORQDiskPageManager::LockTries, TORQDiskPageManager::LockDelay,
                        [pages] { return pages->LockHeader(); }))
        RaiseNative(20230, "Database is locked");
    // The header lock is released on both the failing and the succeeding path.
    try {
        pages->ReadHeader();
        pages->GetHeaderBuffer()[TORQDiskPageManager::hState] = 1;
        pages->WriteHeader(false);
        if (pages->CommitBarriers) pages->DatabaseFile().FlushFileBuffers();
    } catch (...) {
        pages->UnlockHeader();
        throw;
    }
    pages->UnlockHeader();
    // The handle's flag is set only after the mark has been written.
    FHandle->NeedsRepair = 1;
    return true;
}

void TORQDatabase::StartTransaction() {
    CheckConnected();
    // Nested transactions are refused.
    if (InTransaction()) classlib::DatabaseError("Database is already within a transaction");
    FHandle->StartTransaction();
}

void TORQDatabase::Commit(bool Flush) {
    CheckConnected();
    // A recorded undo failure blocks every commit until Rollback clears it.
    if (!FHandle->UndoFailure.empty()) RaiseNative(30950, FHandle->UndoFailure);
    FHandle->Commit(Flush);
}

void TORQDatabase::Rollback() {
    CheckConnected();
    FHandle->Rollback();
    FHandle->UndoFailure.clear();
}

void TORQDatabase::GetTableNames(std::vector<std::string>& List) {
    List.clear();
    // A database opened just to read the names is closed again; one that was already open stays
    // open.
    const bool wasClosed = !Connected();
    if (wasClosed) Open();
    auto reclose = [&] {
        if (!wasClosed) return;
        try {
            Close();
        } catch (...) {
            // The names were read; a failing close of the connection made for them is
            // not this call's result.
        }
    };
    try {
        if (FHandle) FHandle->GetTablesList(List);
    } catch (...) {
        reclose();
        throw;
    }
    reclose();
}

bool TORQDatabase::TableExists(const std::string& Name) {
    // Unlike GetTableNames, this leaves a database it opened still open.
    if (!Connected()) Open();
    return FHandle ? FHandle->TableExists(Name) : false;
}

}  // namespace orq
