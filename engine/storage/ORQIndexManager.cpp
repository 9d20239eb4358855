/*
 * Manages a table's indexes through two lists: the index definitions (IndexDefs) and the open
 * B-tree index objects (OpenIndexes), which GetIndex opens only when they are first needed. Adding
 * a definition takes an object id from the database and builds its tree, and a build that fails
 * takes its definition out of the list. Navigation, key insertion, key deletion and key updates
 * visit every definition, opening its index as needed. After key changes, each definition's
 * RecordStamp and RootPage are refreshed. A temporary index whose RecordStamp differs from the
 * record manager's ChangeStamp is rebuilt on request. CloseIndex drops the open object, so the
 * next GetIndex reopens it from the stored definition.
 */
#include "engine/storage/ORQIndexManager.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/foundation/ORQExcept.h"
#include "engine/storage/ORQBTreeRecordIndex.h"
#include "engine/storage/ORQCursor.h"
#include "engine/storage/ORQDatabaseData.h"
#include "engine/storage/ORQTableData.h"

namespace orq {

TORQIndex::~TORQIndex() = default;

bool TORQIndex::HoldsPosition(const TORQIndexPositionCache* Cache, const TORQRecordID& RecordID,
                              int32_t ChangeStamp) const {
    // All four must match. For example, a cache kept at stamp 7 fails once the table's ChangeStamp
    // is 8, and the caller then locates the record again.
    return Cache != nullptr && IndexDef != nullptr && Cache->IndexID == IndexDef->ObjectID &&
           Cache->RecordPageNo == RecordID.PageNo && Cache->RecordSlotNo == RecordID.SlotNo &&
           Cache->PositionStamp == ChangeStamp;
}

// The base index never claims a key path holds the record.
bool TORQIndex::PathHoldsRecord(int32_t, const TORQKeyPath&, const TORQRecordID&) { return false; }

void TORQIndex::CreateIndex(TORQCursor* /*Cursor*/, TORQIndexDef& Definition) {
    // When Definition is already this index's own copy, it is kept as it is; otherwise a fresh
    // copy replaces it, so later changes to the caller's definition do not reach the index.
    if (IndexDef.get() == &Definition) return;
    auto copy = std::make_unique<TORQIndexDef>();
    copy->Assign(Definition);
    IndexDef = std::move(copy);
}

void TORQIndex::OpenIndex(const TORQIndexDef& Definition) {
    auto copy = std::make_unique<TORQIndexDef>();
    copy->Assign(Definition);
    IndexDef = std::move(copy);
}

// ---------------------------------------------------------------------------------
// TORQBaseIndexManager

TORQBaseIndexManager::TORQBaseIndexManager(TORQTableData* TableData, TORQPageManager* TemporaryPageManager)
    : TableData(TableData), TemporaryPageManager(TemporaryPageManager) {}

TORQBaseIndexManager::~TORQBaseIndexManager() = default;

void TORQBaseIndexManager::LoadFromStream(TORQStream& Stream) { IndexDefs.LoadFromStream(Stream); }

void TORQBaseIndexManager::SaveToStream(TORQStream& Stream) const { IndexDefs.SaveToStream(Stream); }

void TORQBaseIndexManager::AssignDefs(const TORQIndexDefs& Defs) { IndexDefs.Assign(Defs); }

TORQPageManager* TORQBaseIndexManager::GetIndexPageManager(const TORQIndexDef& Index) const {
    // Any nonzero Temporary selects the temporary page manager.
    return Index.Temporary != 0 ? TemporaryPageManager : TablePageManager;
}

bool TORQBaseIndexManager::HasIndexForFields(const std::vector<std::string>& FieldNames,
                                             const std::vector<std::string>& Descending,
                                             const std::vector<std::string>& CaseInsensitive,
                                             const TORQFieldDefs& FieldDefs, int32_t SessionID) const {
    return IndexDefs.HasIndexForFields(FieldNames, Descending, CaseInsensitive, FieldDefs, SessionID);
}

int32_t TORQBaseIndexManager::FindIndexForFields(const std::vector<std::string>& FieldNames,
                                                 const std::vector<std::string>& Descending,
                                                 const std::vector<std::string>& CaseInsensitive,
                                                 const TORQFieldDefs& FieldDefs, int32_t SessionID) const {
    return IndexDefs.FindIndexForFields(FieldNames, Descending, CaseInsensitive, FieldDefs, SessionID);
}

void TORQBaseIndexManager::RenameColumn(const std::string& OldName, const std::string& NewName) {
    // Only the stored definitions are renamed; open index objects hold their own copies, which
    // keep the old name until they are reopened.
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i)
        for (TORQIndexColumn& c : IndexDefs.GetItem(i)->Columns)
            if (SameName(c.FieldName, OldName)) c.FieldName = NewName;
}

