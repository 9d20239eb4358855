// TORQTable's maintenance: create, delete, empty and rename a table, rename a field, add
// and drop indexes, copy a table, and open it in repair mode. Each works through a
// short-lived exclusive cursor, or the table's open one, and clears the database flag
// it set on every path.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "classlib/DBFields.h"
#include "classlib/SysUtils.h"
#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQLocalCursor.h"
#include "engine/access/ORQLocalSession.h"
#include "engine/access/ORQTable.h"
#include "engine/access/ORQUserInterface.h"
#include "engine/foundation/ORQContainers.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQExpressionSeam.h"

namespace orq {

using namespace classlib;

namespace {

// Returns an uppercase copy for the case-insensitive name comparisons below; each byte goes
// through unsigned char first, because std::toupper on a negative char value is undefined.
std::string Upper(std::string S) {
    for (char& c : S) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return S;
}

// The SQL name of a base type: its first row in the type table.
std::string BaseTypeSQLName(uint8_t Base) {
    // The first matching row wins; if no row has that base type, "Unknown" is returned, so the
    // size error in CheckAdvFieldDefs can still be formatted.
    for (const TSQLFieldType& t : SQLFieldTypes)
        if (t.BaseDataType == Base) return t.Name;
    return "Unknown";
}

// Only advanced type code 36 counts; it is what PrepareAdvDefaults gives size 38 and what
// CheckAdvFieldDefs requires a size for.
bool IsGuidAdvanced(uint8_t T) { return T == 36; }

}  // namespace

// The progress of one copy, import or restructure: the program's three events, and for
// each one unassigned the default wait window (unless the database is silent or the
// table temporary). The window is stopped on every path.
class TORQTableProgress {
public:
    // The three events are held by reference and Text by pointer, so they must outlive this
    // object; callers pass the table's own event members and string literals.
    TORQTableProgress(TORQTable& Table, const TORQDataSetNotifyEvent& Before, const TORQTableProgressEvent& Progress,
                      const TORQDataSetNotifyEvent& After, const char* Text, bool PumpAtStart)
        : FTable(Table), FBefore(Before), FProgress(Progress), FAfter(After), FText(Text), FPumpAtStart(PumpAtStart) {}
    // Only the window is stopped here, never the After event, so an exception leaving CopyTable,
    // RestructureTable or ImportTable still closes the wait window.
    ~TORQTableProgress() { StopWindow(); }
    TORQTableProgress(const TORQTableProgress&) = delete;
    TORQTableProgress& operator=(const TORQTableProgress&) = delete;

    void Before() {
        // FBeforeDone is set before the user's event runs, so After still fires if that event
        // throws.
        FBeforeDone = true;
        if (FBefore) {
            FBefore(&FTable);
            return;
        }
        TORQDatabase* db = FTable.Database();
        // With no window here, Step does nothing unless a progress event is assigned.
        if ((db != nullptr && db->SilentMode) || FTable.Temporary()) return;
        FWindow = UserInterface().CreateWaitWindow();
        FWindow->SetPosition(0);
        FWindow->StartWait(FText);
        // CopyTable asks for one pump so the window can paint before the first record; restructure
        // and import do not.
        if (FPumpAtStart) UserInterface().ProcessMessages();
    }
    // The user's progress event takes precedence over the window. An abort in the window clears
    // Continue, which the copy routine holds by reference; Step never sets Continue back to true.
    void Step(int32_t Percent, bool& Continue) {
        if (FProgress) {
            FProgress(&FTable, Percent, Continue);
            return;
        }
        if (FWindow == nullptr) return;
        FWindow->SetPosition(Percent);
        UserInterface().ProcessMessages();
        if (FWindow->Aborted()) Continue = false;
    }
    // Runs once, and only after Before.
    void After() {
        if (!FBeforeDone || FAfterDone) return;
        FAfterDone = true;
        StopWindow();
        if (FAfter) FAfter(&FTable);
    }
    // The lambda captures this and ignores the dataset argument, so the returned event must not be
    // called after this object is destroyed.
    TORQTableProgressEvent Event() {
        return [this](classlib::TDataSet*, int32_t P, bool& C) { Step(P, C); };
    }

private:
    // StopWait errors are swallowed because this also runs from the destructor, where a throw
    // during unwinding would terminate.
    void StopWindow() {
        if (FWindow == nullptr) return;
        try {
            FWindow->StopWait();
        } catch (...) {
        }
        FWindow.reset();
    }

