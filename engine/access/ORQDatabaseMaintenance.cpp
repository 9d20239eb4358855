// Database maintenance of TORQDatabase: creating and deleting the file, the rebuild
// into a fresh file table by table that compacting, repairing and converting share, the
// in-use check a rebuild runs before it writes anything, and the replacement of the
// database file by its rebuilt copy.
//
// Rules kept here:
// - Create, delete and the rebuilds need a closed database and leave it closed.
// - A rebuild writes nothing into its source (but for the commit a repair completes first,
//   below, as the next open for writing would): it holds the file exclusively from its first
//   read until the replacement is in place (the rename runs before the source closes),
//   reads a repair's tables through page indexes rebuilt in private pages, and resolves
//   the leftovers of a restructure cut short in what it copies. Meanwhile the database
//   takes no dataset but the rebuild's own and its file no other connection of this
//   process (31462).
// - The replacement is one rename(2) of a synced copy in the same folder: at every moment
//   the database file's name holds either the untouched original or the complete copy.
//   A rebuild that fails leaves no copy behind; a killed one's is replaced by the next.
// - Nothing is removed that the rebuild did not make. A destination is compared with the
//   source by identity (device and inode), never by name, and one that is the source or
//   that any connection holds is refused before anything is written. A destination that
//   exists is built beside it and renamed over it only when complete.
// - A repair first completes, from a whole journal of the file's own beside it (or set
//   aside), a commit the file holds in part: it never copies half of one.
// - A repair never destroys the only copy of data: unless every table came over whole
//   (each record, each value, as many records as its state says it held), the original
//   stays beside the file as "<file>.damaged-<UTC time>", named in the repair's text. A
//   table whose definitions cannot be read makes the repair answer False: the file stays.
// - The copy commits without barriers: nothing of it counts until the one sync before
//   the rename.
// - The rebuild keeps the source's page size, pages per extent, cipher and connection
//   count unless the program set them after the component's last connection: the repair
//   inside an open runs before the open learns the file's settings.
// - The in-use check opens the file with share mode exclusive: the share markers of every
//   other open (single-user, multi-user or a read-only fallback reader, in this process
//   or another) refuse it, and nothing is written by the probe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "classlib/DB.h"
#include "classlib/SysUtils.h"
#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQLocalCursor.h"
#include "engine/access/ORQLocalSession.h"
#include "engine/access/ORQTable.h"
#include "engine/access/ORQUserInterface.h"
#include "engine/foundation/ORQContainers.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQFile.h"
#include "engine/storage/ORQCommitJournal.h"
#include "engine/storage/ORQDatabaseData.h"
#include "engine/storage/ORQDatabaseFile.h"
#include "engine/storage/ORQDiskDatabase.h"
#include "engine/storage/ORQDiskTable.h"
#include "engine/storage/ORQEngineState.h"
#include "engine/storage/ORQFieldManager.h"