// ---------------------------------------------------------------------------------
// Building, opening and dropping

namespace {

int32_t SessionOf(const TORQCursor* Cursor) {
    // -2 when there is no cursor or the cursor has no session.
    return Cursor != nullptr && Cursor->Session != nullptr ? Cursor->Session->SessionID : -2;
}

}  // namespace

int32_t TORQBaseIndexManager::CreateTemporaryIndex(TORQCursor* Cursor, const std::vector<std::string>& FieldNames,
                                                   const std::vector<std::string>& Descending,
                                                   const std::vector<std::string>& CaseInsensitive) {
    TORQIndexDef def;
    // Names are drawn until one is not already in the list.
    do {
        def.Name = MakeUniqueName("TEMPORARY_INDEX_");
    } while (IndexDefs.IndexOfName(def.Name) >= 0);
    // Temporary is set to 255, and the index is neither unique nor primary.
    def.Temporary = 255;
    def.Unique = 0;
    def.Primary = 0;
    def.SetColumns(FieldNames, Descending, CaseInsensitive);
    def.OwnerSessionID = SessionOf(Cursor);
    // Starting at the record manager's current stamp keeps RebuildStaleTemporaryIndexes from
    // rebuilding it until records change; the stamp is 0 when there is no record manager.
    def.RecordStamp = TableData != nullptr && TableData->RecordManager ? TableData->RecordManager->ChangeStamp : 0;
    return AddIndex(Cursor, def);
}

int32_t TORQBaseIndexManager::FindOrCreateTemporaryIndex(TORQCursor* Cursor,
                                                         const std::vector<std::string>& FieldNames,
                                                         const std::vector<std::string>& Descending,
                                                         const std::vector<std::string>& CaseInsensitive,
                                                         bool& Created) {
    Created = false;
    const int32_t found = FindIndexForFields(FieldNames, Descending, CaseInsensitive,
                                             TableData->FieldManager->FieldDefs, SessionOf(Cursor));
    // -1 means no match; any other value found is returned as it is, in place of a new id.
    if (found != -1) return found;
    const int32_t id = CreateTemporaryIndex(Cursor, FieldNames, Descending, CaseInsensitive);
    Created = true;
    return id;
}

int32_t TORQBaseIndexManager::AddIndex(TORQCursor* Cursor, TORQIndexDef& Definition) {
    // The id comes from the database counter; the list keeps a copy taken before the build.
    Definition.ObjectID = TableData->DatabaseData->GetNextObjectID();
    TORQIndexDef* stored = IndexDefs.Add();
    stored->Assign(Definition);
    BuildIndex(Cursor, Definition);
    return Definition.ObjectID;
}

