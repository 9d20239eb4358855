/*
 * Parses SELECT statements and their UNION, EXCEPT/MINUS and INTERSECT combinations into trees
 * that are kept for execution. TORQSQLCursorCommand supplies the ORDER BY and search-condition
 * parsing that both statement kinds share. TORQSQLSelect parses one SELECT in its constructor into
 * a select list, FROM entries, WHERE, GROUP BY, HAVING and ORDER BY; its FROM entries are
 * TORQTableReference nodes that MakeJoin folds into join trees. TORQSQLUnion builds a tree of
 * TORQQueryExprNode whose leaves each own a TORQSQLSelect. Every parser moves the one shared
 * lexer, so after handing it to an expression parser or a nested statement the caller re-reads
 * FToken with GetCurrentToken.
 */
#include "engine/sql/ORQSQLSelect.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/access/ORQDatabase.h"
#include "engine/foundation/ORQCollation.h"
#include "engine/foundation/ORQExcept.h"

namespace orq {

namespace {

// Formats filled with the offending token's text, line and column by ExpectNextToken or
// RaiseFound.
constexpr std::string_view kUnexpectedToken = "Unexpected token '%s' found at line %d, column %d";
constexpr std::string_view kTableNameExpected = "Table name expected, but '%s' found at line %d, column %d";
constexpr std::string_view kFieldNameExpected = "Field name expected, but '%s' found at line %d, column %d";
constexpr std::string_view kIntegerExpected = "Integer expected, but '%s' found at line %d, column %d";

constexpr TTokenKinds Bit(TTokenKind Kind) { return TokenKindBit(Kind); }
bool InKinds(TTokenKinds Kinds, TTokenKind Kind) { return (Kinds & Bit(Kind)) != 0; }

// What may start a FROM entry.
constexpr TTokenKinds kReferenceStart = tksTableNames | Bit(tktLeftParenthesis);
// The first ORDER BY item may also be a parameter; after a comma it may not.
constexpr TTokenKinds kSortItem = tksNamesOrReserved | Bit(tktInt) | Bit(tktParameter);
constexpr TTokenKinds kSortItemAfterComma = tksNamesOrReserved | Bit(tktInt);

// True for any word that can open a join clause, so the join loop in ParseTableReference runs
// until a token is none of these.
bool IsJoinWord(const TToken& Token) {
    for (std::string_view w : {"CROSS", "NATURAL", "INNER", "LEFT", "RIGHT", "FULL", "OUTER", "JOIN"})
        if (TORQSQLCommand::IsWord(Token, w)) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------
// TORQSQLCursorCommand

void TORQSQLCursorCommand::ParseOrderBy() {
    // ORDER BY is optional; without it OrderBy is left as it was. ExpectNextToken with no kinds
    // accepts any token and raises 30188 only at the end of the command.
    if (!IsWord("ORDER")) return;
    ExpectNextToken(0, 30188, "");
    if (!IsWord("BY")) RaiseExpected(30188, "BY");
    ExpectNextToken(kSortItem, 30187, kFieldNameExpected);
    for (;;) {
        TORQSortItem item;
        item.FieldName = TokenValueText(FToken);
        // A dot makes the name read so far the table part: ORDER BY c.Name DESC gives TableName
        // "c", FieldName "Name" and Descending.
        if (GetNextToken() && FToken.Kind == tktDot) {
            ExpectNextToken(tksNamesOrReserved, 30186, kUnexpectedToken);
            item.TableName = std::move(item.FieldName);
            item.FieldName = FToken.Text;
            GetNextToken();
        }
        if (IsWord("DESC")) {
            item.Descending = true;
            GetNextToken();
        } else if (IsWord("ASC")) {
            GetNextToken();
        }
        OrderBy.push_back(std::move(item));
        // The first token that is not a comma ends the list and is left current for the caller.
        if (FToken.Kind != tktComma) return;
        ExpectNextToken(kSortItemAfterComma, 30189, kUnexpectedToken);
    }
}

// The expression parser moves the lexer itself, so FToken is re-read afterwards; the condition
// takes the statement's InMemory default.
std::unique_ptr<TORQExpression> TORQSQLCursorCommand::ParseCondition() {
    auto condition = std::make_unique<TORQExpression>();
    condition->InMemory = InMemory;
    condition->ParseSearchCondition(FQuery, FLexer);
    GetCurrentToken();
    return condition;
}

// ---------------------------------------------------------------------------------
// TORQTableReference

TORQTableReference::TORQTableReference() = default;
TORQTableReference::~TORQTableReference() = default;

// Turns this node into a join in place: its current contents move into a new left child, so any
// pointer to this node now names the join. A JOIN B ON x then JOIN C ON y gives ((A, B), C).
void TORQTableReference::MakeJoin(std::unique_ptr<TORQTableReference> RightRef, uint8_t Type,
                                  std::unique_ptr<TORQExpression> On, std::vector<std::string> Using,
                                  bool IsNatural) {
    auto left = std::make_unique<TORQTableReference>();
    left->Kind = Kind;
    left->DatabaseFileName = std::move(DatabaseFileName);
    left->TableName = std::move(TableName);
    left->Alias = std::move(Alias);
    left->Password = std::move(Password);
    left->InMemory = InMemory;
    left->Natural = Natural;
    left->JoinType = JoinType;
    left->Left = std::move(Left);
    left->Right = std::move(Right);
    left->UsingList = std::move(UsingList);
    left->OnCondition = std::move(OnCondition);
    left->Subquery = std::move(Subquery);

    // These belong to the left child now; a join node keeps only its kind, join type, NATURAL
    // flag, children, ON condition and USING list.
    DatabaseFileName.clear();
    TableName.clear();
    Alias.clear();
    Password.clear();
    InMemory = false;
    Kind = trkJoin;
    JoinType = Type;
    Natural = IsNatural;
    Left = std::move(left);
    Right = std::move(RightRef);
    OnCondition = std::move(On);
    UsingList = std::move(Using);
}

// The nested statement parses from the lexer's current SELECT token onward, so the caller must
// re-read its own token afterwards.
void TORQTableReference::SetSubquery(TORQLexer& Lexer, TORQQuery* Query) {
    Kind = trkDerived;
    Subquery = std::make_unique<TORQSQLUnion>(Lexer, Query);
}

// ---------------------------------------------------------------------------------
// TORQSQLSelect

TORQSQLSelect::TORQSQLSelect(TORQLexer& Lexer, TORQQuery* Query) : TORQSQLCursorCommand(Lexer, Query) { Parse(); }

TORQSQLSelect::~TORQSQLSelect() {
    // The tree reads the references' tables and database components.
    FTree.reset();
}

// Clauses are checked once each, in this fixed order: SELECT [DISTINCT|ALL] [TOP n[,m]] list
// [INTO] FROM entries [WHERE] [GROUP BY] [HAVING] [ORDER BY].
void TORQSQLSelect::Parse() {
    if (!GetCurrentToken()) RaiseNative(30155, "Blank SQL command");
    if (!IsWord("SELECT")) RaiseFound(30156, "SQL token expected, but '%s' found at line %d, column %d");
    ExpectNextToken(0, 30156, "");
    if (IsWord("DISTINCT")) {
        Distinct = true;
        ExpectNextToken(0, 30156, "");
    } else if (IsWord("ALL")) {
        ExpectNextToken(0, 30156, "");
    }
    if (IsWord("TOP")) ParseTop();

    // A lone "*" lexes as tktString; it sets SelectAll and leaves SelectList empty.
    if (FToken.Kind == tktString && FToken.Text == "*") {
        SelectAll = true;
        GetNextToken();
    } else {
        for (;;) {
            ParseSelectItem();
            if (FToken.Kind != tktComma) break;
            ExpectNextToken(0, 30160, "");
        }
    }

    if (IsWord("INTO")) ParseInto();

    // FROM is required, so a SELECT without one raises 30184 at whatever token follows the list.
    if (!IsWord("FROM")) RaiseExpected(30184, "FROM");
    ExpectNextToken(kReferenceStart, 30180, kTableNameExpected);
    for (;;) {
        std::unique_ptr<TORQTableReference> reference = ParseTableReference();
        // A null reference means the current token cannot start a FROM entry.
        if (!reference) RaiseFound(30180, kTableNameExpected);
        From.push_back(std::move(reference));
        if (FToken.Kind != tktComma) break;
        ExpectNextToken(kReferenceStart, 30181, kTableNameExpected);
    }

    // The condition parser is handed the first token after WHERE.
    if (IsWord("WHERE")) {
        GetNextToken();
        Where = ParseCondition();
    }
    if (IsWord("GROUP")) {
        ExpectNextToken(0, 30185, "");
        if (!IsWord("BY")) RaiseExpected(30185, "BY");
        ExpectNextToken(0, 30185, "");
        // GROUP BY items are full value expressions, collected into GroupBy.
        ParseFieldExpressionList(GroupBy);
    }
    if (IsWord("HAVING")) {
        GetNextToken();
        Having = ParseCondition();
    }
    ParseOrderBy();
}

// Reads the token after TOP or after its comma: an integer literal or a non-null parameter, from 0
// to INT32_MAX. It also reads the token after the number, so a TOP count cannot end the command.
int32_t TORQSQLSelect::ReadTopNumber(int32_t Code) {
    ExpectNextToken(Bit(tktInt) | Bit(tktParameter), Code, kIntegerExpected);
    int32_t value = 0;
    if (FToken.Kind == tktParameter) {
        if (!FToken.ParamValue || FToken.ParamValue->IsNull()) RaiseFound(Code, kIntegerExpected);
        value = FToken.ParamValue->GetAsInteger();
        // -1 stands for "absent"; no negative count or start is a TOP.
        if (value < 0) RaiseFound(Code, kIntegerExpected);
    } else {
        try {
            // stoll raises invalid_argument or out_of_range, both logic_error, so text such as
            // "99999999999999999999" is reported with the same Code.
            const long long n = std::stoll(FToken.Text);
            if (n < 0 || n > INT32_MAX) RaiseFound(Code, kIntegerExpected);
            value = static_cast<int32_t>(n);
        } catch (const std::logic_error&) {
            RaiseFound(Code, kIntegerExpected);
        }
    }
    ExpectNextToken(0, Code, "");
    return value;
}

void TORQSQLSelect::ParseTop() {
    TopCount = ReadTopNumber(30158);
    // TOP 10, 5 gives TopCount 10 and TopStart 5.
    if (FToken.Kind == tktComma) TopStart = ReadTopNumber(30159);
}

// One select-list item: an expression and an optional alias, taken from AS followed by a name or
// from a bare non-operator name, quoted or bracketed string. Reserved words such as FROM are never
// taken as a bare alias.
void TORQSQLSelect::ParseSelectItem() {
    TORQSelectListItem item;
    auto expression = std::make_unique<TORQExpression>();
    expression->InMemory = InMemory;
    expression->ParseValueExpression(FQuery, FLexer);
    GetCurrentToken();
    if (expression->Root() == nullptr)
        RaiseFound(30160, "Expression expected, but '%s' found at line %d, column %d");

    if (IsWord("AS")) {
        ExpectNextToken(tksNames, 30162, "Field pseudonym expected, but '%s' found at line %d, column %d");
        item.Alias = FToken.Text;
        GetNextToken();
    } else if ((FToken.Kind == tktString && !IsOperatorToken(FToken)) || FToken.Kind == tktQuotedString ||
               FToken.Kind == tktBracketedString) {
        item.Alias = FToken.Text;
        GetNextToken();
    }

    // Anything but a plain field reference is kept as an expression and never takes part in the
    // repeat check below.
    if (!expression->IsField()) {
        item.IsExpression = true;
        item.Expression = std::move(expression);
        SelectList.push_back(std::move(item));
        return;
    }
    std::string table, field;
    expression->GetFieldName(table, field);
    const std::string utable = AnsiUpperCase(table), ufield = AnsiUpperCase(field);
    // A repeat is a plain field whose table and field names match, case-insensitively, those of an
    // earlier plain-field item; "*" never repeats.
    bool repeats = false;
    if (field != "*") {
        for (const TORQSelectListItem& e : SelectList)
            if (!e.IsExpression && AnsiUpperCase(e.TableName) == utable && AnsiUpperCase(e.FieldName) == ufield) {
                repeats = true;
                break;
            }
    }
    if (repeats) {
        // A repeated column is computed, so that it gets a name of its own.
        item.IsExpression = true;
        item.IsDuplicate = true;
        item.Expression = std::move(expression);
        // An explicit alias is kept. Otherwise the first of field_1, field_2, ... not yet used as
        // a field name or alias by an item with the same table name is taken: SELECT a, a, a names
        // the second "a_1" and the third "a_2".
        if (item.Alias.empty()) {
            for (int32_t n = 1;; ++n) {
                const std::string candidate = field + "_" + std::to_string(n);
                const std::string ucandidate = AnsiUpperCase(candidate);
                bool taken = false;
                for (const TORQSelectListItem& e : SelectList)
                    if (AnsiUpperCase(e.TableName) == utable &&
                        (AnsiUpperCase(e.FieldName) == ucandidate || AnsiUpperCase(e.Alias) == ucandidate)) {
                        taken = true;
                        break;
                    }
                if (!taken) {
                    item.Alias = candidate;
                    item.MadeAlias = true;
                    break;
                }
            }
        }
    } else {
        item.TableName = table;
        item.FieldName = field;
        // A qualified star such as t.* is stored as a field item with AllFields set.
        item.AllFields = field == "*";
    }
    SelectList.push_back(std::move(item));
}

// INTO [MEMORY [IMMEDIATE]] [db.]table: INTO MEMORY IMMEDIATE x.t sets both flags,
// IntoDatabaseName "x" and IntoTableName "t".
void TORQSQLSelect::ParseInto() {
    ExpectNextToken(tksTableNames, 30165, kTableNameExpected);
    if (IsWord("MEMORY")) {
        IntoInMemory = true;
        ExpectNextToken(tksTableNames, 30165, kTableNameExpected);
        if (IsWord("IMMEDIATE")) {
            IntoImmediate = true;
            ExpectNextToken(tksTableNames, 30165, kTableNameExpected);
        }
    }
    IntoTableName = TokenValueText(FToken);
    if (GetNextToken() && FToken.Kind == tktDot) {
        IntoDatabaseName = std::move(IntoTableName);
        // The part after the dot may be a name or parameter but not a reserved word.
        ExpectNextToken(tksAliases, 30166, kTableNameExpected);
        IntoTableName = TokenValueText(FToken);
        GetNextToken();
    }
}

// Base table entry: [MEMORY] name [. name] [alias] [PASSWORD value]. It starts from the
// statement's InMemory default, and a written MEMORY makes it in-memory.
std::unique_ptr<TORQTableReference> TORQSQLSelect::ParseBaseTable() {
    auto reference = std::make_unique<TORQTableReference>();
    reference->InMemory = InMemory;
    const bool memoryWritten = IsWord("MEMORY");
    if (memoryWritten) {
        reference->InMemory = true;
        ExpectNextToken(tksTableNames, 30180, kTableNameExpected);
    }
    std::string name = TokenValueText(FToken);
    // A parameter value "f".t splits into DatabaseFileName f and TableName t; close + 2 skips the
    // closing quote and the character after it. A value with no closing quote stays whole as the
    // table name.
    if (FToken.Kind == tktParameter && !name.empty() && name[0] == '"') {
        // "database file".table in one value
        const size_t close = name.find('"', 1);
        if (close != std::string::npos) {
            reference->DatabaseFileName = name.substr(1, close - 1);
            name = close + 2 <= name.size() ? name.substr(close + 2) : std::string();
        }
    }
    reference->TableName = std::move(name);
    // A written dot makes the text read so far the database file name and the next token the
    // table.
    if (GetNextToken() && FToken.Kind == tktDot) {
        reference->DatabaseFileName = std::move(reference->TableName);
        ExpectNextToken(tksTableNames, 30180, kTableNameExpected);
        reference->TableName = TokenValueText(FToken);
        GetNextToken();
    }
    // A table of a named database file is that file's, whatever the query's default.
    if (!reference->DatabaseFileName.empty() && !memoryWritten) reference->InMemory = false;
    ParseAlias(reference->Alias);
    // PASSWORD comes after the alias and takes a quoted string or a parameter.
    if (IsWord("PASSWORD")) {
        ExpectNextToken(tksQuotedValues, 30178,
                        "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d");
        reference->Password = TokenValueText(FToken);
        GetNextToken();
    }
    return reference;
}

// One FROM entry, '(' entry ')' [alias], a derived SELECT or a base table, followed by any joins.
// Null, with the lexer unmoved, when the token can start none of these.
std::unique_ptr<TORQTableReference> TORQSQLSelect::ParseTableReference() {
    std::unique_ptr<TORQTableReference> reference;
    // Entered here for each nesting through parentheses and again below for each join, so a long
    // join chain counts like nesting.
    TORQParseDepth depth(FLexer, FToken);
    if (FToken.Kind == tktLeftParenthesis) {
        GetNextToken();
        reference = ParseTableReference();
        if (!reference) RaiseFound(30179, kFieldNameExpected);
        if (FToken.Kind == tktRightParenthesis) GetNextToken();
        ParseAlias(reference->Alias);
    } else if (InKinds(tksTableNames, FToken.Kind)) {
        if (IsWord("SELECT")) {
            reference = std::make_unique<TORQTableReference>();
            reference->SetSubquery(FLexer, FQuery);
            GetCurrentToken();
        } else {
            reference = ParseBaseTable();
        }
    } else {
        return nullptr;
    }

    // Accepted forms are CROSS JOIN and [NATURAL] [INNER|LEFT|RIGHT|FULL] [OUTER] JOIN. Each word
    // demands a reserved word next, so "LEFT t" raises 30171 at t.
    while (IsJoinWord(FToken)) {
        depth.Enter(FToken);  // each join is a level of the left-deep tree
        uint8_t type = jtInner;
        bool natural = false;
        bool outerAllowed = false;  // OUTER directly after LEFT, RIGHT or FULL
        const TTokenKinds reserved = Bit(tktReservedWord);
        if (IsWord("CROSS")) {
            type = jtCross;
            ExpectNextToken(reserved, 30168, kUnexpectedToken);
        } else {
            if (IsWord("NATURAL")) {
                natural = true;
                ExpectNextToken(reserved, 30169, kUnexpectedToken);
            }
            if (IsWord("INNER")) {
                ExpectNextToken(reserved, 30170, kUnexpectedToken);
            } else if (IsWord("LEFT")) {
                type = jtLeft;
                outerAllowed = true;
                ExpectNextToken(reserved, 30171, kUnexpectedToken);
            } else if (IsWord("RIGHT")) {
                type = jtRight;
                outerAllowed = true;
                ExpectNextToken(reserved, 30172, kUnexpectedToken);
            } else if (IsWord("FULL")) {
                type = jtFull;
                outerAllowed = true;
                ExpectNextToken(reserved, 30173, kUnexpectedToken);
            }
            // OUTER without LEFT, RIGHT or FULL leaves the type jtInner, so OUTER JOIN reads as an
            // inner join.
            if (IsWord("OUTER")) {
                // After LEFT, RIGHT or FULL a missing JOIN is reported as such.
                ExpectNextToken(outerAllowed ? 0 : reserved, 30174, kUnexpectedToken);
            }
        }
        if (!IsWord("JOIN")) RaiseExpected(30175, "JOIN");
        ExpectNextToken(0, 30176, "");
        // The right side is parsed by this same function, so join words straight after it, with no
        // ON or USING between, are taken into the right side rather than this loop.
        std::unique_ptr<TORQTableReference> right = ParseTableReference();
        if (!right) RaiseFound(30176, kTableNameExpected);

        std::unique_ptr<TORQExpression> on;
        std::vector<std::string> usingList;
        // ON and USING are both optional; without either the join has no condition, as for CROSS
        // or NATURAL joins.
        if (IsWord("ON")) {
            GetNextToken();
            on = ParseCondition();
        } else if (IsWord("USING")) {
            ExpectNextToken(0, 30167, "");
            if (FToken.Kind != tktLeftParenthesis) RaiseExpected(30167, "(");
            ExpectNextToken(0, 30167, "");
            ParseFieldNameList(usingList);
            if (FToken.Kind == tktRightParenthesis) GetNextToken();
        }
        // After this, reference is the join node, and the next join word extends it to the left.
        reference->MakeJoin(std::move(right), type, std::move(on), std::move(usingList), natural);
    }
    return reference;
}

// ---------------------------------------------------------------------------------
// TORQQueryExprNode

void TORQQueryExprNode::MakeSetOperation(uint8_t SetKind, std::unique_ptr<TORQQueryExprNode> RightNode,
                                         std::vector<std::string> ByList, bool IsCorresponding, bool IsAll) {
    // The whole node is moved into a new left child and this node becomes the operator; Select is
    // reset because only leaves carry a SELECT.
    auto left = std::make_unique<TORQQueryExprNode>(std::move(*this));
    Kind = SetKind;
    Left = std::move(left);
    Right = std::move(RightNode);
    All = IsAll;
    Corresponding = IsCorresponding;
    CorrespondingBy = std::move(ByList);
    Select.reset();
}

// True when any SELECT leaf of the tree names an INTO table.
bool TORQQueryExprNode::HasInto() const {
    if (Kind == qekSelect) return Select && !Select->IntoTableName.empty();
    return (Left && Left->HasInto()) || (Right && Right->HasInto());
}

// ---------------------------------------------------------------------------------
// TORQSQLUnion

TORQSQLUnion::TORQSQLUnion(TORQLexer& Lexer, TORQQuery* Query) : TORQSQLCursorCommand(Lexer, Query) {
    // A trailing ORDER BY applies to the whole expression. Without one, when the last operand is a
    // plain SELECT, its ORDER BY is moved up: in SELECT a FROM t UNION SELECT a FROM u ORDER BY a
    // the right SELECT's parse already read ORDER BY a.
    Root = ParseQueryExpression();
    ParseOrderBy();
    // A set-operation root always has a Right child, set by MakeSetOperation.
    if (OrderBy.empty() && Root->Kind != qekSelect && Root->Right->Kind == qekSelect) {
        OrderBy = std::move(Root->Right->Select->OrderBy);
        // A moved-from vector is only valid, not known empty, so it is cleared.
        Root->Right->Select->OrderBy.clear();
    }
    // INTO is allowed only on a single SELECT; its target is copied up so the statement itself
    // carries it.
    if (Root->Kind != qekSelect) {
        if (Root->HasInto())
            RaiseNative(20272,
                        "UNION subselect cannot contain INTO caluse. Use SELECT * INTO table FROM (select ... union "
                        "select ...) instead");
    } else {
        const TORQSQLSelect& s = *Root->Select;
        IntoTableName = s.IntoTableName;
        IntoDatabaseName = s.IntoDatabaseName;
        IntoInMemory = s.IntoInMemory;
        IntoImmediate = s.IntoImmediate;
    }
}

TORQSQLUnion::~TORQSQLUnion() { FTree.reset(); }

// Consumes the operator word, then [ALL] [CORRESPONDING [BY (names)]], parses the right operand
// with Next and folds it into Tree. The caller's Next decides precedence.
template <typename F>
void TORQSQLUnion::ParseSetOperation(std::unique_ptr<TORQQueryExprNode>& Tree, uint8_t SetKind, F&& Next) {
    ExpectNextToken(0, 30194, "");
    bool all = false, corresponding = false;
    std::vector<std::string> by;
    if (IsWord("ALL")) {
        all = true;
        ExpectNextToken(0, 30194, "");
    }
    if (IsWord("CORRESPONDING")) {
        corresponding = true;
        ExpectNextToken(0, 30194, "");
        if (IsWord("BY")) {
            ExpectNextToken(0, 30193, "");
            if (FToken.Kind != tktLeftParenthesis) RaiseExpected(30193, "(");
            ExpectNextToken(0, 30193, "");
            ParseFieldNameList(by);
            if (FToken.Kind == tktRightParenthesis) GetNextToken();
        }
    }
    std::unique_ptr<TORQQueryExprNode> right = Next();
    Tree->MakeSetOperation(SetKind, std::move(right), std::move(by), corresponding, all);
}

// expression = term {(UNION|EXCEPT|MINUS) term} and term = primary {INTERSECT primary}, so
// INTERSECT binds tighter. A UNION B INTERSECT C gives A UNION (B INTERSECT C); A EXCEPT B UNION C
// gives (A EXCEPT B) UNION C.
std::unique_ptr<TORQQueryExprNode> TORQSQLUnion::ParseQueryExpression() {
    TORQParseDepth depth(FLexer, FToken);
    std::unique_ptr<TORQQueryExprNode> tree = ParseTerm();
    for (;;) {
        uint8_t kind;
        if (IsWord("UNION")) kind = qekUnion;
        else if (IsWord("EXCEPT") || IsWord("MINUS")) kind = qekExcept;
        else return tree;
        depth.Enter(FToken);  // each set operation is a level of the left-deep tree
        ParseSetOperation(tree, kind, [this] { return ParseTerm(); });
    }
}

std::unique_ptr<TORQQueryExprNode> TORQSQLUnion::ParseTerm() {
    std::unique_ptr<TORQQueryExprNode> tree = ParsePrimary();
    // Entered once per INTERSECT, so a chain of them counts as depth.
    TORQParseDepth chain(FLexer);
    while (IsWord("INTERSECT")) {
        chain.Enter(FToken);
        ParseSetOperation(tree, qekIntersect, [this] { return ParsePrimary(); });
    }
    return tree;
}

// Either a parenthesised query expression or a SELECT leaf. The leaf's statement parses from the
// shared lexer, so the token is re-read after it.
std::unique_ptr<TORQQueryExprNode> TORQSQLUnion::ParsePrimary() {
    if (FToken.Kind == tktLeftParenthesis) {
        ExpectNextToken(0, 30194, "");
        std::unique_ptr<TORQQueryExprNode> tree = ParseQueryExpression();
        if (FToken.Kind == tktRightParenthesis) GetNextToken();
        return tree;
    }
    if (!IsWord("SELECT")) RaiseExpected(30194, "SELECT");
    auto leaf = std::make_unique<TORQQueryExprNode>();
    leaf->Select = std::make_unique<TORQSQLSelect>(FLexer, FQuery);
    GetCurrentToken();
    return leaf;
}

}  // namespace orq
