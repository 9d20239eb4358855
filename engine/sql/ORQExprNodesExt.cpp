/*
 * Implements the aggregate, CAST, CASE/COALESCE, subquery and MIME-to-bytes nodes. An aggregate is
 * cleared by ResetAggregate, fed one row at a time by AccumulateAggregate and read by GetValue.
 * CASE and COALESCE pick one child's value, and their GetDataSize also wraps result children of
 * another type in a CAST to the common type. A subquery node parses its text through a single
 * process-wide factory, which SetSubqueryFactory must set before any subquery node is built. It
 * keeps the text's shape in the lexer under its start token and runs the statement through Run:
 * once when self-contained, anew on every call when correlated.
 */
#include "engine/sql/ORQExprNodesExt.h"

#include <algorithm>

#include "classlib/SysUtils.h"
#include "engine/foundation/ORQConvert.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQStringFormats.h"
#include "engine/sql/ORQExprCursorLink.h"
#include "engine/sql/ORQExprText.h"
#include "engine/sql/ORQLexer.h"

namespace orq {

[[noreturn]] void RaiseUnknownOperator(int32_t Code, uint8_t Operator);

// ---------------------------------------------------------------------------------
// TORQExprNodeAggregated

TORQExprNodeAggregated::TORQExprNodeAggregated(uint8_t Operator) : TORQExprNode(Operator) {}

TORQExprNodeAggregated::TORQExprNodeAggregated(uint8_t Operator, std::unique_ptr<TORQExprNode> Argument,
                                               uint8_t Distinct)
    : TORQExprNode(Operator, 1, 0, std::move(Argument)), Distinct(Distinct) {}

// Must run before each group's first AccumulateAggregate: Value holds the running SUM, MIN or MAX,
// Sum and Count hold AVG's state, and FSeen is the DISTINCT set.
void TORQExprNodeAggregated::ResetAggregate() {
    Count = 0;
    Value.Clear(0);
    Sum.Clear(0);
    FSeen.clear();
}

// True when an equal value was already seen; otherwise an owned copy goes in at its sorted place
// and the answer is false. Example: with {1, 3} seen, 3 finds its equal and answers true; 2 is
// inserted between them, giving {1, 2, 3}.
bool TORQExprNodeAggregated::SeenBefore(const TORQVariant& Argument) {
    // Kept in the engine's value order, so each row costs a binary search.
    auto less = [](const std::unique_ptr<TORQVariant>& a, const TORQVariant* b) {
        return a->Compare(*b, false, false, false) == cmpLess;
    };
    auto it = std::lower_bound(FSeen.begin(), FSeen.end(), &Argument, less);
    if (it != FSeen.end() && (*it)->Compare(Argument, false, false, false) == cmpEqual) return true;
    // A copy is needed because the argument is the child's own Value, which the next row's
    // evaluation overwrites.
    auto copy = std::make_unique<TORQVariant>();
    copy->Assign(Argument, true);
    FSeen.insert(it, std::move(copy));
    return false;
}

void TORQExprNodeAggregated::AccumulateAggregate() {
    // COUNT(*) counts every row, Null or not, and reads no child.
    if (Operator == doCountStar) {
        ++Count;
        return;
    }
    // Only SUM, AVG, MIN, MAX and COUNT (codes 34 to 38) get past here; any other code raises.
    if (Operator < doSum || Operator > doCount) RaiseUnknownOperator(30134, Operator);
    TORQVariant& arg = Child(0)->GetValue();
    // Null arguments are skipped by every aggregate here, so COUNT(x) counts only non-Null values
    // and MIN and MAX ignore Nulls.
    if (arg.IsNull()) return;
    const bool numeric = arg.IsNumeric();
    if (Operator == doSum && !numeric)
        RaiseNativeFmt(30132, "Not numeric argument in numeric operator '%s'", {"SUM"});
    if (Operator == doAvg && !numeric)
        RaiseNativeFmt(30133, "Not numeric argument in numeric operator '%s'", {"AVG"});
    // The DISTINCT test comes after the Null and numeric checks, so a Null never enters FSeen.
    if (Distinct != 0 && SeenBefore(arg)) return;
    switch (Operator) {
        case doSum:
            // A Null Value means no row has been added since ResetAggregate, so the first non-Null
            // value starts the sum.
            if (Value.IsNull()) {
                Value.Assign(arg, true);
                // Integer arguments add up in 64 bits, the declared LARGEINT.
                const uint8_t t = arg.DataType();
                if (t >= bdtShortInt && t <= bdtCardinal) Value.CastTo(bdtLargeInt);
            } else {
                Value.Add(arg);
            }
            break;
        case doAvg:
            // AVG keeps its total in Sum as a double and counts rows separately; GetValue does the
            // division.
            if (Sum.IsNull()) {
                Sum.Assign(arg, true);
                if (Sum.DataType() != bdtDouble) Sum.CastTo(bdtDouble);
            } else {
                Sum.Add(arg);
            }
            ++Count;
            break;
        case doMin:
        case doMax: {
            if (Value.IsNull()) {
                Value.Assign(arg, true);
                break;
            }
            // Only a strictly smaller (MIN) or larger (MAX) value replaces the current one, so a
            // tie keeps the value seen first.
            const int32_t code = arg.Compare(Value, true, true, false);
            if (code == (Operator == doMin ? cmpLess : cmpGreater)) Value.Assign(arg, true);
            break;
        }
        case doCount: ++Count; break;
        default: break;
    }
}

// Turns the accumulated state into the result. Example for AVG: rows 2, 3 and 5 give Sum 10.0 and
// Count 3, so the result is 3.333…; with no rows it is a Null double. SUM, MIN and MAX return the
// running Value, which stays Null when no non-Null row came.
TORQVariant& TORQExprNodeAggregated::GetValue() {
    switch (Operator) {
        case doAvg: {
            if (Sum.IsNull() || Count == 0) {
                Value.Clear(bdtDouble);
                break;
            }
            Value.Assign(Sum, true);
            TORQVariant n;
            n.SetAsDouble(Count);
            Value.Divide(n);
            break;
        }
        case doCount:
        case doCountStar:
            // The Value is re-typed as an integer only when it is not one already; the count then
            // overwrites it on every call.
            if (Value.DataType() != bdtInteger) Value.Clear(bdtInteger);
            Value.SetAsInteger(Count);
            break;
        case doSum:
        case doMin:
        case doMax: break;
        default: RaiseUnknownOperator(30134, Operator);
    }
    return Value;
}

// SUM keeps a floating or currency child type; every other child type gives LARGEINT, matching the
// 64-bit accumulation. For example, SUM over a SMALLINT is LARGEINT. Without a child, AVG, SUM,
// MIN and MAX give 0.
uint8_t TORQExprNodeAggregated::GetDataType() {
    switch (Operator) {
        case doCount:
        case doCountStar: return aftInteger;
        case doAvg: return ChildCount() > 0 ? aftDouble : 0;
        case doSum: {
            if (ChildCount() == 0) return 0;
            const uint8_t t = Child(0)->GetDataType();
            return t == aftSingle || t == aftDouble || t == aftExtended || t == aftCurrency ? t : uint8_t{aftLargeInt};
        }
        case doMin:
        case doMax: return ChildCount() > 0 ? Child(0)->GetDataType() : 0;
        default: return 0;
    }
}

// Only MIN and MAX report a size, the child's; every other aggregate gives 0.
int32_t TORQExprNodeAggregated::GetDataSize() {
    if ((Operator == doMin || Operator == doMax) && ChildCount() > 0) return Child(0)->GetDataSize();
    return 0;
}

// An aggregate can be evaluated only by a GROUP BY operator; the base test then decides, with the
// lookup flag forced to 0.
bool TORQExprNodeAggregated::CanEvaluateOn(TORQAO* Operator1, TORQAO* Operator2, uint8_t /*LookupFlag*/,
                                           TORQCursor* Cursor) {
    if (Operator1 == nullptr || !Operator1->IsGroupBy()) return false;
    return TORQExprNode::CanEvaluateOn(Operator1, Operator2, 0, Cursor);
}

// ---------------------------------------------------------------------------------
// TORQExprNodeCast

TORQExprNodeCast::TORQExprNodeCast(std::unique_ptr<TORQExprNode> Operand, std::unique_ptr<TORQExprNode> Length,
                                   uint8_t TargetType)
    : TORQExprNode(doCast, 1, 0, std::move(Operand)), TargetType(TargetType) {
    // LengthNode points at the second child, which exists only when a length was given.
    if (Length) LengthNode = AddChild(std::move(Length));
}

// The operand is copied and converted to the target's base type. For a string target the text is
// then cut to the given length, or to 4096 when no length was given. Example: CAST('abcdef' AS
// VARCHAR(3)) gives 'abc'. A negative length keeps no characters.
TORQVariant& TORQExprNodeCast::GetValue() {
    TORQVariant& operand = Child(0)->GetValue();
    Value.Assign(operand, true);
    Value.CastTo(AdvancedToBaseFieldType(TargetType));
    if (!IsStringAdvancedType(TargetType) || Value.IsNull()) return Value;
    const int32_t limit = LengthNode != nullptr ? LengthNode->GetValue().GetAsInteger() : 4096;
    const int32_t length = Value.GetStringLength();
    if (length <= limit) return Value;
    const std::size_t keep = static_cast<std::size_t>(std::max(limit, 0));
    // A cut text keeps its kind: wide text stays wide, so no character is lost to '?'.
    if (Value.IsWideString()) {
        const std::u16string s = Value.GetAsWideString().substr(0, keep);
        const uint8_t t = Value.DataType();
        // Clearing to the old type before setting the cut text keeps the value's data type
        // unchanged.
        Value.Clear(t);
        Value.SetAsWideString(s);
    } else {
        std::string s = Value.GetAsString();
        s.resize(classlib::TextCutLength(s, keep));
        const uint8_t t = Value.DataType();
        Value.Clear(t);
        Value.SetAsString(s);
    }
    return Value;
}

// An explicit length wins and is evaluated on every call; a non-string target reports 0. Otherwise
// the width follows the source type, for example 11 for INTEGER, which fits "-2147483648". An
// unlisted type raises 30466.
int32_t TORQExprNodeCast::GetDataSize() {
    if (LengthNode != nullptr) return LengthNode->GetValue().GetAsInteger();
    if (!IsStringAdvancedType(TargetType)) return 0;
    const uint8_t t = Child(0)->GetDataType();
    switch (t) {
        case aftChar: case aftVarChar: case aftWideChar: case aftWideVarChar:
        case aftBytes: case aftVarBytes: case aftBlob: case aftGraphic:
            return Child(0)->GetDataSize();
        case aftShortInt: case aftAutoIncShortInt: return 4;
        case aftSmallInt: case aftAutoIncSmallInt: return 6;
        case aftInteger: case aftAutoInc: case aftAutoIncInteger: return 11;
        case aftLargeInt: case aftAutoIncLargeInt: return 20;
        case aftByte: case aftAutoIncByte: return 3;
        case aftWord: case aftAutoIncWord: return 5;
        case aftCardinal: case aftAutoIncCardinal: return 10;
        case aftSingle: case aftDouble: case aftExtended: return 26;
        case aftBoolean: return 5;
        case aftCurrency: return 21;
        case aftDate: case aftTime: case aftDateTime: case aftTimeStamp: return 26;
        case aftMemo: case aftFmtMemo: case aftWideMemo: return 4096;
        case aftGuid: return 38;
        default: RaiseNativeFmt(30466, "Unsupported data type '%s'", {AdvancedFieldTypeName(t)});
    }
}

// ---------------------------------------------------------------------------------
// TORQExprNodeCase

TORQExprNodeCase::TORQExprNodeCase() : TORQExprNode(0) {}

TORQExprNodeCase::TORQExprNodeCase(std::unique_ptr<TORQExprNode> Operand) : TORQExprNode(0) {
    // In the simple form the operand is the first child; AddWhen and AddThen append the pairs
    // after it, matched by position.
    CaseOperand = AddChild(std::move(Operand));
}

TORQExprNodeCase::TORQExprNodeCase(std::vector<std::unique_ptr<TORQExprNode>> Args) : TORQExprNode(0), IsCoalesce(1) {
    // In the COALESCE form every argument is a child, kept in argument order in CoalesceArgs.
    for (auto& a : Args) CoalesceArgs.push_back(AddChild(std::move(a)));
}

void TORQExprNodeCase::AddWhen(std::unique_ptr<TORQExprNode> Node) { WhenList.push_back(AddChild(std::move(Node))); }

void TORQExprNodeCase::AddThen(std::unique_ptr<TORQExprNode> Node) { ThenList.push_back(AddChild(std::move(Node))); }

void TORQExprNodeCase::SetElse(std::unique_ptr<TORQExprNode> Node) { ElseNode = AddChild(std::move(Node)); }

TORQVariant& TORQExprNodeCase::GetValue() {
    // Clearing first makes the result Null when nothing matches and there is no ELSE, or when
    // every COALESCE argument is Null.
    Value.Clear(0);
    if (IsCoalesce != 0) {
        for (TORQExprNode* a : CoalesceArgs) {
            TORQVariant& v = a->GetValue();
            if (!v.IsNull()) {
                Value.Assign(v, false);
                break;
            }
        }
        return Value;
    }
    TORQExprNode* selected = nullptr;
    if (CaseOperand != nullptr) {
        TORQVariant& operand = CaseOperand->GetValue();
        for (std::size_t i = 0; i < WhenList.size() && selected == nullptr; ++i)
            if (operand.Compare(WhenList[i]->GetValue(), false, true, false) == cmpEqual) selected = ThenList.at(i);
    } else {
        // A Null condition is not true: the next WHEN decides, as in a WHERE.
        for (std::size_t i = 0; i < WhenList.size() && selected == nullptr; ++i)
            if (WhenList[i]->GetTruth() == 1) selected = ThenList.at(i);
    }
    // The ELSE branch is taken only when no WHEN was selected.
    if (selected == nullptr) selected = ElseNode;
    if (selected != nullptr) Value.Assign(selected->GetValue(), false);
    return Value;
}

// The result types are folded from left to right through ResultAdvancedFieldType, starting from
// the first result's type; WHEN types play no part, and an empty list gives 0.
uint8_t TORQExprNodeCase::GetDataType() {
    const std::vector<TORQExprNode*>& list = IsCoalesce != 0 ? CoalesceArgs : ThenList;
    uint8_t t = 0;
    bool first = true;
    auto fold = [&](TORQExprNode* n) {
        const uint8_t nt = n->GetDataType();
        t = first ? nt : ResultAdvancedFieldType(t, nt, false);
        first = false;
    };
    for (TORQExprNode* n : list) fold(n);
    if (IsCoalesce == 0 && ElseNode != nullptr) fold(ElseNode);
    return t;
}

void TORQExprNodeCase::WrapInCast(TORQExprNode*& Slot, uint8_t Type) {
    // The check stops repeated GetDataSize calls from stacking CASTs, since a child that already
    // is a CAST is left as it is.
    if (Slot->GetDataType() == Type || dynamic_cast<TORQExprNodeCast*>(Slot) != nullptr) return;
    // The child moves into the CAST only once the CAST exists, so a failure leaves it in place.
    std::unique_ptr<TORQExprNode>& child = Children.at(static_cast<std::size_t>(IndexOfChild(Slot)));
    child = std::make_unique<TORQExprNodeCast>(std::move(child), nullptr, Type);
    // Slot is a reference into ThenList, CoalesceArgs or ElseNode, so the list now names the CAST
    // in place of the old child.
    Slot = child.get();
}

// This call changes the tree: each result child whose type differs from the folded type is wrapped
// in a CAST to that type. The answer is the largest size among the results.
int32_t TORQExprNodeCase::GetDataSize() {
    const uint8_t t = GetDataType();
    std::vector<TORQExprNode*>& list = IsCoalesce != 0 ? CoalesceArgs : ThenList;
    int32_t size = 0;
    for (TORQExprNode*& n : list) {
        WrapInCast(n, t);
        size = std::max(size, n->GetDataSize());
    }
    if (IsCoalesce == 0 && ElseNode != nullptr) {
        WrapInCast(ElseNode, t);
        size = std::max(size, ElseNode->GetDataSize());
    }
    return size;
}

// ---------------------------------------------------------------------------------
// TORQExprNodeSubquery

namespace {

TORQSubqueryFactory& SubqueryFactory() {
    // A function-local static, so the one factory is built on first use and shared by the whole
    // process.
    static TORQSubqueryFactory factory;
    return factory;
}

}  // namespace

bool HasSubqueryFactory() { return static_cast<bool>(SubqueryFactory()); }

namespace {

void CheckSubqueryFactory() {
    if (!SubqueryFactory()) RaiseNative(30900, "Subqueries are not available");
}

// The comparison with its sides swapped (the value moves to the right).
uint8_t MirrorOperator(uint8_t Operator) {
    switch (Operator) {
        case doGreater: return doLess;
        case doLess: return doGreater;
        case doGreaterOrEqual: return doLessOrEqual;
        case doLessOrEqual: return doGreaterOrEqual;
        default: return Operator;
    }
}

// The complement of a comparison, for example > becomes <=; any other operator is returned
// unchanged.
uint8_t NegateOperator(uint8_t Operator) {
    switch (Operator) {
        case doEqual: return doNotEqual;
        case doNotEqual: return doEqual;
        case doGreater: return doLessOrEqual;
        case doLess: return doGreaterOrEqual;
        case doGreaterOrEqual: return doLess;
        case doLessOrEqual: return doGreater;
        default: return Operator;
    }
}

}  // namespace

void SetSubqueryFactory(TORQSubqueryFactory Factory) { SubqueryFactory() = std::move(Factory); }

TORQExprNodeSubquery::TORQExprNodeSubquery(uint8_t IsScalar, TORQLexer& Lexer, TORQQuery* Query, uint8_t IsSingleRow)
    : TORQExprNode(0), IsScalar(IsScalar), IsSingleRow(IsSingleRow), Query(Query), Lexer(&Lexer) {
    CheckSubqueryFactory();
    // The start token is recorded before the parse moves the lexer; every later reparse starts
    // from it.
    StartToken = Lexer.GetTokenPosition();
    // One parse leaves the lexer after the subquery, proves the text and tells whether
    // it reads the outer row (kept with the text: a parse of the text around this node
    // makes it anew).
    std::unique_ptr<TORQSubqueryStatement> statement = SubqueryFactory()(Lexer, Query, nullptr);
    TORQLexer::TSubqueryShape& shape = Lexer.SubqueryShape(StartToken);
    // The shape is shared by every parse that starts at this token, so only the first parse fills
    // SelfContained.
    if (!shape.SelfContained) shape.SelfContained = statement->IsSelfContained();
    IsCorrelated = *shape.SelfContained ? 0 : 1;
}

TORQExprNodeSubquery::~TORQExprNodeSubquery() = default;

// Reparses from the start token and puts the lexer back where it was, on success and on an
// exception alike, so the caller's own parse carries on undisturbed.
std::unique_ptr<TORQSubqueryStatement> TORQExprNodeSubquery::ParseStatement(TORQAO* Outer) {
    CheckSubqueryFactory();
    const int32_t saved = Lexer->GetTokenPosition();
    Lexer->SetTokenPosition(StartToken);
    std::unique_ptr<TORQSubqueryStatement> statement;
    try {
        statement = SubqueryFactory()(*Lexer, Query, Outer);
    } catch (...) {
        Lexer->SetTokenPosition(saved);
        throw;
    }
    Lexer->SetTokenPosition(saved);
    return statement;
}

template <typename F>
auto TORQExprNodeSubquery::Run(F&& Action) {
    // A self-contained subquery executes once and keeps Statement; a correlated one is reparsed
    // with the current outer operator and executed again on every call.
    if (IsCorrelated != 0 || !Statement) {
        Statement = ParseStatement(OuterOperator);
        // The outer cursor shows the outer row while the subquery runs.
        uint8_t* saved = nullptr;
        const bool swap = OuterCursor != nullptr && OuterBuffer != nullptr;
        try {
            if (swap) saved = SwapCursorBuffer(OuterCursor, OuterBuffer);
            Statement->Execute(Query, OuterCursor, OuterOperator);
            // After a successful run the outer cursor is given back its own buffer.
            if (swap) SwapCursorBuffer(OuterCursor, saved);
            if (IsScalar != 0 && Statement->FieldCount() != 1)
                RaiseNativeFmt(20246, "Subquery must have only one result field, but subquery's FieldCount=%d",
                               {Statement->FieldCount()});
            if (IsSingleRow != 0) {
                const int64_t n = Statement->RecordCount();
                if (n == 0) RaiseNative(20249, "Subquery must have one row, but it contains 0 rows");
                if (n > 1) RaiseNative(20247, "Subquery must have only one row");
            }
        } catch (...) {
            // On failure the buffer is restored only if the swap took place. Dropping Statement
            // makes the next call parse and run anew.
            if (swap && saved != nullptr) SwapCursorBuffer(OuterCursor, saved);
            Statement.reset();
            throw;
        }
    }
    // After Action returns or throws, a correlated statement is freed; a self-contained one is
    // kept for the next call.
    struct Release {
        TORQExprNodeSubquery* node;
        ~Release() {
            if (node->IsCorrelated != 0) node->Statement.reset();
        }
    } release{this};
    return Action(*Statement);
}

TORQVariant& TORQExprNodeSubquery::GetValue() {
    // The scalar value is the first row's first field, or Null when there are no rows.
    Run([this](TORQSubqueryStatement& s) {
        if (s.RecordCount() == 0) ScalarValue.Clear(0);
        else s.GetFirstRowValue(0, ScalarValue);
        return 0;
    });
    return ScalarValue;
}

// Fills RowValues with one value per field of the first row, all Null when the result is empty.
// Existing entries are reused from call to call.
void TORQExprNodeSubquery::FetchSubqueryRow() {
    Run([this](TORQSubqueryStatement& s) {
        const int32_t n = std::max(s.FieldCount(), 0);
        RowValues.resize(static_cast<std::size_t>(n));
        const bool empty = s.RecordCount() == 0;
        for (int32_t i = 0; i < n; ++i) {
            auto& v = RowValues[static_cast<std::size_t>(i)];
            if (!v) v = std::make_unique<TORQVariant>();
            if (empty) v->Clear(0);
            else s.GetFirstRowValue(i, *v);
        }
        return 0;
    });
}

TORQVariant* TORQExprNodeSubquery::GetSubqueryValue(int32_t Index) {
    // Out of range, including before any FetchSubqueryRow, the answer is nil.
    if (Index < 0 || Index >= static_cast<int32_t>(RowValues.size())) return nullptr;
    return RowValues[static_cast<std::size_t>(Index)].get();
}

bool TORQExprNodeSubquery::HasRows() {
    return Run([](TORQSubqueryStatement& s) { return s.RecordCount() > 0; });
}

bool TORQExprNodeSubquery::ContainsValue(const TORQVariant& LookupValue) {
    // Only the last lookup is cached, and only for a self-contained subquery that has run.
    // Example: looking up 5 twice runs Locate once; a following 6 runs it again.
    if (IsCorrelated == 0 && Statement && HasLastLookup &&
        LookupValue.Compare(LastLookupValue, false, false, false) == cmpEqual)
        return LastLookupResult;
    const bool found = Run([&](TORQSubqueryStatement& s) { return s.Locate(LookupValue); });
    if (IsCorrelated == 0) {
        LastLookupValue.Assign(LookupValue, true);
        LastLookupResult = found;
        HasLastLookup = true;
    }
    return found;
}

// Quantifier 1 means ALL; any other value means ANY. Example for x > ALL: mirroring > gives r < x,
// and negating that gives r >= x. The comparison holds only when FindKey finds no row with r >= x.
bool TORQExprNodeSubquery::CompareQuantified(uint8_t CompareOperator, uint8_t Quantifier, const TORQVariant& Value) {
    const bool all = Quantifier == 1;
    return Run([&](TORQSubqueryStatement& s) {
        // Every row of an empty result satisfies ALL; none satisfies ANY.
        if (s.RecordCount() == 0) return all;
        uint8_t op = MirrorOperator(CompareOperator);
        if (all) op = NegateOperator(op);
        const bool found = s.FindKey(op, Value);
        return all ? !found : found;
    });
}

// Binding only records the outer operator the subquery's parse will see.
void TORQExprNodeSubquery::BindToOperators(TORQAO* Operator1, TORQAO*, TORQCursor*) { OuterOperator = Operator1; }

// The cursor's current buffer becomes the outer row shown while the subquery runs.
void TORQExprNodeSubquery::BindToCursor(TORQCursor* Cursor, TORQAO*, TORQCursor*) {
    OuterCursor = Cursor;
    SetRecordBuffer(Cursor != nullptr ? CursorCurrentBuffer(Cursor) : nullptr, 0);
}

void TORQExprNodeSubquery::SetRecordBuffer(uint8_t* Buffer, uint8_t) { OuterBuffer = Buffer; }

uint8_t TORQExprNodeSubquery::GetDataType() {
    // The type is kept in the lexer's shape for this start token, so only the first request
    // parses, with no outer operator.
    std::optional<uint8_t>& type = Lexer->SubqueryShape(StartToken).FirstFieldType;
    if (!type) type = ParseStatement(nullptr)->FirstFieldType();
    return *type;
}

int32_t TORQExprNodeSubquery::GetDataSize() {
    std::optional<int32_t>& size = Lexer->SubqueryShape(StartToken).FirstFieldSize;
    if (!size) size = ParseStatement(nullptr)->FirstFieldSize();
    return *size;
}

// A fresh parse is made on every call, with Operator1 as the outer operator.
bool TORQExprNodeSubquery::CanEvaluateOn(TORQAO* Operator1, TORQAO*, uint8_t, TORQCursor*) {
    return ParseStatement(Operator1)->IsSelfContained();
}

// ---------------------------------------------------------------------------------
// TORQExprNodeBlob

TORQVariant& TORQExprNodeBlob::GetValue() {
    // The argument's text is decoded from MIME64 into bytes, held as a VARCHAR; a Null argument
    // gives a Null VARCHAR.
    TORQVariant& arg = Child(0)->GetValue();
    Value.Clear(bdtVarChar);
    if (arg.IsNull()) return Value;
    const std::string text = ValueAsText(arg);
    const std::string bytes = FormatClassOf<TStringFormat_MIME64>()->TextToBytes(text.data(), static_cast<int32_t>(text.size()));
    Value.SetAsString(bytes);
    return Value;
}

}  // namespace orq