void TORQBaseIndexManager::BuildIndex(TORQCursor* Cursor, TORQIndexDef& Definition) {
    const int32_t id = Definition.ObjectID;
    // A stale object of that id would keep the old tree's root.
    CloseIndex(id);
    try {
        TORQBTreeRecordIndex index(this);
        index.CreateIndex(Cursor, Definition);
        auto* stored = static_cast<TORQIndexDef*>(IndexDefs.FindByID(id));
        // The build may change Definition, so it is copied back into the listed definition unless
        // the two are the same object.
        if (stored != nullptr && stored != &Definition) stored->Assign(Definition);
    } catch (...) {
        // The definition is removed by id and the exception is rethrown, so AddIndex returns no id
        // for a failed build.
        const int32_t at = IndexDefs.IndexOfID(id);
        if (at >= 0) IndexDefs.Delete(at);
        throw;
    }
}

void TORQBaseIndexManager::BuildAllIndexes(TORQCursor* Cursor) {
    // A failed build takes its definition out of the list: walk by id, not position.
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) ids.push_back(IndexDefs.GetItem(i)->ObjectID);
    for (int32_t id : ids) {
        auto* def = static_cast<TORQIndexDef*>(IndexDefs.FindByID(id));
        if (def != nullptr) BuildIndex(Cursor, *def);
    }
}

TORQIndex& TORQBaseIndexManager::GetIndex(int32_t IndexID) {
    // An open object is reused; otherwise one is opened from the stored definition.
    if (TORQIndex* index = FindOpenIndex(IndexID)) return *index;
    return OpenIndex(IndexID);
}

TORQIndex& TORQBaseIndexManager::OpenIndex(int32_t IndexID) {
    const int32_t at = IndexDefs.IndexOfID(IndexID);
    // Code 20018 when no definition has that id.
    if (at < 0) RaiseNative(20018, "Index not found");
    auto index = std::make_unique<TORQBTreeRecordIndex>(this);
    index->OpenIndex(*IndexDefs.GetItem(at));
    TORQIndex& result = *index;
    // The returned reference stays valid while OpenIndexes holds the object, that is, until
    // CloseIndex for this id.
    AddOpenIndex(std::move(index));
    return result;
}

void TORQBaseIndexManager::DropIndex(int32_t SessionID, int32_t IndexID) {
    // GetIndex opens the index when it is closed, so an index can be dropped without being opened
    // first; the object is then closed and its definition removed.
    GetIndex(IndexID).DropIndex(SessionID);
    CloseIndex(IndexID);
    const int32_t at = IndexDefs.IndexOfID(IndexID);
    if (at >= 0) IndexDefs.Delete(at);
}

void TORQBaseIndexManager::EmptyIndex(int32_t SessionID, int32_t IndexID) {
    GetIndex(IndexID).EmptyIndex(SessionID);
    // Closed after emptying, so the next GetIndex opens a fresh object from the stored definition.
    CloseIndex(IndexID);
}

void TORQBaseIndexManager::EmptyAllIndexes(int32_t SessionID) {
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) EmptyIndex(SessionID, IndexDefs.GetItem(i)->ObjectID);
}

// ---------------------------------------------------------------------------------
// Navigation and key maintenance

void TORQBaseIndexManager::NavigateByIndex(int32_t SessionID, TORQGetRecordRequest& Request, int32_t ChangeStamp,
                                           TORQIndexPositionCache* PositionCache) {
    TORQIndex& index = GetIndex(Request.IndexID);
    // The fast path needs a mid-table request and a cache matching this index, record and stamp.
    if (Request.AtBeginning == 0 && Request.AtEnd == 0 && index.HoldsPosition(PositionCache, Request.RecordID, ChangeStamp)) {
        // Nothing changed since the cursor came to this record: it is there, and the index
        // steps on from the kept key path without reading it first. The buffer is read only
        // when no step is taken, so that it ends as a read before the step leaves it.
        index.GetRecord(SessionID, Request, ChangeStamp, PositionCache);
        if (Request.Result != grOK) {
            // The copy keeps Request's record id and buffer, so the read fills the caller's buffer
            // without changing Request.
            TORQGetRecordRequest current = Request;
            current.Mode = gmCurrent;
            current.AtBeginning = 0;
            current.AtEnd = 0;
            TableData->RecordManager->ReadRecord(SessionID, current);
        }
        return;
    }
    if (Request.AtBeginning == 0 && Request.AtEnd == 0) {
        // The index finds the current record by its key, so the buffer must hold the
        // stored record; a record that is gone leaves its last values there.
        TORQGetRecordRequest current = Request;
        current.Mode = gmCurrent;
        TableData->RecordManager->ReadRecord(SessionID, current);
        // A current record that cannot be read is gone, so the index moves to the record nearest
        // to its last key values.
        if (current.Result == grError) {
            index.GetNearestRecord(SessionID, Request, ChangeStamp, PositionCache);
            return;
        }
    }
    // Requests at the beginning or end, and records that could be read, go straight to the index.
    index.GetRecord(SessionID, Request, ChangeStamp, PositionCache);
}

