// TORQExpression: entry points, evaluation, binding and tree surgery (see ORQExpression.h).
#include "engine/sql/ORQExpression.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include "engine/access/ORQQuery.h"
#include "engine/foundation/ORQCollation.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/sql/ORQExprParser.h"
#include "engine/sql/ORQExprNodesExt.h"
#include "engine/sql/ORQExprText.h"
#include "engine/storage/ORQCursor.h"
#include "engine/storage/ORQDefinitions.h"
#include "engine/storage/ORQScanSearchConditions.h"

namespace orq {

namespace {

// Both the operator code and the node class must match: only a Boolean node carrying doAnd counts
// as a conjunction here.
bool IsAnd(const TORQExprNode* Node) {
    return Node != nullptr && Node->Operator == doAnd && dynamic_cast<const TORQExprNodeBoolean*>(Node) != nullptr;
}

// Comparisons and IS [NOT] NULL: the nodes an index scan can read.
bool IsScanCandidate(const TORQExprNode* Node) {
    // Any comparison node qualifies whatever its operator; among Boolean nodes only IS NULL and IS
    // NOT NULL do.
    if (dynamic_cast<const TORQExprNodeComparison*>(Node) != nullptr) return true;
    return dynamic_cast<const TORQExprNodeBoolean*>(Node) != nullptr &&
           (Node->Operator == doIsNull || Node->Operator == doIsNotNull);
}

// Every scan candidate of the AND tree under Node, in reading order.
void ForEachScanCandidate(TORQExprNode* Node, const std::function<bool(TORQExprNode*)>& Visit, bool& Stop) {
    // Descends only through AND nodes. Any other node is visited once if it is a scan candidate
    // and otherwise skipped with its whole subtree, so nothing under an OR or NOT is ever offered.
    if (Node == nullptr || Stop) return;
    if (IsAnd(Node)) {
        for (int32_t i = 0; i < Node->ChildCount() && !Stop; ++i) ForEachScanCandidate(Node->Child(i), Visit, Stop);
        return;
    }
    // Visit's answer becomes Stop, so a visitor returning true ends the walk for every remaining
    // sibling and ancestor.
    if (IsScanCandidate(Node)) Stop = Visit(Node);
}

// Compares by pointer identity, depth first. It answers whether Node is already owned somewhere
// under Tree.
bool InTree(const TORQExprNode* Tree, const TORQExprNode* Node) {
    if (Tree == nullptr) return false;
    if (Tree == Node) return true;
    for (int32_t i = 0; i < Tree->ChildCount(); ++i)
        if (InTree(Tree->Child(i), Node)) return true;
    return false;
}

// Node must not be null: there is no check before the cast. Any field node at any depth counts.
bool HasFieldReference(TORQExprNode* Node) {
    if (dynamic_cast<TORQExprNodeField*>(Node) != nullptr) return true;
    for (int32_t i = 0; i < Node->ChildCount(); ++i)
        if (HasFieldReference(Node->Child(i))) return true;
    return false;
}

// A node that is not a field yields an item with empty table and field names.
TORQSelectListItem FieldItem(TORQExprNode* Node) {
    TORQSelectListItem item;
    if (auto* f = dynamic_cast<TORQExprNodeField*>(Node)) {
        item.TableName = f->TableName;
        item.FieldName = f->FieldName;
    }
    return item;
}

}  // namespace

TORQExpression::~TORQExpression() = default;

// The new expression starts unprepared, so the root is prepared at its first binding or use.
std::unique_ptr<TORQExpression> TORQExpression::CreateWithRoot(TORQExprNodePtr Root) {
    auto e = std::make_unique<TORQExpression>();
    e->FRoot = std::move(Root);
    e->Unprepare();
    return e;
}

// Parked nodes are freed together with the tree, so nodes detached for a scan and never returned
// do not outlive the expression.
void TORQExpression::Clear() {
    FRoot.reset();
    FParked.clear();
    Unprepare();
}

namespace {
// Relaxed ordering is enough because the counter is only read as a tally, never to order other
// memory.
std::atomic<int64_t> PrepareCount{0};
}  // namespace

int64_t TORQExpression::Prepares() { return PrepareCount.load(std::memory_order_relaxed); }

void TORQExpression::Prepare() {
    PrepareCount.fetch_add(1, std::memory_order_relaxed);
    // FCompiled is reset before the root check, so an empty expression ends up prepared with no
    // steps. GetBooleanValue then falls back to the tree.
    FParkedRoot = nullptr;
    FCompiled.reset();
    if (FRoot) {
        FRoot->Prepare();
        FCompiled = TORQCompiledFilter::Compile(FRoot.get());
    }
    FPrepared = true;
}

// ---------------------------------------------------------------------------------
// Parsing

bool TORQExpression::BeginParse(TORQQuery* Query, TORQLexer& Lexer) {
    // InMemory is ORed in, so a true value set earlier is kept even when the query reports false.
    FQuery = Query;
    if (Query != nullptr) {
        // Tables an expression opens itself (LASTAUTOINC) are the query's.
        DatabaseName = Query->DatabaseName();
        SessionName = Query->SessionName();
        InMemory = InMemory || Query->InMemory();
    }
    FLexer = &Lexer;
    TToken token;
    // The token is read only to learn whether one exists; the parser reads the lexer again itself.
    return Lexer.GetCurrentToken(token);
}

namespace {

// The position of the last token read before the current one (for "unexpected end").
void LastTokenPosition(const TORQLexer& Lexer, int32_t& Line, int32_t& Column) {
    // Position 0, 0 is the answer when the lexer has no valid current command or no token before
    // the current one.
    Line = 0;
    Column = 0;
    const int32_t command = Lexer.CommandPosition();
    if (command < 0 || command >= Lexer.CommandCount()) return;
    const TSQLCommand& c = Lexer.Commands(command);
    // Clamping to TokenCount covers a lexer already past its last token. With CurrentToken 5 and
    // TokenCount 5, last is 4, the final token.
    const int32_t last = std::min(c.CurrentToken, c.TokenCount()) - 1;
    if (last < 0) return;
    Line = c.Tokens[static_cast<std::size_t>(last)].Line;
    Column = c.Tokens[static_cast<std::size_t>(last)].Column;
}

[[noreturn]] void RaiseUnexpectedEnd(int32_t Code, const TORQLexer& Lexer) {
    int32_t line, column;
    LastTokenPosition(Lexer, line, column);
    RaiseNativeFmt(Code, "Unexpected end of SQL command found at line %d, column %d", {line, column});
}

}  // namespace

void TORQExpression::ParseSearchCondition(TORQQuery* Query, TORQLexer& Lexer) {
    Clear();
    if (!BeginParse(Query, Lexer)) RaiseUnexpectedEnd(30118, Lexer);
    // FOwnLexer is true only inside ParseOwnText, so the parser's last argument is false exactly
    // for texts this expression lexes itself.
    TORQExprParser parser(*this, Lexer, Query, !FOwnLexer);
    FRoot = parser.SearchCondition();
    if (!FRoot) {
        const TToken& t = parser.Current();
        int32_t line = t.Line, column = t.Column;
        // At the end of the text the current token has no position of its own, so the error points
        // just after the last token read instead.
        if (t.Kind == tktNone) LastTokenPosition(Lexer, line, column);
        RaiseNativeFmt(30066, "Boolean expression expected, but '%s' found at line %d, column %d",
                       {t.Text, line, column});
    }
    // Nested ANDs are merged into the root before preparing, so scan analysis and push-down see
    // each conjunct as a direct child.
    FlattenConjunctions();
    // Only a cursor-bound parse is prepared here. Statement conditions are prepared later, when
    // BindToOperators or BindFields runs.
    if (FCursor != nullptr) Prepare();
}

void TORQExpression::ParseValueExpression(TORQQuery* Query, TORQLexer& Lexer) {
    Clear();
    if (!BeginParse(Query, Lexer)) RaiseUnexpectedEnd(30136, Lexer);
    TORQExprParser parser(*this, Lexer, Query, !FOwnLexer);
    // No error is raised for an empty result; callers test the root, as TryParseValueExpression
    // does.
    FRoot = parser.Value();
}

void TORQExpression::ParseSubquery(TORQQuery* Query, TORQLexer& Lexer) {
    Clear();
    if (!BeginParse(Query, Lexer)) RaiseUnexpectedEnd(30497, Lexer);
    TORQExprParser parser(*this, Lexer, Query, !FOwnLexer);
    FRoot = parser.Subquery(0, 0);
}

template <typename F>
void TORQExpression::ParseOwnText(const std::string& Text, F&& Body) {
    // The lexer lives on this frame, which is why FLexer is cleared on both exits: no pointer to
    // it survives the call.
    TORQLexer lexer(Text, nullptr);
    FOwnLexer = true;
    try {
        Body(lexer);
    } catch (...) {
        FOwnLexer = false;
        FLexer = nullptr;
        Clear();
        throw;
    }
    FOwnLexer = false;
    FLexer = nullptr;
}

bool TORQExpression::TryParseValueExpression(const std::string& Text) {
    Clear();
    bool parsed = false;
    try {
        ParseOwnText(Text, [&](TORQLexer& lexer) {
            if (!lexer.NextCommand()) return;
            ParseValueExpression(nullptr, lexer);
            TToken rest;
            // Success needs a root, no token left in the command, and exactly one command. For
            // example, "1; 2" fails even though "1" alone parses.
            parsed = FRoot != nullptr && !lexer.GetCurrentToken(rest) && lexer.CommandCount() == 1;
        });
    } catch (const std::exception&) {
        // Any error means "not a value expression": the caller keeps the text literal.
        parsed = false;
    }
    // Clear also runs when Body returned normally but left tokens behind, so a false answer always
    // leaves no tree.
    if (!parsed) Clear();
    return parsed;
}

bool TORQExpression::IsDefaultValueExpression(const TORQVariant& Value) {
    // Only non-null strings are considered; any other value is never a default expression.
    if (Value.IsNull() || !(Value.IsString() || Value.IsWideString())) return false;
    const std::string text = ValueAsText(Value);
    TORQExpression probe;
    // A text reading a field cannot be evaluated without a record, so it is treated as a literal.
    if (!probe.TryParseValueExpression(text) || HasFieldReference(probe.Root())) return false;
    try {
        const TORQVariant* result = probe.GetValue(true);
        // GetValue(true) keeps a null result null. When the value's text equals the input text,
        // nothing is computed, so the text is treated as a literal.
        return result != nullptr && ValueAsText(*result) != text;
    } catch (const std::exception&) {
        // A text that cannot be evaluated is no default expression; it stays literal.
        return false;
    }
}

void TORQExpression::ParseFilter(TORQCursor* Cursor, const std::string& Text, bool CaseInsensitive_,
                                 bool PartialCompare_) {
    Clear();
    FCursor = Cursor;
    CaseInsensitive = CaseInsensitive_;
    PartialCompare = PartialCompare_;
    ParseOwnText(Text, [&](TORQLexer& lexer) {
        // An empty or whitespace-only filter text is an error rather than an empty condition.
        if (!lexer.NextCommand()) RaiseNative(30119, "Blank SQL command");
        ParseSearchCondition(nullptr, lexer);
        // Anything after the condition is an error: a filter read in part would select
        // (and a filtered delete remove) more than the text says.
        TToken rest;
        // When the current command has no token left, the next command's first token is read. A
        // second command then counts as leftover and raises 20260.
        if (!lexer.GetCurrentToken(rest) && lexer.NextCommand()) lexer.GetCurrentToken(rest);
        if (rest.Kind != tktNone)
            RaiseNativeFmt(20260, "End of SQL command expected, but '%s' found at line %d, column %d",
                           {rest.Text, rest.Line, rest.Column});
    });
}

void TORQExpression::BuildLocateCondition(TORQCursor* Cursor, const std::string& FieldNames,
                                          const classlib::Variant& KeyValues, bool CaseInsensitive_,
                                          bool PartialKey) {
    Clear();
    FCursor = Cursor;
    // Locate and key conditions compare values with RawCompare off, unlike the parser's default of
    // true.
    RawCompare = false;
    std::vector<std::string> names;
    std::size_t pos = 0;
    std::string name;
    while (ExtractFieldName(FieldNames, pos, name)) names.push_back(AnsiUpperCase(name));
    // A trailing ';' adds one empty name to those ExtractFieldName yielded. The count check below
    // then also covers that empty part.
    if (!FieldNames.empty() && FieldNames.back() == ';') names.emplace_back();  // an empty last part counts

    const bool isArray = KeyValues.IsArray();
    const int32_t low = isArray ? KeyValues.ArrayLowBound(1) : 0;
    // A one-dimensional array with bounds 1..3 gives low 1 and count 3 - 1 + 1 = 3. A scalar
    // always counts as one value.
    const int32_t count = isArray ? KeyValues.ArrayHighBound(1) - low + 1 : 1;
    if (static_cast<int32_t>(names.size()) != count)
        RaiseNativeFmt(30112, "Count of FieldNames (%d) not equal counts of KeyValues (%d)",
                       {static_cast<int32_t>(names.size()), count});

    TORQExprNodePtr root;
    // Only an array gets an AND root, even with one element. A scalar makes the single comparison
    // the root.
    if (isArray) root = std::make_unique<TORQExprNodeBoolean>(doAnd);
    for (int32_t i = 0; i < count; ++i) {
        const classlib::Variant& v = isArray ? KeyValues.GetElement({low + i}) : KeyValues;
        auto field = std::make_unique<TORQExprNodeField>(Cursor, "", names[static_cast<std::size_t>(i)]);
        auto constant = std::make_unique<TORQExprNodeConst>();
        const bool number = v.VarType() == classlib::varSmallint || v.VarType() == classlib::varInteger ||
                            v.VarType() == classlib::varSingle || v.VarType() == classlib::varDouble ||
                            v.VarType() == classlib::varCurrency || v.VarType() == classlib::varShortInt ||
                            v.VarType() == classlib::varByte || v.VarType() == classlib::varWord ||
                            v.VarType() == classlib::varLongWord || v.VarType() == classlib::varInt64;
        // A numeric key compared with a date or time field is turned into a date from its double
        // value, so the comparison is made between dates rather than between a date and a number.
        if (number && IsDateTimeBaseType(field->BaseType))
            constant->Value.SetAsVariant(classlib::Variant::FromDate(v.AsDouble()));
        else
            constant->Value.SetAsVariant(v);
        // The case flag and the partial flag are passed to the comparison as 1 or 0. They apply to
        // every key of the locate alike.
        auto comparison = std::make_unique<TORQExprNodeComparison>(doEqual, CaseInsensitive_ ? 1 : 0,
                                                                   PartialKey ? 1 : 0, std::move(field),
                                                                   std::move(constant), 0);
        if (isArray) root->AddChild(std::move(comparison));
        else root = std::move(comparison);
    }
    FRoot = std::move(root);
    // Prepared right away because the field nodes were already built against Cursor.
    if (FCursor != nullptr) Prepare();
}

void TORQExpression::BuildFieldEqualsCondition(TORQCursor* Cursor, const std::string& FieldName, uint8_t Operator,
                                               const TORQVariant& Value) {
    Clear();
    FCursor = Cursor;
    RawCompare = false;
    auto constant = std::make_unique<TORQExprNodeConst>();
    // The value is assigned into the constant node, which owns its own variant from here on.
    constant->Value.Assign(Value, true);
    FRoot = std::make_unique<TORQExprNodeComparison>(
        Operator, 0, 0, std::make_unique<TORQExprNodeField>(Cursor, "", FieldName), std::move(constant), 0);
    if (FCursor != nullptr) Prepare();
}

// ---------------------------------------------------------------------------------
// Evaluation

TORQVariant* TORQExpression::GetValue(bool KeepNull) {
    // With no tree there is no value, and callers get nullptr rather than an error.
    if (!FRoot) return nullptr;
    TORQVariant& v = FRoot->GetValue();
    // The null is overwritten in the root's own variant, so after GetValue(false) the node holds a
    // Boolean false until it is evaluated again.
    if (v.IsNull() && !KeepNull) {
        v.Clear(bdtBoolean);
        v.SetAsBoolean(false);
    }
    return &v;
}

bool TORQExpression::GetBooleanValue() {
    if (!FRoot) RaiseNative(30110, "Value is Null");
    // The steps stand for the tree as it was prepared; after a change the tree answers.
    if (FPrepared && FCompiled) return FCompiled->Truth() == 1;
    // Without compiled steps, a null result becomes false through GetValue(false).
    return GetValue(false)->GetAsBoolean();
}

void TORQExpression::FetchSubqueryRow() {
    if (FRoot) FRoot->FetchSubqueryRow();
}
TORQVariant* TORQExpression::GetSubqueryValue(int32_t Index) {
    return FRoot ? FRoot->GetSubqueryValue(Index) : nullptr;
}
bool TORQExpression::ContainsAggregate() { return FRoot && FRoot->ContainsAggregate(); }
bool TORQExpression::IsCountStar() { return FRoot && FRoot->IsCountStar(); }
void TORQExpression::ResetAggregate() {
    if (FRoot) FRoot->ResetAggregate();
}
void TORQExpression::AccumulateAggregate() {
    if (FRoot) FRoot->AccumulateAggregate();
}
void TORQExpression::SetAggregateCount(int32_t Count) {
    if (FRoot) FRoot->SetAggregateCount(Count);
}
// An empty expression reports type 0 and size 0.
uint8_t TORQExpression::GetDataType() { return FRoot ? FRoot->GetDataType() : uint8_t{0}; }
int32_t TORQExpression::GetDataSize() { return FRoot ? FRoot->GetDataSize() : 0; }
int32_t TORQExpression::GetDataExtra() { return FRoot ? FRoot->GetDataExtra() : 0; }

// ---------------------------------------------------------------------------------
// Binding

void TORQExpression::BindToOperators(TORQAO* Operator1, TORQAO* Operator2, TORQCursor* Cursor) {
    if (!FRoot) return;
    FRoot->BindToOperators(Operator1, Operator2, Cursor);
    // Binding changes what the nodes read, so the tree is prepared again even if it was prepared
    // before.
    Prepare();
}

// Every operator storage hands back is one of ours: storage only passes it through.
void TORQExpression::BindFields(TORQCursor* Cursor, TORQBaseOperator* Operator, TORQCursor* SecondCursor) {
    if (!FRoot) return;
    FCursor = Cursor;
    // Binding needs the operator as a TORQAO; the comment above gives the reason the downcast is
    // made without a check.
    FRoot->BindToCursor(Cursor, static_cast<TORQAO*>(Operator), SecondCursor);
    Prepare();
}

void TORQExpression::SetRecordBuffer(uint8_t* Buffer, uint8_t Side) {
    if (!FRoot) return;
    // When the compiled steps accept the buffer, the tree nodes never see it. The nodes get it
    // only when there are no steps or the steps decline it.
    if (FPrepared && FCompiled && FCompiled->SetRecordBuffer(Buffer, Side)) return;
    FRoot->SetRecordBuffer(Buffer, Side);
    // Preparing depends on the binding and the tree, not on the buffer: the record
    // filter sets a buffer per candidate record, and preparing again each time was
    // half the cost of a filtered scan.
    if (!FPrepared) Prepare();
}

// ---------------------------------------------------------------------------------
// Tree questions

bool TORQExpression::IsEmptyCondition() {
    // The count first: a filter asks this of every record it reads.
    return !FRoot || (FRoot->ChildCount() == 0 && dynamic_cast<TORQExprNodeBoolean*>(FRoot.get()) != nullptr);
}

bool TORQExpression::ReadsOnlyFieldBytes() {
    // The steps' fallbacks ask only comparison, IN, LIKE and IS NULL nodes of a field and
    // constants, which read the field where it stands.
    return FRoot && FPrepared && FCompiled && FCompiled->ReadsOnlyBuffer();
}

// Only the root itself is tested; a field nested inside an operation does not count.
bool TORQExpression::IsField() { return dynamic_cast<TORQExprNodeField*>(FRoot.get()) != nullptr; }

// The root and its direct children are checked, nothing deeper. For A + 1 = 2 the answer is false,
// because A sits two levels down.
bool TORQExpression::HasFieldOperand() {
    if (!FRoot) return false;
    if (IsField()) return true;
    for (int32_t i = 0; i < FRoot->ChildCount(); ++i)
        if (dynamic_cast<TORQExprNodeField*>(FRoot->Child(i)) != nullptr) return true;
    return false;
}

void TORQExpression::GetFieldName(std::string& TableName, std::string& FieldName) {
    auto* f = dynamic_cast<TORQExprNodeField*>(FRoot.get());
    // Raises 30198 both when the root is another kind of node and when there is no root.
    if (f == nullptr) RaiseNative(30198, "Node is not a field");
    TableName = f->TableName;
    FieldName = f->FieldName;
}

bool TORQExpression::UsesOnlyFields(const std::string& FieldList) {
    // An empty expression uses no fields, so it passes any list.
    return !FRoot || FRoot->UsesOnlyFields(FieldList);
}

void TORQExpression::ReplaceAliases(const std::vector<TORQSelectListItem>& Items, const TORQColumnTest& IsColumn) {
    // The tree is marked unprepared before the empty check; renamed fields need binding and
    // preparing again.
    Unprepare();
    if (!FRoot) return;
    FRoot->ReplaceAliases(Items, IsColumn);
}

// ---------------------------------------------------------------------------------
// Tree surgery

void TORQExpression::FlattenConjunctions() {
    Unprepare();
    // Only the root is flattened. An AND nested under an OR or a NOT stays as it is.
    if (!IsAnd(FRoot.get())) return;
    int32_t i = 0;
    // i does not advance after an extraction, because the next child has moved into slot i. Moved
    // children go to the end, so AND(a, AND(b, c), d) becomes AND(a, d, b, c), and a moved AND is
    // flattened when the loop reaches it.
    while (i < FRoot->ChildCount()) {
        if (!IsAnd(FRoot->Child(i))) {
            ++i;
            continue;
        }
        TORQExprNodePtr nested = FRoot->ExtractChild(i);
        for (auto& c : nested->Children) FRoot->AddChild(std::move(c));
        // The moved-from slots are dropped, so the empty nested node frees no children when it
        // goes out of scope.
        nested->Children.clear();
    }
}

void TORQExpression::AddCondition(TORQExpression& Other) {
    Unprepare();
    if (!Other.FRoot) return;
    if (!FRoot) {
        // Other is left without a root in both branches; its tree now belongs to this expression.
        FRoot = std::move(Other.FRoot);
        return;
    }
    // A root that is not a conjunction is wrapped in a new AND so that Other's tree can become a
    // sibling.
    if (!IsAnd(FRoot.get())) FRoot = std::make_unique<TORQExprNodeBoolean>(doAnd, 1, 0, std::move(FRoot));
    FRoot->AddChild(std::move(Other.FRoot));
    // Flattening merges Other's root into the same level when that root is itself an AND.
    FlattenConjunctions();
}

void TORQExpression::AppendNode(TORQBaseExprNode* BaseNode) {
    TORQExprNode* const Node = static_cast<TORQExprNode*>(BaseNode);
    // The whole tree, parked for a scan, coming back as it went: prepared as it was.
    const bool whole = !FRoot && Node != nullptr && Node == FParkedRoot && FParked.size() == 1 && FParkedPrepared;
    FParkedRoot = nullptr;
    Unprepare();
    if (Node == nullptr) return;
    TORQExprNodePtr owned;
    const auto parked =
        std::find_if(FParked.begin(), FParked.end(), [&](const TORQExprNodePtr& p) { return p.get() == Node; });
    if (parked != FParked.end()) {
        // A parked node is owned by FParked, so ownership moves back into the tree and the entry
        // is removed.
        owned = std::move(*parked);
        FParked.erase(parked);
    } else if (InTree(FRoot.get(), Node)) {
        // Never detached (a node that a scan listed again): the tree holds it already,
        // and owning it twice would free it twice.
        return;
    } else {
        // A node that is neither parked nor in the tree is adopted: the expression frees it from
        // now on.
        owned.reset(Node);
    }
    if (!FRoot) FRoot = std::move(owned);
    else FRoot->AddChild(std::move(owned));
    // Unprepare kept FCompiled, so a root returned whole reuses the steps compiled before it left
    // and is not prepared again.
    FPrepared = whole && FCompiled != nullptr;
}

namespace {

// Whether every name Node reads means in Operator's inputs the column it means in
// Operator (a derived table renames and hides what lies behind it).
bool NamesMeanInputColumns(TORQExprNode* Node, TORQAO& Operator) {
    // An operator that does not hide its input names lets every node through.
    if (Node == nullptr || !Operator.HidesInputNames()) return true;
    // A subquery's names cannot be checked through Operator, so a subquery keeps the whole tree
    // from passing this operator.
    if (dynamic_cast<TORQExprNodeSubquery*>(Node) != nullptr) return false;
    if (auto* f = dynamic_cast<TORQExprNodeField*>(Node)) return Operator.NameMeansInputColumn(f->FieldName, f->TableName);
    for (int32_t i = 0; i < Node->ChildCount(); ++i)
        if (!NamesMeanInputColumns(Node->Child(i), Operator)) return false;
    return true;
}

}  // namespace

void TORQExpression::PushDownConditions(TORQAO* Operator, TORQAO* Operator2, uint8_t LookupFlag, bool Recurse,
                                        TORQCursor* Cursor) {
    Unprepare();
    if (Operator == nullptr) return;
    // The inputs are tried first, so a condition reaches the deepest operator able to evaluate it.
    // This level then offers only what the inputs left.
    if (Recurse && Operator->LetsConditionsDown() && NamesMeanInputColumns(FRoot.get(), *Operator)) {
        if (TORQAO* left = Operator->LeftInput()) PushDownConditions(left, Operator2, LookupFlag, Recurse, Cursor);
        if (TORQAO* right = Operator->RightInput()) PushDownConditions(right, Operator2, LookupFlag, Recurse, Cursor);
    }
    if (!FRoot) return;
    TORQExprNodePtr pushed;
    if (IsAnd(FRoot.get())) {
        int32_t i = 0;
        int32_t taken = 0;
        // i advances only past children kept; after an extraction the next child occupies slot i.
        while (i < FRoot->ChildCount()) {
            if (!FRoot->Child(i)->CanEvaluateOn(Operator, Operator2, LookupFlag, Cursor)) {
                ++i;
                continue;
            }
            TORQExprNodePtr child = FRoot->ExtractChild(i);
            // The first child taken is pushed alone. The second wraps both in a new AND, and later
            // ones join that AND: with a, b and c taken, the result is AND(a, b, c).
            if (taken == 0) pushed = std::move(child);
            else if (taken == 1)
                pushed = std::make_unique<TORQExprNodeBoolean>(doAnd, 1, 0, std::move(pushed), std::move(child));
            else pushed->AddChild(std::move(child));
            ++taken;
        }
        // An AND emptied by the push leaves no root, so IsEmptyCondition and later passes see no
        // condition.
        if (taken > 0 && FRoot->ChildCount() == 0) FRoot.reset();
    } else if (FRoot->CanEvaluateOn(Operator, Operator2, LookupFlag, Cursor)) {
        pushed = std::move(FRoot);
    }
    // The operator receives a new expression owning the pushed tree; this expression no longer
    // holds those nodes.
    if (pushed) Operator->AddCondition(CreateWithRoot(std::move(pushed)));
}

int32_t TORQExpression::ExtractJoinFields(TORQAO* Operator1, TORQAO* Operator2,
                                          std::vector<TORQSelectListItem>& Fields,
                                          std::vector<TORQSelectListItem>& Fields2) {
    Unprepare();
    if (!FRoot) return 0;
    int32_t extracted = 0;
    if (IsAnd(FRoot.get())) {
        int32_t i = 0;
        while (i < FRoot->ChildCount()) {
            TORQExprNode* c = FRoot->Child(i);
            // The ChildCount guard comes first because Child(0) and Child(1) are read below for
            // the two field items.
            if (c->ChildCount() < 2 || !c->IsJoinCondition(Operator1, Operator2)) {
                ++i;
                continue;
            }
            // The two sides are appended at the same position of Fields and Fields2, so entry k of
            // each forms one pair.
            Fields.push_back(FieldItem(c->Child(0)));
            Fields2.push_back(FieldItem(c->Child(1)));
            // The extracted condition is freed at once; only its field names survive in the lists.
            FRoot->ExtractChild(i).reset();
            ++extracted;
        }
        if (extracted > 0 && FRoot->ChildCount() == 0) FRoot.reset();
        return extracted;
    }
    // A lone root is taken only when it is an equality comparison; in an AND, IsJoinCondition
    // alone decides.
    if (FRoot->Operator == doEqual && dynamic_cast<TORQExprNodeComparison*>(FRoot.get()) != nullptr &&
        FRoot->IsJoinCondition(Operator1, Operator2)) {
        Fields.push_back(FieldItem(FRoot->Child(0)));
        Fields2.push_back(FieldItem(FRoot->Child(1)));
        FRoot.reset();
        return 1;
    }
    return 0;
}

void TORQExpression::CollectScanConditions(const TORQIndexDefs& IndexDefs, TORQScanSearchConditionArray& Conditions,
                                           bool RestrictValue) {
    bool stop = false;
    ForEachScanCandidate(
        FRoot.get(),
        [&](TORQExprNode* node) {
            // Every candidate is tested against every index on its first column (column 0, no
            // operator yet). A node serving several indexes adds one condition for each.
            for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
                const TORQIndexDef& def = *IndexDefs.GetItem(i);
                if (node->CanServeIndexColumn(0, 0, RestrictValue ? 1 : 0, def))
                    node->BuildScanCondition(Conditions, def, this);
            }
            // Returning false keeps the walk going, so all candidates are collected.
            return false;
        },
        stop);
}

