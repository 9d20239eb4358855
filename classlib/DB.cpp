/*
 * Base dataset shared by the concrete datasets: it tracks the dataset's state, opens and closes
 * the cursor through virtual Internal* hooks, and creates and binds fields from the field
 * definitions. Opening runs BeforeOpen, OpenCursor, SetState(dsBrowse), AfterOpen, then
 * AfterScroll when records exist. Closing cancels any edit, fires BeforeClose, goes inactive,
 * closes the cursor and fires AfterClose. DataEvent routes field and state changes to attached
 * data sources unless controls are disabled or a temporary state is set. DataConvert turns date,
 * time, date-time and wide-string values between their native record form and the form fields use.
 * Navigation, search, blob and provider methods here give default answers that derived datasets
 * replace.
 */
#include "classlib/DB.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace classlib {

TDataSet::TDataSet(TComponent* AOwner) : TComponent(AOwner), FFieldDefs(this), FFields(this) {}

// Each attached source is unhooked and told to update its state. Fields this dataset owns are
// deleted; the others are unhooked and removed from the list. Both loops walk copies because the
// lists change inside them.
TDataSet::~TDataSet() {
    FState = dsInactive;
    // The sources outlive this dataset only as detached ones; their links go inactive.
    const std::vector<TDataSource*> sources = FDataSources;
    FDataSources.clear();
    for (TDataSource* src : sources) {
        src->FDataSet = nullptr;
        src->UpdateState();
    }
    const std::vector<TField*> fields(FFields.begin(), FFields.end());
    for (TField* f : fields) {
        if (f->Owner() == this) {
            delete f;
        } else {
            f->FDataSet = nullptr;
            FFields.Remove(f);
        }
    }
}

void TDataSet::CheckActive() const {
    if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const {
    if (Active()) DatabaseError("Cannot perform this operation on an open dataset", this);
}

// ---- state ----

void TDataSet::SetState(TDataSetState Value) {
    // Setting the same state is a no-op. A real change clears FModified and sends deUpdateState.
    if (FState == Value) return;
    FState = Value;
    FModified = false;
    DataEvent(deUpdateState, 0);
}

// Switches state with no event and returns the old state for RestoreState. While FTempStateCount
// is above zero, DataEvent holds back notifications.
TDataSetState TDataSet::SetTempState(TDataSetState Value) {
    const TDataSetState old = FState;
    FState = Value;
    ++FTempStateCount;
    return old;
}

void TDataSet::RestoreState(TDataSetState Value) {
    FState = Value;
    // The count never drops below zero, even if RestoreState is called more often than
    // SetTempState.
    if (FTempStateCount > 0) --FTempStateCount;
}

void TDataSet::SetActive(bool Value) {
    // While the component loads, only the wish is stored; Loaded applies it later.
    if (IsLoading()) {
        FStreamedActive = Value;
        return;
    }
    if (Value == Active()) return;
    // During destruction no handlers run: an edit is dropped through InternalCancel, and the close
    // events are skipped.
    const bool events = !IsDestroying();
    if (Value) {
        if (BeforeOpen) BeforeOpen(this);
        // FDefaultFields records whether the fields came from the definitions, true when none
        // existed before the open.
        FDefaultFields = FFields.Count() == 0;
        try {
            // If the open fails, the cursor is closed and the open's exception rethrown. The state
            // is never set to dsBrowse, so the dataset stays inactive.
            OpenCursor(false);
        } catch (...) {
            try {
                CloseCursor();
            } catch (...) {
                // The open's failure is the one to report.
            }
            throw;
        }
        SetState(dsBrowse);
        if (AfterOpen) AfterOpen(this);
        // AfterScroll fires only when the open dataset has at least one record.
        if (!IsEmpty()) DoAfterScroll();
    } else {
        // An edit or insert in progress is given up before the dataset closes.
        if (FState == dsEdit || FState == dsInsert) {
            if (events) {
                Cancel();
            } else {
                InternalCancel();
                FState = dsBrowse;
            }
        }
        if (events && BeforeClose) BeforeClose(this);
        // The state event goes out while the cursor is still open; the cursor is closed after it.
        SetState(dsInactive);
        CloseCursor();
        if (events && AfterClose) AfterClose(this);
    }
}

void TDataSet::Loaded() {
    TComponent::Loaded();
    // The flag is cleared before SetActive(true), so the stored wish is applied only once.
    if (FStreamedActive) {
        FStreamedActive = false;
        SetActive(true);
    }
}

void TDataSet::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
}