namespace orq {

using classlib::DatabaseError;
using classlib::DatabaseErrorFmt;

namespace {

TORQReplaceFaultHook& ReplaceHook() {
    static TORQReplaceFaultHook hook;
    return hook;
}

int InjectedFault(TORQReplaceStep Step, const std::string& FileName) {
    const TORQReplaceFaultHook& hook = ReplaceHook();
    return hook ? hook(Step, FileName) : 0;
}

[[noreturn]] void RaiseReplaceFailed(const std::string& FileName, const std::string& Reason) {
    RaiseNativeFmt(31461, "Cannot replace database file '%s' by its rebuilt copy: %s", {FileName, Reason});
}

// fsync of the folder so the rename itself is durable; 0 or the error number.
int SyncFolder(const std::string& FileName) {
    if (const int injected = InjectedFault(TORQReplaceStep::SyncFolder, FileName); injected > 0) return injected;
    return TORQFile::SyncFolder(FileName);
}

// Work on File, opened; closed afterwards, also when Work raises (then quietly: Work's
// error is the one reported).
void WithFileOpen(TORQDatabaseFile& File, const std::function<void()>& Work) {
    try {
        Work();
    } catch (...) {
        try {
            File.CloseFile();
        } catch (...) {
        }
        throw;
    }
    File.CloseFile();
}

void RemoveQuietly(const std::string& FileName) {
    TORQFile::Remove(FileName);
}

// A file's identity (device and inode), when it exists: names differ by spelling, links
// and folders, the identity does not.
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const std::string& FileName) {
    struct stat st {};
    if (FileName.empty() || !TORQFile::StatusOf(FileName, st)) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// Whether any connection holds FileName: a database object of this process (any session
// name: multi-user objects are one per session), or any open that an exclusive open is
// refused by (single-user, multi-user or read-only fallback, here or in another process).
// A file that cannot be opened at all is nobody's.
bool FileHeld(const std::string& FileName) {
    const std::string canonical = CanonicalDatabaseFileName(FileName);
    if (DatabaseList().FindIf([&](const TORQDatabaseData& d) {
            return dynamic_cast<const TORQDiskDatabaseData*>(&d) != nullptr && d.DatabaseName == canonical;
        }) != nullptr)
        return true;
    const int plain = TORQFile::Open(FileName, O_RDONLY);
    if (plain < 0) return false;
    TORQFile::Close(plain);
    TORQDatabaseFile probe;
    try {
        probe.OpenFile(FileName, 0, 0);
    } catch (const EORQException&) {
        return true;
    }
    try {
        probe.CloseFile();
    } catch (...) {
        // A read-only descriptor that closes with an error has written nothing.
    }
    return false;
}

std::string Upper(std::string S) {
    for (char& c : S) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return S;
}

// The files this process is rebuilding (canonical names) and the database running each.
std::mutex& RebuildsMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, const TORQDatabase*>& Rebuilds() {
    static std::map<std::string, const TORQDatabase*> m;
    return m;
}

// The leftover kind ("OLD" or "NEW") and the table name of a restructure's interim name
// "<kind>_<name>_{guid}"; empty kind for any other name.
std::pair<std::string, std::string> LeftoverOf(const std::string& Name) {
    const size_t guid = 38;
    if (Name.size() <= 4 + 1 + guid || Name[Name.size() - guid - 1] != '_' || Name[Name.size() - guid] != '{' ||
        Name.back() != '}')
        return {};
    const std::string kind = Upper(Name.substr(0, 4));
    if (kind != "OLD_" && kind != "NEW_") return {};
    return {kind.substr(0, 3), Name.substr(4, Name.size() - 4 - guid - 1)};
}

// What the rebuild copies, as (source table, name in the copy): every table under its
// name; where a restructure was cut short, the table that holds the records (a NEW table
// beside its OLD one without the table itself, else an OLD one alone) under the table's
// name, and no interim table.
std::vector<std::pair<std::string, std::string>> CopyPlan(const std::vector<std::string>& Names) {
    std::vector<std::pair<std::string, std::string>> plan;
    struct TLeft {
        std::string Name, Old, New;
    };
    std::map<std::string, TLeft> left;
    std::vector<std::string> plain;
    for (const std::string& name : Names) {
        const auto [kind, base] = LeftoverOf(name);
        if (kind.empty()) {
            plain.push_back(name);
            continue;
        }
        TLeft& l = left[Upper(base)];
        l.Name = base;
        (kind == "OLD" ? l.Old : l.New) = name;
    }
    for (const std::string& name : plain) {
        plan.emplace_back(name, name);
        left.erase(Upper(name));
    }
    for (const auto& [key, l] : left) {
        if (!l.New.empty() && !l.Old.empty())
            plan.emplace_back(l.New, l.Name);
        else if (!l.Old.empty())
            plan.emplace_back(l.Old, l.Name);
    }
    return plan;
}

}  // namespace

void TORQDatabase::CheckNoRebuildOfFile() const {
    if (FDatabaseFileName.empty()) return;
    const std::string canonical = CanonicalDatabaseFileName(FDatabaseFileName);
    std::string operation;
    {
        std::lock_guard guard(RebuildsMutex());
        auto it = Rebuilds().find(canonical);
        if (it == Rebuilds().end() || it->second == this) return;
        operation = it->second->RebuildOperation();
    }
    RaiseNativeFmt(31462, "Database '%s' is busy: %s is running", {FDatabaseFileName, operation});
}

namespace {

// The rebuild's marks on its database for its duration: the operation, the file in the
// process's list, the rebuild's own datasets; all cleared on every path.
class TRebuildMark {
public:
    TRebuildMark(TORQDatabase& Database, std::string& Operation, std::vector<const classlib::TDataSet*>& Own,
                 const std::string& Name)
        : FOperation(Operation), FOwn(Own),
          FFile(CanonicalDatabaseFileName(Database.DatabaseFileName())) {
        {
            std::lock_guard guard(RebuildsMutex());
            if (!Rebuilds().emplace(FFile, &Database).second) FFile.clear();
        }
        FOperation = Name;
    }
    ~TRebuildMark() {
        FOperation.clear();
        FOwn.clear();
        if (FFile.empty()) return;
        std::lock_guard guard(RebuildsMutex());
        Rebuilds().erase(FFile);
    }
    TRebuildMark(const TRebuildMark&) = delete;
    TRebuildMark& operator=(const TRebuildMark&) = delete;

private:
    std::string& FOperation;
    std::vector<const classlib::TDataSet*>& FOwn;
    std::string FFile;
};

// A dataset of the rebuild, admitted while it lives.
class TOwnDataSet {
public:
    TOwnDataSet(std::vector<const classlib::TDataSet*>& Own, const classlib::TDataSet* DataSet)
        : FOwn(Own), FDataSet(DataSet) {
        FOwn.push_back(DataSet);
    }
    ~TOwnDataSet() { std::erase(FOwn, FDataSet); }
    TOwnDataSet(const TOwnDataSet&) = delete;
    TOwnDataSet& operator=(const TOwnDataSet&) = delete;

private:
    std::vector<const classlib::TDataSet*>& FOwn;
    const classlib::TDataSet* FDataSet;
};

std::unique_ptr<TORQTable> TableOf(const std::string& SessionName, const std::string& DatabaseName,
                                   const std::string& TableName) {
    auto t = std::make_unique<TORQTable>(nullptr);
    t->SetSessionName(SessionName);
    t->SetDatabaseName(DatabaseName);
    t->SetTableName(TableName);
    return t;
}

// The copy's autoincrement counters go on where the source's stood: the copy raised
// them only to the values its records hold, and a counter that fell back would hand out
// the numbers of deleted records again. Both tables open.
void CarryAutoincCounters(TORQTable& Source, TORQTable& Copy) {
    auto* from = dynamic_cast<TORQLocalCursor*>(Source.Cursor());
    auto* to = dynamic_cast<TORQLocalCursor*>(Copy.Cursor());
    if (from == nullptr || to == nullptr || from->TableData == nullptr || to->TableData == nullptr) return;
    TORQBaseFieldManager* fm = from->TableData->FieldManager.get();
    TORQBaseFieldManager* tm = to->TableData->FieldManager.get();
    auto* disk = dynamic_cast<TORQDiskTableData*>(to->TableData);
    if (fm == nullptr || tm == nullptr || disk == nullptr) return;
    bool changed = false;
    for (int32_t i = 0; i < tm->FieldDefs.GetCount() && i < static_cast<int32_t>(tm->AutoincValues.size()); ++i)
        for (int32_t j = 0; j < fm->FieldDefs.GetCount() && j < static_cast<int32_t>(fm->AutoincValues.size()); ++j) {
            if (fm->FieldDefs.GetItem(j)->Name != tm->FieldDefs.GetItem(i)->Name) continue;
            int64_t& counter = tm->AutoincValues[static_cast<size_t>(i)];
            const int64_t stood = fm->AutoincValues[static_cast<size_t>(j)];
            if (stood > counter) {
                counter = stood;
                changed = true;
            }
        }
    if (!changed) return;
    const int32_t session = to->Session->SessionID;
    TORQTableLock lock(*disk);
    disk->SaveState(session);
    disk->CommitSessionPages(session, false);
}

// The record count the stored state of a table open for a repair read gave; -1 unknown.
int64_t StoredRecordCount(TORQTable& View) {
    auto* cursor = dynamic_cast<TORQLocalCursor*>(View.Cursor());
    auto* disk = cursor != nullptr ? dynamic_cast<TORQDiskTableData*>(cursor->TableData) : nullptr;
    return disk != nullptr ? disk->RepairStoredRecordCount : -1;
}

// The record pages a table open for a repair read found listed by another table too.
std::vector<TORQSharedPage> SharedPages(TORQTable& View) {
    auto* cursor = dynamic_cast<TORQLocalCursor*>(View.Cursor());
    auto* disk = cursor != nullptr ? dynamic_cast<TORQDiskTableData*>(cursor->TableData) : nullptr;
    return disk != nullptr ? disk->RepairSharedPages : std::vector<TORQSharedPage>{};
}

// A second name for FileName's bytes, "<file>.damaged-<UTC time>", made before a repair
// renames its copy over FileName: a hard link where the file system has them, else a
// synced copy. Raises 31464 when neither can be made: the file is then not replaced.
std::string KeepOriginal(const std::string& FileName) {
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    std::string reason = "no free name";
    for (int n = 0; n < 100; ++n) {
        const std::string name = FileName + ".damaged-" + stamp + (n == 0 ? "" : "-" + std::to_string(n));
        const int linked = TORQFile::Link(FileName, name);
        if (linked == 0) return name;
        if (linked == EEXIST) continue;
        reason = std::strerror(linked);
        // No hard links on this file system: a copy, synced before the original goes.
        std::error_code ec;
        if (std::filesystem::copy_file(FileName, name, ec)) {
            if (TORQFile::SyncNamed(name) == 0) return name;
            reason = "the copy cannot be synced";
            RemoveQuietly(name);
        } else if (ec != std::errc::file_exists) {
            reason = ec.message();
        } else {
            continue;
        }
        break;
    }
    RaiseNativeFmt(31464, "Cannot keep the original of database file '%s': %s", {FileName, reason});
}

void CloseQuietly(TORQDatabase& Database) {
    try {
        Database.Close();
    } catch (...) {
        // Close frees the handle before it passes a failure on; nothing was written.
    }
}

}  // namespace

void SetReplaceFaultHook(TORQReplaceFaultHook Hook) { ReplaceHook() = std::move(Hook); }

void TORQDatabase::ResolveLeftoverTables() {
    if (!FHandle || FReadOnly || MultiUser || !FRebuildOperation.empty() || FHandle->DiskDatabaseData() == nullptr)
        return;
    try {
        std::vector<std::string> names;
        FHandle->GetTablesList(names);
        std::map<std::string, std::string> bases;
        for (const std::string& name : names)
            if (const auto [kind, base] = LeftoverOf(name); !kind.empty()) bases.emplace(Upper(base), base);
        for (const auto& [key, base] : bases) {
            try {
                TableOf(FSessionName, FDatabaseName, base)->ResolveRestructureLeftovers();
            } catch (...) {
                // Left for the next open; the table's own open resolves a missing one.
            }
        }
    } catch (...) {
        // An unreadable catalog is the table opens' to report.
    }
}

void ReplaceDatabaseFile(const std::string& FileName, const std::string& RebuiltFileName) {
    // The copy's last write precedes this sync; an exclusive open also proves that no
    // handle still writes into it.
    try {
        TORQDatabaseFile copy;
        copy.OpenFile(RebuiltFileName, 1, 0);
        WithFileOpen(copy, [&] { copy.FlushFileBuffers(); });
    } catch (const EORQException& e) {
        RemoveQuietly(RebuiltFileName);
        RaiseReplaceFailed(FileName, e.what());
    }
    // The journals belong to the files they were written for: the copy was read through
    // the source's, and neither may later be applied to the file that takes the name.
    RemoveQuietly(TORQCommitJournal::JournalFileName(RebuiltFileName));
    RemoveQuietly(TORQCommitJournal::JournalFileName(FileName));
    TORQAllocationList::RemoveAll(RebuiltFileName);
    TORQAllocationList::RemoveAll(FileName);
    int error = InjectedFault(TORQReplaceStep::Rename, FileName);
    if (error == 0) error = TORQFile::Rename(RebuiltFileName, FileName);
    if (error != 0) {
        RemoveQuietly(RebuiltFileName);
        RaiseReplaceFailed(FileName, std::strerror(error));
    }
    if (const int synced = SyncFolder(FileName); synced != 0) RaiseReplaceFailed(FileName, std::strerror(synced));
}

void TORQDatabase::CreateDatabase() {
    CheckDatabaseName();
    AttachSession(true);
    CheckClosed();
    TORQSessionLock lock(*FSession);
    CreateSessionHandle();
    if (!FHandle) DatabaseError("Cannot create database", this);
    try {
        FHandle->CreateDatabase();
    } catch (...) {
        try {
            FreeSessionHandle();
        } catch (...) {
        }
        FHandle.reset();
        throw;
    }
    FreeSessionHandle();
}

void TORQDatabase::DeleteDatabase() {
    CheckDatabaseName();
    AttachSession(true);
    CheckClosed();
    // The journal and allocation lists go with the file: left, they could be applied to a
    // new file of the name.
    const int removed = TORQFile::Remove(FDatabaseFileName);
    if (removed == 0 || removed == ENOENT) {
        RemoveQuietly(TORQCommitJournal::JournalFileName(FDatabaseFileName));
        TORQAllocationList::RemoveAll(FDatabaseFileName);
        return;
    }
    DatabaseErrorFmt("Cannot delete database file '%s': %s", {FDatabaseFileName, std::string(std::strerror(removed))},
                     this);
}

void TORQDatabase::CheckFileNotInUse(const std::string& Operation) const {
    // A file that is missing or unreadable is the open's to report, not a holder's.
    if (FileHeld(FDatabaseFileName))
        RaiseNativeFmt(31460, "Cannot %s database '%s': the file is in use", {Operation, FDatabaseFileName});
}

std::string TORQDatabase::DestinationProblem(const std::string& DestFileName) const {
    const auto dest = FileIdentity(DestFileName);
    if (!dest) return {};
    if (dest == FileIdentity(FDatabaseFileName))
        return classlib::Format("destination %s is the database file itself", {DestFileName});
    if (FileHeld(DestFileName)) return classlib::Format("destination %s is in use", {DestFileName});
    return {};
}

std::pair<std::string, std::string> TORQDatabase::RebuildTarget(const std::string& DestFileName) const {
    if (!FileIdentity(DestFileName)) return {DestFileName, std::string()};
    return {DestFileName + MakeUniqueName(".") + ".tmp", DestFileName};
}


// ---------------------------------------------------------------------------------
// The rebuild

bool TORQDatabase::CopyDatabase(const std::string& DestFileName, std::string& ErrorText, bool IsRepair,
                                const std::string& DestPassword, int32_t DestEncryptionAlgorithm, int32_t DestPageSize,
                                int32_t DestPagesPerExtent, int32_t DestMaxConnections,
                                const classlib::TNotifyEvent& BeforeEvent, const TORQProgressEvent& ProgressEvent,
                                const classlib::TNotifyEvent& AfterEvent) {
    const auto [build, replace] = RebuildTarget(DestFileName);
    return Rebuild({.DestFileName = build,
                    .ReplaceFileName = replace,
                    .IsRepair = IsRepair,
                    .DestPassword = DestPassword,
                    .DestEncryptionAlgorithm = DestEncryptionAlgorithm,
                    .DestPageSize = DestPageSize,
                    .DestPagesPerExtent = DestPagesPerExtent,
                    .DestMaxConnections = DestMaxConnections,
                    .BeforeEvent = BeforeEvent,
                    .ProgressEvent = ProgressEvent,
                    .AfterEvent = AfterEvent},
                   ErrorText);
}

namespace {

// A copy's setting: the one given, or the source file's own for KeepFileSetting.
int32_t SettingOrFile(int32_t Given, int32_t OfFile) {
    return Given == TORQDatabase::KeepFileSetting ? OfFile : Given;
}

}  // namespace

// The rebuild's steps and what passes between them. The source database is marked as
// rebuilding from its exclusive open to its close; every step after the open runs under
// Run's one catch, so that the clean-up (Release) and the after event follow each path.
class TORQDatabase::TRebuildRun {
public:
    TRebuildRun(TORQDatabase& Source, const TRebuildOptions& Options, std::string& ErrorText)
        : FSource(Source), FOptions(Options), FErrorText(ErrorText) {}
    TRebuildRun(const TRebuildRun&) = delete;
    TRebuildRun& operator=(const TRebuildRun&) = delete;

