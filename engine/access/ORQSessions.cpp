/*
 * Starts and stops the engine under one global mutex, keeping a single session list whose first
 * session becomes the default one that the list owns. A session adds itself to the list when it is
 * made and leaves it when it is destroyed or when the engine stops; StartEngine must therefore run
 * before any session exists. Activating a session gives it a component manager (the shared one for
 * the default session, its own for any other) and publishes it as the current manager;
 * deactivating closes or frees its databases and hands the current manager back to the default
 * session's. Databases opened by name through a session are reference-counted and are freed or
 * closed when the count reaches zero. Automatic session names take numbers from a bit vector kept
 * in the list.
 */
#include "engine/access/ORQSessions.h"

#include <algorithm>
#include <atomic>

#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQMain.h"
#include "engine/foundation/ORQCollation.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/storage/ORQEngineState.h"

namespace orq {

using classlib::DatabaseError;
using classlib::DatabaseErrorFmt;
using classlib::TComponent;

namespace {

// std::mutex and raw pointers have constant initialisers: nothing here runs before main.
constinit std::mutex GEngineMutex;
// Only StartEngine and StopEngine write this, and both hold GEngineMutex; SessionList,
// SessionsStarted and Unlist read it without the mutex.
constinit TORQSessionList* GSessionList = nullptr;
// Written on session activation, deactivation and MakeCurrent, and cleared when the engine stops.
constinit std::atomic<TORQSessionComponentManager*> GCurrentManager{nullptr};

// Every path here that finds no session list or no default session raises this same native error.
[[noreturn]] void RaiseNotInitialized() { RaiseNative(20007, "Database Engine is not initialized"); }

// Every session and database name match in this file goes through this comparison.
bool SameText(std::string_view A, std::string_view B) { return CompareAnsiText(A, B, true) == 0; }

}  // namespace

// Codes 1 to 3 pass through unchanged; any other code, for example 0 or 7, becomes 0.
uint8_t ConvertBlobCompressionAlgorithm(uint8_t Code) { return Code >= 1 && Code <= 3 ? Code : 0; }

// ---------------------------------------------------------------------------------
// EORQEngineError

std::string EORQEngineError::CodeText(int32_t ResultCode, const std::string& Text) {
    // Only codes -1 to -13 have text, and -8 returns the caller's own text; any other code,
    // positive ones included, yields an empty string, so the message is just the prefix and the
    // number.
    switch (ResultCode) {
        case -1: return "Error adding record";
        case -2: return "Error updating record";
        case -3: return "Error deleting record";
        case -4: return "Error updating record - record was modified by other process";
        case -5: return "Error deleting record - record was modified by other process";
        case -6: return "Error updating record - record was deleted by other process";
        case -7: return "Error deleting record - record was deleted by other process";
        case -8: return Text;
        case -9: return "Cannot update record in temporary mode";
        case -10: return "Cannot delete record in temporary mode";
        case -11: return "Cannot cancel operation in temporary mode";
        case -12: return "Record is locked";
        case -13: return "Table is locked";
        default: return {};
    }
}

// For example, code -12 gives the message "Orquant Engine Error # -12 Record is locked", while
// FErrorText keeps only "Record is locked".
EORQEngineError::EORQEngineError(int32_t ResultCode, const std::string& Text)
    : classlib::EDatabaseError("Orquant Engine Error # " + std::to_string(ResultCode) + " " +
                               CodeText(ResultCode, Text)),
      FResultCode(ResultCode),
      FErrorText(CodeText(ResultCode, Text)) {}

// Zero means success; any other code throws, even one that CodeText has no text for.
void RaiseEngineResult(int32_t Code, const std::string& Text) {
    if (Code != 0) throw EORQEngineError(Code, Text);
}

void RaiseEngineError(int32_t Code, const std::string& Text) { throw EORQEngineError(Code, Text); }

// ---------------------------------------------------------------------------------
// Engine start and end

void StartEngine() {
    std::lock_guard guard(GEngineMutex);
    // A second call is a no-op, so a running engine is never started twice.
    if (GSessionList != nullptr) return;
    StartStorageEngine();
    InstallSQLLayer();
    // The list stays in the unique_ptr until the default session exists, so a throw below frees
    // it.
    auto list = std::make_unique<TORQSessionList>();
    // This must be set before the session is built, because the TORQSession constructor calls
    // SessionList() and would otherwise raise.
    GSessionList = list.get();
    try {
        // Being the first session added to the list, it becomes the default, and CloseAll later
        // deletes it.
        auto* session = new TORQSession(nullptr);  // the list owns the default session
        session->SetSessionName("Default");
    } catch (...) {
        // The global pointer is cleared before the unique_ptr frees the list, so nothing can reach
        // a freed list.
        GSessionList = nullptr;
        StopStorageEngine();
        throw;
    }
    // From here the list is owned through GSessionList, and StopEngine deletes it.
    list.release();
}

void StopEngine() {
    std::lock_guard guard(GEngineMutex);
    TORQSessionList* list = GSessionList;
    if (list != nullptr) {
        // Sessions leave the list while it is still reachable; then it goes.
        delete list;
        GSessionList = nullptr;
    }
    // Runs even when the engine was never started, as does StopStorageEngine below.
    GCurrentManager = nullptr;
    StopStorageEngine();
}

bool EngineStarted() {
    // Unlike SessionsStarted, this reads the pointer under the engine mutex.
    std::lock_guard guard(GEngineMutex);
    return GSessionList != nullptr;
}

TORQSessionList& SessionList() {
    TORQSessionList* list = GSessionList;
    if (list == nullptr) RaiseNotInitialized();
    return *list;
}

TORQSession& DefaultSession() {
    TORQSession* session = SessionList().Default();
    // Default is null only before the first session is added or after CloseAll.
    if (session == nullptr) RaiseNotInitialized();
    return *session;
}

bool SessionsStarted() { return GSessionList != nullptr; }

TORQSessionComponentManager* CurrentSessionComponentManager() { return GCurrentManager; }

// ---------------------------------------------------------------------------------
// TORQSessionList

TORQSessionList::~TORQSessionList() { CloseAll(); }

void TORQSessionList::AddSession(TORQSession* Session) {
    std::lock_guard guard(FMutex);
    // Only a session added to an empty list with no default becomes the default; RemoveSession
    // never clears FDefault, so a later session does not take over that role.
    if (FSessions.empty() && FDefault == nullptr) {
        FDefault = Session;
        Session->FIsDefault = true;
    }
    FSessions.push_back(Session);
    Session->FListed = true;
}

void TORQSessionList::RemoveSession(TORQSession* Session) {
    std::lock_guard guard(FMutex);
    // Erases every occurrence of the session; for a session that is not listed, the only effect is
    // that FListed is cleared.
    std::erase(FSessions, Session);
    Session->FListed = false;
}

void TORQSessionList::CloseAll() {
    // Each round takes the last session under the lock and releases the lock before acting,
    // because both the destructor and Unlist call back into RemoveSession. The loop ends only
    // because each of these steps removes the session from FSessions.
    for (;;) {
        TORQSession* session;
        {
            std::lock_guard guard(FMutex);
            if (FSessions.empty()) break;
            session = FSessions.back();
        }
        if (session == FDefault) {
            delete session;  // its destructor unlists it
        } else {
            // Owned by a component: its owner frees it.
            session->Unlist();
        }
    }
    FDefault = nullptr;
}

TORQSession* TORQSessionList::FindSession(std::string_view Name) const {
    std::lock_guard guard(FMutex);
    // An empty name returns the default session rather than looking for an unnamed one.
    if (Name.empty()) return FDefault;
    for (TORQSession* s : FSessions)
        if (SameText(s->SessionName(), Name)) return s;
    return nullptr;
}

TORQSession& TORQSessionList::GetSession(std::string_view Name) const {
    TORQSession* s = FindSession(Name);
    // Raises native error 20002 with the name that was asked for.
    if (s == nullptr) RaiseNativeFmt(20002, "Invalid session name '%s'", {Name});
    return *s;
}

int32_t TORQSessionList::Count() const {
    std::lock_guard guard(FMutex);
    return static_cast<int32_t>(FSessions.size());
}

TORQSession* TORQSessionList::Sessions(int32_t Index) const {
    std::lock_guard guard(FMutex);
    // at() throws std::out_of_range for an index outside the list.
    return FSessions.at(static_cast<size_t>(Index));
}

int32_t TORQSessionList::TakeAutoNameBit() {
    std::lock_guard guard(FCriticalSection);
    // Returns the lowest clear bit and sets it. For example, bits {true,false,true} give 1, while
    // {true,true} grow to three bits and give 2.
    auto it = std::find(FAutoNameBits.begin(), FAutoNameBits.end(), false);
    const auto n = static_cast<int32_t>(it - FAutoNameBits.begin());
    if (it == FAutoNameBits.end())
        FAutoNameBits.push_back(true);
    else
        *it = true;
    return n;
}

void TORQSessionList::ClearAutoNameBit(int32_t Number) {
    std::lock_guard guard(FCriticalSection);
    // A number outside the vector, including -1, is ignored.
    if (Number >= 0 && static_cast<size_t>(Number) < FAutoNameBits.size()) FAutoNameBits[static_cast<size_t>(Number)] = false;
}

bool TORQSessionList::AutoNameBit(int32_t Number) const {
    // Reads without taking the lock and gives false for any number outside the vector.
    return Number >= 0 && static_cast<size_t>(Number) < FAutoNameBits.size() && FAutoNameBits[static_cast<size_t>(Number)];
}

// ---------------------------------------------------------------------------------
// TORQSession

TORQSession::TORQSession(TComponent* AOwner) : TComponent(AOwner) {
    // Raises when the engine is not started, so no session can exist before StartEngine.
    TORQSessionList& list = SessionList();
    // With Enabling false, this raises only when another session on the same owner has
    // AutoSessionName set.
    CheckOwnerSessions(AOwner, false);
    // Listing comes last, so a throw above leaves nothing in the list.
    list.AddSession(this);
}

TORQSession::~TORQSession() {
    // SetActive(false) deletes the databases made by this session and closes the others.
    Destroying();
    try {
        SetActive(false);
    } catch (...) {
        // A destructor never throws; the databases are detached below all the same.
    }
    // Databases still listed: the ones it owns go with it, the others move on.
    while (!FDatabases.empty()) {
        TORQDatabase* db = FDatabases.back();
        // Databases owned by this component are deleted; any other database is told the session is
        // gone.
        if (db->Owner() == this)
            delete db;  // removes itself from FDatabases
        else
            db->SessionDestroyed(this);
        // The pop guards the loop in case deleting the database or SessionDestroyed left it in the
        // vector, so the loop always shrinks.
        if (!FDatabases.empty() && FDatabases.back() == db) FDatabases.pop_back();
    }
    // An automatic-name number stays taken: a destroyed session does not free it.
    if (FListed && SessionsStarted()) SessionList().RemoveSession(this);
}

// CloseAll uses this for sessions that a component owns: the session is deactivated and loses its
// list entry and its default status, but it stays alive until its owner frees it.
void TORQSession::Unlist() {
    try {
        SetActive(false);
    } catch (...) {
        // The engine stops: what its databases report on closing has nobody to go to.
    }
    // The databases it does not own can no longer reach a session through it.
    if (GSessionList != nullptr) GSessionList->RemoveSession(this);
    FIsDefault = false;
}

void TORQSession::SetActive(bool Value) {
    // While loading, the value is only stored, and Loaded applies it.
    if (IsLoading()) {
        FStreamedActive = Value;
        return;
    }
    if (Value != Active()) StartSession(Value);
}

void TORQSession::StartSession(bool Value) {
    // Activation needs a running engine, but deactivation also works after the engine has stopped,
    // in which case no lock is taken.
    if (Value && !SessionsStarted()) RaiseNotInitialized();
    std::recursive_mutex* cs = SessionsStarted() ? &SessionList().CriticalSection() : nullptr;
    std::unique_lock<std::recursive_mutex> held;
    // The list's recursive critical section is held for the whole start or stop, so the nested
    // SetActive call on the default session and the database closes can re-enter it.
    if (cs != nullptr) held = std::unique_lock(*cs);
    if (Value) {
        // The handler runs before the name check, so it can still set a missing session name.
        if (OnStartup) OnStartup(this);
        if (FSessionName.empty()) DatabaseError("Session name missing", this);
        TORQSession* def = SessionList().Default();
        // The default session is activated first, so its manager exists as the fallback that
        // deactivation returns to.
        if (def != nullptr && def != this && !def->Active()) def->SetActive(true);
        if (FIsDefault) {
            // 20007 when the storage engine is stopped.
            FManager = &SessionComponentManager();
        } else {
            // A non-default session owns its manager, which is freed when the session is
            // deactivated.
            FOwnManager = std::make_unique<TORQSessionComponentManager>();
            FManager = FOwnManager.get();
        }
        GCurrentManager = FManager;
    } else {
        // During shutdown, this session's manager is current, so the database closes run against
        // it.
        GCurrentManager = FManager;
        for (int32_t i = DatabaseCount() - 1; i >= 0; --i) {
            // Deleting one database can remove several entries, so the index is checked against
            // the count after it has shrunk.
            if (i >= DatabaseCount()) continue;
            TORQDatabase* db = FDatabases[static_cast<size_t>(i)];
            // A database is deleted only when the session both made it and owns it; any other is
            // closed and stays in the list.
            if (db->OwnedBySession && db->Owner() == this)
                delete db;
            else
                db->Close();
        }
        if (!FIsDefault) {
            FOwnManager.reset();
            TORQSession* def = SessionsStarted() ? SessionList().Default() : nullptr;
            // The current manager falls back to the default session's, or to null when there is no
            // default or the engine has stopped.
            GCurrentManager = def != nullptr ? def->FManager : nullptr;
        } else {
            GCurrentManager = nullptr;
        }
        FManager = nullptr;
    }
}

// Must be paired with Unlock. If MakeCurrent throws, the section is released here, so a failed
// Lock holds nothing.
void TORQSession::Lock() {
    std::recursive_mutex& cs = SessionList().CriticalSection();
    cs.lock();
    try {
        MakeCurrent();
    } catch (...) {
        cs.unlock();
        throw;
    }
}

void TORQSession::Unlock() { SessionList().CriticalSection().unlock(); }

void TORQSession::MakeCurrent() {
    // An inactive session is activated instead, and activation publishes its manager at 418.
    if (Active())
        GCurrentManager = FManager;
    else
        SetActive(true);
}

void TORQSession::AddDatabase(TORQDatabase* Database) {
    {
        std::lock_guard guard(SessionList().CriticalSection());
        FDatabases.push_back(Database);
    }
    // The notification is sent after the lock is released, so the handler does not run under the
    // list's section.
    DBNotification(dbAdd, Database);
}

void TORQSession::RemoveDatabase(TORQDatabase* Database) {
    {
        std::unique_lock<std::recursive_mutex> held;
        // Removal also works after the engine has stopped, without a lock.
        if (SessionsStarted()) held = std::unique_lock(SessionList().CriticalSection());
        std::erase(FDatabases, Database);
    }
    DBNotification(dbRemove, Database);
}

void TORQSession::DBNotification(TORQDatabaseEvent Kind, TORQDatabase* Database) {
    if (OnDBNotify) OnDBNotify(Kind, Database);
}

TORQDatabase* TORQSession::FindDatabase(std::string_view Name) {
    TORQSessionLock lock(*this);
    for (TORQDatabase* db : FDatabases) {
        // An unnamed database is matched only when the session made it; an unnamed database that a
        // component placed in the session is never found by name.
        if (db->DatabaseName().empty() && !db->OwnedBySession) continue;
        if (SameText(db->DatabaseName(), Name)) return db;
    }
    return nullptr;
}

TORQDatabase* TORQSession::FindOwnerDatabase(std::string_view Name, const TComponent* AOwner) {
    TORQSessionLock lock(*this);
    // A shared-handle database of the asking owner is preferred; otherwise any database with that
    // name will do.
    if (AOwner != nullptr)
        for (TORQDatabase* db : FDatabases)
            if (db->Owner() == AOwner && db->HandleShared && SameText(db->DatabaseName(), Name)) return db;
    return FindDatabase(Name);
}

TORQDatabase& TORQSession::OpenDatabase(const std::string& Name, const TComponent* AOwner) {
    TORQSessionLock lock(*this);
    TORQDatabase* db = FindOwnerDatabase(Name, AOwner);
    std::unique_ptr<TORQDatabase> made;
    // A new database is kept in the unique_ptr until Open succeeds, so a failed open frees it.
    if (db == nullptr) {
        made = std::make_unique<TORQDatabase>(this);
        made->OwnedBySession = true;
        made->SetDatabaseName(Name);
        made->SetKeepConnection(KeepConnections);
        made->SilentMode = true;
        db = made.get();
    }
    db->Open();
    // Each successful OpenDatabase adds one reference, and CloseDatabase takes one away.
    ++db->OpenRefCount;
    made.release();  // owned by this session as a component from now on
    return *db;
}

void TORQSession::CloseDatabase(TORQDatabase* Database) {
    if (Database == nullptr) return;
    TORQSessionLock lock(*this);
    // The count never goes below zero. At zero, a database kept connected is left open; otherwise
    // one made by the session is freed, unless it is already being destroyed, and any other is
    // only closed.
    if (Database->OpenRefCount > 0) --Database->OpenRefCount;
    if (Database->OpenRefCount == 0 && !Database->KeepConnection()) {
        if (!Database->OwnedBySession)
            Database->Close();
        else if (!Database->IsDestroying())
            delete Database;
    }
}

std::shared_ptr<TORQLocalSession> TORQSession::FindSharedHandle(std::string_view Name) {
    TORQSessionLock lock(*this);
    for (TORQDatabase* db : FDatabases)
        if (db->SharedHandle() && db->HandleShared && SameText(db->DatabaseName(), Name)) return db->SharedHandle();
    return nullptr;
}

void TORQSession::CheckInactive() const {
    if (Active()) DatabaseError("Cannot perform this operation on an active session", this);
}

void TORQSession::SetAutoSessionName(bool Value) {
    if (Value == FAutoSessionName) return;
    if (Value) {
        // Enabling needs an inactive session that is the only session on its owner; the bit is
        // taken only after these checks pass.
        CheckInactive();
        CheckOwnerSessions(Owner(), true);
        FAutoSessionNumber = SessionList().TakeAutoNameBit();
        FAutoSessionName = true;
        try {
            MakeAutoSessionName();
        } catch (...) {
            // If the name cannot be built, the flag is reset and the number goes back to the list.
            FAutoSessionName = false;
            SessionList().ClearAutoNameBit(FAutoSessionNumber);
            throw;
        }
        return;
    }
    // The number is kept: turning the name on again takes the lowest clear bit anew.
    if (FAutoSessionNumber >= 0) SessionList().ClearAutoNameBit(FAutoSessionNumber);
    // Turning the flag off leaves the current session name as it is.
    FAutoSessionName = false;
}

void TORQSession::MakeAutoSessionName() {
    // The flag lets SetSessionName get past the AutoSessionName guard. For example, a component
    // named Session1 with number 0 gets the name "Session1_1".
    FUpdatingName = true;
    try {
        SetSessionName(classlib::Format("%s_%d", {Name(), FAutoSessionNumber + 1}));
    } catch (...) {
        FUpdatingName = false;
        throw;
    }
    FUpdatingName = false;
    // The new name is then pushed to the datasets and databases that share the owner.
    UpdateSessionNames();
}

void TORQSession::SetName(const std::string& NewName) {
    TComponent::SetName(NewName);
    // Renaming the component rebuilds its automatic session name.
    if (FAutoSessionName) MakeAutoSessionName();
}

void TORQSession::SetSessionName(const std::string& Value) {
    if (FAutoSessionName && !FUpdatingName)
        DatabaseError("Cannot modify SessionName while AutoSessionName is enabled", this);
    CheckInactive();
    // An empty name skips the duplicate check, because FindSession("") would return the default
    // session.
    if (!Value.empty()) {
        TORQSession* other = SessionList().FindSession(Value);
        if (other != nullptr && other != this) DatabaseErrorFmt("Duplicate session name '%s'", {Value}, this);
    }
    FSessionName = Value;
}

void TORQSession::CheckOwnerSessions(const TComponent* AOwner, bool Enabling) const {
    if (AOwner == nullptr) return;
    // When enabling, any other session on the owner raises; otherwise only one that has
    // AutoSessionName set does.
    for (int i = 0; i < AOwner->ComponentCount(); ++i) {
        auto* other = dynamic_cast<TORQSession*>(AOwner->Components(i));
        if (other == nullptr || other == this) continue;
        if (Enabling)
            DatabaseError("Cannot enable AutoSessionName property with more than one session on a form or data-module",
                          this);
        if (other->AutoSessionName())
            DatabaseErrorFmt("Cannot add a session to the form or data-module while session '%s' has AutoSessionName enabled",
                             {other->Name()}, this);
    }
}

void TORQSession::UpdateSessionNames() {
    // Only components of the same owner are updated, and only when their session name differs.
    if (Owner() == nullptr) return;
    for (int i = 0; i < Owner()->ComponentCount(); ++i) {
        TComponent* c = Owner()->Components(i);
        if (auto* ds = dynamic_cast<TORQSessionDataSet*>(c)) {
            if (!SameText(ds->GetSessionName(), FSessionName)) ds->SetSessionName(FSessionName);
        } else if (auto* db = dynamic_cast<TORQDatabase*>(c)) {
            if (!SameText(db->SessionName(), FSessionName)) db->SetSessionName(FSessionName);
        }
    }
}

void TORQSession::Loaded() {
    // The names are set before the streamed Active value is applied, so the session starts under
    // its final name.
    TComponent::Loaded();
    if (FAutoSessionName) UpdateSessionNames();
    if (FStreamedActive) SetActive(true);
}

void TORQSession::Notification(TComponent* AComponent, classlib::TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    // Only insertions of other components into an owner with an automatic name are handled.
    if (!FAutoSessionName || Operation != classlib::TOperation::opInsert || AComponent == this) return;
    // A component is announced from its base constructor, before it is a dataset or a
    // database; TORQDatabase's constructor therefore looks for such a session itself.
    if (auto* ds = dynamic_cast<TORQSessionDataSet*>(AComponent))
        ds->SetSessionName(FSessionName);
    else if (auto* db = dynamic_cast<TORQDatabase*>(AComponent))
        db->SetSessionName(FSessionName);
}

}  // namespace orq