// An info query only reads the field definitions. A real open sets BOF, and sets EOF exactly when
// FRecordCount is 0, so an empty dataset starts at both ends.
void TDataSet::OpenCursor(bool InfoQuery) {
    if (InfoQuery) {
        InternalInitFieldDefs();
        return;
    }
    InternalOpen();
    UpdateBufferCount();
    FBOF = true;
    FEOF = FRecordCount == 0;
}

// Buffers are cleared and released before InternalClose, so the derived close never sees stale
// record buffers.
void TDataSet::CloseCursor() {
    ClearBuffers();
    SetBufListSize(0);
    FBufferCount = 0;
    InternalClose();
}

// On an open cursor the definitions are read directly. Otherwise a definitions-only cursor is
// opened under dsOpening and closed again, and the earlier state is restored on success and on
// failure alike.
void TDataSet::InitFieldDefs() {
    if (IsCursorOpen()) {
        InternalInitFieldDefs();
        return;
    }
    const TDataSetState old = FState;
    FState = dsOpening;
    try {
        OpenCursor(true);
    } catch (...) {
        try {
            CloseCursor();
        } catch (...) {
            // The first failure is the one to report.
        }
        FState = old;
        throw;
    }
    CloseCursor();
    FState = old;
}

void TDataSet::UpdateIndexDefs() {}

void TDataSet::DefChanged(TDefCollection* Sender) { (void)Sender; }

// ---- fields ----

void TDataSet::CreateFields() {
    // One field per definition, in definition order. An unsupported type stops the loop with an
    // error, and fields created before that point remain.
    for (int i = 0; i < FFieldDefs.Count(); ++i) {
        const TFieldDef* def = FFieldDefs.Items(i);
        TField* f = CreateFieldOfType(def->DataType(), this);
        if (f == nullptr)
            DatabaseErrorFmt("Field '%s' is of an unsupported type (%s)", {def->Name(), FieldTypeName(def->DataType())},
                             this);
        try {
            // No size is applied for ftGuid. If any setup step throws, the new field is deleted
            // before the exception goes on.
            if (def->DataType() != ftGuid) f->SetSize(def->Size());
            f->SetFieldName(def->Name());
            f->SetRequired(def->Required());
            f->SetDataSet(this);
        } catch (...) {
            delete f;
            throw;
        }
    }
}

void TDataSet::DestroyFields() {
    const std::vector<TField*> fields(FFields.begin(), FFields.end());
    for (TField* f : fields) {
        if (f->Owner() == this) {
            delete f;
        } else {
            f->FDataSet = nullptr;
            FFields.Remove(f);
        }
    }
}

namespace {

// Field and definition types that show the same data.
bool CompatibleTypes(TFieldType Field, TFieldType Def) {
    // Equal types match, and ftString and ftFixedChar count as one, so a fixed-char field binds to
    // a string definition.
    if (Field == Def) return true;
    auto text = [](TFieldType t) { return t == ftString || t == ftFixedChar; };
    return text(Field) && text(Def);
}

}  // namespace

// Unbinding zeroes each field number and offset. Calculated-area fields get number -1 and
// consecutive offsets, each taking DataSize + 1 bytes: sizes 4 and 8 get offsets 0 and 5, and
// FCalcFieldsSize ends at 14. Data fields get their definition's index plus one, so bound numbers
// start at 1.
void TDataSet::BindFields(bool Binding) {
    FCalcFieldsSize = 0;
    for (TField* f : FFields) {
        if (!Binding) {
            f->FFieldNo = 0;
            f->FOffset = 0;
            continue;
        }
        if (f->InCalcArea()) {
            f->FFieldNo = -1;
            f->FOffset = FCalcFieldsSize;
            FCalcFieldsSize += f->DataSize() + 1;
            continue;
        }
        const int i = FFieldDefs.IndexOf(f->FieldName());
        if (i < 0) DatabaseErrorFmt("Field '%s' not found", {f->DisplayName()}, this);
        const TFieldDef* def = FFieldDefs.Items(i);
        if (!CompatibleTypes(f->DataType(), def->DataType()))
            DatabaseErrorFmt("Type mismatch for field '%s', expecting: %s actual: %s",
                             {f->DisplayName(), FieldTypeName(f->DataType()), FieldTypeName(def->DataType())}, this);
        f->FFieldNo = i + 1;
    }
}