bool TORQExpression::CanUseIndex(TORQScanSearchCondition& Condition, const TORQIndexDef& IndexDef) {
    bool used = false;
    ForEachScanCandidate(
        FRoot.get(),
        [&](TORQExprNode* node) {
            // Once the condition has as many fields as the index has columns, the remaining
            // candidates are skipped.
            if (Condition.FieldCount >= IndexDef.GetColumnCount()) return false;
            // A node qualifies only for the index column just after those already filled, given
            // the operator the condition carries so far.
            if (!node->CanServeIndexColumn(Condition.FieldCount, Condition.Operator, -1, IndexDef)) return false;
            node->FillScanCondition(Condition, IndexDef, this);
            used = true;
            return true;
        },
        used);
    return used;
}

void TORQExpression::RemoveScanConditionNodes(TORQScanSearchConditionArray& Conditions, int32_t A, int32_t B) {
    // The state is captured before Unprepare so that a root parked whole can be restored as
    // prepared by AppendNode.
    const bool prepared = FPrepared;
    Unprepare();
    for (int32_t n : {A, B}) {
        // Indexes outside the array are skipped, so a negative A or B means no condition.
        if (n < 0 || n >= Conditions.Count()) continue;
        const TORQScanSearchCondition& c = Conditions.Items(n);
        for (std::size_t k = 0; k < c.Expressions.size() && k < c.Nodes.size(); ++k) {
            // Only nodes that this expression contributed to the condition are detached.
            if (c.Expressions[k] != this || c.Nodes[k] == nullptr) continue;
            TORQExprNode* node = static_cast<TORQExprNode*>(c.Nodes[k]);
            if (FRoot.get() == node) {
                // A filter that is one indexed comparison is parked whole at every step
                // of a scan: it comes back unchanged.
                FParkedRoot = FParked.empty() ? node : nullptr;
                FParkedPrepared = prepared;
                FParked.push_back(std::move(FRoot));
            } else if (FRoot) {
                const int32_t at = FRoot->IndexOfChild(node);
                // A node that is no longer a direct child, such as one already parked by an
                // earlier condition, is left alone.
                if (at >= 0) FParked.push_back(FRoot->ExtractChild(at));
            }
        }
        // When A equals B the same condition is walked only once.
        if (A == B) break;
    }
}

const TORQIndexDef* TORQExpression::FindIndexDef(const TORQIndexDefs& IndexDefs, int32_t IndexID,
                                                 int32_t& ColumnCount) {
    ColumnCount = 0;
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
        const TORQIndexDef* def = IndexDefs.GetItem(i);
        // The lookup matches by ObjectID in list order. When nothing matches, ColumnCount stays 0
        // and the result is nullptr.
        if (def->ObjectID == IndexID) {
            ColumnCount = def->GetColumnCount();
            return def;
        }
    }
    return nullptr;
}

void InstallExpressionFactory() {
    // Each call of the factory makes a new, empty TORQExpression handed out as its storage-facing
    // base type.
    SetExpressionFactory([] { return std::unique_ptr<TORQBaseExpression>(std::make_unique<TORQExpression>()); });
}

}  // namespace orq