    bool Run() {
        FSource.CheckDatabaseName();
        FSource.AttachSession(true);
        FSource.CheckClosed();
        if (!DestinationAccepted()) return false;
        if (FOptions.BeforeEvent) FOptions.BeforeEvent(&FSource);
        FErrorText.clear();
        FSavedExclusive = FSource.Exclusive;
        FSavedSilent = FSource.SilentMode;
        std::exception_ptr failure;
        {
            TRebuildMark mark(FSource, FSource.FRebuildOperation, FSource.FRebuildDataSets,
                              FOptions.IsRepair ? "RepairDatabase" : "CompactDatabase");
            try {
                if (FOptions.IsRepair) CompleteOwnCommit();
                OpenSource();
                if (CreateCopy()) {
                    CopyTables();
                    Finish();
                }
            } catch (...) {
                failure = std::current_exception();
            }
            Release(failure != nullptr);
        }
        if (FOptions.AfterEvent) {
            try {
                FOptions.AfterEvent(&FSource);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        return FResult;
    }

private:
    // The caller's destination; a rebuild of the file in place writes its own copy.
    bool DestinationAccepted() {
        const TRebuildOptions& o = FOptions;
        if (o.ReplaceFileName == FSource.FDatabaseFileName && o.DestFileName == FSource.FDatabaseFileName + ".tmp")
            return true;
        const std::string problem =
            FSource.DestinationProblem(o.ReplaceFileName.empty() ? o.DestFileName : o.ReplaceFileName);
        if (problem.empty()) return true;
        FErrorText = classlib::Format("Create database error: '%s'", {problem});
        if (!o.IsRepair) RaiseNative(30449, FErrorText);
        return false;
    }

    // A repair copies no half of a commit: one that a whole journal of the file's own
    // beside it holds (under its own name or set aside) is completed from it first. A file
    // that cannot be had for writing is left to the open that follows to report.
    void CompleteOwnCommit() {
        TORQDatabaseFile file;
        try {
            file.OpenFile(FSource.FDatabaseFileName, 1, 0);
        } catch (const EORQException&) {
            return;
        }
        WithFileOpen(file, [&] { TORQCommitJournal::CompleteForRepair(file, file.FindHeader(), true); });
    }

    // The source, held exclusively from its first read to the replacement.
    void OpenSource() {
        FSource.Exclusive = true;
        FSource.SilentMode = true;
        try {
            FSource.Open();
        } catch (...) {
            FSource.SilentMode = FSavedSilent;
            throw;
        }
        FSource.SilentMode = FSavedSilent;
        if (FSource.FHandle) FSource.FHandle->SetRecoveryMode(true);
    }

    // The copy, created and open; false (a repair's) when it cannot be made.
    bool CreateCopy() {
        const TRebuildOptions& o = FOptions;
        TORQLocalSession& source = *FSource.FHandle;
        // A killed rebuild's leftover of our own name goes first.
        if (!o.ReplaceFileName.empty()) RemoveQuietly(o.DestFileName);
        FCopy = std::make_unique<TORQDatabase>(nullptr);
        FCopy->SetSessionName(FSource.FSessionName);
        FCopy->SetDatabaseName(MakeUniqueName("TempDatabase"));
        FCopy->SetDatabaseFileName(o.DestFileName);
        FCopy->Password = o.DestPassword;
        FCopy->EncryptionAlgorithm =
            static_cast<uint8_t>(SettingOrFile(o.DestEncryptionAlgorithm, source.GetPasswordRecord()->Algorithm));
        FCopy->PageSize = SettingOrFile(o.DestPageSize, source.PageSize);
        FCopy->PagesPerExtent = SettingOrFile(o.DestPagesPerExtent, source.PagesPerExtent);
        FCopy->MaxConnections = SettingOrFile(o.DestMaxConnections, source.MaxConnections);
        FCopy->SilentMode = true;
        try {
            FMadeCopy = true;
            FCopy->CreateDatabase();
            FCopy->Open();
        } catch (const std::exception& e) {
            FErrorText = classlib::Format("Create database error: '%s'", {std::string(e.what())});
            if (!o.IsRepair) RaiseNative(30449, FErrorText);
            return false;
        }
        if (TORQDiskDatabaseData* disk = FCopy->Handle()->DiskDatabaseData()) {
            disk->CommitBarriers = false;
            if (disk->DiskPageManager() != nullptr) disk->DiskPageManager()->CommitBarriers = false;
        }
        return true;
    }

    // Table by table, until the operator aborts, a compact's first problem, or a table
    // whose definitions cannot be read.
    void CopyTables() {
        std::vector<std::string> names;
        try {
            FSource.GetTableNames(names);
        } catch (const std::exception& e) {
            // Never an empty database in the place of the file.
            if (!FOptions.IsRepair) throw;
            FErrorText += e.what();
            FGo = false;
        }
        const auto plan = CopyPlan(names);
        const int32_t n = static_cast<int32_t>(plan.size());
        for (int32_t i = 0; FGo && i < n; ++i) {
            const auto& [from, as] = plan[static_cast<size_t>(i)];
            const std::string problem = CopyTable(from, as, i * 100 / n, (i + 1) * 100 / n);
            if (problem.empty()) continue;
            FWhole = false;
            const std::string text = classlib::Format("Problem occured while copying table '%s': '%s'", {as, problem});
            FErrorText += text;
            if (!FOptions.IsRepair) RaiseTableProblem(text);
            FErrorText += "\r\n";
            if (FLost) break;
        }
    }

    // A compaction's 20199 for a table it could not copy, carrying the error that stopped
    // the copy (when one did) as its nested exception: a receiver tells damage of the
    // file (a value the open cannot read) from any other failure by it.
    [[noreturn]] void RaiseTableProblem(const std::string& Text) {
        const EORQException problem = EORQException::CreateNative(20199, Text);
        if (!FCause) throw problem;
        try {
            std::rethrow_exception(std::exchange(FCause, nullptr));
        } catch (...) {
            std::throw_with_nested(problem);
        }
    }

    // One table From into the copy as As; the problem that keeps it from counting as
    // copied, empty when none (or when the operator aborted). The error behind it is kept
    // in FCause.
    std::string CopyTable(const std::string& From, const std::string& As, int32_t FromPct, int32_t ToPct) {
        const bool repair = FOptions.IsRepair;
        FCause = nullptr;
        try {
            std::unique_ptr<TORQTable> table = TableOf(FSource.FSessionName, FSource.FDatabaseName, From);
            TOwnDataSet ownTable(FSource.FRebuildDataSets, table.get());
            std::unique_ptr<TORQTable> view;
            std::optional<TOwnDataSet> ownView;
            if (repair) {
                // The rebuilt page index lives while this table stays open.
                view = TableOf(FSource.FSessionName, FSource.FDatabaseName, From);
                ownView.emplace(FSource.FRebuildDataSets, view.get());
                view->OpenInRepairMode(true);
            }
            table->Open();
            const int64_t found = table->RecordCount();
            table->Close();
            const int64_t held = repair ? StoredRecordCount(*view) : found;
            const std::vector<TORQSharedPage> shared = repair ? SharedPages(*view) : std::vector<TORQSharedPage>{};
            TORQDatabase* source = &FSource;
            const TORQProgressEvent& progress = FOptions.ProgressEvent;
            table->OnCopyProgress = [source, &progress](classlib::TDataSet*, int32_t Percent, bool& Continue) {
                if (progress) progress(source, Percent, Continue);
            };
            table->BeforeCopy = [](classlib::TDataSet*) {};
            table->AfterCopy = [](classlib::TDataSet*) {};
            std::string copyText;
            table->CopyTable(As, copyText, FGo, FOptions.DestFileName, FOptions.DestPassword, repair, false, true,
                             FromPct, ToPct);
            if (!FGo) return {};
            std::unique_ptr<TORQTable> copy = TableOf(FSource.FSessionName, FCopy->DatabaseName(), As);
            copy->Open();
            const int64_t copied = copy->RecordCount();
            table->Open();
            CarryAutoincCounters(*table, *copy);
            table->Close();
            copy->Close();
            if (repair) {
                NoteRepairedTable(As, copyText, copied, found, held, shared);
            } else if (copied != found) {
                return classlib::Format("the copy holds %d of its %d records", {copied, found});
            }
        } catch (const EORQException& e) {
            // Nothing of such a table could be told apart in the copy.
            if (repair && e.NativeError() == 31465) FLost = true;
            FCause = std::current_exception();
            return e.what();
        } catch (const std::exception& e) {
            FCause = std::current_exception();
            return e.what();
        }
        return {};
    }

    // A repaired table's account in the error text: the record pages another table's
    // index lists too, what its copy reported, the records copied, and those on pages that
    // could not be read.
    void NoteRepairedTable(const std::string& As, const std::string& CopyText, int64_t Copied, int64_t Found,
                           int64_t Held, const std::vector<TORQSharedPage>& Shared) {
        for (const TORQSharedPage& p : Shared)
            FErrorText += classlib::Format(
                p.Taken ? "Table '%s': record page %d is listed by table '%s' too; its owner field names this "
                          "table, which read its records\r\n"
                        : "Table '%s': record page %d is listed by table '%s' too; its owner field does not name "
                          "this table, which did not read its records\r\n",
                {As, p.PageNo, p.OtherTable});
        // Which table held such a page's records cannot be told for sure.
        if (!Shared.empty()) FWhole = false;
        FErrorText += CopyText;
        FErrorText += classlib::Format("Table '%s': %d of %d records copied\r\n", {As, Copied, Found});
        if (Held > Found)
            FErrorText += classlib::Format("Table '%s': %d records on pages that could not be read were not copied\r\n",
                                           {As, Held - Found});
        // A state that cannot be read leaves unknown what the table held.
        if (!CopyText.empty() || Copied < Found || Held != Found) FWhole = false;
    }

    // The copy closed and shrunk, the result settled, and the file replaced by the copy.
    void Finish() {
        const TRebuildOptions& o = FOptions;
        if (FSource.FHandle) FSource.FHandle->SetRecoveryMode(false);
        if (FGo && o.ProgressEvent) o.ProgressEvent(&FSource, 100, FGo);
        if (FLost) {
            FErrorText += "The database file is left as it was.\r\n";
        } else if (FGo) {
            FCopy->Close();
            FCopy->ShrinkDatabaseFile();
            FResult = o.IsRepair || FErrorText.empty();
        } else if (!o.IsRepair) {
            // The operator's abort gives no reason.
            FErrorText.clear();
        }
        if (!FResult || o.ReplaceFileName.empty()) return;
        // The only copy of what the repair could not carry over stays.
        if (o.IsRepair && !FWhole && o.ReplaceFileName == FSource.FDatabaseFileName)
            FErrorText += classlib::Format("The original file is kept as '%s'.\r\n", {KeepOriginal(o.ReplaceFileName)});
        ReplaceDatabaseFile(o.ReplaceFileName, o.DestFileName);
    }

    // On every path: recovery mode off, both databases closed, a copy that does not count
    // removed, and the source's settings as they were.
    void Release(bool Failed) {
        try {
            if (FSource.FHandle) FSource.FHandle->SetRecoveryMode(false);
        } catch (...) {
        }
        // The source was only read: a failing close has nothing of the rebuild to lose.
        CloseQuietly(FSource);
        if (FCopy) {
            CloseQuietly(*FCopy);
            FCopy.reset();
        }
        if (FMadeCopy && (Failed || !FResult)) RemoveQuietly(FOptions.DestFileName);
        FSource.Exclusive = FSavedExclusive;
        FSource.SilentMode = FSavedSilent;
    }

    TORQDatabase& FSource;
    const TRebuildOptions& FOptions;
    std::string& FErrorText;
    bool FSavedExclusive = false;
    bool FSavedSilent = false;
    std::unique_ptr<TORQDatabase> FCopy;
    // Set once the copy's file is made: it is then the rebuild's own to remove.
    bool FMadeCopy = false;
    // False once the operator aborted (or a repair could not list the tables).
    bool FGo = true;
    // Whether the repair copied every record and value of every table.
    bool FWhole = true;
    // A table whose definitions cannot be read: the file must not be replaced.
    bool FLost = false;
    bool FResult = false;
    // The error that kept the last table from being copied, if any.
    std::exception_ptr FCause;
};

bool TORQDatabase::Rebuild(const TRebuildOptions& Options, std::string& ErrorText) {
    return TRebuildRun(*this, Options, ErrorText).Run();
}

namespace {

// The default progress of a rebuild whose events are unassigned: the wait window. A
// repair's shows at once and serves the program's events from its start; a compact's
// shows itself on its timer.
struct TRebuildEvents {
    classlib::TNotifyEvent Before, After;
    TORQProgressEvent Progress;
};

TRebuildEvents RebuildEvents(TORQDatabase& Db, bool Repair, const classlib::TNotifyEvent& Before,
                             const TORQProgressEvent& Progress, const classlib::TNotifyEvent& After) {
    TRebuildEvents e{Before, After, Progress};
    if (Db.SilentMode) return e;
    TORQDatabase* db = &Db;
    if (!e.Before)
        e.Before = [db, Repair](classlib::TPersistent*) {
            db->WaitWindow = UserInterface().CreateWaitWindow();
            db->WaitWindow->SetPosition(0);
            db->WaitWindow->StartWait(Repair ? "Repairing Database..." : "Compacting Database...");
            if (Repair) {
                db->WaitWindow->MakeVisible();
                UserInterface().ProcessMessages();
            }
        };
    if (!e.Progress)
        e.Progress = [db, Repair](classlib::TPersistent*, int32_t Percent, bool& Continue) {
            if (!db->WaitWindow) return;
            if (Repair) db->WaitWindow->MakeVisible();
            db->WaitWindow->SetPosition(Percent);
            UserInterface().ProcessMessages();
            if (db->WaitWindow && db->WaitWindow->Aborted()) Continue = false;
        };
    if (!e.After)
        e.After = [db](classlib::TPersistent*) {
            if (!db->WaitWindow) return;
            std::unique_ptr<TORQWaitWindow> window = std::move(db->WaitWindow);
            window->StopWait();
        };
    return e;
}

}  // namespace

TORQDatabase::TRebuildOptions TORQDatabase::RebuildOptions(bool IsRepair, const std::string& DestFileName,
                                                           const std::string& ReplaceFileName) {
    const TRebuildEvents events = IsRepair ? RebuildEvents(*this, true, BeforeRepair, OnRepairProgress, AfterRepair)
                                           : RebuildEvents(*this, false, BeforeCompact, OnCompactProgress, AfterCompact);
    return {.DestFileName = DestFileName,
            .ReplaceFileName = ReplaceFileName,
            .IsRepair = IsRepair,
            .DestPassword = Password,
            .DestEncryptionAlgorithm = RebuildSetting(EncryptionAlgorithm, FAlgorithmAtConnect),
            .DestPageSize = RebuildSetting(PageSize, FPageSizeAtConnect),
            .DestPagesPerExtent = RebuildSetting(PagesPerExtent, FPagesPerExtentAtConnect),
            .DestMaxConnections = RebuildSetting(MaxConnections, FMaxConnectionsAtConnect),
            .BeforeEvent = events.Before,
            .ProgressEvent = events.Progress,
            .AfterEvent = events.After};
}

bool TORQDatabase::Compact(const std::string& DestFileName, bool Replace) {
    CheckDatabaseName();
    AttachSession(true);
    CheckInactive();
    CheckFileNotInUse("compact");
    const auto [build, replace] = Replace ? std::pair{DestFileName, FDatabaseFileName} : RebuildTarget(DestFileName);
    std::string errorText;
    if (!Rebuild(RebuildOptions(false, build, replace), errorText))
        RaiseNativeFmt(30456, "Operation %s failed: %s", {std::string("CompactDatabase"), errorText});
    return true;
}

bool TORQDatabase::CompactDatabaseTo(const std::string& DestFileName) { return Compact(DestFileName, false); }

bool TORQDatabase::CompactDatabase() { return Compact(FDatabaseFileName + ".tmp", true); }

bool TORQDatabase::RepairDatabaseTo(const std::string& DestFileName, std::string& ErrorText) {
    CheckDatabaseName();
    AttachSession(true);
    CheckClosed();
    CheckFileNotInUse("repair");
    const auto [build, replace] = RebuildTarget(DestFileName);
    return Rebuild(RebuildOptions(true, build, replace), ErrorText);
}

void TORQDatabase::RepairDatabase(std::string& ErrorText) {
    ErrorText.clear();
    CheckDatabaseName();
    AttachSession(true);
    CheckClosed();
    CheckFileNotInUse("repair");
    if (!Rebuild(RebuildOptions(true, FDatabaseFileName + ".tmp", FDatabaseFileName), ErrorText) && ErrorText.empty())
        ErrorText = "Unknown error";
}

void TORQDatabase::ShrinkDatabaseFile() {
    CheckDatabaseName();
    AttachSession(true);
    CheckClosed();
    Open();
    try {
        FHandle->ShrinkDatabaseFile();
    } catch (...) {
        CloseQuietly(*this);
        throw;
    }
    Close();
}

}  // namespace orq