void TDataSet::CheckRequiredFields() {
    // Only required, writable data fields that are null are reported; the first one stops the
    // check.
    for (TField* f : FFields)
        if (f->Required() && !f->ReadOnly() && f->FieldKind() == fkData && f->IsNull())
            DatabaseErrorFmt("Field '%s' must have a value", {f->DisplayName()}, this);
}

// The non-native path reads into a zeroed scratch buffer of max(DataSize, 16) + 2 bytes (18 for a
// size of 8) and converts from it. When the field has no data, it returns false and leaves Buffer
// unchanged.
bool TDataSet::ReadFieldData(TField* Field, void* Buffer, bool NativeFormat) {
    if (NativeFormat || Buffer == nullptr) return GetFieldData(Field, Buffer);
    std::vector<uint8_t> native(static_cast<size_t>(std::max<int32_t>(Field->DataSize(), 16)) + 2, 0);
    if (!GetFieldData(Field, native.data())) return false;
    DataConvert(Field, native.data(), Buffer, false);
    return true;
}

void TDataSet::WriteFieldData(TField* Field, const void* Buffer, bool NativeFormat) {
    if (NativeFormat || Buffer == nullptr) {
        SetFieldData(Field, Buffer);
        return;
    }
    // The same scratch size as ReadFieldData; the value is converted to native form first, then
    // stored.
    std::vector<uint8_t> native(static_cast<size_t>(std::max<int32_t>(Field->DataSize(), 16)) + 2, 0);
    DataConvert(Field, Buffer, native.data(), true);
    SetFieldData(Field, native.data());
}

// The base has no record data, so every field reads as empty until a derived dataset answers.
bool TDataSet::GetFieldData(TField* Field, void* Buffer) {
    (void)Field;
    (void)Buffer;
    return false;
}

// Native buffers are unaligned, in the machine's own byte order.
static void StoreNativeInt32(void* Dest, int32_t V) { std::memcpy(Dest, &V, 4); }
// memcpy is used because native buffers are unaligned.
static int32_t LoadNativeInt32(const void* Source) {
    int32_t v;
    std::memcpy(&v, Source, 4);
    return v;
}

void TDataSet::DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative) {
    switch (Field->DataType()) {
        case ftDate: {
            if (ToNative) {
                const double dt = *static_cast<const TDateTime*>(Source);
                // The native form is whole days offset by DateDelta, with the time of day dropped.
                // Values outside the int32 range, and NaN, which fails both comparisons, throw
                // EInvalidOp.
                const double days = std::trunc(dt) + DateDelta;
                if (!(days >= INT32_MIN && days <= INT32_MAX)) throw EInvalidOp("Invalid floating point operation");
                StoreNativeInt32(Dest, static_cast<int32_t>(days));
            } else {
                *static_cast<TDateTime*>(Dest) = static_cast<double>(LoadNativeInt32(Source)) - DateDelta;
            }
            break;
        }
        case ftTime: {
            if (ToNative) {
                const double dt = *static_cast<const TDateTime*>(Source);
                if (!std::isfinite(dt)) throw EInvalidOp("Invalid floating point operation");
                // Milliseconds into the day from the fraction's absolute value, so a negative
                // date-time keeps its time of day. A fraction of 0.5 gives half of MSecsPerDay.
                double ms = std::nearbyint(std::fabs(dt - std::trunc(dt)) * MSecsPerDay);
                if (ms >= MSecsPerDay) ms = 0;  // rounded up to the next midnight
                StoreNativeInt32(Dest, static_cast<int32_t>(ms));
            } else {
                *static_cast<TDateTime*>(Dest) = static_cast<double>(LoadNativeInt32(Source)) / MSecsPerDay;
            }
            break;
        }
        case ftDateTime: {
            if (ToNative) {
                // Eight bytes of (value + DateDelta) * MSecsPerDay, milliseconds from the native
                // epoch. No range check is made, and memcpy handles unaligned buffers.
                const double v = (*static_cast<const TDateTime*>(Source) + DateDelta) * MSecsPerDay;
                std::memcpy(Dest, &v, 8);
            } else {
                double v;
                std::memcpy(&v, Source, 8);
                *static_cast<TDateTime*>(Dest) = v / MSecsPerDay - DateDelta;
            }
            break;
        }
        case ftWideString: {
            // The first Size characters, then the terminator. The native side is a record
            // buffer, where a wide field may start at an odd offset: copied bytewise.
            const size_t size = static_cast<size_t>(std::max<int32_t>(Field->Size(), 0));
            if (ToNative) {
                const auto& ws = *static_cast<const std::u16string*>(Source);
                // Longer text is cut to Size characters: with Size 3, "ABCDE" stores "ABC" plus a
                // zero, 8 bytes in all.
                const size_t n = std::min(ws.size(), size);
                auto* out = static_cast<unsigned char*>(Dest);
                std::memcpy(out, ws.data(), n * 2);
                const char16_t zero = 0;
                std::memcpy(out + n * 2, &zero, 2);
            } else {
                const auto* in = static_cast<const unsigned char*>(Source);
                std::u16string text;
                // Reading stops at the first zero character or after Size characters, whichever
                // comes first.
                for (size_t n = 0; n < size; ++n) {
                    char16_t c;
                    std::memcpy(&c, in + n * 2, 2);
                    if (c == 0) break;
                    text.push_back(c);
                }
                *static_cast<std::u16string*>(Dest) = std::move(text);
            }
            break;
        }
        default:
            // Every other type is copied raw, DataSize bytes, with a negative size treated as
            // zero.
            std::memcpy(Dest, Source, static_cast<size_t>(std::max<int32_t>(Field->DataSize(), 0)));
            break;
    }
}

