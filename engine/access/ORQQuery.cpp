/*
 * Runs SQL text through a local SQL processor and presents its result as a dataset. A change to
 * the SQL list goes through QueryChanged, which parses parameters into FText and FParams. Opening
 * goes OpenCursor, CreateCursor, ExecuteQuery(true); ExecSQL calls ExecuteQuery(false).
 * ExecuteQuery prepares through SetPrepared, which builds FProcessor, then copies parameter values
 * (first from a master dataset, if linked) into the processor's parameters and runs the statement.
 * Closing unprepares: the processor is freed, and the rows-affected count is kept if the last run
 * gave no result.
 */
#include "engine/access/ORQQuery.h"

#include <limits>

#include "classlib/DBCommon.h"
#include "classlib/DBSQLText.h"
#include "classlib/Streaming.h"
#include "engine/access/ORQDatabase.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQTypesRoutines.h"

using namespace classlib;

namespace orq {

namespace {

// Stands in for a lone colon between double quotes while parameters are parsed, so that colon is
// not read as a parameter mark.
constexpr std::string_view kCutColon = "\"<cut colon>\"";

// Searches on from the end of each replacement, so inserted text is never matched again; "a:b"
// with ":" to "::" gives "a::b".
std::string ReplaceAll(std::string Text, std::string_view From, std::string_view To) {
    std::size_t at = 0;
    while ((at = Text.find(From, at)) != std::string::npos) {
        Text.replace(at, From.size(), To);
        at += To.size();
    }
    return Text;
}

}  // namespace

// ---------------------------------------------------------------------------------
// TORQQueryDataLink

TDataSet* TORQQueryDataLink::DetailDataSet() const { return FQuery; }

// Reopening with fresh parameter values happens only while this query is active.
void TORQQueryDataLink::ActiveChanged() {
    if (FQuery->Active()) FQuery->RefreshParams();
}

// A null Field means the whole record changed, for example by moving to another master record; a
// change to a single field is ignored.
void TORQQueryDataLink::RecordChanged(TField* Field) {
    if (Field == nullptr && FQuery->Active()) FQuery->RefreshParams();
}

void TORQQueryDataLink::CheckBrowseMode() {
    if (FQuery->Active()) FQuery->CheckBrowseMode();
}

// ---------------------------------------------------------------------------------
// Construction and properties

TORQQuery::TORQQuery(TComponent* AOwner) : TORQDataSet(AOwner) {
    FSQL = std::make_unique<TStringList>();
    FSQL->OnChange = [this](TPersistent*) { QueryChanged(); };
    FParams = std::make_unique<TParams>(this);
    FDataLink = std::make_unique<TORQQueryDataLink>(this);
}

TORQQuery::~TORQQuery() {
    FDestroying = true;
    try {
        CloseDataSet();
    } catch (...) {
        // A destructor never raises; the dataset core's destruction closes what is left.
    }
    // The SQL list is freed after this body, so its change handler is removed first to keep it
    // from calling back into a dying query.
    FSQL->OnChange = nullptr;
    FDataLink->SetDataSource(nullptr);
}

void TORQQuery::SetDataSource(TDataSource* Source) {
    if (Source != nullptr && IsLinkedTo(Source)) DatabaseError("Circular datalinks are not allowed", this);
    FDataLink->SetDataSource(Source);
}

TDataSource* TORQQuery::GetDataSource() { return FDataLink->DataSource(); }

// Identical text leaves an open dataset open. Otherwise the dataset is closed and unprepared
// first. EndUpdate runs on both paths so the list's update count stays balanced.
void TORQQuery::SetSQL(const TStrings& Value) {
    if (FSQL->Text() == Value.Text()) return;
    CloseDataSet();
    FSQL->BeginUpdate();
    try {
        FSQL->Assign(&Value);
    } catch (...) {
        FSQL->EndUpdate();
        throw;
    }
    FSQL->EndUpdate();
}

void TORQQuery::SetParams(const TParams& Value) { FParams->AssignValues(Value); }

void TORQQuery::QueryChanged() {
    // While loading, only FText is derived; the dataset is not closed and BinaryData is kept.
    if (IsLoading()) {
        FText = FParams->ParseSQL(FSQL->Text(), false);
        return;
    }
    CloseDataSet();
    BinaryData.clear();
    // Parsing goes into a fresh list, and AssignValues copies in the values of same-named old
    // parameters. So ":a" keeps its value when the text around it changes, and a removed parameter
    // disappears.
    if (ParamCheck || IsDesigning()) {
        TParams list(this);
        // A colon standing alone between double quotes is text, not a parameter.
        const std::string copy = ReplaceAll(FSQL->Text(), "\":\"", kCutColon);
        FText = ReplaceAll(list.ParseSQL(copy, true), kCutColon, "\":\"");
        list.AssignValues(*FParams);
        FParams->Clear();
        FParams->Assign(&list);
    } else {
        // Without ParamCheck (outside design time), the text is used verbatim and FParams is left
        // untouched.
        FText = FSQL->Text();
    }
    DataEvent(dePropertyChange, 0);
}

void TORQQuery::DefineProperties(TFiler& Filer) {
    TORQDataSet::DefineProperties(Filer);
    Filer.DefineBinaryProperty(
        "Data",
        [this](TStream& Stream) {
            // The reader takes everything from the current position to the stream's end as the
            // stored data.
            std::vector<uint8_t> bytes(static_cast<size_t>(Stream.Size() - Stream.Position()));
            if (!bytes.empty()) Stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
            BinaryData = std::move(bytes);
        },
        [this](TStream& Stream) {
            if (!BinaryData.empty()) Stream.WriteBuffer(BinaryData.data(), static_cast<int64_t>(BinaryData.size()));
        },
        !BinaryData.empty());
    // ParamData is written when it differs from the ancestor's parameters, or, with no ancestor,
    // whenever any parameter exists.
    const auto* ancestor = dynamic_cast<const TORQQuery*>(Filer.Ancestor);
    Filer.DefineProperty(
        "ParamData", [this](TReader& Reader) { FParams->ReadData(Reader); },
        [this](TWriter& Writer) { FParams->WriteData(Writer); },
        ancestor ? !FParams->IsEqual(*ancestor->FParams) : FParams->Count() > 0);
}

// ---------------------------------------------------------------------------------
// Preparing and running

int32_t TORQQuery::RowsAffected() const {
    // While prepared with a processor, this answers the processor's count clamped to int32
    // (3000000000 gives 2147483647). Otherwise it answers the count saved at the last unprepare.
    const int64_t n = FPrepared && FProcessor ? FProcessor->RowsAffected : FRowsAffected;
    if (!FPrepared || !FProcessor) return FRowsAffected;
    if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(n);
}

void TORQQuery::SetPrepared(bool Value) {
    // With a cursor open, preparing raises 30141, while unpreparing destroys the cursor before
    // comparing states.
    if (Cursor() != nullptr) {
        if (Value) RaiseNative(30141, "Cannot perform this operation on an open dataset");
        DestroyCursor();
    }
    if (Value == FPrepared) return;
    if (Value) {
        FRowsAffected = -1;
        FNoResult = true;
        const std::string text = FSQL->Text();
        // Text shorter than two characters counts as no statement.
        if (text.size() < 2) RaiseNative(30142, "No SQL statement available");
        SetDatabaseFlag(dfPrepared, true);
        try {
            auto processor = std::make_unique<TORQLocalSQLProcessor>(this);
            processor->RequestLive = RequestLive;
            processor->InMemory = InMemory();
            processor->SetSQLText(text);
            FProcessor = std::move(processor);
        } catch (...) {
            // A failed build leaves no processor and clears dfPrepared again, so FPrepared stays
            // false.
            FProcessor.reset();
            SetDatabaseFlag(dfPrepared, false);
            throw;
        }
    } else {
        // Only a run without a result set saves its count, so RowsAffected still answers after the
        // processor is gone.
        if (FNoResult && FProcessor) {
            const int64_t n = FProcessor->RowsAffected;
            FRowsAffected = n > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                                      : static_cast<int32_t>(n);
        }
        FProcessor.reset();
    }
    FPrepared = Value;
}

void TORQQuery::UnPrepare() {
    SetPrepared(false);
    // This calls the base setter directly, skipping this class's check of the remaining flags.
    TORQDataSet::SetDatabaseFlag(dfPrepared, false);
}

void TORQQuery::CloseDataSet() {
    Close();
    UnPrepare();
}

bool TORQQuery::SetDatabaseFlag(int32_t Flag, bool On) {
    // Clearing a flag while prepared unprepares only when that flag's bit is the sole one set.
    // With flags 0b0100 and Flag 2, bit 4 is the only bit, so the query unprepares; with 0b0101 it
    // stays prepared.
    if (!On && FPrepared) {
        const auto bit = static_cast<uint16_t>(1u << (Flag & 15));
        if ((DatabaseFlags() & ~bit) == 0 && (DatabaseFlags() & bit) != 0) SetPrepared(false);
    }
    return TORQDataSet::SetDatabaseFlag(Flag, On);
}

void TORQQuery::ExecSQL() {
    // ExecSQL needs a closed dataset, and dfExecSQL is held only for the duration of the run.
    CheckInactive();
    TORQDatabaseFlagScope flag(*this, dfExecSQL);
    ExecuteQuery(false);
}

void TORQQuery::ExecuteQuery(bool OpenResult) {
    if (FSQL->Count() == 0) RaiseNative(20034, "No SQL statement available");
    // True only while the ExecSQL path prepares; it is reset on success and on failure.
    FExecuting = !OpenResult;
    try {
        SetPrepared(true);
    } catch (...) {
        FExecuting = false;
        throw;
    }
    FExecuting = false;

    TDataSource* source = GetDataSource();
    if (source != nullptr && source->DataSet() != nullptr) {
        TDataSet* master = source->DataSet();
        master->FieldDefs().Update();
        // Unbound parameters take the master's same-named field values. SetBound(false) keeps them
        // unbound so the next run fetches again, and a null gets ftInteger so it still carries a
        // type.
        for (int i = 0; i < FParams->Count(); ++i) {
            TParam* p = FParams->Items(i);
            if (p->Bound()) continue;
            p->AssignField(master->FieldByName(p->Name()));
            p->SetBound(false);
            if (p->IsNull()) p->SetDataType(ftInteger);
        }
    }

    // The processor's parameters stay from one execution to the next; each takes its new
    // value as a new one would. A setter converts into a typed value's own type, so a
    // value keeps its type only when it was set the same way, from a value of the same
    // kind, last time (what it then holds is that type already); any other starts untyped.
    TORQSQLParams& target = FProcessor->Params();
    const int count = FParams->Count();
    // A different count rebuilds the processor's list as untyped entries; the same count reuses
    // the existing entries.
    if (target.Count() != count) {
        target.Clear();
        for (int i = 0; i < count; ++i) target.AddParam();
    }
    FParamShapes.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const TParam* p = FParams->Items(i);
        TORQSQLParam* q = target.Items(i);
        if (q->Name != p->Name()) q->Name = p->Name();
        TParamShape& last = FParamShapes[static_cast<std::size_t>(i)];
        const TParamShape shape{p->DataType(), p->Value().VarType(), !p->IsNull()};
        // Example: a parameter with ftInteger set to 5 both times keeps its integer entry. If it
        // was null last time, or held a string, the entry is cleared to untyped.
        const bool keepType = shape.FieldType != ftUnknown && shape.Valued && shape == last &&
                              q->DataType() == last.Type && !q->IsReference();
        if (!keepType) q->Clear(0);
        last = shape;
        // The type is zeroed before setting and recorded only after a setter returns, so a skipped
        // (ftUnknown) or failed parameter cannot keep its type next run.
        last.Type = 0;
        if (p->DataType() == ftUnknown) continue;
        // The base type matters only for typing a null; other values take their type from the
        // setter used.
        const uint8_t base = AdvancedToBaseFieldType(FieldTypeToAdvancedFieldType(p->DataType()));
        if (p->IsNull()) {
            q->Clear(base);
            q->SetNull();
        } else if (p->DataType() == ftTime) {
            q->SetAsDateTime(p->AsDateTime());
        } else if (p->DataType() == ftBlob || p->DataType() == ftGraphic) {
            std::string bytes = p->AsString();
            q->Clear(bdtBlob);
            q->SetData(bytes.data(), static_cast<int32_t>(bytes.size()), bdtBlob, true);
        } else {
            q->SetAsVariant(p->Value());
        }
        last.Type = q->DataType();
    }