    TORQTable& FTable;
    const TORQDataSetNotifyEvent& FBefore;
    const TORQTableProgressEvent& FProgress;
    const TORQDataSetNotifyEvent& FAfter;
    const char* FText;
    bool FPumpAtStart;
    bool FBeforeDone = false;
    bool FAfterDone = false;
    // Null unless Before created a window; owned here and released by StopWindow.
    std::unique_ptr<TORQWaitWindow> FWindow;
};

// Builds an unopened, writable, exclusive local cursor on the database's handle for one operation;
// the caller owns it and it is freed when the operation returns. It raises 20001 when there is no
// database or no handle. TableOption is set only for a create, from DisableTempFiles.
std::unique_ptr<TORQLocalCursor> TORQTable::MaintenanceCursor(bool ForCreate) {
    TORQDatabase* db = Database();
    if (db == nullptr || db->Handle() == nullptr) RaiseNative(20001, "Error creating table handle");
    auto c = std::make_unique<TORQLocalCursor>();
    c->Session = db->Handle();
    c->TableName = TableName();
    c->InMemory = InMemory() ? 1 : 0;
    c->TemporaryTable = Temporary() ? 1 : 0;
    c->ReadOnly = 0;
    c->Exclusive = 1;
    if (ForCreate) c->TableOption = DisableTempFiles() ? 1 : 0;
    return c;
}

// With no database or no handle nothing is checked. Each caller passes its own error code, for
// example 20182 for CreateTable and 20183 for DeleteTable.
void TORQTable::CheckNotInTransaction(int32_t Code, const char* Operation) const {
    TORQDatabase* db = Database();
    if (db != nullptr && db->Handle() != nullptr && db->Handle()->InTransaction != 0)
        RaiseNativeFmt(Code, "Cannot perform '%s' operation on a database in transaction", {std::string(Operation)});
}

// ---------------------------------------------------------------------------------
// Create

void TORQTable::PrepareAdvDefaults() {
    // Normalizes each advanced field def before a create. An empty-string default becomes a typed
    // null. A literal default is cast to the base type unless it is an expression or the field is
    // a BLOB. A null MinValue or MaxValue only gets its data type set, an empty one becomes a
    // typed null, and any other is cast. For example, a default of "" on an integer field becomes
    // a null of the integer base type.
    for (int32_t i = 0; i < AdvFieldDefs().Count(); ++i) {
        TORQAdvFieldDef& d = *AdvFieldDefs().GetItem(i);
        const uint8_t base = AdvancedToBaseFieldType(d.DataType);
        if (!d.DefaultValue.IsNull()) {
            if (d.DefaultValue.GetAsString().empty()) {
                d.DefaultValue.SetNull(base);
            } else {
                bool expression = false;
                // If the expression test throws, the default is treated as a literal, so the cast
                // below is tried instead.
                try {
                    expression = IsDefaultValueExpression(d.DefaultValue);
                } catch (...) {
                    expression = false;
                }
                // A BLOB's default stays text: the new record writes it through a stream.
                if (!expression && !IsBlobBaseType(base)) d.DefaultValue.CastTo(base);
            }
        }
        for (TORQVariant* bound : {&d.MinValue, &d.MaxValue}) {
            if (bound->IsNull())
                bound->SetDataType(base);
            else if (bound->GetAsString().empty())
                bound->SetNull(base);
            else
                bound->CastTo(base);
        }
        // A size is kept only for base types 1 to 4, 23 and 24, and zeroed for every other base
        // type; GUID fields are then set to 38 whatever they held.
        if (d.Size != 0 && !(base >= 1 && base <= 4) && base != 23 && base != 24) d.Size = 0;
        if (IsGuidAdvanced(d.DataType)) d.Size = 38;
    }
}

// Raises on the first bad def: an empty name (30499, with its position), a sized type whose size
// is zero or negative (30453), or a type in 31..35 whose compression algorithm is set while its
// mode is 0 or above 9 (20257). A mode of 0 passes when the algorithm is 0.
void TORQTable::CheckAdvFieldDefs() {
    for (int32_t i = 0; i < AdvFieldDefs().Count(); ++i) {
        const TORQAdvFieldDef& d = *AdvFieldDefs().GetItem(i);
        if (d.Name.empty())
            RaiseNativeFmt(30499, "Missing field name. FieldNo=%d, table '%s'", {i, TableName()});
        const bool sized = (d.DataType >= 1 && d.DataType <= 4) || IsGuidAdvanced(d.DataType) || d.DataType == 29 ||
                           d.DataType == 30;
        if (sized && d.Size <= 0)
            RaiseNativeFmt(30453, "Cannot create table '%s' with field: %s %s(%d)",
                           {TableName(), d.Name, BaseTypeSQLName(AdvancedToBaseFieldType(d.DataType)), d.Size});
        if (d.DataType >= 31 && d.DataType <= 35 && d.BlobCompressionAlgorithm != 0 &&
            (d.BlobCompressionMode == 0 || d.BlobCompressionMode > 9))
            RaiseNativeFmt(20257,
                           "Invalid BlobCompressionMode (must be in 1..9 range) for blob field '%s'. Cannot create "
                           "table '%s'",
                           {d.Name, TableName()});
    }
}

// Rewrites each advanced index's MaxIndexedSizes as one ';'-joined entry per column of the engine
// index built from it. A column keeps its positive size only when its field is a sized type or is
// not in AdvFieldDefs; otherwise it gets DefaultMaxIndexedSize. For example, with columns on a
// sized field set to 20 and on an integer field set to 10, the second entry becomes the default.
void TORQTable::FixIndexedSizes() {
    for (int32_t i = 0; i < AdvIndexDefs().Count(); ++i) {
        TORQAdvIndexDef& a = *AdvIndexDefs().GetItem(i);
        TORQIndexDef e;
        BuildEngineIndexDef(e, a.Name, a.Fields, FieldDefs(), a.MaxIndexedSizes, a.CaseInsFields, a.DescFields,
                            a.Temporary, a.Options);
        std::string sizes;
        for (int32_t k = 0; k < e.GetColumnCount(); ++k) {
            TORQIndexColumn& col = e.GetColumn(k);
            const TORQAdvFieldDef* f = AdvFieldDefs().Find(col.FieldName);
            const bool keeps = col.MaxIndexedSize > 0 && (f == nullptr || IsSizedAdvancedType(f->DataType));
            if (!keeps) col.MaxIndexedSize = DefaultMaxIndexedSize;
            if (k > 0) sizes += ";";
            sizes += std::to_string(col.MaxIndexedSize);
        }
        a.MaxIndexedSizes = sizes;
    }
}

// The steps run in order: checks, flag and cursor, then field definitions, index definitions and
// engine definitions. The transaction check comes last, just before the engine call, so definition
// errors are raised first.
void TORQTable::CreateTable() {
    CheckInactive();
    CheckTableName();
    TORQDatabaseFlagScope flag(*this, dfTableOp);
    std::unique_ptr<TORQLocalCursor> c = MaintenanceCursor(true);
    // Data fields that exist as field objects but have no FieldDef are added so the table gets
    // them; calculated and lookup fields are skipped.
    for (int32_t i = 0; i < Fields().Count(); ++i) {
        TField* f = Fields().Fields(i);
        if (f->FieldKind() != fkData || FieldDefExists(FieldDefs(), f->FieldName())) continue;
        FieldDefs().Add(f->FieldName(), f->DataType(), f->Size(), f->Required());
    }
    // Whichever of FieldDefs or AdvFieldDefs carries the definition fills the other. With no
    // advanced defs, GUID fields are sized 38 before conversion; with advanced defs, they are
    // normalized first. CheckAdvFieldDefs runs in both branches.
    if (AdvFieldDefs().Count() == 0) {
        for (int32_t i = 0; i < FieldDefs().Count(); ++i)
            if (FieldDefs().Items(i)->DataType() == ftGuid) FieldDefs().Items(i)->SetSize(38);
        FieldDefsToAdvFieldDefs(FieldDefs(), AdvFieldDefs());
        CheckAdvFieldDefs();
    } else {
        PrepareAdvDefaults();
        CheckAdvFieldDefs();
        AdvFieldDefsToFieldDefs(AdvFieldDefs(), FieldDefs());
    }
    if (AdvIndexDefs().Count() == 0)
        IndexDefsToAdvIndexDefs(IndexDefs(), AdvIndexDefs());
    else
        AdvIndexDefsToIndexDefs(AdvIndexDefs(), IndexDefs());
    // Sizes are fixed before the engine index defs are built from the advanced ones, and those are
    // built before the engine field defs, which take them as input.
    FixIndexedSizes();
    AdvIndexDefsToEngineIndexDefs(AdvIndexDefs(), FieldDefs(), EngineIndexDefs());
    AdvFieldDefsToEngineDefs(AdvFieldDefs(), EngineFieldDefs(), EngineIndexDefs(), Temporary(),
                             EngineConstraintDefs());
    CheckNotInTransaction(20182, "CreateTable");
    c->CreateTable(EngineFieldDefs(), EngineIndexDefs(), EngineConstraintDefs());
}

// An active table is closed here rather than refused, unlike CreateTable and EmptyTable.
void TORQTable::DeleteTable() {
    if (Active()) Close();
    CheckTableName();
    TORQDatabaseFlagScope flag(*this, dfTableOp);
    std::unique_ptr<TORQLocalCursor> c = MaintenanceCursor(false);
    CheckNotInTransaction(20183, "DeleteTable");
    c->DeleteTable();
}

// Only the inactive check and the exclusive cursor guard this; there is no table-name or
// transaction check.
void TORQTable::EmptyTable() {
    CheckInactive();
    TORQDatabaseFlagScope flag(*this, dfTableOp);
    std::unique_ptr<TORQLocalCursor> c = MaintenanceCursor(false);
    c->EmptyTable();
}

void TORQTable::RenameTable(const std::string& NewName) {
    CheckInactive();
    CheckTableName();
    {
        // The flag scope and cursor end with this block, before SetTableName; if the engine rename
        // throws, the table keeps its old name.
        TORQDatabaseFlagScope flag(*this, dfTableOp);
        std::unique_ptr<TORQLocalCursor> c = MaintenanceCursor(false);
        CheckNotInTransaction(20181, "RenameTable");
        c->RenameTable(NewName);
    }
    SetTableName(NewName);
}

// The rename goes through the table's own open cursor, so the table is opened with Exclusive
// forced on. The caller's setting is restored on both paths, and a Close that fails on the error
// path is swallowed so the original exception propagates.
void TORQTable::RenameField(const std::string& OldName, const std::string& NewName) {
    CheckInactive();
    const bool exclusive = Exclusive();
    SetExclusive(true);
    try {
        Open();
        CheckNotInTransaction(20179, "RenameField");
        Cursor()->RenameField(OldName, NewName);
    } catch (...) {
        try {
            Close();
        } catch (...) {
        }
        SetExclusive(exclusive);
        throw;
    }
    Close();
    SetExclusive(exclusive);
}

// ---------------------------------------------------------------------------------
// Indexes

void TORQTable::AddIndex(const std::string& Name, const std::string& Fields_, TIndexOptions Options,
                         const std::string& DescFields, const std::string& CaseInsFields) {
    // Field definitions are refreshed so BuildEngineIndexDef resolves the current fields. The open
    // cursor is used when there is one, after a browse-mode check and CursorPosChanged; otherwise
    // a cursor from BuildCursor is held in own and freed at return.
    FieldDefs().Update();
    TORQDatabaseFlagScope flag(*this, dfIndexOp);
    std::unique_ptr<TORQLocalCursor> own;
    TORQCursor* c = Cursor();
    if (c != nullptr) {
        CheckBrowseMode();
        CursorPosChanged();
    } else {
        own = BuildCursor();
        c = own.get();
    }
    if (Name.empty()) RaiseNativeFmt(20046, "Invalid index name '%s'", {Name});
    // The check is for an empty field list, so the message shows an empty name.
    if (Fields_.empty()) RaiseNativeFmt(20047, "Cannot find index field '%s'", {Fields_});
    CheckNotInTransaction(20175, "AddIndex");
    TORQIndexDef def;
    BuildEngineIndexDef(def, Name, Fields_, FieldDefs(), std::string(), CaseInsFields, DescFields, false, Options);
    c->InitFieldDefs();
    // A false result from LockTable raises 20228; the same first argument, 6, is passed to
    // UnlockTable on both paths below.
    if (!c->LockTable(6, 50, 0, 100))
        RaiseNativeFmt(20228, "Cannot access table '%s' in exclusive mode. Table is open by another user",
                       {TableName()});
    try {
        c->AddIndex(def);
    } catch (...) {
        // Unlock errors are swallowed and IndexDefs is marked stale before the add's own exception
        // is rethrown.
        try {
            c->UnlockTable(6, 0);
        } catch (...) {
        }
        IndexDefs().SetUpdated(false);
        throw;
    }
    c->UnlockTable(6, 0);
    // Marking IndexDefs not updated makes the next read fetch them again, now with the new index.
    IndexDefs().SetUpdated(false);
}

// The cursor choice is as in AddIndex, but there is no CursorPosChanged, lock, or name check.
// IndexDefs is marked stale only when the delete returns.
void TORQTable::DeleteIndex(const std::string& Name) {
    TORQDatabaseFlagScope flag(*this, dfIndexOp);
    std::unique_ptr<TORQLocalCursor> own;
    TORQCursor* c = Cursor();
    if (c != nullptr) {
        CheckBrowseMode();
    } else {
        own = BuildCursor();
        c = own.get();
    }
    CheckNotInTransaction(20177, "DeleteIndex");
    c->InitFieldDefs();
    c->DeleteIndex(Name);
    IndexDefs().SetUpdated(false);
}

// ---------------------------------------------------------------------------------
// Copy

bool TORQTable::CopyTable(const std::string& NewTableName, std::string& ErrorText, bool& Continue,
                          const std::string& DestDatabaseFileName, const std::string& DestPassword,
                          bool IgnoreErrors, bool Overwrite, bool CopyIndexes, int32_t FromPct, int32_t ToPct) {
    // The table is closed and reopened so the copy starts from a fresh open; an open table's
    // bookmark is taken first so finish can return to it.
    const bool wasOpen = Active();
    TBookmark bookmark;
    if (wasOpen) bookmark = GetBookmark();
    Close();
    Open();
    bool result = false;
    std::unique_ptr<TORQDatabase> madeDb;
    std::string destFile;
    std::string destDbName;
    TORQTableProgress progress(*this, BeforeCopy, OnCopyProgress, AfterCopy, "Copy Table...", true);
    // Runs on every exit after this point. It fires After (only if Before ran), returns to the
    // bookmark if it is still valid or closes a table that was not open, and closes and frees any
    // database opened for the destination, swallowing their errors.
    auto finish = [&]() {
        progress.After();
        try {
            if (wasOpen) {
                if (!bookmark.empty() && BookmarkValid(bookmark)) GotoBookmark(bookmark);
            } else {
                Close();
            }
        } catch (...) {
        }
        if (madeDb != nullptr) {
            try {
                madeDb->Close();
            } catch (...) {
            }
            madeDb.reset();
        }
    };
    // Without IgnoreErrors it raises; with it, the text is appended to ErrorText and false is
    // returned for the caller to pass back.
    auto fail = [&](int32_t Code, const std::string& Text) -> bool {
        if (!IgnoreErrors) RaiseNative(Code, Text);
        ErrorText += Text;
        return false;
    };
    try {
        TORQDatabase* own = Database();
        const std::string upperDest = Upper(DestDatabaseFileName);
        bool self = false;
        // With an empty file name, the destination is this table's database. "MEMORY" in any case
        // names the memory database, which counts as the same only when this table is in memory or
        // its database is named MEMORY. Any other name is a file path.
        if (DestDatabaseFileName.empty()) {
            destDbName = DatabaseName();
            destFile = own != nullptr ? own->DatabaseFileName() : std::string();
            self = true;
        } else if (upperDest == "MEMORY") {
            destDbName = "MEMORY";
            destFile = "MEMORY";
            self = InMemory() || Upper(DatabaseName()) == "MEMORY";
        } else {
            destFile = DestDatabaseFileName;
            // The same file (by identity: any spelling, link or folder) is this table's
            // own database.
            const std::string ownFile = own != nullptr ? own->DatabaseFileName() : std::string();
            // In-memory and temporary tables never match a named file. equivalent reports an
            // error, and so false, when a path does not exist yet; a new database is then opened
            // on it.
            if (!ownFile.empty() && !InMemory() && !Temporary()) {
                std::error_code ec;
                self = std::filesystem::equivalent(ownFile, DestDatabaseFileName, ec) && !ec;
            }
            if (!self) {
                // The destination gets its own database under a unique name. With IgnoreErrors, an
                // open failure is recorded and false is returned through finish.
                madeDb = std::make_unique<TORQDatabase>(nullptr);
                madeDb->SetDatabaseName(MakeUniqueName("TempDb"));
                madeDb->SetDatabaseFileName(DestDatabaseFileName);
                madeDb->Password = DestPassword;
                try {
                    madeDb->Open();
                } catch (const std::exception& e) {
                    if (!IgnoreErrors) throw;
                    ErrorText += e.what();
                    finish();
                    return false;
                }
                destDbName = madeDb->DatabaseName();
            } else {
                destDbName = DatabaseName();
            }
        }
        // Names compare without case: copying "Orders" to "ORDERS" in the same database fails with
        // 30447.
        if (self && Upper(NewTableName) == Upper(TableName())) {
            const bool r = fail(30447, "Cannot copy table '" + destFile + "." + TableName() + "' into it self");
            finish();
            return r;
        }
        // Records are copied through field objects, so a field def without one raises 20297 even
        // with IgnoreErrors.
        for (int32_t i = 0; i < FieldDefs().Count(); ++i) {
            const std::string& name = FieldDefs().Items(i)->Name();
            if (FindField(name) == nullptr)
                RaiseNativeFmt(20297, "Cannot copy table \"%s\". Field object for field \"%s\" is not created.",
                               {TableName(), name});
        }
        // Before fires only after these checks, so the early returns above never fire After.
        progress.Before();
        TORQTable dest(nullptr);
        dest.SetDatabaseName(destDbName);
        // The in-memory and temporary state is inherited only when the copy stays in this table's
        // database by an empty file name.
        if (self && DestDatabaseFileName.empty()) {
            dest.SetInMemory(InMemory());
            dest.FTemporary = Temporary();
        }
        dest.SetTableName(NewTableName);
        dest.AdvFieldDefs().Assign(RestructureFieldDefs());
        if (CopyIndexes) dest.AdvIndexDefs().Assign(RestructureIndexDefs(), true);
        // An existing destination is dropped when Overwrite is set. Otherwise it fails with 10515
        // in the memory database, 30448 elsewhere.
        if (dest.Exists()) {
            if (Overwrite) {
                dest.DeleteTable();
            } else {
                const bool memory = destDbName == "MEMORY";
                const bool r = fail(memory ? 10515 : 30448,
                                    "Table '" + destFile + "." + NewTableName + "' already exists");
                finish();
                return r;
            }
        }
        try {
            dest.CreateTable();
        } catch (const std::exception& e) {
            const bool r = fail(30450, "Create table '" + destFile + "." + NewTableName + "' error: '" + e.what() + "'");
            finish();
            return r;
        }
        dest.Open();
        std::string log;
        // ToPct is passed before FromPct. Continue is passed by reference so an abort from the
        // window or event reaches the caller. result is set once this returns without throwing.
        CopyTableRecords(this, *this, dest, ToPct, FromPct, progress.Event(), false, IgnoreErrors, Continue, log,
                      !IgnoreErrors);
        ErrorText += log;
        dest.Close();
        result = true;
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return result;
}

void TORQTable::OpenInRepairMode(bool KeepOpen) {
    // FRepairMode is raised only around Open and is cleared on both paths, even when KeepOpen
    // leaves the table open. On failure, Close is tried with its errors swallowed before the
    // rethrow.
    TORQDatabaseFlagScope flag(*this, dfRepair);
    FRepairMode = true;
    try {
        Open();
        if (!KeepOpen) Close();
    } catch (...) {
        FRepairMode = false;
        try {
            Close();
        } catch (...) {
        }
        throw;
    }
    FRepairMode = false;
}

// ---------------------------------------------------------------------------------
// Restructure

std::unique_ptr<TORQTable> TORQTable::Sibling(const std::string& Name) const {
    // A new unparented table on the same session and database, with the same memory and temporary
    // state but another name; the caller owns it. It lets NEW_ and OLD_ tables be renamed or
    // dropped without touching this table's state.
    auto t = std::make_unique<TORQTable>(nullptr);
    t->SetSessionName(SessionName());
    t->SetDatabaseName(DatabaseName());
    t->SetInMemory(InMemory());
    t->FTemporary = FTemporary;
    t->SetTableName(Name);
    return t;
}

namespace {

// Whether Name is Prefix followed by a GUID in braces (what MakeUniqueName appends).
bool IsLeftoverName(const std::string& Name, const std::string& Prefix) {
    // Prefix must already be uppercase. The name must be exactly Prefix plus 38 characters, with
    // '{' right after the prefix and '}' last; the characters between are not checked. For
    // example, "OLD_ORDERS_" plus a braced GUID matches for table Orders.
    const std::string u = Upper(Name);
    return u.size() == Prefix.size() + 38 && u.compare(0, Prefix.size(), Prefix) == 0 && u[Prefix.size()] == '{' &&
           u.back() == '}';
}

}  // namespace

// Returns false when there is no database or no leftover of this table's name. A leftover is
// renamed to the table's name only when that name is missing and at least one OLD table exists:
// the first NEW table if there is one, otherwise the first OLD. Every other leftover is dropped.
// The flag covers only the listing, and the early return inside that block still ends its scope.
bool TORQTable::ResolveRestructureLeftovers() {
    const std::string n = TableName();
    std::vector<std::string> names;
    {
        TORQDatabaseFlagScope flag(*this, dfTableOp);
        if (Database() == nullptr) return false;
        Database()->GetTableNames(names);
    }
    const std::string un = Upper(n);
    bool hasN = false;
    std::vector<std::string> olds, news;
    for (const std::string& name : names) {
        if (Upper(name) == un) hasN = true;
        if (IsLeftoverName(name, "OLD_" + un + "_")) olds.push_back(name);
        if (IsLeftoverName(name, "NEW_" + un + "_")) news.push_back(name);
    }
    if (olds.empty() && news.empty()) return false;
    if (!hasN) {
        // The copy was finished when the old table was renamed away: the new one is N.
        if (!news.empty() && !olds.empty()) {
            Sibling(news.front())->RenameTable(n);
            news.erase(news.begin());
        } else if (!olds.empty()) {
            Sibling(olds.front())->RenameTable(n);
            olds.erase(olds.begin());
        }
    }
    for (const std::string& name : news) Sibling(name)->DeleteTable();
    for (const std::string& name : olds) Sibling(name)->DeleteTable();
    return true;
}

namespace {

// Each is tried in turn; a failure stops nothing (what stays is resolved by the next open).
void DropQuietly(TORQTable& Table) {
    // Drops only a table that exists; errors from Exists or DeleteTable are swallowed.
    try {
        if (Table.Exists()) Table.DeleteTable();
    } catch (...) {
    }
}

}  // namespace

bool TORQTable::SettleRestructureSwap(const std::string& N, const std::string& OldName, const std::string& NewName,
                                      std::string& ErrorText) {
    // The new table never goes before it stands under N, nor the old one before the new
    // one does: N holds the records at every step.
    int structure = -1;  // 0 former, 1 new, -1 unknown
    try {
        std::vector<std::string> names;
        {
            TORQDatabaseFlagScope flag(*this, dfTableOp);
            Database()->GetTableNames(names);
        }
        auto listed = [&](const std::string& Name) {
            return std::any_of(names.begin(), names.end(),
                               [&](const std::string& T) { return Upper(T) == Upper(Name); });
        };
        // Cases: N missing with NEW present means N had gone to OLD, and NEW becomes N. N missing
        // with only OLD means OLD returns to N. N present with NEW still listed means the first
        // rename failed, so N is the former table. For example, if NEW to N failed, NEW is renamed
        // to N, OLD is dropped and true is returned.
        const bool hasN = listed(N), hasOld = listed(OldName), hasNew = listed(NewName);
        if (!hasN && hasNew) {
            Sibling(NewName)->RenameTable(N);
            structure = 1;
        } else if (!hasN && hasOld) {
            Sibling(OldName)->RenameTable(N);
            structure = 0;
        } else if (hasN) {
            // The copy under NEW was complete; it left that name only to become N.
            structure = hasNew ? 0 : 1;
        }
        if (structure == 1 && hasOld) Sibling(OldName)->DeleteTable();
        if (structure == 0 && hasNew) Sibling(NewName)->DeleteTable();
    } catch (const std::exception& e) {
        // An error keeps whatever structure was reached; it stays -1 if it came before any rename,
        // and the table is then left for the next open.
        ErrorText += Format("Error restructuring table. Cannot settle the tables due to error: %s\r\n", {e.what()});
    }
    // The table's name is set back to N on every path, whatever the renames did to it.
    FTableName = N;
    if (structure == 1)
        ErrorText += Format("Table '%s' has its new structure.\r\n", {N});
    else if (structure == 0)
        ErrorText += Format("Table '%s' keeps its former structure.\r\n", {N});
    else
        ErrorText += Format("Table '%s' is settled when the database is next opened.\r\n", {N});
    return structure == 1;
}

// Flow: checks, a transaction check under the flag, clearing earlier leftovers, creating a NEW_
// sibling from the restructure definitions, copying records into it, closing both, and then
// swapping names. Any failure before the swap drops the new table and leaves N untouched.
bool TORQTable::RestructureTable(std::string& ErrorText) {
    CheckInactive();
    CheckTableName();
    const std::string n = TableName();
    {
        TORQDatabaseFlagScope flag(*this, dfTableOp);
        CheckNotInTransaction(20181, "RenameTable");
    }
    try {
        ResolveRestructureLeftovers();
    } catch (const std::exception& e) {
        ErrorText += Format("Error restructuring table. Cannot resolve an earlier restructure due to error: %s\r\n",
                            {e.what()});
        return false;
    }
    // Index definitions never read would make the new table without its indexes.
    if (!IndexDefs().Updated()) IndexDefs().Update();
    bool go = true;
    // MakeUniqueName appends a braced GUID, which is the form ResolveRestructureLeftovers looks
    // for after a cut.
    std::unique_ptr<TORQTable> fresh = Sibling(MakeUniqueName("NEW_" + n + "_"));
    fresh->AdvFieldDefs().Assign(RestructureFieldDefs());
    fresh->AdvIndexDefs().Assign(RestructureIndexDefs(), false);
    try {
        fresh->CreateTable();
    } catch (const EORQException& e) {
        // A transaction error from the create (20182) is raised again as 20180 naming
        // RestructureTable instead of being logged; other errors are logged, the new table is
        // dropped and false is returned.
        if (e.NativeError() == 20182)
            RaiseNativeFmt(20180, "Cannot perform '%s' operation on a database in transaction",
                           {std::string("RestructureTable")});
        ErrorText += Format("Error restructuring table. Cannot create table due to error: %s\r\n", {e.what()});
        // A create whose commit failed late may have put the new table in the file.
        DropQuietly(*fresh);
        return false;
    } catch (const std::exception& e) {
        ErrorText += Format("Error restructuring table. Cannot create table due to error: %s\r\n", {e.what()});
        DropQuietly(*fresh);
        return false;
    }
    bool copied = false;
    const bool filtered = Filtered();
    std::string log;
    TORQTableProgress progress(*this, BeforeRestructure, OnRestructureProgress, AfterRestructure,
                               "Restructure Table...", false);
    try {
        fresh->Open();
        // RestructureFieldDefs is saved before Open and assigned back after it, so the definitions
        // the new table was built from are the ones in force during the copy.
        TORQAdvFieldDefs target;
        target.Assign(RestructureFieldDefs());
        Open();
        RestructureFieldDefs().Assign(target);
        progress.Before();
        // The filter is turned off so every record is copied, then restored on both paths.
        SetFiltered(false);
        // A row whose value the new definition cannot keep whole refuses the restructure.
        copied = CopyTableRecords(this, *this, *fresh, 99, 0, progress.Event(), true, false, go, log, true, true);
        SetFiltered(filtered);
        progress.After();
    } catch (const std::exception& e) {
        ErrorText += log;
        ErrorText += Format("Error restructuring table. Cannot copy data due to error: %s\r\n", {e.what()});
        copied = false;
        try {
            SetFiltered(filtered);
        } catch (...) {
        }
        try {
            progress.After();
        } catch (...) {
        }
    }
    // The log is added here only if the catch above has not already added it.
    if (!copied && log.size() > 0 && ErrorText.find(log) == std::string::npos) ErrorText += log;
    // Both tables are closed even after a failed copy. A close failure after a good copy turns it
    // into a failure, so the swap never runs on an unconfirmed copy.
    for (TORQTable* t : {fresh.get(), this}) {
        try {
            t->Close();
        } catch (const std::exception& e) {
            if (copied)
                ErrorText += Format("Error restructuring table. Cannot copy data due to error: %s\r\n", {e.what()});
            copied = false;
        }
    }
    if (!copied) {
        // N was never touched: the new table goes.
        DropQuietly(*fresh);
        return false;
    }
    // N -> OLD, NEW -> N, OLD dropped. A step that fails is settled at once to N under
    // one structure; a cut (or a failure of the settling too) leaves states the next
    // open resolves.
    const std::string oldName = MakeUniqueName("OLD_" + n + "_");
    const std::string newName = fresh->TableName();
    bool swapped = false;
    try {
        FTableName = n;
        RenameTable(oldName);
        // The rename set this table's name to oldName; it is put back to N before the next step.
        FTableName = n;
        fresh->RenameTable(n);
        swapped = true;
        // OLD is dropped only after NEW stands as N; swapped lets the message tell a failed delete
        // from a failed rename.
        Sibling(oldName)->DeleteTable();
    } catch (const std::exception& e) {
        FTableName = n;
        ErrorText += Format(swapped ? "Error restructuring table. Cannot delete table due to error: %s\r\n"
                                    : "Error restructuring table. Cannot rename table due to error: %s\r\n",
                            {e.what()});
        // The definitions are cleared on this path too, so the next open reads them from whichever
        // structure stands.
        SettleRestructureSwap(n, oldName, newName, ErrorText);
        FieldDefs().Clear();
        IndexDefs().Clear();
        IndexDefs().SetUpdated(false);
        AdvFieldDefs().Clear();
        AdvIndexDefs().Clear();
        return false;
    }
    // Clearing the definitions makes the next open read them from the restructured table.
    FieldDefs().Clear();
    IndexDefs().Clear();
    IndexDefs().SetUpdated(false);
    AdvFieldDefs().Clear();
    AdvIndexDefs().Clear();
    return true;
}

bool TORQTable::RestructureTableSimple() {
    // The error text is discarded; only the result is returned.
    std::string ignored;
    return RestructureTable(ignored);
}

// ---------------------------------------------------------------------------------
// Import

bool TORQTable::ImportTable(TDataSet& Source, std::string& Log, TIndexDefs* SourceIndexDefs) {
    // The filter and all four definition sets are cleared, the definitions are rebuilt from
    // Source, and then the table is created, opened, locked, filled, unlocked and closed. The
    // result is true only when Log ends up unchanged.
    SetFiltered(false);
    const std::string before = Log;
    CheckInactive();
    IndexDefs().Clear();
    AdvIndexDefs().Clear();
    FieldDefs().Clear();
    AdvFieldDefs().Clear();
    // An engine dataset gives its advanced definitions; any other dataset gives only generic field
    // defs and, if passed, SourceIndexDefs.
    if (auto* engine = dynamic_cast<TORQDataSet*>(&Source)) {
        engine->FieldDefs().Update();
        engine->IndexDefs().Update();
        const TORQCursor* cursor = engine->Cursor();
        if (cursor != nullptr && cursor->Projected != 0) {
            // A projected source (a query's result) shows some of its stored fields, in
            // its own order and under its own names: those are what it holds for its
            // reader. Its indexes name the stored layout and stay behind.
            const TORQAdvFieldDefs& stored = engine->AdvFieldDefs();
            for (int32_t i = 0; i < cursor->ProjectedFieldDefs.GetCount(); ++i) {
                const TORQFieldDef& shown = *cursor->ProjectedFieldDefs.GetItem(i);
                // A shown field whose base field number is outside the stored definitions raises
                // 10323.
                if (shown.BaseFieldNo < 0 || shown.BaseFieldNo >= stored.Count())
                    RaiseNativeFmt(10323, "Cannot find field %s", {shown.Name});
                TORQAdvFieldDef* d = AdvFieldDefs().Add();
                d->Assign(*stored.GetItem(shown.BaseFieldNo));
                d->Name = shown.Name;
            }
        } else {
            AdvFieldDefs().Assign(engine->AdvFieldDefs());
            AdvIndexDefs().Assign(engine->AdvIndexDefs(), true);
        }
    } else {
        Source.FieldDefs().Update();
        FieldDefs().Assign(&Source.FieldDefs());
        if (SourceIndexDefs != nullptr) {
            for (int i = 0; i < SourceIndexDefs->Count(); ++i) {
                const TIndexDef* d = SourceIndexDefs->Items(i);
                if (d->Fields().empty()) {
                    // A skipped index adds to Log, which makes the import return false.
                    Log += Format("Cannot import index '%s'. Index type is not supported, index skipped", {d->Name()});
                    continue;
                }
                TIndexDef* c = IndexDefs().Add(d->Name(), d->Fields(), d->Options());
                c->SetDescFields(d->DescFields());
            }
        }
        // Only the first unnamed index is named idxPrimaryKey; any later unnamed ones keep an
        // empty name.
        for (int i = 0; i < IndexDefs().Count(); ++i)
            if (IndexDefs().Items(i)->Name().empty()) {
                IndexDefs().Items(i)->SetName("idxPrimaryKey");
                break;
            }
    }
    try {
        // A create failure is logged and returns false before the table is opened.
        CreateTable();
    } catch (const std::exception& e) {
        Log += Format("Error importing table. Cannot create table due to error: %s\r\n", {e.what()});
        return false;
    }
    Open();
    if (Cursor() == nullptr) RaiseNative(tablenil::ImportOpen, "Nil pointer occured");
    bool go = true;
    std::string copyLog;
    TORQTableProgress progress(*this, BeforeImport, OnImportProgress, AfterImport, "Import Table...", false);
    TORQCursor* locked = Cursor();
    // Data is locked after the open. The unlock lambda swallows its errors and runs on both paths
    // before Close.
    locked->LockTableData();
    auto unlock = [&] {
        try {
            locked->UnlockTableData();
        } catch (...) {
        }
    };
    try {
        progress.Before();
        // Copy errors are gathered in copyLog rather than thrown, and each one makes the result
        // false.
        CopyTableData(this, Source, *this, 100, 0, progress.Event(), false, true, go, copyLog);
        if (!copyLog.empty())
            Log += Format("Error importing table. Cannot copy data due to error: %s\r\n", {copyLog});
        progress.After();
    } catch (...) {
        // After fires and the data is unlocked before the rethrow; Close's own errors are not
        // swallowed here.
        try {
            progress.After();
        } catch (...) {
        }
        unlock();
        Close();
        throw;
    }
    unlock();
    Close();
    // Any text added during this call, from skipped indexes or copy errors, makes the result
    // false.
    return Log == before;
}

}  // namespace orq