bool TDataSet::GetIsIndexField(TField* Field) {
    (void)Field;
    return false;
}

bool TDataSet::GetCanModify() { return true; }

void TDataSet::ClearCalcFields(TRecordBuffer Buffer) { (void)Buffer; }

// The derived hook fills the record, calculated fields are cleared, and the buffer is flagged as
// inserted, in that order.
void TDataSet::InitRecord(TRecordBuffer Buffer) {
    InternalInitRecord(Buffer);
    ClearCalcFields(Buffer);
    SetBookmarkFlag(Buffer, bfInserted);
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
    (void)Field;
    (void)Mode;
    return nullptr;
}

void TDataSet::CloseBlob(TField* Field) { (void)Field; }

bool TDataSet::GetBlobValue(TField* Field, std::string& Value) {
    (void)Field;
    (void)Value;
    return false;
}

// ---- events ----

TDataSource* TDataSet::GetDataSource() { return nullptr; }

void TDataSet::DataEvent(TDataEvent Event, intptr_t Info) {
    // Field changes mark the dataset modified and recalculate only for data and internal-calc
    // fields; the field's own Change runs for any kind.
    if (Event == deFieldChange) {
        auto* field = reinterpret_cast<TField*>(Info);
        if (field != nullptr) {
            if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) {
                FModified = true;
                UpdateCalcFields();
            }
            field->Change();
        }
    } else if (Event == dePropertyChange) {
        FFieldDefs.SetUpdated(false);  // a property the definitions depend on changed
    }
    // With controls disabled or a temporary state set, nothing is passed on. A move to inactive or
    // a layout change is kept as deLayoutChange in FEnableEvent instead.
    if (FDisableCount == 0 && FTempStateCount == 0) {
        NotifyDataSources(Event, Info);
    } else if ((Event == deUpdateState && FState == dsInactive) || Event == deLayoutChange) {
        FEnableEvent = deLayoutChange;
    }
}

void TDataSet::NotifyDataSources(TDataEvent Event, intptr_t Info) {
    // A handler may detach a source while the event travels: walk a copy and skip the
    // sources that left. Most datasets an engine steps have no source at all.
    if (FDataSources.empty()) return;
    // The copy is taken so that a source detached by an earlier handler is skipped rather than
    // called.
    const std::vector<TDataSource*> sources = FDataSources;
    for (TDataSource* src : sources)
        if (std::find(FDataSources.begin(), FDataSources.end(), src) != FDataSources.end()) src->DataEvent(Event, Info);
}

void TDataSet::DoBeforeScroll() {
    if (BeforeScroll) BeforeScroll(this);
}

void TDataSet::DoAfterScroll() {
    if (AfterScroll) AfterScroll(this);
}

void TDataSet::DoOnNewRecord() {
    if (OnNewRecord) OnNewRecord(this);
}

// ---- record numbers and search: a derived dataset answers them ----

void TDataSet::InternalInsert() {}
void TDataSet::InternalEdit() {}
void TDataSet::InternalPost() { CheckRequiredFields(); }
void TDataSet::InternalCancel() {}
void TDataSet::InternalRefresh() {}