    TORQCursor* cursor = nullptr;
    if (OpenResult) {
        cursor = FProcessor->ExecuteSQL();
        if (cursor != nullptr) {
            SetCursor(cursor, true);
            // The dataset is read-only when the processor reports it or when the database is
            // read-only.
            SetReadOnly(FProcessor->ReadOnly || (Database() != nullptr && Database()->ReadOnly()));
        }
    } else {
        FProcessor->ExecuteSQLNoResult();
        // ExecSQL looks at a statement's result cursor only to decide FNoResult, which governs
        // whether unpreparing saves the count.
        cursor = FProcessor->Statement() != nullptr ? FProcessor->Statement()->GetResultCursor() : nullptr;
    }
    FNoResult = cursor == nullptr;
}

void TORQQuery::OpenCursor(bool InfoQuery) {
    if (Cursor() == nullptr) {
        if (DatabaseName().empty()) DatabaseError("DatabaseName property is blank", this);
        // The flag stays with the cursor; the core's close clears it.
        const bool set = SetDatabaseFlag(dfCursor, true);
        try {
            CreateCursor();
            if (Cursor() == nullptr) RaiseNative(20001, "Error creating table handle");
        } catch (...) {
            if (set) SetDatabaseFlag(dfCursor, false);
            throw;
        }
    }
    TORQDataSet::OpenCursor(InfoQuery);
}