void TORQBaseIndexManager::InsertRecordKeys(TORQCursor* Cursor) {
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
        TORQIndexDef* def = IndexDefs.GetItem(i);
        TORQIndex& index = GetIndex(def->ObjectID);
        index.InsertKey(Cursor);
        // Each insert raises the definition's stamp by one and takes the root page, which a split
        // may have changed.
        NoteKeysUpdated(*def, index);
    }
}

void TORQBaseIndexManager::DeleteRecordKeys(TORQCursor* Cursor, const uint8_t* Stored) {
    // Without indexes, nothing is read.
    if (IndexDefs.GetCount() == 0) return;
    // The keys to remove are the stored record's, whatever the cursor's buffer holds
    // now; the buffer itself is left as it is.
    const int32_t size = TableData->RecordManager->RecordSize;
    // At least one byte, so the buffer has storage even when RecordSize is 0.
    std::vector<uint8_t> stored(static_cast<size_t>(std::max(1, size)), 0);
    if (Stored != nullptr) {
        std::memcpy(stored.data(), Stored, static_cast<size_t>(size));
    } else {
        TORQGetRecordRequest request;
        request.Mode = gmCurrent;
        request.RecordID = Cursor->CurrentRecordID;
        request.RecordBuffer = stored.data();
        request.Result = grError;
        TableData->RecordManager->ReadRecord(SessionOf(Cursor), request);
        // A stored record that cannot be read leaves every index's keys as they are, and no error
        // is raised.
        if (request.Result == grError) return;
    }
    uint8_t* buffer = Cursor->CurrentRecord;
    // DeleteKey takes its key from Cursor->CurrentRecord, so the stored copy is swapped in and the
    // caller's buffer is restored on both the normal and the throwing path.
    Cursor->CurrentRecord = stored.data();
    try {
        for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
            TORQIndexDef* def = IndexDefs.GetItem(i);
            GetIndex(def->ObjectID).DeleteKey(Cursor);
            // Only the stamp is raised here; RootPage is not refreshed after a delete.
            ++def->RecordStamp;
        }
    } catch (...) {
        Cursor->CurrentRecord = buffer;
        throw;
    }
    Cursor->CurrentRecord = buffer;
}

void TORQBaseIndexManager::UpdateRecordKeys(TORQCursor* Cursor, bool RemoveOld, bool OldRead) {
    if (IndexDefs.GetCount() == 0) return;
    // Code 30922 when the cursor has no buffer for the old record.
    if (Cursor->OldRecord == nullptr) RaiseNative(30922, "No buffer for the record before its update");
    // The old keys come from OldRecord; unless the caller already read it there, the stored record
    // is read into it, and code 20170 is raised when that read fails.
    if (RemoveOld && !OldRead) {
        TORQGetRecordRequest request;
        request.Mode = gmCurrent;
        request.RecordID = Cursor->CurrentRecordID;
        request.RecordBuffer = Cursor->OldRecord;
        request.Result = grError;
        TableData->RecordManager->ReadRecord(SessionOf(Cursor), request);
        if (request.Result != grOK) RaiseNative(20170, "Cannot retrieve record for index");
    }
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
        TORQIndexDef* def = IndexDefs.GetItem(i);
        TORQIndex& index = GetIndex(def->ObjectID);
        index.UpdateKey(Cursor, RemoveOld);
        // Stamps and root pages are refreshed only when the old keys were not removed.
        if (!RemoveOld) NoteKeysUpdated(*def, index);
    }
}

