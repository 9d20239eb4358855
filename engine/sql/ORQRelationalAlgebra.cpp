// The operator base: columns, look-up, projection, reading values, materialisation into
// a temporary result table, ORDER BY, DISTINCT, the row window; the base-table
// operator, the derived table and TOP.
#include "engine/sql/ORQRelationalAlgebra.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>

#include "classlib/DBCommon.h"
#include "engine/access/ORQDataSet.h"
#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQSessions.h"
#include "engine/access/ORQTable.h"
#include "engine/foundation/ORQCollation.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQDefinitions.h"
#include "engine/storage/ORQTempEngine.h"
#include "engine/storage/ORQTableData.h"
#include "engine/sql/ORQExpression.h"

namespace orq {

namespace {

const char* const SInvalidFieldNo = "Invalid field number - FieldNo = %d, FieldCount = %d";
const char* const SHiddenField =
    "Cannot access hidden field: table name = %s, field name = %s, display name = %s, FieldNo = %d";

// Case-insensitive comparison by upper-casing both sides with AnsiUpperCase; table names, aliases
// and qualifiers below are compared this way, so "t" and "T" name one table.
bool SameText(const std::string& A, const std::string& B) { return AnsiUpperCase(A) == AnsiUpperCase(B); }

// Joins names with ';' between them and none at the end: {"A","B"} gives "A;B", an empty list
// gives an empty string. Index definitions and SetDistinct take lists in this form.
std::string JoinNames(const std::vector<std::string>& Names) {
    std::string s;
    for (std::size_t i = 0; i < Names.size(); ++i) {
        if (i > 0) s += ';';
        s += Names[i];
    }
    return s;
}

// A column name as the result table stores it (names are cut to the longest a field
// definition holds), so that names are told apart the way the table will tell them.
std::string Fitted(const std::string& Name) {
    // A name longer than MaxNameLength keeps only its first MaxNameLength characters; a shorter or
    // equal one is returned unchanged.
    return Name.size() > static_cast<std::size_t>(MaxNameLength) ? Name.substr(0, MaxNameLength) : Name;
}

// Candidate + Suffix within the longest name: the candidate gives way at its end.
std::string WithSuffix(const std::string& Candidate, const std::string& Suffix) {
    // Room left for the candidate once the suffix is placed: with Suffix "_1" the candidate keeps
    // at most MaxNameLength - 2 characters, so the joined name never exceeds MaxNameLength, and a
    // short candidate is kept whole.
    const std::size_t room = static_cast<std::size_t>(MaxNameLength) - Suffix.size();
    return (Candidate.size() > room ? Candidate.substr(0, room) : Candidate) + Suffix;
}

bool Contains(const std::vector<std::string>& List, const std::string& Name) {
    // Exact, case-sensitive match, so callers compare names in the same case they stored them.
    return std::find(List.begin(), List.end(), Name) != List.end();
}

// The descending and the case-insensitive names of ORDER BY lists.
void OrderOptionLists(const TORQOrderLists& L, std::vector<std::string>& Desc, std::vector<std::string>& Cases) {
    // Fields, Directions and Cases are parallel lists indexed together. Only the literal "DESC"
    // and "NO_CASE" select a name, so any other entry counts as ascending and case-sensitive.
    for (int32_t i = 0; i < L.Count(); ++i) {
        if (L.Directions[static_cast<size_t>(i)] == "DESC") Desc.push_back(L.Fields[static_cast<size_t>(i)]);
        if (L.Cases[static_cast<size_t>(i)] == "NO_CASE") Cases.push_back(L.Fields[static_cast<size_t>(i)]);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------
// Select-list items and column links

TORQSelectListItem::TORQSelectListItem() = default;
TORQSelectListItem::~TORQSelectListItem() = default;
TORQSelectListItem::TORQSelectListItem(TORQSelectListItem&&) noexcept = default;
TORQSelectListItem& TORQSelectListItem::operator=(TORQSelectListItem&&) noexcept = default;
// The copy takes every plain field but not Expression, which starts empty in the new item; the
// assignment below likewise drops the target's expression. SetSelectList moves an item's
// expression into a column, so only the moved-from item held it.
TORQSelectListItem::TORQSelectListItem(const TORQSelectListItem& Other)
    : TableName(Other.TableName), FieldName(Other.FieldName), Alias(Other.Alias), IsExpression(Other.IsExpression),
      AllFields(Other.AllFields), IsDuplicate(Other.IsDuplicate), MadeAlias(Other.MadeAlias) {}
TORQSelectListItem& TORQSelectListItem::operator=(const TORQSelectListItem& Other) {
    if (this == &Other) return *this;
    TableName = Other.TableName;
    FieldName = Other.FieldName;
    Alias = Other.Alias;
    IsExpression = Other.IsExpression;
    AllFields = Other.AllFields;
    IsDuplicate = Other.IsDuplicate;
    MadeAlias = Other.MadeAlias;
    Expression.reset();
    return *this;
}

TORQFieldLink::TORQFieldLink() = default;
TORQFieldLink::~TORQFieldLink() = default;
TORQFieldLink::TORQFieldLink(TORQFieldLink&&) noexcept = default;
TORQFieldLink& TORQFieldLink::operator=(TORQFieldLink&&) noexcept = default;

// ---------------------------------------------------------------------------------
// Construction and destruction

TORQAO::TORQAO() = default;

// The result table starts with index definitions deferred and takes its session name from the
// right input first, else from the left. Temp files are disabled when either input disables them,
// so a tree inherits the setting of any base it was built on.
TORQAO::TORQAO(std::unique_ptr<TORQAO> LeftInput, std::unique_ptr<TORQAO> RightInput, const std::string& ATableName,
               const std::string& ATableAlias)
    : TableName(ATableName), TableAlias(ATableAlias), Left(std::move(LeftInput)), Right(std::move(RightInput)) {
    ResultTable = std::make_unique<TORQTable>();
    ResultTable->DeferIndexDefs = true;
    std::string session;
    if (Right && Right->ResultTable && !Right->ResultTable->SessionName().empty())
        session = Right->ResultTable->SessionName();
    else if (Left && Left->ResultTable && !Left->ResultTable->SessionName().empty())
        session = Left->ResultTable->SessionName();
    if (!session.empty()) ResultTable->SetSessionName(session);
    DisableTempFiles = (Left && Left->DisableTempFiles) || (Right && Right->DisableTempFiles);
}

TORQAO::~TORQAO() {
    // Only a base table whose lock LockTables took gives that lock back here; errors are swallowed
    // because a destructor must not throw.
    if (IsBaseTable && TablesLocked && ResultTable && ResultTable->Active() && ResultTable->Cursor() != nullptr) {
        try {
            ResultTable->Cursor()->UnlockTable(1, 1);
        } catch (...) {
        }
    }
    // Columns go first: they hold expressions and raw links into the result table and the inputs
    // that are released below.
    Columns.clear();
    if (ResultTable) {
        try {
            ResultTable->Close();
        } catch (...) {
        }
        // Only a result created by PrepareResultTable under a generated temporary name is dropped;
        // an INTO table or a base table is only closed.
        if (OwnsTemporaryResult) {
            try {
                ResultTable->DeleteTable();
            } catch (...) {
                // A result table that cannot be dropped goes with the process's TEMP database.
            }
        }
        ResultTable.reset();
    }
    Right.reset();
    Left.reset();
    Condition.reset();
}

// ---------------------------------------------------------------------------------
// What expression nodes call

int32_t TORQAO::FindField(const std::string& FieldName, const std::string& ATableName, uint8_t LookupFlag,
                          int32_t& FieldNo, TORQAOFieldDesc& Desc) {
    TORQIntegerArray found;
    // The first column found is the one used. CarryColumn makes the input column it copies
    // visible, so an input copied into a result later stores it. The count of matches is returned
    // even when it exceeds one, so the caller can tell an ambiguous name.
    const int32_t n = FindFieldNumbers(FieldName, ATableName, false, false, &found, LookupFlag);
    if (n > 0 && found.Count() > 0) {
        FieldNo = found[0];
        CarryColumn(FieldNo);
        const TORQFieldLink& c = Columns[static_cast<size_t>(FieldNo)];
        Desc.Name = c.Name;
        Desc.DataType = c.DataType;
        Desc.BaseType = AdvancedToBaseFieldType(c.DataType);
        Desc.Size = c.Size;
        Desc.Extra = c.Precision;
    }
    return n;
}

// Expression nodes read the current row and may name columns no select item shows, hence
// AllowHidden.
void TORQAO::GetCurrentFieldValue(TORQVariant& Value, int32_t FieldNo) { GetFieldValue(Value, FieldNo, true); }

void TORQAO::AddCondition(std::unique_ptr<TORQExpression> ACondition) {
    // A null condition leaves the operator unchanged. A second condition is folded into the first
    // through its own AddCondition and is not kept here.
    if (!ACondition) return;
    if (!Condition) {
        Condition = std::move(ACondition);
        return;
    }
    Condition->AddCondition(*ACondition);
}

// ---------------------------------------------------------------------------------
// Reading

int64_t TORQAO::PipelinedRecordCount() { return Materialised ? ResultTable->RecordCount() : 0; }

// Once materialised, rows come from the result table; before that, from the subclass's pipelined
// hooks. The same switch applies to Next, Eof and RecordCount.
void TORQAO::First() {
    if (Materialised) ResultTable->First();
    else PipelinedFirst();
}

void TORQAO::Next() {
    if (Materialised) ResultTable->StepNext();
    else PipelinedNext();
}

bool TORQAO::Eof() { return Materialised ? ResultTable->Eof() : PipelinedEof(); }

// The base PipelinedRecordCount reports 0 while not materialised; the derived-table and TOP
// operators override the hooks to ask their input instead.
int64_t TORQAO::RecordCount() { return Materialised ? ResultTable->RecordCount() : PipelinedRecordCount(); }

std::string TORQAO::Bookmark() {
    // A bookmark's bytes travel as a std::string and are turned back into a TBookmark unchanged by
    // GotoBookmark, so it only fits the result table that gave it.
    const classlib::TBookmark b = ResultTable->GetBookmark();
    return std::string(b.begin(), b.end());
}

void TORQAO::GotoBookmark(const std::string& Mark) {
    ResultTable->GotoBookmark(classlib::TBookmark(Mark.begin(), Mark.end()));
}

// ---------------------------------------------------------------------------------
// Names

void TORQAO::MakeResultFieldNamesUnique() {
    // Each column first gets its fitted name, or a generated "Expr" name when GetFieldName gives
    // none; then the lambda below renames any column whose name matches an earlier column's,
    // compared case-insensitively.
    const int32_t n = GetColumnCount();
    for (int32_t i = 0; i < n; ++i) {
        std::string name = GetFieldName(i, false);
        if (name.empty()) name = MakeUniqueName("Expr");
        Columns[static_cast<size_t>(i)].Name = Fitted(name);
    }
    // Only columns before i are compared, so the first of a pair keeps its name and the later one
    // is renamed; the first hidden column among columns with one name keeps it.
    auto unique = [&](int32_t i) {
        std::string candidate = Columns[static_cast<size_t>(i)].Name;
        int32_t k = 1;
        for (;;) {
            bool taken = false;
            const std::string upper = AnsiUpperCase(candidate);
            for (int32_t j = 0; j < i && !taken; ++j) taken = AnsiUpperCase(Columns[static_cast<size_t>(j)].Name) == upper;
            if (!taken) break;
            // X, X_1, X_12, X_123 ...; a name at the longest gives way at its end.
            candidate = WithSuffix(candidate, (k == 1) ? std::string("_1") : std::to_string(k));
            ++k;
        }
        Columns[static_cast<size_t>(i)].Name = candidate;
    };
    // Hidden columns are renamed first, then every column from the second on; a hidden column
    // already unique is unchanged by the second pass.
    for (int32_t i = 0; i < n; ++i)
        if (Columns[static_cast<size_t>(i)].Hidden) unique(i);
    for (int32_t i = 1; i < n; ++i) unique(i);
}

std::string TORQAO::GetFieldName(int32_t FieldNo, bool OwnName) {
    // A number outside 0..GetColumnCount()-1 raises instead of indexing Columns.
    if (FieldNo < 0 || FieldNo >= GetColumnCount()) RaiseNativeFmt(10306, SInvalidFieldNo, {FieldNo, GetColumnCount()});
    const TORQFieldLink& c = Columns[static_cast<size_t>(FieldNo)];
    // A column stored in a dataset takes the dataset's field name, from projected or plain field
    // definitions as the link says. A non-base operator's own result table already holds this
    // column's name, and a missing cursor or field number falls back to the stored name.
    if (c.SourceDataSet != nullptr) {
        if (c.SourceDataSet == ResultTable.get() && !IsBaseTable) return c.Name;
        TORQCursor* cursor = c.SourceDataSet->Cursor();
        if (cursor == nullptr) return c.Name;
        const TORQFieldDefs& defs = c.SourceProjected ? cursor->ProjectedFieldDefs : cursor->FieldDefs;
        if (c.SourceFieldNo >= 0 && c.SourceFieldNo < defs.GetCount()) return defs.GetItem(c.SourceFieldNo)->Name;
        return c.Name;
    }
    // A column linked to an input asks that input for its name, recursively down the tree, unless
    // OwnName is set or the column is computed here (its source is this operator).
    if (OwnName || c.SourceOperator == nullptr || c.SourceOperator == this) return c.Name;
    return c.SourceOperator->GetFieldName(c.SourceFieldNo, false);
}

std::string TORQAO::GetOrderColumnDisplayName(int32_t N) {
    return Columns[static_cast<size_t>(GetOrderColumn(N))].DisplayName;
}

// N is zero-based while the error reports N + 1, the position as ORDER BY writes it. With a
// projection, N counts projected columns: with Projection {4,1}, N = 1 yields column 1.
int32_t TORQAO::GetOrderColumn(int32_t N) {
    const int32_t length = Projection.Count() > 0 ? Projection.Count() : GetColumnCount();
    if (N < 0 || N >= length) RaiseNativeFmt(20243, "Invalid field number in ORDER BY clause: %d", {N + 1});
    return GetProjectedColumn(N);
}

// With a projection only projected columns are searched, in projection order, and hidden ones are
// not skipped; without one the first visible column wins. Each column answers to its display name,
// or to its name when that is empty.
int32_t TORQAO::FindOutputColumn(const std::string& Name) const {
    const std::string upper = AnsiUpperCase(Name);
    auto shows = [&](int32_t i) {
        const TORQFieldLink& c = Columns[static_cast<size_t>(i)];
        return AnsiUpperCase(c.DisplayName.empty() ? c.Name : c.DisplayName) == upper;
    };
    if (Projection.Count() > 0) {
        for (int32_t k = 0; k < Projection.Count(); ++k)
            if (shows(Projection[k])) return Projection[k];
        return -1;
    }
    for (int32_t i = 0; i < GetColumnCount(); ++i)
        if (!Columns[static_cast<size_t>(i)].Hidden && shows(i)) return i;
    return -1;
}

// N is not checked here; GetOrderColumn checks it before calling.
int32_t TORQAO::GetProjectedColumn(int32_t N) const { return Projection.Count() > 0 ? Projection[N] : N; }

std::string TORQAO::GetColumnName(int32_t N) {
    // These four getters check N against the column count and raise with their own code before
    // reading the column's stored type, size and precision.
    if (N < 0 || N >= GetColumnCount()) RaiseNativeFmt(10376, SInvalidFieldNo, {N, GetColumnCount()});
    return Columns[static_cast<size_t>(N)].Name;
}
uint8_t TORQAO::GetFieldType(int32_t N) {
    if (N < 0 || N >= GetColumnCount()) RaiseNativeFmt(10376, SInvalidFieldNo, {N, GetColumnCount()});
    return Columns[static_cast<size_t>(N)].DataType;
}
int32_t TORQAO::GetFieldSize(int32_t N) {
    if (N < 0 || N >= GetColumnCount()) RaiseNativeFmt(10377, SInvalidFieldNo, {N, GetColumnCount()});
    return Columns[static_cast<size_t>(N)].Size;
}
int32_t TORQAO::GetFieldPrecision(int32_t N) {
    if (N < 0 || N >= GetColumnCount()) RaiseNativeFmt(10378, SInvalidFieldNo, {N, GetColumnCount()});
    return Columns[static_cast<size_t>(N)].Precision;
}

bool TORQAO::FindFieldByName(const std::string& Text, int32_t& FieldNo) {
    // Hidden columns are searched too; the first column whose name or non-empty display name
    // matches, case-insensitively, wins.
    const std::string upper = AnsiUpperCase(Text);
    for (int32_t i = 0; i < GetColumnCount(); ++i) {
        const TORQFieldLink& c = Columns[static_cast<size_t>(i)];
        if (AnsiUpperCase(c.Name) == upper || (!c.DisplayName.empty() && AnsiUpperCase(c.DisplayName) == upper)) {
            FieldNo = i;
            return true;
        }
    }
    return false;
}

void TORQAO::CarryColumn(int32_t N) {
    // Only a link to one of this operator's own inputs is followed; dataset-backed, computed and
    // self-linked columns stop the walk.
    if (N < 0 || N >= GetColumnCount()) return;
    const TORQFieldLink& c = Columns[static_cast<size_t>(N)];
    if (c.SourceDataSet != nullptr || c.IsComputed || c.SourceOperator == nullptr || c.SourceOperator == this) return;
    if (c.SourceOperator != Left.get() && c.SourceOperator != Right.get()) return;
    c.SourceOperator->RevealColumn(c.SourceFieldNo);
}

void TORQAO::RevealColumn(int32_t N) {
    // A grouping's hidden columns are its input's, not part of a group's row.
    if (N < 0 || N >= GetColumnCount() || IsBaseTable || Materialised || IsGroupBy()) return;
    Columns[static_cast<size_t>(N)].Hidden = false;
    CarryColumn(N);
}

std::string TORQAO::UniqueColumnName(const std::string& Wanted) const {
    // The wanted name is fitted first and compared against every column's fitted name: with "A"
    // and "A_1" both taken, the result is "A_2".
    const std::string base = Fitted(Wanted);
    auto taken = [&](const std::string& Candidate) {
        const std::string upper = AnsiUpperCase(Candidate);
        for (const TORQFieldLink& c : Columns)
            if (AnsiUpperCase(Fitted(c.Name)) == upper) return true;
        return false;
    };
    if (!taken(base)) return base;
    for (int32_t k = 1;; ++k) {
        const std::string candidate = WithSuffix(base, "_" + std::to_string(k));
        if (!taken(candidate)) return candidate;
    }
}

[[noreturn]] void TORQAO::RaiseHidden(int32_t Code, int32_t FieldNo) {
    // Raises with the table name, the column's name and display name and the field number, using
    // the caller's error code; it never returns.
    const TORQFieldLink& c = Columns[static_cast<size_t>(FieldNo)];
    RaiseNativeFmt(Code, SHiddenField, {TableName, c.Name, c.DisplayName, FieldNo});
}

// ---------------------------------------------------------------------------------
// Values

void TORQAO::GetFieldValue(TORQVariant& Value, int32_t FieldNo, bool AllowHidden, bool Flag) {
    // A row's value replaces the whole of Value (type, Null flag and bytes) and reuses its
    // room; only a value that is not there makes it a Null without a type.
    auto none = [&Value] {
        Value.Clear(0);
        Value.SetNull();
    };
    // Every failing path first makes Value an untyped Null, so a caller that catches the error
    // holds no value from an earlier row. Checks run in order: range, missing link, hidden column,
    // then the three sources.
    if (FieldNo < 0 || FieldNo >= GetColumnCount()) {
        none();
        RaiseNativeFmt(10307, SInvalidFieldNo, {FieldNo, GetColumnCount()});
    }
    TORQFieldLink& c = Columns[static_cast<size_t>(FieldNo)];
    if (c.SourceDataSet == nullptr && c.SourceOperator == nullptr) {
        none();
        RaiseNativeFmt(10309, "Invalid field link: table name = %s, FieldNo = %d", {TableName, FieldNo});
    }
    if (c.Hidden && !AllowHidden) {
        none();
        RaiseHidden(10310, FieldNo);
    }
    // A computed column is evaluated afresh for each read; a null result pointer leaves Value as
    // the untyped Null set just before.
    if (c.IsComputed && c.Expression) {
        none();
        TORQVariant* v = c.Expression->GetValue(true);
        if (v != nullptr) Value.Assign(*v, true);
        return;
    }
    if (c.SourceDataSet == nullptr) {
        // On an outer join's null-extended side the input's columns read as Null without asking
        // the input, whose current row belongs to no match.
        if ((LeftIsNull && ColumnFromLeft(c)) || (RightIsNull && ColumnFromRight(c)) || c.SourceOperator == this) {
            none();
            return;
        }
        c.SourceOperator->GetFieldValue(Value, c.SourceFieldNo, AllowHidden, Flag);
        return;
    }
    TORQDataSet* ds = c.SourceDataSet;
    // A dataset that is both at Bof and at Eof has no rows, so the value is Null rather than a
    // read from no record.
    if (ds->Bof() && ds->Eof()) {
        none();
        return;
    }
    try {
        // On an exception Value is cleared before it goes on, as on the other failing paths.
        ds->GetFieldValue(Value, c.SourceFieldNo, c.SourceProjected);
    } catch (...) {
        none();
        throw;
    }
}

// Follows links down to the dataset and field that store column N. It returns false for a computed
// column, an empty dataset, a self link or a side that an outer join is null-extending; callers
// then fall back to GetFieldValue.
bool TORQAO::FindBaseField(int32_t N, TORQDataSet*& DataSet, int32_t& FieldNo, bool& Projected) {
    TORQFieldLink& c = Columns[static_cast<size_t>(N)];
    if (c.IsComputed) return false;
    if (c.SourceDataSet != nullptr) {
        if (c.SourceDataSet->Bof() && c.SourceDataSet->Eof()) return false;
        DataSet = c.SourceDataSet;
        FieldNo = c.SourceFieldNo;
        Projected = c.SourceProjected;
        return true;
    }
    if (c.SourceOperator == nullptr || c.SourceOperator == this) return false;
    if ((LeftIsNull && ColumnFromLeft(c)) || (RightIsNull && ColumnFromRight(c))) return false;
    return c.SourceOperator->FindBaseField(c.SourceFieldNo, DataSet, FieldNo, Projected);
}

void TORQAO::ResolveByteRoute(int32_t N, TByteRoute& Route) {
    Route = TByteRoute{};
    if (N < 0 || N >= GetColumnCount()) return;
    const TORQFieldLink& c = Columns[static_cast<size_t>(N)];
    if (c.IsComputed) return;
    // The route goes at most one level down: a column of this operator, or the input column it
    // copies, must itself be stored in a dataset.
    const TORQFieldLink* leaf = &c;
    uint8_t side = 0;
    if (c.SourceDataSet == nullptr) {
        // Through one input whose column is stored in its dataset, as FindBaseField goes.
        TORQAO* input = c.SourceOperator;
        if (input == nullptr || input == this || c.SourceFieldNo < 0 || c.SourceFieldNo >= input->GetColumnCount())
            return;
        // Side is 1 for the left input, 2 for the right and 0 for a column stored here, so
        // RouteRecord can tell an outer join's null side.
        side = ColumnFromLeft(c) ? 1 : ColumnFromRight(c) ? 2 : 0;
        leaf = &input->Columns[static_cast<size_t>(c.SourceFieldNo)];
        if (leaf->IsComputed || leaf->SourceDataSet == nullptr) return;
    }
    TORQCursor* from = leaf->SourceDataSet->Cursor();
    if (from == nullptr) return;
    const int32_t no = leaf->SourceFieldNo;
    const TORQFieldDefs& defs = leaf->SourceProjected ? from->ProjectedFieldDefs : from->FieldDefs;
    if (no < 0 || no >= defs.GetCount()) return;
    // A projected field number is mapped back to its base field, whose number is also the record's
    // Null-bit index used as Route.Bit.
    const int32_t base = leaf->SourceProjected ? defs.GetItem(no)->BaseFieldNo : no;
    if (base < 0 || base >= from->FieldDefs.GetCount()) return;
    const TORQFieldDef& fd = *from->FieldDefs.GetItem(base);
    // A BLOB has no fixed bytes in the record, so no route is given; the empty Route then sends
    // the column to the general copy.
    if (IsBlobBaseType(fd.BaseType)) return;
    Route.DataSet = leaf->SourceDataSet;
    Route.Top = &c;
    Route.Leaf = leaf;
    Route.TopDataSet = c.SourceDataSet;
    Route.TopOperator = c.SourceOperator;
    Route.TopFieldNo = c.SourceFieldNo;
    Route.LeafFieldNo = no;
    Route.LeafProjected = leaf->SourceProjected;
    Route.Side = side;
    // Under a union, here or as the source, the links taken now are compared with the live ones at
    // each row, and any change makes RouteRecord return nullptr.
    Route.CheckLinks = dynamic_cast<const TORQAOUnion*>(this) != nullptr ||
                       dynamic_cast<const TORQAOUnion*>(c.SourceOperator) != nullptr;
    Route.BaseType = fd.BaseType;
    Route.Bit = base;
    Route.Offset = fd.MemoryOffset;
    Route.Size = fd.MemorySize;
}

uint8_t* TORQAO::RouteRecord(const TByteRoute& Route) {
    // A nullptr result means "use the general copy": a null-extended side, links that no longer
    // match, or an empty dataset. Otherwise it is the active record buffer that Route.Offset and
    // Route.Bit index into.
    if ((Route.Side == 1 && LeftIsNull) || (Route.Side == 2 && RightIsNull)) return nullptr;
    if (Route.CheckLinks) {
        const TORQFieldLink& top = *Route.Top;
        const TORQFieldLink& leaf = *Route.Leaf;
        if (top.SourceDataSet != Route.TopDataSet || top.SourceOperator != Route.TopOperator ||
            top.SourceFieldNo != Route.TopFieldNo || leaf.SourceDataSet != Route.DataSet ||
            leaf.SourceFieldNo != Route.LeafFieldNo || leaf.SourceProjected != Route.LeafProjected)
            return nullptr;
    }
    if (Route.DataSet->Bof() && Route.DataSet->Eof()) return nullptr;
    return Route.DataSet->GetActiveRecordBuffer();
}

void TORQAO::CopyFieldToResult(int32_t N, int32_t M) {
    TORQFieldLink& c = Columns[static_cast<size_t>(N)];
    // Hidden and computed columns skip the dataset-to-dataset copy; so does a column FindBaseField
    // cannot place. These go through the variant path below.
    if (!c.Hidden && !c.IsComputed) {
        TORQDataSet* ds = nullptr;
        int32_t no = -1;
        bool projected = false;
        if (FindBaseField(N, ds, no, projected)) {
            ds->CopyFieldValue(no, projected, ResultTable.get(), M);
            return;
        }
    }
    GetFieldValue(ScratchValue, N, true);
    // A Null value is not written, leaving the field as the freshly appended record has it.
    if (!ScratchValue.IsNull()) ResultTable->SetFieldValue(ScratchValue, M, false);
    ScratchValue.Clear(0);
}

void TORQAO::CopyFieldToRecord(int32_t N, int32_t M, uint8_t* Record, TColumnCopy& Copy) {
    // Each call adds one to the process-wide RowValueLookups count.
    CountRowValueLookup();
    TORQCursor& to = *ResultTable->Cursor();
    TORQFieldLink& c = Columns[static_cast<size_t>(N)];
    TORQDataSet* ds = nullptr;
    int32_t no = -1;
    bool projected = false;
    if (!c.IsComputed && FindBaseField(N, ds, no, projected)) {
        TORQCursor* from = ds->Cursor();
        if (from == nullptr) RaiseNative(nilcode::CopyFieldValue, "Nil pointer occured");
        uint8_t* const row = ds->GetActiveRecordBuffer();
        // Copy caches the source of column N across rows. The field definitions are looked up only
        // when dataset, field or projection change, and the byte offsets are filled only when both
        // sides share base type and memory size and the type is not a BLOB.
        if (Copy.DataSet != ds || Copy.FieldNo != no || Copy.Projected != projected) {
            Copy = TColumnCopy{ds, no, projected};
            const TORQFieldDefs& defs = projected ? from->ProjectedFieldDefs : from->FieldDefs;
            const int32_t base = no >= 0 && no < defs.GetCount() ? (projected ? defs.GetItem(no)->BaseFieldNo : no) : -1;
            if (row != nullptr && base >= 0 && base < from->FieldDefs.GetCount() && M >= 0 &&
                M < to.FieldDefs.GetCount()) {
                const TORQFieldDef& fd = *from->FieldDefs.GetItem(base);
                const TORQFieldDef& td = *to.FieldDefs.GetItem(M);
                if (fd.BaseType == td.BaseType && !IsBlobBaseType(fd.BaseType) && fd.MemorySize == td.MemorySize) {
                    Copy.FromBit = base;
                    Copy.FromOffset = fd.MemoryOffset;
                    Copy.ToOffset = td.MemoryOffset;
                    Copy.Size = fd.MemorySize;
                }
            }
        }
        if (Copy.FromBit >= 0 && row != nullptr) {
            // The byte path moves the Null bit and, when it is clear, the raw bytes: with a set
            // bit the destination bytes stay as the new record had them.
            if (GetBit(row, Copy.FromBit)) {
                SetBit(Record, M, true);
            } else {
                std::memcpy(Record + Copy.ToOffset, row + Copy.FromOffset, static_cast<size_t>(Copy.Size));
                SetBit(Record, M, false);
            }
            return;
        }
        // The cursor copy works on CurrentRecord, so both cursors are pointed at the source row
        // and the record being built before it is called.
        from->CurrentRecord = row;
        to.CurrentRecord = Record;
        from->CopyFieldValue(no, projected, to, M);
        return;
    }
    GetFieldValue(ScratchValue, N, true);
    // Computed or unplaced columns are evaluated and written into Record through the result
    // cursor; a Null value is left as the new record has it.
    if (!ScratchValue.IsNull()) to.SetFieldValue(ScratchValue, M, Record, true);
    ScratchValue.Clear(0);
}

// ---------------------------------------------------------------------------------
// Configuration

void TORQAO::SetInto(bool InMemory, bool Direct, const std::string& DatabaseName, const std::string& ATableName) {
    // The INTO settings are only stored; PrepareResultTable uses them, and clears them when the
    // operator is projected unless it is the result set with Direct set.
    IntoInMemory = InMemory;
    IntoDirect = Direct;
    IntoDatabaseName = DatabaseName;
    IntoTableName = ATableName;
}

void TORQAO::SetRowLimit(int64_t Start, int64_t Count) {
    // A window is not taken when DISTINCT or a non-empty ORDER BY is already set; the caller then
    // keeps the rows itself. A negative Count means no limit (-1), and a negative Start becomes 1,
    // the first row.
    if (IsDistinct) return;
    if (OrderBy && OrderBy->Count() > 0) return;
    RowLimit = Count < 0 ? -1 : Count;
    StartRow = Start < 0 ? 1 : Start;
}

void TORQAO::SetOrderBy(const std::string& Fields, const std::string& DescFields, const std::string& NoCaseFields) {
    // Each name of Fields is kept in its own order and marked DESC or NO_CASE only when the other
    // two lists name it exactly; for example, Fields "A;B" with DescFields "B" gives A ASC, B
    // DESC.
    OrderBy = std::make_unique<TORQOrderLists>();
    std::vector<std::string> names, desc, nocase;
    SplitFieldNames(names, Fields);
    SplitFieldNames(desc, DescFields);
    SplitFieldNames(nocase, NoCaseFields);
    for (const std::string& n : names) {
        OrderBy->Fields.push_back(n);
        OrderBy->Directions.push_back(Contains(desc, n) ? "DESC" : "ASC");
        OrderBy->Cases.push_back(Contains(nocase, n) ? "NO_CASE" : "CASE");
    }
    // DISTINCT is set again with its own field list, so it follows the newly set order lists.
    if (IsDistinct) SetDistinct(DistinctFields);
}

void TORQAO::SetOrderKeys(const std::vector<std::string>& Fields, const std::vector<bool>& Descending) {
    OrderBy = std::make_unique<TORQOrderLists>();
    for (std::size_t k = 0; k < Fields.size(); ++k) {
        // Names are upper-cased and a repeated name is dropped, its first direction kept. A
        // Descending list shorter than Fields leaves the rest ascending.
        const std::string name = AnsiUpperCase(Fields[k]);
        if (Contains(OrderBy->Fields, name)) continue;
        OrderBy->Fields.push_back(name);
        OrderBy->Directions.push_back(k < Descending.size() && Descending[k] ? "DESC" : "ASC");
        OrderBy->Cases.push_back("CASE");
    }
    if (IsDistinct) SetDistinct(DistinctFields);
}

void TORQAO::SetDistinct(const std::string& FieldList) {
    std::vector<std::string> names;
    SplitFieldNames(names, FieldList);
    // An empty list turns DISTINCT off. Each distinct name maps to the first column whose
    // upper-cased name equals it; a name matched by no column stays at 0.
    IsDistinct = !names.empty();
    DistinctFields = FieldList;
    DistinctCount = static_cast<int32_t>(names.size());
    DistinctColumns.assign(names.size(), 0);
    for (std::size_t k = 0; k < names.size(); ++k)
        for (int32_t i = 0; i < GetColumnCount(); ++i)
            if (AnsiUpperCase(Columns[static_cast<size_t>(i)].Name) == names[k]) {
                DistinctColumns[k] = i;
                break;
            }
    // Only a join without a condition passes DISTINCT down: each non-base input gets its visible
    // columns that this join links to as its own distinct list.
    if (Condition || dynamic_cast<TORQAOJoin*>(this) == nullptr) return;
    for (TORQAO* input : {Left.get(), Right.get()}) {
        if (input == nullptr || input->IsBaseTable) continue;
        std::vector<std::string> linked;
        for (const TORQFieldLink& c : Columns) {
            if (c.SourceOperator != input || c.SourceFieldNo < 0 || c.SourceFieldNo >= input->GetColumnCount()) continue;
            const TORQFieldLink& ic = input->Columns[static_cast<size_t>(c.SourceFieldNo)];
            if (!ic.Hidden) linked.push_back(ic.Name);
        }
        input->SetDistinct(JoinNames(linked));
    }
}

// The base operator never hands its ORDER BY to a caller; TORQAOTable overrides this.
bool TORQAO::TakeOrderIndex(TORQOrderLists& /*Lists*/) { return false; }

// ---------------------------------------------------------------------------------
// Projection and look-up

void TORQAO::SetSelectList(std::vector<TORQSelectListItem>& Items, int32_t LastIndex, bool Distinct) {
    if (LastIndex < 0) {
        // With no select items every column is projected, found as a star with unhiding on (Mode
        // 1).
        FindFieldNumbers("*", "", false, false, &Projection, 1);
    }
    for (int32_t i = 0; i <= LastIndex && i < static_cast<int32_t>(Items.size()); ++i) {
        TORQSelectListItem& item = Items[static_cast<size_t>(i)];
        const std::string fieldText = item.AllFields ? std::string("*") : item.FieldName;
        // An expression becomes a computed column here unless it holds an aggregate outside a
        // grouping; a non-grouping operator leaves aggregates to whatever computes them.
        if (item.IsExpression && item.Expression && (!item.Expression->ContainsAggregate() || IsGroupBy())) {
            TORQFieldLink c;
            // A repeated item whose alias was generated and whose expression is a plain field
            // keeps that field's name as ShownName, so lookups by it still find the column.
            if (item.IsDuplicate && item.MadeAlias && item.Expression->IsField()) {
                std::string table;
                item.Expression->GetFieldName(table, c.ShownName);
            }
            c.Expression = std::move(item.Expression);
            // The expression is bound to this operator, so its field references resolve through
            // this operator's columns.
            c.Expression->BindToOperators(this, nullptr, nullptr);
            // The alias is what the query shows; the column's own name must differ from
            // every other column's, as the result table's fields must.
            c.DisplayName = !item.Alias.empty() ? item.Alias : MakeUniqueName("Expr");
            c.Name = UniqueColumnName(c.DisplayName);
            c.DataType = c.Expression->GetDataType();
            c.Size = c.Expression->GetDataSize();
            c.Precision = c.Expression->GetDataExtra();
            c.SourceOperator = this;
            c.IsComputed = true;
            c.IsAggregate = c.Expression->ContainsAggregate();
            HasComputedColumns = true;
            Columns.push_back(std::move(c));
            Projection.Append(GetColumnCount() - 1);
            // Outside a grouping the item is rewritten to name the new column, so later uses of
            // the item read the stored value instead of computing again.
            if (!IsGroupBy()) {
                item.IsExpression = false;
                item.FieldName = Columns.back().Name;
            }
            continue;
        }
        if (fieldText.empty()) continue;
        const int32_t before = Projection.Count();
        // Stars and names found are appended to Projection. An unknown name raises; a plain name
        // matching several columns keeps only its first, as the loop below removes the rest.
        const int32_t n = FindFieldNumbers(fieldText, item.TableName, false, false, &Projection, 1);
        if (n == 0) RaiseNativeFmt(10305, "Cannot find field %s", {fieldText});
        if (n > 1 && fieldText != "*") {
            for (int32_t k = 1; k < n && Projection.Count() > before + 1; ++k) Projection.Delete(Projection.Count() - 1);
        }
        // The last projected column gets the item's alias, or the name as written; a star keeps
        // the display names its columns had.
        if (n == 1 || (n > 1 && fieldText != "*")) {
            TORQFieldLink& last = Columns[static_cast<size_t>(Projection[Projection.Count() - 1])];
            if (!item.Alias.empty()) last.DisplayName = item.Alias;
            else if (fieldText != "*") last.DisplayName = fieldText;
        }
    }
    // A projected column without a display name shows its own name, so the result's display list
    // has no empty entry.
    for (int32_t k = 0; k < Projection.Count(); ++k) {
        TORQFieldLink& c = Columns[static_cast<size_t>(Projection[k])];
        if (c.DisplayName.empty()) c.DisplayName = c.Name;
    }
    // SELECT DISTINCT uses every projected column, in projection order, as the distinct list.
    if (Distinct) {
        std::vector<std::string> names;
        for (int32_t k = 0; k < Projection.Count(); ++k) names.push_back(Columns[static_cast<size_t>(Projection[k])].Name);
        DistinctFields = JoinNames(names);
        SetDistinct(DistinctFields);
    }
    ProjectionSet = true;
}

namespace {

bool TableMatches(const TORQAO& Op, const std::string& Qualifier) {
    if (Qualifier.empty()) return true;
    // A table with an alias answers by its alias only.
    if (!Op.TableAlias.empty()) return SameText(Qualifier, Op.TableAlias);
    return SameText(Qualifier, Op.TableName);
}

}  // namespace

int32_t TORQAO::FindFieldNumbers(const std::string& FieldName, const std::string& ATableName, bool SkipHidden,
                                 bool KeepHidden, TORQIntegerArray* ResultArray, uint8_t Mode) {
    // Returns the number of matches and appends their column numbers to ResultArray. A base table
    // asked with another table's qualifier answers 0 at once.
    if (IsBaseTable && !TableMatches(*this, ATableName)) return 0;
    // Columns found are made visible unless KeepHidden is set or Mode is 0; a grouping never
    // unhides through a star.
    const bool unhide = !KeepHidden && Mode != 0;
    int32_t matches = 0;
    auto take = [&](int32_t i, bool mayUnhide) {
        if (ResultArray != nullptr) ResultArray->Append(i);
        ++matches;
        if (unhide && mayUnhide) Columns[static_cast<size_t>(i)].Hidden = false;
    };
    auto linked = [&](TORQAO* input, const TORQIntegerArray& found, int32_t i) {
        const TORQFieldLink& c = Columns[static_cast<size_t>(i)];
        // A column of ours "is" an input's match when it is a plain link to that input's column
        // number.
        return c.SourceOperator == input && c.SourceDataSet == nullptr && !c.IsComputed && found.Contains(c.SourceFieldNo);
    };
    // Here the star takes our columns in their own order, whichever input each copies, plus this
    // operator's computed columns when the qualifier names this operator.
    if (FieldName == "*" && StarInColumnOrder) {
        // Columns put back into the order of the FROM list: a star follows them.
        TORQIntegerArray left, right;
        if (Left) Left->FindFieldNumbers(FieldName, ATableName, SkipHidden, KeepHidden, &left, Mode);
        if (Right) Right->FindFieldNumbers(FieldName, ATableName, SkipHidden, KeepHidden, &right, Mode);
        for (int32_t i = 0; i < GetColumnCount(); ++i) {
            const TORQFieldLink& c = Columns[static_cast<size_t>(i)];
            const bool own = c.IsComputed && c.SourceOperator == this && SameText(ATableName, TableName);
            if (own || (Left && linked(Left.get(), left, i)) || (Right && linked(Right.get(), right, i)))
                take(i, !IsGroupBy());
        }
        return matches;
    }
    if (FieldName == "*") {
        TORQIntegerArray left;
        // The plain star takes the left input's matches, every base-table column and our computed
        // columns in column order, then the right input's matches: left columns always precede
        // right ones.
        if (Left) Left->FindFieldNumbers(FieldName, ATableName, SkipHidden, KeepHidden, &left, Mode);
        for (int32_t i = 0; i < GetColumnCount(); ++i) {
            const TORQFieldLink& c = Columns[static_cast<size_t>(i)];
            const bool own = c.IsComputed && c.SourceOperator == this && SameText(ATableName, TableName);
            if (IsBaseTable || own || (Left && linked(Left.get(), left, i))) take(i, !IsGroupBy());
        }
        if (Right) {
            TORQIntegerArray right;
            Right->FindFieldNumbers(FieldName, ATableName, SkipHidden, KeepHidden, &right, Mode);
            for (int32_t i = 0; i < GetColumnCount(); ++i)
                if (linked(Right.get(), right, i)) take(i, !IsGroupBy());
        }
        return matches;
    }
    // A named column is looked for in both inputs first: every column of ours linking to a match
    // is taken, so a name present on both sides gives two matches.
    for (TORQAO* input : {Left.get(), Right.get()}) {
        if (input == nullptr) continue;
        TORQIntegerArray found;
        input->FindFieldNumbers(FieldName, ATableName, SkipHidden, KeepHidden, &found, Mode);
        if (found.Count() == 0) continue;
        for (int32_t i = 0; i < GetColumnCount(); ++i) {
            if (!linked(input, found, i)) continue;
            if (SkipHidden && Columns[static_cast<size_t>(i)].Hidden) continue;
            take(i, true);
        }
    }
    // Then our own columns: the pass returns at the first column it accepts, appending it only
    // when the inputs' pass has not already found it.
    const std::string upper = AnsiUpperCase(FieldName);
    // A column's own name first, its display name (an alias) only where no column has the
    // name: "SELECT b AS x, a AS b" keeps b the column b.
    for (const bool byDisplayName : {false, true}) {
        for (int32_t i = 0; i < GetColumnCount(); ++i) {
            TORQFieldLink& c = Columns[static_cast<size_t>(i)];
            // A materialised join keeps where each column came from: t.x finds it by that.
            const bool byOrigin = !byDisplayName && !ATableName.empty() && !IsBaseTable &&
                                  c.SourceDataSet == ResultTable.get() && SameText(ATableName, c.OriginQualifier) &&
                                  AnsiUpperCase(c.OriginName) == upper;
            // Outside a base table a qualifier must equal this operator's table name or alias,
            // unless the column's origin already matched.
            if (!byOrigin && !ATableName.empty() &&
                !(IsBaseTable ? TableMatches(*this, ATableName)
                              : (SameText(ATableName, TableName) || SameText(ATableName, TableAlias))))
                continue;
            if (SkipHidden && c.Hidden) continue;
            const bool named = byDisplayName ? !c.DisplayName.empty() && AnsiUpperCase(c.DisplayName) == upper
                                             : AnsiUpperCase(c.Name) == upper;
            if (!byOrigin && !named) continue;
            if (ResultArray != nullptr && !ResultArray->Contains(i)) {
                ResultArray->Append(i);
                ++matches;
            }
            if (unhide) c.Hidden = false;
            return matches;
        }
    }
    return matches;
}

// ---------------------------------------------------------------------------------
// The tree's base tables

bool TORQAO::OpenTables() {
    bool ok = true;
    // A base table that fails to open is closed again and reports false instead of raising.
    if (IsBaseTable) {
        try {
            ResultTable->Open();
        } catch (...) {
            try {
                ResultTable->Close();
            } catch (...) {
            }
            return false;
        }
        return true;
    }
    // The right input is opened only when the left succeeded; a false result stops the walk
    // without closing what has opened.
    if (Left) ok = Left->OpenTables();
    if (ok && Right) ok = Right->OpenTables();
    return ok;
}

bool TORQAO::LockTables() {
    if (IsBaseTable) {
        if (ResultTable->Active() && ResultTable->Cursor() != nullptr)
            TablesLocked = ResultTable->Cursor()->LockTable(1, 2, 1, 20);
        return TablesLocked;
    }
    bool ok = true;
    if (Left) ok = Left->LockTables();
    if (ok && Right) {
        // When the left input locked and the right refused, the left's locks are released again,
        // so the whole tree ends up holding none.
        ok = Right->LockTables();
        // A refused tree holds nothing: the left input's locks go again.
        if (!ok && Left) Left->UnlockTables();
    }
    return ok;
}

bool TORQAO::UnlockTables() {
    if (IsBaseTable) {
        // A table never locked counts as released. TablesLocked stays set when the cursor refuses,
        // so a later call can try again.
        if (!TablesLocked) return true;
        const bool released = ResultTable->Cursor() != nullptr && ResultTable->Cursor()->UnlockTable(1, 1);
        TablesLocked = !released;
        return released;
    }
    bool ok = true;
    if (Left) ok = Left->UnlockTables();
    if (ok && Right) ok = Right->UnlockTables();
    return ok;
}

// ---------------------------------------------------------------------------------
// Opening and materialising

void TORQAO::Open(bool AIsResultSet, TORQAO* OuterOperator, TORQCursor* OuterCursor) {
    // A second Open is a no-op. The order is: bind the condition, make sure each copied input
    // stores at least one column, open the inputs, prepare them, then materialise and order.
    if (Opened) return;
    IsResultSet = AIsResultSet;
    // A base table binds no condition here: TORQAOTable::Open gives its condition to the table as
    // a filter.
    if (!IsBaseTable && Condition) Condition->BindToOperators(this, OuterOperator, OuterCursor);
    // An input that is copied needs a column to copy even when nothing above reads one
    // (COUNT(*), a constant select list): its rows are what counts.
    for (TORQAO* input : {Left.get(), Right.get()}) {
        if (input == nullptr || input->IsBaseTable || input->Materialised || input->GetColumnCount() == 0) continue;
        bool visible = false;
        for (const TORQFieldLink& c : input->Columns) visible = visible || !c.Hidden;
        if (!visible) input->RevealColumn(0);
    }
    if (Left) Left->Open(false, OuterOperator, OuterCursor);
    if (Right) Right->Open(false, OuterOperator, OuterCursor);
    PrepareInputs();
    // With a row window and ORDER BY, the left input's table is read through a temporary index in
    // that order, so the rows the window keeps are the first ones in the wanted order.
    if (RowLimit > 0 && OrderBy && OrderBy->Count() > 0 && Left) {
        Left->ResultTable->SetIndexName(
            Left->ResultTable->CreateTemporaryIndex(OrderBy->Fields, OrderBy->Directions, OrderBy->Cases));
    }
    // Only an operator with inputs materialises; a base table is already its own result.
    if (Left || Right) Materialise();
    if (OrderBy) ApplyOrderBy(true);
    Opened = true;
}

// A second call does nothing. The three steps run in order: define and create the result table,
// copy rows into it, then relink columns to it and release the inputs.
void TORQAO::Materialise() {
    if (Materialised) return;
    std::vector<std::string> fieldNames, displayNames;
    PrepareResultTable(fieldNames, displayNames);
    FillResultTable();
    FinishMaterialise(fieldNames, displayNames);
}

void TORQAO::PrepareResultTable(std::vector<std::string>& FieldNames, std::vector<std::string>& DisplayNames) {
    TORQTable& t = *ResultTable;
    // Field and index definitions are cleared first, so an earlier preparation of the same table
    // leaves none behind.
    t.FieldDefs().Clear();
    t.IndexDefs().Clear();
    t.AdvFieldDefs().Clear();
    t.AdvIndexDefs().Clear();
    const bool projected = Projection.Count() > 0;
    auto addField = [&](const TORQFieldLink& c, bool demoteAll) {
        TORQAdvFieldDef* d = t.AdvFieldDefs().Add();
        d->Name = c.Name;
        uint8_t type = c.DataType;
        // In an unprojected result every counter type is demoted to its plain base type; in a
        // projected one only aftAutoInc becomes aftInteger. The result's rows carry copied values,
        // not fresh counter values.
        if (demoteAll && IsAutoincAdvancedType(type)) type = BaseToAdvancedFieldType(AdvancedToBaseFieldType(type));
        else if (!demoteAll && type == aftAutoInc) type = aftInteger;
        d->DataType = type;
        d->Size = c.Size;
        d->BlobCompressionAlgorithm = c.BlobCompressionAlgorithm;
        d->BlobCompressionMode = c.BlobCompressionMode;
        if (c.BlobBlockSize > 0) d->BlobBlockSize = c.BlobBlockSize;
    };
    if (projected) {
        // Outside a direct INTO of the result set, any INTO target is dropped and the result goes
        // to a temporary table.
        if (!(IsResultSet && IntoDirect)) {
            IntoTableName.clear();
            IntoDatabaseName.clear();
        }
        for (int32_t k = 0; k < Projection.Count(); ++k) {
            const int32_t i = Projection[k];
            const TORQFieldLink& c = Columns[static_cast<size_t>(i)];
            if (c.Hidden) RaiseHidden(10312, i);
            if (!c.DisplayName.empty()) {
                FieldNames.push_back(c.Name);
                DisplayNames.push_back(c.DisplayName);
            }
        }
        // The table gets every visible column, in column order, whatever the projection;
        // FinishMaterialise's SetProjection then picks and orders the projected ones.
        for (const TORQFieldLink& c : Columns)
            if (!c.Hidden) addField(c, false);
    } else {
        for (const TORQFieldLink& c : Columns) {
            if (c.Hidden) continue;
            addField(c, true);
            FieldNames.push_back(c.Name);
            DisplayNames.emplace_back();
        }
    }
    // A window with ORDER BY defines the order index before the table is created, so rows are
    // filled into an ordered table.
    if (RowLimit >= 0 && OrderBy && OrderBy->Count() > 0) t.SetIndexName(CreateOrderIndex(true));
    if (!IntoTableName.empty()) {
        t.SetDatabaseName(IntoDatabaseName);
        t.SetTableName(IntoTableName);
        t.SetInMemory(IntoInMemory);
    } else {
        t.SetInMemory(false);
        t.SetTemporary(true);
        t.TableDisableTempFiles = DisableTempFiles;
        // Generated names are tried until one is not in use, so two results in one database never
        // share a table.
        do {
            t.SetTableName(MakeUniqueName("TEMPORARY_TABLE_"));
        } while (t.Exists());
    }
    if (IsDistinct) {
        // DISTINCT gets a unique index over its field list; its rows are then checked against that
        // index as they are posted.
        TORQAdvIndexDef* d = t.AdvIndexDefs().Add();
        d->Name = MakeUniqueName("TEMPORARY_INDEX_");
        d->Fields = DistinctFields;
        d->Options = classlib::ixUnique;
    }
    t.CreateTable();
    // Only a generated temporary table is owned and dropped by the destructor; an INTO table
    // outlives the operator.
    OwnsTemporaryResult = IntoTableName.empty();
    t.Open();
}

namespace {

// Process-wide counters, read by ResultRowsPosted and RowValueLookups. Relaxed order is enough,
// since only the totals are read.
std::atomic<int64_t> GResultRowsPosted{0};
std::atomic<int64_t> GRowValueLookups{0};

// Rows written straight into a statement's own temporary result: each record is built in
// a buffer of the result cursor's and inserted by the table. A post would draw no value
// and check no constraint there, only lock around the insert the table takes under its
// own lock; the dataset's window is left alone and reads its cursor again at its next
// move. The cursor's record pointers are put back on every path.
class TDirectResultRows {
public:
    // Whether T's rows can go in this way: an open temporary result of the temporary
    // engine in browse mode, no dataset filter or calculated field, and no field that
    // draws a counter, must be given or stores a BLOB.
    static bool Possible(TORQTable& T) {
        // An inactive table, a filtered one, calculated fields, a state other than browse, or
        // table data of a kind other than the temporary engine's each keep the dataset's own Post.
        TORQCursor* to = T.Cursor();
        if (to == nullptr || !T.Active() || T.Filtered() || T.CalcFieldsSize() > 0 ||
            T.State() != classlib::dsBrowse || to->TemporaryTable == 0 ||
            dynamic_cast<TORQTemporaryTableData*>(to->TableData) == nullptr)
            return false;
        for (int32_t i = 0; i < T.Fields().Count(); ++i)
            if (T.Fields()[i]->Required()) return false;
        for (int32_t i = 0; i < to->FieldDefs.GetCount(); ++i) {
            const TORQFieldDef& d = *to->FieldDefs.GetItem(i);
            if (IsAutoincAdvancedType(d.FieldType) || IsBlobBaseType(d.BaseType)) return false;
        }
        return true;
    }

    // The cursor's CurrentRecord is saved on construction and put back by the destructor.
    explicit TDirectResultRows(TORQCursor& To)
        : FTo(To), FTable(dynamic_cast<TORQTemporaryTableData*>(To.TableData)), FSavedRecord(To.CurrentRecord) {}
    ~TDirectResultRows() {
        FTo.CurrentRecord = FSavedRecord;
        FTo.OldRecord = nullptr;
        for (uint8_t*& r : FSlots) FTo.FreeRecordBuffer(r);
    }
    TDirectResultRows(const TDirectResultRows&) = delete;
    TDirectResultRows& operator=(const TDirectResultRows&) = delete;

    // A new record, every field Null, as the cursor's CurrentRecord. Buffers are taken as
    // the rows need them, so a result of one row takes one.
    uint8_t* Begin() {
        // A slot buffer is allocated only when every existing one holds a pending row. After a
        // Flush the count is 0 and the slots are reused, so at most BatchRows buffers are ever
        // held.
        if (static_cast<size_t>(FCount) == FSlots.size()) FSlots.push_back(FTo.AllocRecordBuffer());
        uint8_t* const record = FSlots[static_cast<size_t>(FCount)];
        // InitRecord with true gives the record every field Null, so a column no copy writes stays
        // Null.
        FTo.InitRecord(record, true);
        FTo.CurrentRecord = record;
        FTo.BeginInsert();
        return record;
    }
    // The record Begin gave goes in with the next batch: the table's lock and page commit
    // are taken once for BatchRows rows rather than for each.
    void Insert() {
        // With BatchRows of 32, 70 rows go in as two batches of 32 here and the last 6 at the
        // closing Flush.
        if (++FCount == BatchRows) Flush();
    }
    // Every row built goes in; a fill ends with it.
    void Flush() {
        if (FCount == 0) return;
        const int32_t count = FCount;
        // The count is cleared before the insert, so a raised insert leaves no rows pending for a
        // later Flush to insert again.
        FCount = 0;
        FTo.OldRecord = nullptr;
        int32_t inserted = 0;
        // Only a temporary result takes rows this way (Possible).
        if (FTable == nullptr) RaiseNative(10134, "Nil pointer occured");
        // A refused insert sets ResultCode to -1 and RaiseEngineResult raises for it; otherwise
        // the code is 0.
        FTo.ResultCode = FTable->InsertRecords(&FTo, FSlots.data(), count, inserted) ? 0 : -1;
        FTo.ResultText.clear();
        RaiseEngineResult(FTo.ResultCode, FTo.ResultText);
    }
    // Rows handed to the table in one batch.
    static constexpr int32_t BatchRows = 32;

private:
    TORQCursor& FTo;
    TORQTemporaryTableData* const FTable;
    uint8_t* const FSavedRecord;
    std::vector<uint8_t*> FSlots;
    int32_t FCount = 0;  // rows built and not yet inserted, in FSlots[0..FCount)
};

}  // namespace

int64_t TORQAO::ResultRowsPosted() { return GResultRowsPosted.load(std::memory_order_relaxed); }
int64_t TORQAO::RowValueLookups() { return GRowValueLookups.load(std::memory_order_relaxed); }
void TORQAO::CountRowValueLookup() { GRowValueLookups.fetch_add(1, std::memory_order_relaxed); }

bool TORQAO::FillStraightFromBaseTable() {
    // Only a derived table's rows are its input's rows one for one.
    if (dynamic_cast<TORQAOTableExpr*>(this) == nullptr || !Left || Right || !Left->IsBaseTable || Condition ||
        IsDistinct || RowLimit >= 0 || StartRow >= 0 || LeftIsNull)
        return false;
    TORQTable& in = *Left->ResultTable;
    TORQTable& t = *ResultTable;
    TORQCursor* from = in.Cursor();
    TORQCursor* to = t.Cursor();
    // A dataset-level filter or calculated field of either side is the datasets' to apply.
    if (from == nullptr || to == nullptr || !in.Active() || !t.Active() || in.Filtered() || t.Filtered() ||
        in.CalcFieldsSize() > 0 || t.CalcFieldsSize() > 0 || t.State() != classlib::dsBrowse)
        return false;
    for (int32_t i = 0; i < t.Fields().Count(); ++i)
        if (t.Fields()[i]->Required()) return false;
    // A field of one base type and memory size on both sides moves as bytes with its
    // Null bit, as the cursor's own copy does; any other goes through that copy.
    struct TPair {
        int32_t From;
        bool Projected;
        int32_t To;
        int32_t FromBit = -1;  // the source's base field number for a byte copy, else -1
        int32_t FromOffset = 0, ToOffset = 0, Size = 0;
    };
    std::vector<TPair> pairs;
    int32_t m = 0;
    for (const TORQFieldLink& c : Columns) {
        // Each visible column must be a plain link to a base-table column stored in the input's
        // table; otherwise, or for a BLOB on either side, the fast fill is not used.
        if (c.Hidden) continue;
        if (c.IsComputed || c.SourceDataSet != nullptr || c.SourceOperator != Left.get() || c.SourceFieldNo < 0 ||
            c.SourceFieldNo >= Left->GetColumnCount())
            return false;
        const TORQFieldLink& ic = Left->Columns[static_cast<size_t>(c.SourceFieldNo)];
        if (ic.IsComputed || ic.SourceOperator != nullptr || ic.SourceDataSet != &in) return false;
        const TORQFieldDefs& defs = ic.SourceProjected ? from->ProjectedFieldDefs : from->FieldDefs;
        if (ic.SourceFieldNo < 0 || ic.SourceFieldNo >= defs.GetCount() || m >= to->FieldDefs.GetCount()) return false;
        const int32_t base = ic.SourceProjected ? defs.GetItem(ic.SourceFieldNo)->BaseFieldNo : ic.SourceFieldNo;
        if (base < 0 || base >= from->FieldDefs.GetCount()) return false;
        const TORQFieldDef& fd = *from->FieldDefs.GetItem(base);
        const TORQFieldDef& td = *to->FieldDefs.GetItem(m);
        if (IsBlobBaseType(fd.BaseType) || IsBlobBaseType(td.BaseType)) return false;
        TPair p{ic.SourceFieldNo, ic.SourceProjected, m};
        if (fd.BaseType == td.BaseType && fd.MemorySize == td.MemorySize) {
            p.FromBit = base;
            p.FromOffset = fd.MemoryOffset;
            p.ToOffset = td.MemoryOffset;
            p.Size = fd.MemorySize;
        }
        pairs.push_back(p);
        ++m;
    }
    // Every field of the result must receive exactly one visible column, or the fast fill is
    // abandoned before any row is written.
    if (m != to->FieldDefs.GetCount()) return false;
    const bool direct = TDirectResultRows::Possible(t);

    // Both buffers are the cursors' own size; the datasets' windows are left alone and
    // read their cursors again at their next move.
    struct TBuffer {
        TORQCursor& Cursor;
        uint8_t* Data;
        ~TBuffer() { Cursor.FreeRecordBuffer(Data); }
    } row{*from, from->AllocRecordBuffer()};
    uint8_t* const savedFrom = from->CurrentRecord;
    struct TRestore {
        TORQCursor& From;
        uint8_t* FromRecord;
        ~TRestore() { From.CurrentRecord = FromRecord; }
    } restore{*from, savedFrom};
    TDirectResultRows rows(*to);
    // Rows are read straight from the input cursor; a GetRecord result of 1 or 2 ends the loop, 0
    // is a row, and any other raises.
    from->First();
    for (;;) {
        from->CurrentRecord = row.Data;
        const uint8_t got = from->GetRecord(1);
        if (got == 1 || got == 2) break;
        if (got != 0) RaiseNative(10026, "Cannot retrieve record");
        uint8_t* const record = rows.Begin();
        for (const TPair& p : pairs) {
            // Pairs without a byte copy use the cursor's copy, which reads the input cursor's
            // CurrentRecord (the buffer) and writes the result cursor's CurrentRecord, the record
            // Begin made.
            if (p.FromBit < 0) {
                from->CopyFieldValue(p.From, p.Projected, *to, p.To);
            } else if (GetBit(row.Data, p.FromBit)) {
                SetBit(record, p.To, true);
            } else {
                std::memcpy(record + p.ToOffset, row.Data + p.FromOffset, static_cast<size_t>(p.Size));
                SetBit(record, p.To, false);
            }
        }
        if (direct) {
            rows.Insert();
        } else {
            to->CurrentRecord = record;
            to->OldRecord = nullptr;
            // Without the direct rows each record is posted through the cursor, one row at a time,
            // and counted as a posted row.
            to->PostRecord(true);
            RaiseEngineResult(to->ResultCode, to->ResultText);
            GResultRowsPosted.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (direct) rows.Flush();
    return true;
}

void TORQAO::FillResultTable() {
    // The fast fill, when it applies, replaces this one entirely.
    if (FillStraightFromBaseTable()) return;
    TORQTable& t = *ResultTable;
    // DISTINCT keeps the previous row's distinct values to compare the next row with.
    std::vector<TORQVariant> previous(IsDistinct ? static_cast<size_t>(DistinctCount) : 0);
    TORQVariant current;
    int64_t j = 0;
    int64_t filled = 0;
    // On every exit a set row limit is turned back to -1, so the window applies to this fill only.
    struct TReset {
        int64_t& Limit;
        ~TReset() {
            if (Limit >= 0) Limit = -1;
        }
    } reset{RowLimit};
    // Without DISTINCT's unique index each row goes into the result as it is built.
    std::optional<TDirectResultRows> direct;
    // DISTINCT never uses direct rows, because its unique index is checked by the post path below.
    if (!IsDistinct && TDirectResultRows::Possible(t)) direct.emplace(*t.Cursor());
    std::vector<TColumnCopy> copies(direct ? Columns.size() : 0);
    First();
    // Each visible column's stored bytes, found once for the fill: moved as they are
    // where the result stores them alike, else by the general copy.
    struct TMove {
        TByteRoute Route;
        int32_t Column = -1;  // the column it fills (hidden ones have no move)
        int32_t ToOffset = 0;
        // An earlier move whose route reads the same record (same dataset and side, no
        // links to check), so the row's record is looked up once for both; -1 for none.
        int32_t SameRecordAs = -1;
    };
    std::vector<TMove> moves;
    if (direct) {
        TORQCursor& to = *t.Cursor();
        // One move per visible column, in order, with m the result field it fills. A route whose
        // base type or size differs from the result field is dropped (DataSet nullptr), and that
        // column goes through CopyFieldToRecord.
        for (int32_t i = 0, m = 0; i < GetColumnCount(); ++i) {
            if (Columns[static_cast<size_t>(i)].Hidden) continue;
            TMove& mv = moves.emplace_back();
            mv.Column = i;
            ResolveByteRoute(i, mv.Route);
            const TORQFieldDef* td = m < to.FieldDefs.GetCount() ? to.FieldDefs.GetItem(m) : nullptr;
            if (td == nullptr || td->BaseType != mv.Route.BaseType || td->MemorySize != mv.Route.Size)
                mv.Route.DataSet = nullptr;
            else
                mv.ToOffset = td->MemoryOffset;
            ++m;
        }
        // A later move reads the same record as the first earlier move with the same dataset and
        // side, so RouteRecord is called once per record for each row.
        for (size_t m = 0; m < moves.size(); ++m) {
            const TByteRoute& r = moves[m].Route;
            if (r.DataSet == nullptr || r.CheckLinks) continue;
            for (size_t k = 0; k < m; ++k) {
                const TByteRoute& e = moves[k].Route;
                if (e.DataSet == r.DataSet && e.Side == r.Side && !e.CheckLinks) {
                    moves[m].SameRecordAs = static_cast<int32_t>(k);
                    break;
                }
            }
        }
    }
    // The current row's record for each move (nullptr: the general copy).
    std::vector<const uint8_t*> records(moves.size(), nullptr);
    while (!Eof()) {
        ++j;
        // The row window: j counts rows read, from 1. With StartRow 3 and RowLimit 2, rows 1 and 2
        // are skipped, rows 3 and 4 are kept, and the read of row 5 stops the loop. The start
        // counts rows before the condition is tested.
        if (RowLimit >= 0 && filled >= RowLimit) break;
        if (StartRow >= 0 && j < StartRow) {
            Next();
            continue;
        }
        if (Condition && !Condition->GetBooleanValue()) {
            Next();
            continue;
        }
        // Each distinct value is compared with the previous row's and then stored, so only a row
        // repeating the row just before it is left out. For values 1, 1, 2 the second 1 is
        // dropped; the first row is always kept since filled is 0.
        if (IsDistinct) {
            bool same = true;
            for (int32_t k = 0; k < DistinctCount; ++k) {
                GetFieldValue(current, DistinctColumns[static_cast<size_t>(k)], true);
                TORQVariant& p = previous[static_cast<size_t>(k)];
                if (same && p.Compare(current, false, false, false) != 0) same = false;
                p.Assign(current, true);
            }
            if (same && filled > 0) {
                Next();
                continue;
            }
        }
        if (direct) {
            uint8_t* const record = direct->Begin();
            for (int32_t m = 0; m < static_cast<int32_t>(moves.size()); ++m) {
                const TMove& mv = moves[static_cast<size_t>(m)];
                // records[SameRecordAs] was set earlier in this same row's loop, since
                // SameRecordAs is always less than m.
                const uint8_t* row = mv.SameRecordAs >= 0   ? records[static_cast<size_t>(mv.SameRecordAs)]
                                     : mv.Route.DataSet != nullptr ? RouteRecord(mv.Route)
                                                                   : nullptr;
                records[static_cast<size_t>(m)] = row;
                // With no record, the column is copied through the general path with its own Copy
                // cache; otherwise its Null bit, and the bytes when it is not Null, are moved
                // directly.
                if (row == nullptr) {
                    CopyFieldToRecord(mv.Column, m, record, copies[static_cast<size_t>(m)]);
                } else if (GetBit(row, mv.Route.Bit)) {
                    SetBit(record, m, true);
                } else {
                    std::memcpy(record + mv.ToOffset, row + mv.Route.Offset, static_cast<size_t>(mv.Route.Size));
                    SetBit(record, m, false);
                }
            }
            direct->Insert();
            ++filled;
            Next();
            continue;
        }
        t.Append();
        try {
            int32_t m = 0;
            for (int32_t i = 0; i < GetColumnCount(); ++i) {
                if (Columns[static_cast<size_t>(i)].Hidden) continue;
                CopyFieldToResult(i, m++);
            }
            if (IsDistinct) {
                t.Cursor()->CurrentRecord = t.GetActiveRecordBuffer();
                // Repeats that are not adjacent reach this point; the row is posted only when the
                // result cursor's constraint check accepts it, and is cancelled otherwise.
                if (t.Cursor()->CheckConstraints(true)) {
                    t.Post();
                    GResultRowsPosted.fetch_add(1, std::memory_order_relaxed);
                    ++filled;
                } else {
                    t.Cancel();
                }
            } else {
                t.Post();
                GResultRowsPosted.fetch_add(1, std::memory_order_relaxed);
                ++filled;
            }
        } catch (...) {
            // A failure while building a row cancels the half-built insert before the error goes
            // on, so the table is left in browse state.
            if (t.State() == classlib::dsInsert) t.Cancel();
            throw;
        }
        Next();
    }
    // The last partial batch goes in; a fill that ends with a throw inserts no pending rows.
    if (direct) direct->Flush();
}

void TORQAO::MapOrderDisplayNames(const std::vector<std::string>& FieldNames,
                                  const std::vector<std::string>& DisplayNames) {
    if (!OrderBy) return;
    for (std::string& f : OrderBy->Fields) {
        // A name that is a stored column's own is that column, whatever another shows.
        bool isName = false;
        // An ORDER BY name that is a visible column's own name is kept as it is, even when another
        // column shows the same text as its alias.
        for (const TORQFieldLink& c : Columns) isName = isName || (!c.Hidden && SameText(f, c.Name));
        if (isName) continue;
        for (const TORQFieldLink& c : Columns) {
            // Otherwise the name is taken as an alias and replaced by the upper-cased name of the
            // column showing it, unless the alias is also one of the result's field names. For
            // "SELECT a AS x ... ORDER BY x", x becomes A.
            if (c.DisplayName.empty() || !SameText(f, c.DisplayName)) continue;
            bool isFieldName = false;
            for (const std::string& n : FieldNames) isFieldName = isFieldName || SameText(n, c.DisplayName);
            if (isFieldName) continue;
            f = AnsiUpperCase(c.Name);
            break;
        }
    }
    (void)DisplayNames;
}

void TORQAO::FinishMaterialise(std::vector<std::string>& FieldNames, std::vector<std::string>& DisplayNames) {
    TORQTable& t = *ResultTable;
    // An index already on the table, such as the one PrepareResultTable defined for a window,
    // already gives the order; otherwise a new index is added after the fill. DISTINCT keeps its
    // own unique index.
    const bool orderDefined = RowLimit >= 0 || !t.IndexName().empty();
    if (OrderBy && OrderBy->Count() > 0 && !IsDistinct && !orderDefined) {
        MapOrderDisplayNames(FieldNames, DisplayNames);
        const std::string name = CreateOrderIndex(false);
        t.SetIndexName(name);
    }
    t.SetProjection(FieldNames, DisplayNames);
    std::vector<int32_t> relink;
    // Only the result set reads its columns through the table's projection: the k-th projected
    // column becomes projected field k. Other operators link each visible column to its stored
    // field in column order.
    const bool projected = Projection.Count() > 0 && IsResultSet;
    if (projected) {
        for (int32_t k = 0; k < Projection.Count(); ++k) {
            if (Columns[static_cast<size_t>(Projection[k])].Hidden) RaiseHidden(10314, Projection[k]);
            relink.push_back(Projection[k]);
        }
    } else {
        for (int32_t i = 0; i < GetColumnCount(); ++i)
            if (!Columns[static_cast<size_t>(i)].Hidden) relink.push_back(i);
    }
    // With KeepInputs the links to the inputs are saved before relinking, so Refill can read the
    // input again later.
    if (KeepInputs) {
        InputLinks.clear();
        for (const TORQFieldLink& c : Columns)
            InputLinks.push_back({c.SourceOperator, c.SourceDataSet, c.SourceFieldNo, c.SourceProjected});
    }
    std::vector<bool> linked(Columns.size(), false);
    int32_t position = 0;
    for (int32_t i : relink) {
        TORQFieldLink& c = Columns[static_cast<size_t>(i)];
        // The column now reads the result table; its expression and aggregate flag go, because its
        // value is stored.
        c.SourceDataSet = ResultTable.get();
        c.SourceFieldNo = position++;
        c.SourceProjected = projected;
        c.SourceOperator = nullptr;
        c.IsComputed = false;
        c.IsAggregate = false;
        c.Expression.reset();
        linked[static_cast<size_t>(i)] = true;
    }
    // The inputs go: a column left unlinked reads as an invalid link, never a freed input.
    for (std::size_t i = 0; i < Columns.size(); ++i) {
        if (linked[i]) continue;
        Columns[i].SourceOperator = nullptr;
        Columns[i].SourceDataSet = nullptr;
        Columns[i].IsComputed = false;
        Columns[i].Expression.reset();
    }
    Materialised = true;
    // Without KeepInputs the condition and both inputs are released once the rows are copied; the
    // columns no longer point into them.
    if (KeepInputs) return;
    ReleaseAfterMaterialise();
    Condition.reset();
    Left.reset();
    Right.reset();
}

std::string TORQAO::CreateOrderIndex(bool AsDefinition) {
    std::vector<std::string> desc, cases;
    OrderOptionLists(*OrderBy, desc, cases);
    const std::string name = MakeUniqueName("TEMPORARY_INDEX_");
    // As a definition the index is created with the table by CreateTable; otherwise it is added to
    // the existing table, named "TEMPORARY_INDEX_" with a unique suffix.
    if (AsDefinition) {
        TORQAdvIndexDef* d = ResultTable->AdvIndexDefs().Add();
        d->Name = name;
        d->Fields = JoinNames(OrderBy->Fields);
        d->DescFields = JoinNames(desc);
        d->CaseInsFields = JoinNames(cases);
    } else {
        ResultTable->AddIndex(name, JoinNames(OrderBy->Fields), 0, JoinNames(desc), JoinNames(cases));
    }
    return name;
}

void TORQAO::ApplyOrderBy(bool FreeLists) {
    if (!ResultTable) RaiseNative(10308, "Nil pointer occured");
    // With FreeLists set, the order lists are released on every exit, the raised path included.
    struct TFree {
        TORQAO& Op;
        bool On;
        ~TFree() {
            if (On) Op.OrderBy.reset();
        }
    } release{*this, FreeLists};
    // An index already set keeps its place; only a table without one gets a temporary index by the
    // order lists.
    if (OrderBy && OrderBy->Count() > 0 && ResultTable->IndexName().empty()) {
        ResultTable->SetIndexName(ResultTable->CreateTemporaryIndex(OrderBy->Fields, OrderBy->Directions, OrderBy->Cases));
    }
}

// ---------------------------------------------------------------------------------
// Base-table operator

TORQAOTable::TORQAOTable(const std::string& ATableName, std::unique_ptr<TORQTable> Table, TORQDatabase* Database,
                         const std::string& ATableAlias)
    : TORQAO(nullptr, nullptr, ATableName, ATableAlias) {
    // The given table is both source and result: it is read directly, so the operator counts as
    // materialised from the start.
    ResultTable = std::move(Table);
    DisableTempFiles = Database != nullptr && Database->DisableTempFiles;
    IsBaseTable = true;
    Materialised = true;
    try {
        ResultTable->Open();
    } catch (const classlib::Exception& e) {
        // An open failure raises again with the table name and whether the table is in memory,
        // with the original message.
        RaiseNativeFmt(10303, "Error on opening table \"%s\" (InMemory = %d) in SQL query: %s",
                       {ATableName, ResultTable->InMemory() ? 1 : 0, e.Message()});
    }
    const TORQAdvFieldDefs& defs = ResultTable->AdvFieldDefs();
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TORQAdvFieldDef& d = *defs.GetItem(i);
        TORQFieldLink c;
        c.Name = d.Name;
        c.DataType = d.DataType;
        c.Size = d.Size;
        c.BlobCompressionAlgorithm = d.BlobCompressionAlgorithm;
        c.BlobCompressionMode = d.BlobCompressionMode;
        c.BlobBlockSize = d.BlobBlockSize;
        c.SourceDataSet = ResultTable.get();
        c.SourceFieldNo = i;
        // Every column starts hidden; FindFieldNumbers unhides the ones a query names, so only
        // those are copied by operators above.
        c.Hidden = true;
        // Later, t.x finds x by this qualifier and name after the table is copied into a
        // materialised join.
        c.OriginQualifier = ATableAlias.empty() ? ATableName : ATableAlias;
        c.OriginName = d.Name;
        Columns.push_back(std::move(c));
    }
}

void TORQAOTable::Open(bool AIsResultSet, TORQAO* OuterOperator, TORQCursor* OuterCursor) {
    if (Opened) return;
    // Under DISTINCT the order lists are kept, as they lead the index built below.
    if (OrderBy && OrderBy->Count() > 0) ApplyOrderBy(!IsDistinct);
    // A base table's DISTINCT only orders its rows: the ORDER BY fields come first, then any
    // distinct field not yet named, ascending and case-sensitive.
    if (IsDistinct) {
        std::vector<std::string> fields, directions, cases;
        if (OrderBy) {
            fields = OrderBy->Fields;
            directions = OrderBy->Directions;
            cases = OrderBy->Cases;
        }
        std::vector<std::string> distinct;
        SplitFieldNames(distinct, DistinctFields);
        for (const std::string& f : distinct) {
            if (Contains(fields, f)) continue;
            fields.push_back(f);
            directions.emplace_back("ASC");
            cases.emplace_back("CASE");
        }
        ResultTable->SetTemporaryIndex(fields, directions, cases);
        OrderBy.reset();
    }
    // The condition becomes the table's filter, bound to the outer query's operator and cursor for
    // correlated references.
    if (Condition) ResultTable->SetFilterExpression(Condition.get(), OuterOperator, OuterCursor);
    TORQAO::Open(AIsResultSet, OuterOperator, OuterCursor);
}

void TORQAOTable::PrepareRerun() {
    // Locks and the opened state are reset so that the next Open and LockTables run in full again.
    TablesLocked = false;
    Opened = false;
    if (ResultTable->Active()) {
        // A table that LetGo suspended is resumed first; when resuming fails, it is closed and
        // opened afresh.
        if (FLetGo) {
            FLetGo = false;
            if (ResultTable->ResumeTable()) return;
        }
        ResultTable->Close();
    }
    FLetGo = false;
    ResultTable->Open();
}

void TORQAOTable::LetGo() {
    FLetGo = false;
    if (!ResultTable->Active()) return;
    bool suspended = false;
    try {
        // Suspending is tried first; if it fails or throws, the table is closed instead. FLetGo
        // tells PrepareRerun which of the two to undo.
        suspended = ResultTable->SuspendTable();
    } catch (...) {
        suspended = false;
    }
    if (suspended) FLetGo = true;
    else ResultTable->Close();
}

void TORQAOTable::SetSelectList(std::vector<TORQSelectListItem>& Items, int32_t LastIndex, bool Distinct) {
    if (LastIndex < 0) {
        TORQAO::SetSelectList(Items, LastIndex, Distinct);
        return;
    }
    for (int32_t i = 0; i <= LastIndex && i < static_cast<int32_t>(Items.size()); ++i) {
        const TORQSelectListItem& item = Items[static_cast<size_t>(i)];
        // Each item's qualifier must name this table or its alias; an item qualified by another
        // table raises.
        if (!TableMatches(*this, item.TableName))
            RaiseNativeFmt(30327, "Invalid table name in reference. Table name = %s, table alias = %s, tname = %s",
                           {TableName, TableAlias, AnsiUpperCase(item.TableName)});
    }
    // A star anywhere in the list leaves this table without a projection of its own, and no item
    // is looked up here.
    for (int32_t i = 0; i <= LastIndex && i < static_cast<int32_t>(Items.size()); ++i)
        if (Items[static_cast<size_t>(i)].AllFields || Items[static_cast<size_t>(i)].FieldName == "*") return;
    std::vector<bool> computed;
    for (int32_t i = 0; i <= LastIndex && i < static_cast<int32_t>(Items.size()); ++i)
        computed.push_back(Items[static_cast<size_t>(i)].IsExpression);
    TORQAO::SetSelectList(Items, LastIndex, Distinct);
    std::vector<std::string> fields, aliases;
    for (int32_t k = 0; k < Projection.Count(); ++k) {
        const TORQFieldLink& c = Columns[static_cast<size_t>(Projection[k])];
        if (c.IsComputed) continue;  // computed over the cursor's row, not one of its fields
        fields.push_back(c.Name);
        aliases.push_back(c.DisplayName);
    }
    // Any computed column leaves the cursor unprojected: the cursor projection can only hold the
    // table's own fields.
    if (!HasComputedColumns) ResultTable->SetProjection(fields, aliases);
}

bool TORQAOTable::TakeOrderIndex(TORQOrderLists& Lists) {
    if (!ResultTable) RaiseNative(10513, "Nil pointer occured");
    // The lists are handed over only when no index is set and the table has none matching them;
    // after that the table no longer orders its rows.
    if (!OrderBy || OrderBy->Count() == 0 || !ResultTable->IndexName().empty()) return false;
    if (ResultTable->HasIndexForFields(OrderBy->Fields, OrderBy->Directions, OrderBy->Cases)) return false;
    Lists = std::move(*OrderBy);
    OrderBy.reset();
    return true;
}

// ---------------------------------------------------------------------------------
// Derived table and TOP

void TORQAO::AddLeftInputColumn(int32_t N, bool SkipHidden) {
    const TORQFieldLink& ic = Left->Columns[static_cast<size_t>(N)];
    const bool inputProjected = Left->Projection.Count() > 0;
    // A hidden column is skipped only when the input has a projection; without one, every input
    // column is copied, shown or not.
    if (SkipHidden && ic.Hidden && inputProjected) return;
    TORQFieldLink c;
    c.SourceOperator = Left.get();
    c.SourceFieldNo = N;
    c.Hidden = ic.Hidden;
    // Two items may show one name ("SELECT a AS c, b AS c"): the second column gets a
    // name of its own, as a computed column does.
    c.Name = UniqueColumnName((inputProjected && !ic.DisplayName.empty()) ? ic.DisplayName : ic.Name);
    c.DataType = ic.DataType;
    c.Size = ic.Size;
    c.Precision = ic.Precision;
    c.BlobCompressionAlgorithm = ic.BlobCompressionAlgorithm;
    c.BlobCompressionMode = ic.BlobCompressionMode;
    c.BlobBlockSize = ic.BlobBlockSize;
    c.ShownName = ic.ShownName;
    Columns.push_back(std::move(c));
}

namespace {

void AddInputColumns(TORQAO& Op, const std::function<void(int32_t)>& Add) {
    const TORQAO& input = *Op.Left;
    // Walks the input's projected columns in projection order, or all its columns when it has no
    // projection.
    if (input.Projection.Count() > 0)
        for (int32_t k = 0; k < input.Projection.Count(); ++k) Add(input.Projection[k]);
    else
        for (int32_t i = 0; i < input.GetColumnCount(); ++i) Add(i);
}

}  // namespace

TORQAOTableExpr::TORQAOTableExpr(std::unique_ptr<TORQAO> Input, bool DerivedTable)
    : TORQAO(std::move(Input), nullptr, "", ""), FDerivedTable(DerivedTable) {
    // The derived table starts unmaterialised and reads its input row by row until Open copies the
    // rows.
    Materialised = false;
    // An input without projection (a table selected with a star among other items, a set
    // operation) shows all its columns: as a derived table's they are all shown.
    const bool all = FDerivedTable && Left->Projection.Count() == 0;
    AddInputColumns(*this, [this, all](int32_t n) {
        if (all) Left->Columns[static_cast<size_t>(n)].Hidden = false;
        AddLeftInputColumn(n, true);
    });
    // FOwnColumns marks the end of the select list's columns; columns added later for sorting or
    // by an enclosing query come after.
    FOwnColumns = GetColumnCount();
    // A base table is never copied, so its DISTINCT only orders its rows: the repeats
    // are left out here, where the rows are copied.
    if (FDerivedTable && Left->IsBaseTable && Left->IsDistinct) {
        std::vector<std::string> names;
        for (const TORQFieldLink& c : Columns) names.push_back(c.Name);
        SetDistinct(JoinNames(names));
    }
}

int32_t TORQAOTableExpr::FindFieldNumbers(const std::string& FieldName, const std::string& ATableName,
                                          bool SkipHidden, bool KeepHidden, TORQIntegerArray* ResultArray,
                                          uint8_t Mode) {
    // A TOP-like wrapper that is not a derived table looks names up as any operator does.
    if (!FDerivedTable) return TORQAO::FindFieldNumbers(FieldName, ATableName, SkipHidden, KeepHidden, ResultArray, Mode);
    // A derived table answers to its alias only, and only with its own columns.
    if (!ATableName.empty() && !SameText(ATableName, TableAlias)) return 0;
    int32_t matches = 0;
    auto take = [&](int32_t i) {
        // A column already in ResultArray is neither appended nor counted again; a counted column
        // is made visible unless KeepHidden or Mode 0 forbid it.
        if (ResultArray != nullptr && ResultArray->Contains(i)) return;
        if (ResultArray != nullptr) ResultArray->Append(i);
        ++matches;
        if (!KeepHidden && Mode != 0) Columns[static_cast<size_t>(i)].Hidden = false;
    };
    if (FieldName == "*") {
        // A star gives only the visible select-list columns, never sorting or enclosing-query
        // columns.
        for (int32_t i = 0; i < FOwnColumns; ++i)
            if (!Columns[static_cast<size_t>(i)].Hidden) take(i);
        return matches;
    }
    const std::string upper = AnsiUpperCase(FieldName);
    // The select list's columns before any the enclosing query computes here: an outer
    // alias never stands for a column of the derived table. Among them the first that
    // the list shows under the name (a repeated column shows its own: "SELECT a AS c, a"
    // answers to a with its second column), an alias the enclosing query gave a column
    // only where no column has the name.
    auto shows = [&](const TORQFieldLink& c, bool ByDisplayName) {
        if (ByDisplayName) return !c.DisplayName.empty() && AnsiUpperCase(c.DisplayName) == upper;
        return AnsiUpperCase(c.Name) == upper || (!c.ShownName.empty() && AnsiUpperCase(c.ShownName) == upper);
    };
    // Four passes, each returning at its first match: own columns by name or ShownName, own
    // columns by display name, then later columns by name, then later columns by display name.
    for (const bool own : {true, false}) {
        for (const bool byDisplayName : {false, true}) {
            for (int32_t i = own ? 0 : FOwnColumns; i < (own ? FOwnColumns : GetColumnCount()); ++i) {
                const TORQFieldLink& c = Columns[static_cast<size_t>(i)];
                if (SkipHidden && c.Hidden) continue;
                if (!shows(c, byDisplayName)) continue;
                take(i);
                return matches;
            }
        }
    }
    return matches;
}

bool TORQAOTableExpr::NameMeansInputColumn(const std::string& FieldName, const std::string& ATableName) {
    if (!FDerivedTable) return true;
    // Rows cut by a window below must be cut before any condition of ours.
    if (Left->RowLimit >= 0 || dynamic_cast<TORQAOSQLTopRowCount*>(Left.get()) != nullptr) return false;
    TORQIntegerArray here, below;
    FindFieldNumbers(FieldName, ATableName, false, true, &here, 0);
    Left->FindFieldNumbers(FieldName, ATableName, false, true, &below, 0);
    // True when the name finds nothing at either level, or when our first match is a plain link to
    // the very column the input's single match names; any other pairing, or several matches below,
    // gives false.
    if (here.Count() == 0) return below.Count() == 0;
    const TORQFieldLink& c = Columns[static_cast<size_t>(here[0])];
    return below.Count() == 1 && c.SourceDataSet == nullptr && c.SourceOperator == Left.get() &&
           below[0] == c.SourceFieldNo;
}

// Until materialised, every row and count comes straight from the input.
void TORQAOTableExpr::PipelinedFirst() { Left->First(); }
void TORQAOTableExpr::PipelinedNext() { Left->Next(); }
bool TORQAOTableExpr::PipelinedEof() { return Left->Eof(); }
int64_t TORQAOTableExpr::PipelinedRecordCount() { return Left->RecordCount(); }

void TORQAOTableExpr::SetRowLimit(int64_t Start, int64_t Count) {
    // The base rules apply first; only when a window was taken is it also passed to the input,
    // which may ignore it.
    TORQAO::SetRowLimit(Start, Count);
    if (RowLimit < 0) return;
    Left->SetRowLimit(Start, Count);
    // An input that materialises applies the start row; this stage keeps only the
    // count. A base table applies no window, so the start row stays here.
    if (!Left->IsBaseTable && Left->RowLimit >= 0) StartRow = -1;
}

void TORQAOTableExpr::AdoptInputOrder(TORQOrderLists Lists) {
    // The lists name the input's columns by their own names: each becomes the column of
    // ours that copies it, found by its link and never by a name (ours may show one
    // column under another's name), or a column added to sort by and not shown.
    for (std::string& f : Lists.Fields) {
        int32_t there = -1;
        // A list name is matched to an input column by the input's own name only, then to our
        // column linking to that input column.
        for (int32_t i = 0; i < Left->GetColumnCount() && there < 0; ++i)
            if (SameText(Left->Columns[static_cast<size_t>(i)].Name, f)) there = i;
        if (there < 0) continue;
        int32_t here = -1;
        for (int32_t i = 0; i < GetColumnCount() && here < 0; ++i) {
            const TORQFieldLink& c = Columns[static_cast<size_t>(i)];
            if (ColumnFromLeft(c) && !c.IsComputed && c.SourceFieldNo == there) here = i;
        }
        // A column not yet shown is fixed out of the visible list first: the current visible
        // columns become the projection, so the sort column is stored without being shown.
        if (here < 0 || Columns[static_cast<size_t>(here)].Hidden) {
            if (Projection.Count() == 0)
                for (int32_t i = 0; i < GetColumnCount(); ++i)
                    if (!Columns[static_cast<size_t>(i)].Hidden) Projection.Append(i);
            Left->Columns[static_cast<size_t>(there)].Hidden = false;
            if (here < 0) {
                AddLeftInputColumn(there, false);
                here = GetColumnCount() - 1;
            }
            Columns[static_cast<size_t>(here)].Hidden = false;
        }
        // The list entry now names our column; for example, input column "A" copied as our "C"
        // makes the entry "C".
        f = AnsiUpperCase(Columns[static_cast<size_t>(here)].Name);
    }
    OrderBy = std::make_unique<TORQOrderLists>(std::move(Lists));
}

void TORQAOTableExpr::Open(bool AIsResultSet, TORQAO* OuterOperator, TORQCursor* OuterCursor) {
    if (Opened) return;
    // A base-table input gives up its ORDER BY when it holds no index for it, and this table sorts
    // its copy instead.
    if (Left && Left->IsBaseTable) {
        TORQOrderLists lists;
        if (Left->TakeOrderIndex(lists)) AdoptInputOrder(std::move(lists));
    }
    if (OrderBy && Left) {
        bool added = false;
        // First pass: a name we lack but the input has, under a display name, is rewritten to that
        // display name, which may be the name our copy of it carries.
        for (std::string& f : OrderBy->Fields) {
            int32_t here = -1, there = -1;
            if (FindFieldByName(f, here)) continue;
            if (!Left->FindFieldByName(f, there)) continue;
            const TORQFieldLink& ic = Left->Columns[static_cast<size_t>(there)];
            if (!ic.DisplayName.empty()) f = AnsiUpperCase(ic.DisplayName);
        }
        // Second pass: a name still missing here gets a new column copying the input's, fixed out
        // of the projection as in AdoptInputOrder; the projection is only fixed before the first
        // added column.
        for (std::string& f : OrderBy->Fields) {
            int32_t here = -1, there = -1;
            if (FindFieldByName(f, here)) continue;
            if (!Left->FindFieldByName(f, there)) continue;
            if (!added && Projection.Count() == 0) {
                // The extra columns sort but are not shown.
                for (int32_t i = 0; i < GetColumnCount(); ++i)
                    if (!Columns[static_cast<size_t>(i)].Hidden) Projection.Append(i);
            }
            added = true;
            Left->Columns[static_cast<size_t>(there)].Hidden = false;
            AddLeftInputColumn(there, false);
            Columns.back().Hidden = false;
        }
    }
    TORQAO::Open(AIsResultSet, OuterOperator, OuterCursor);
}

bool TORQAOTableExpr::CanRefill() const {
    // A refill needs the saved input links, one per column, a single base-table input and an owned
    // temporary result with no condition, computed columns, DISTINCT or window.
    return KeepInputs && Opened && Materialised && Left && Left->IsBaseTable && !Right && !Condition &&
           !HasComputedColumns && !IsDistinct && RowLimit < 0 && StartRow < 0 && ResultTable &&
           OwnsTemporaryResult && InputLinks.size() == Columns.size();
}

void TORQAOTableExpr::Refill() {
    if (!CanRefill()) RaiseNative(10308, "Nil pointer occured");
    auto* input = static_cast<TORQAOTable*>(Left.get());
    TORQTable& t = *ResultTable;
    TORQCursor* c = t.Cursor();
    if (c == nullptr) RaiseNative(10308, "Nil pointer occured");
    // The result is written here, whatever a reader was allowed; a query that shared the
    // cursor left it unprojected at its close.
    c->ReadOnly = 0;
    c->Projected = c->ProjectedFieldDefs.GetCount() > 0 ? 1 : 0;
    // A temporary result refuses single deletes: its rows go at once, under the cursor.
    if (c->TableData == nullptr || !OwnsTemporaryResult) RaiseNative(10308, "Nil pointer occured");
    // The table data empties the whole table, then the record bitmap and the cursor position are
    // reset, so the fill starts from an empty result.
    c->TableData->EmptyTable(c);
    c->ResetRecordBitmap();
    c->ResetToBeginning();
    t.First();
    // The columns read the input again while the result fills.
    std::vector<TORQFieldLink> kept(Columns.size());
    for (std::size_t i = 0; i < Columns.size(); ++i) {
        TORQFieldLink& col = Columns[i];
        kept[i].SourceOperator = col.SourceOperator;
        kept[i].SourceDataSet = col.SourceDataSet;
        kept[i].SourceFieldNo = col.SourceFieldNo;
        kept[i].SourceProjected = col.SourceProjected;
        // Each column is pointed back at the input through the links FinishMaterialise saved, and
        // its result-table links are kept to be put back afterwards.
        col.SourceOperator = InputLinks[i].SourceOperator;
        col.SourceDataSet = InputLinks[i].SourceDataSet;
        col.SourceFieldNo = InputLinks[i].SourceFieldNo;
        col.SourceProjected = InputLinks[i].SourceProjected;
    }
    auto relink = [&] {
        for (std::size_t i = 0; i < Columns.size(); ++i) {
            Columns[i].SourceOperator = kept[i].SourceOperator;
            Columns[i].SourceDataSet = kept[i].SourceDataSet;
            Columns[i].SourceFieldNo = kept[i].SourceFieldNo;
            Columns[i].SourceProjected = kept[i].SourceProjected;
        }
    };
    // The rows come from the input while filling, not from the result.
    Materialised = false;
    try {
        // The input is opened again, and FillResultTable may take the fast fill from the base
        // table. The columns are relinked to the result whether the fill succeeds or throws.
        input->Open(false, nullptr, nullptr);
        FillResultTable();
    } catch (...) {
        Materialised = true;
        relink();
        throw;
    }
    Materialised = true;
    relink();
}

TORQAOSQLTopRowCount::TORQAOSQLTopRowCount(std::unique_ptr<TORQAO> Input)
    : TORQAO(std::move(Input), nullptr, "", "") {
    Materialised = false;
    // TOP copies every column the input shows, skipping hidden ones when the input is projected;
    // rows are read from the input until the window is applied.
    AddInputColumns(*this, [this](int32_t n) { AddLeftInputColumn(n, true); });
}

void TORQAOSQLTopRowCount::PipelinedFirst() { Left->First(); }
void TORQAOSQLTopRowCount::PipelinedNext() { Left->Next(); }
bool TORQAOSQLTopRowCount::PipelinedEof() { return Left->Eof(); }
int64_t TORQAOSQLTopRowCount::PipelinedRecordCount() { return Left->RecordCount(); }

void TORQAOSQLTopRowCount::SetRowLimit(int64_t Start, int64_t Count) {
    TORQAO::SetRowLimit(Start, Count);
    // The window is applied once, here, over the input's rows as they come out (after
    // its conditions). The input only learns how many rows the window reaches, so that
    // it can stop early; it skips nothing itself.
    if (RowLimit < 0) return;
    // The input is told how far to read. With StartRow 11 and RowLimit 5, skipped is 10 and the
    // input gets a limit of 15 rows starting at row 1. The check stops skipped + RowLimit from
    // overflowing; past that, the input gets no limit.
    const int64_t skipped = StartRow > 1 ? StartRow - 1 : 0;
    if (RowLimit <= INT64_MAX - skipped) Left->SetRowLimit(1, skipped + RowLimit);
}

}  // namespace orq