int32_t TDataSet::GetRecordCount() { return -1; }
int32_t TDataSet::GetRecNo() { return -1; }
void TDataSet::SetRecNo(int32_t Value) { (void)Value; }
bool TDataSet::FindRecord(bool Restart, bool GoForward) {
    (void)Restart;
    (void)GoForward;
    return false;
}
bool TDataSet::Locate(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) {
    (void)KeyFields;
    (void)KeyValues;
    (void)Options;
    return false;
}
Variant TDataSet::Lookup(const std::string& KeyFields, const Variant& KeyValues, const std::string& ResultFields) {
    (void)KeyFields;
    (void)KeyValues;
    (void)ResultFields;
    return Variant::Null();
}
bool TDataSet::BookmarkValid(const TBookmark& Bookmark) {
    (void)Bookmark;
    return false;
}
int32_t TDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
    // Two empty bookmarks are equal, and an empty one sorts after a non-empty one. Two non-empty
    // bookmarks compare equal unless a derived dataset compares them.
    if (Bookmark1.empty() && Bookmark2.empty()) return 0;
    if (Bookmark1.empty()) return 1;
    if (Bookmark2.empty()) return -1;
    return 0;
}
bool TDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
    (void)Buffer;
    return false;
}

// ---- filters: the base keeps the values; a dataset that filters acts on them ----

void TDataSet::SetFiltered(bool Value) { FFiltered = Value; }
void TDataSet::SetFilterText(const std::string& Value) { FFilterText = Value; }
void TDataSet::SetFilterOptions(TFilterOptions Value) { FFilterOptions = Value; }
void TDataSet::SetOnFilterRecord(const TFilterRecordEvent& Value) { FOnFilterRecord = Value; }

// ---- provider support ----

bool TDataSet::PSIsSQLSupported() { return false; }
bool TDataSet::PSIsSQLBased() { return false; }
bool TDataSet::PSInTransaction() { return false; }
void TDataSet::PSStartTransaction() {}
void TDataSet::PSEndTransaction(bool Commit) { (void)Commit; }
int32_t TDataSet::PSExecuteStatement(const std::string& ASQL, TParams* AParams) {
    (void)ASQL;
    (void)AParams;
    // Any attempt reports an error through DatabaseError.
    DatabaseError("This dataset does not execute statements", this);
}
std::unique_ptr<EUpdateError> TDataSet::PSGetUpdateException(const Exception& E, const EUpdateError* Prev) {
    // An EUpdateError is copied as it is. Any other exception is wrapped with its message and the
    // previous error code, or 0 when there is no Prev.
    if (const auto* update = dynamic_cast<const EUpdateError*>(&E)) return std::make_unique<EUpdateError>(*update);
    const int32_t previous = Prev ? Prev->ErrorCode : 0;
    return std::make_unique<EUpdateError>(E.Message(), "", previous, previous, E.Message());
}

void TDataSet::PSGetAttributes(std::vector<TPacketAttribute>&) {}

std::string TDataSet::PSGetQuoteChar() { return "\""; }
void TDataSet::PSReset() {}
bool TDataSet::PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) {
    (void)UpdateKind;
    (void)Delta;
    return false;
}
std::string TDataSet::PSGetTableName() { return {}; }
void TDataSet::PSSetCommandText(const std::string& CommandText) { (void)CommandText; }
std::unique_ptr<TIndexDefs> TDataSet::PSGetIndexDefs(TIndexOptions IndexTypes) {
    (void)IndexTypes;
    return nullptr;
}
std::unique_ptr<TIndexDef> TDataSet::PSGetDefaultOrder() { return nullptr; }
std::string TDataSet::PSGetKeyFields() { return {}; }
void TDataSet::PSSetParams(TParams* AParams) { (void)AParams; }
void TDataSet::PSExecute() { DatabaseError("This dataset does not execute commands", this); }
TParams* TDataSet::PSGetParams() { return nullptr; }

// IndexTypes 0 keeps every definition. Otherwise a definition is kept if it shares any option bit:
// asking for ixUnique keeps one marked ixPrimary | ixUnique.
std::unique_ptr<TIndexDefs> TDataSet::SelectIndexDefs(const TIndexDefs& Source, TIndexOptions IndexTypes) {
    auto result = std::make_unique<TIndexDefs>(nullptr);
    for (int i = 0; i < Source.Count(); ++i) {
        const TIndexDef* d = Source.Items(i);
        if (IndexTypes != 0 && (d->Options() & IndexTypes) == 0) continue;
        // Assign copies the rest of each kept definition into the new list.
        result->Add(d->Name(), d->Fields(), d->Options())->Assign(d);
    }
    return result;
}

}  // namespace classlib