void TORQBaseIndexManager::NoteKeysUpdated(TORQIndexDef& Def, const TORQIndex& Index) {
    // One past the current stamp: a definition at 4 goes to 5.
    NoteKeysUpdated(Def, Index, Def.RecordStamp + 1);
}

void TORQBaseIndexManager::NoteKeysUpdated(TORQIndexDef& Def, const TORQIndex& Index, int32_t Stamp) {
    Def.RecordStamp = Stamp;
    // The root page is taken from the open index's own definition copy, the one its tree changes.
    Def.RootPage = Index.IndexDef->RootPage;
}

bool TORQBaseIndexManager::AnyKeyChanges(const uint8_t* OldRecord, const uint8_t* NewRecord) {
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i)
        if (GetIndex(IndexDefs.GetItem(i)->ObjectID).KeyChanges(OldRecord, NewRecord)) return true;
    return false;
}

void TORQBaseIndexManager::KeepRecordKeys() {
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
        TORQIndexDef* def = IndexDefs.GetItem(i);
        // Raises every definition's stamp by one and takes its current root page.
        NoteKeysUpdated(*def, GetIndex(def->ObjectID));
    }
}

void TORQBaseIndexManager::RebuildStaleTemporaryIndexes(TORQCursor* Cursor, bool& Rebuilt) {
    Rebuilt = false;
    // A call made while a rebuild is running returns at once with Rebuilt false.
    if (Busy != 0) return;
    const int32_t stamp = TableData->RecordManager->ChangeStamp;
    struct TBusy {
        uint8_t& Flag;
        explicit TBusy(uint8_t& Flag) : Flag(Flag) { Flag = 1; }
        ~TBusy() { Flag = 0; }
    } busy(Busy);
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
        TORQIndexDef* def = IndexDefs.GetItem(i);
        // Permanent indexes and temporary ones already at the current stamp are skipped.
        if (def->Temporary == 0 || def->RecordStamp == stamp) continue;
        const int32_t id = def->ObjectID;
        TORQIndex& index = GetIndex(id);
        try {
            index.RebuildIndex(Cursor);
        } catch (...) {
            // Its old tree is gone: a temporary index is made again when next asked for.
            CloseIndex(id);
            IndexDefs.Delete(IndexDefs.IndexOfID(id));
            throw;
        }
        // The stamp read before the loop is stored; for example, ChangeStamp 12 gives RecordStamp
        // 12, so the next call skips this index.
        NoteKeysUpdated(*def, index, stamp);
        Rebuilt = true;
    }
}

TORQIndex* TORQBaseIndexManager::FindOpenIndex(int32_t IndexID) const {
    for (const auto& index : OpenIndexes)
        if (index->IndexDef && index->IndexDef->ObjectID == IndexID) return index.get();
    return nullptr;
}

void TORQBaseIndexManager::AddOpenIndex(std::unique_ptr<TORQIndex> Index) { OpenIndexes.push_back(std::move(Index)); }

void TORQBaseIndexManager::CloseIndex(int32_t IndexID) {
    auto it = std::find_if(OpenIndexes.begin(), OpenIndexes.end(), [IndexID](const std::unique_ptr<TORQIndex>& i) {
        return i->IndexDef && i->IndexDef->ObjectID == IndexID;
    });
    // Erasing destroys the object, so any reference GetIndex returned for this id must not be used
    // afterwards.
    if (it != OpenIndexes.end()) OpenIndexes.erase(it);
}

}  // namespace orq