void TORQQuery::CloseCursor() {
    TORQDataSet::CloseCursor();
    // The result is released after the core's close, but the processor stays prepared.
    if (FProcessor) FProcessor->ReleaseResult();
}

TORQCursor* TORQQuery::CreateCursor() {
    if (Cursor() != nullptr) return Cursor();
    TORQDatabase* db = Database();
    // Errors during execution run with the database's SilentMode on, and its earlier setting is
    // restored on both paths.
    const bool silent = db != nullptr && db->SilentMode;
    if (db != nullptr) db->SilentMode = true;
    try {
        ExecuteQuery(true);
    } catch (...) {
        if (db != nullptr) db->SilentMode = silent;
        throw;
    }
    if (db != nullptr) db->SilentMode = silent;
    return Cursor();
}

void TORQQuery::InternalRefresh() {
    if (!Active()) return;
    // A read-only result is a copy, so refreshing re-executes; a live result uses the base
    // refresh.
    if (ReadOnly()) {
        // A copied result is read again by running the text again.
        Close();
        Open();
        return;
    }
    TORQDataSet::InternalRefresh();
}

void TORQQuery::RefreshParams() {
    DisableControls();
    try {
        TDataSource* source = GetDataSource();
        // Reopens only while the master is active and not setting a key. Controls are re-enabled
        // on every path.
        if (source != nullptr && source->DataSet() != nullptr && source->DataSet()->Active() &&
            source->State() != dsSetKey) {
            Close();
            Open();
        }
    } catch (...) {
        EnableControls();
        throw;
    }
    EnableControls();
}

void TORQQuery::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) {
    MasterFields.clear();
    DetailFields.clear();
    TDataSource* source = GetDataSource();
    if (source == nullptr || source->DataSet() == nullptr) return;
    TDataSet* master = source->DataSet();
    for (int i = 0; i < FParams->Count(); ++i) {
        const std::string& name = FParams->Items(i)->Name();
        TField* m = master->FindField(name);
        // A master field with no same-named detail field is still listed, so the two lists can
        // differ in length.
        if (m == nullptr) continue;
        MasterFields.push_back(m);
        if (TField* d = FindField(name)) DetailFields.push_back(d);
    }
}

// ---------------------------------------------------------------------------------
// Provider support

std::unique_ptr<TIndexDef> TORQQuery::PSGetDefaultOrder() {
    // The base's default order wins; otherwise an order is taken from the text's ORDER BY.
    std::unique_ptr<TIndexDef> order = TORQDataSet::PSGetDefaultOrder();
    if (order) return order;
    return GetIndexForOrderBy(FSQL->Text(), this);
}

std::string TORQQuery::PSGetTableName() { return GetTableNameFromSQL(FSQL->Text()); }

void TORQQuery::PSSetCommandText(const std::string& CommandText) {
    // Empty text is ignored, leaving the current SQL in place.
    if (CommandText.empty()) return;
    TStringList text;
    text.SetText(CommandText);
    SetSQL(text);
}

void TORQQuery::PSSetParams(TParams* AParams) {
    // Parameters are replaced only by a non-empty list, but the dataset is closed either way.
    if (AParams != nullptr && AParams->Count() > 0) FParams->Assign(AParams);
    Close();
}

}  // namespace orq
