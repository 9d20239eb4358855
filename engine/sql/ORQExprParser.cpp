// The expression grammar (see ORQExprParser.h for the rules it keeps).
#include "engine/sql/ORQExprParser.h"

#include <cstdlib>

#include "classlib/NumConv.h"
#include "engine/foundation/ORQCollation.h"
#include "engine/foundation/ORQDateLike.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/sql/ORQExprFunctions.h"
#include "engine/sql/ORQExprNodesExt.h"
#include "engine/sql/ORQExpression.h"

namespace orq {

namespace {

// Codes of the reserved words the grammar reads (their index in the word list).
enum : int32_t {
    // Besides single-word tests, two blocks of these codes are read as ranges: rwAbs through
    // rwSqrt in NumericFunction and rwHalfEven through rwRndUp in Round. Any code between those
    // bounds is accepted there, so the values must stay in step with the reserved word list.
    rwAll = 3, rwAnd = 6, rwAny = 7, rwAs = 9, rwAvg = 14, rwBetween = 16, rwCase = 23, rwCast = 24,
    rwCoalesce = 32, rwCount = 44, rwCurrentDate = 48, rwCurrentTime = 49, rwCurrentTimestamp = 50, rwDate = 53,
    rwDay = 54, rwDistinct = 68, rwElse = 72, rwEnd = 73, rwEscape = 75, rwExists = 80, rwExtract = 82,
    rwFalse = 83, rwFor = 87, rwFrom = 90, rwHour = 99, rwIn = 102, rwIs = 114, rwLike = 123, rwLower = 125,
    rwMax = 127, rwMemory = 128, rwMin = 129, rwMinute = 131, rwMonth = 133, rwNot = 140, rwNull = 141, rwOr = 150,
    rwPosition = 157, rwSecond = 177, rwSelect = 179, rwSome = 185, rwSubstring = 191, rwSum = 192, rwThen = 196,
    rwTime = 197, rwTimestamp = 198, rwTrim = 207, rwTrue = 208, rwUnknown = 211, rwUpper = 213, rwWhen = 222,
    rwYear = 228, rwLastAutoinc = 234, rwLTrim = 239, rwRTrim = 240, rwPos = 241, rwLength = 242, rwSysDate = 243,
    rwNow = 244, rwToDate = 245, rwToString = 246, rwMimeToBin = 263, rwRowNum = 264, rwAbs = 267, rwSqrt = 282,
    rwHalfEven = 283, rwRndUp = 291
};

// The texts the lexer gives operators; never names.
bool IsOperatorText(const std::string& Text) {
    // FieldReference relies on this list: the lexer hands these operators over as tktString
    // tokens, the same kind as a bare name. A text found here is never taken as a field name.
    static constexpr std::string_view ops[] = {"+", "-", "*", "/", "%", "=", "<", ">", "<=", ">=", "<>", "|", "||", ":"};
    for (std::string_view op : ops)
        if (Text == op) return true;
    return false;
}

// Returns 0 when the token is no comparison operator; PredicateTail uses the result directly as a
// condition. Only tktString tokens are matched, so a quoted '=' is a text and not an operator.
uint8_t ComparisonOperator(const TToken& Token) {
    if (Token.Kind != tktString) return 0;
    const std::string& t = Token.Text;
    if (t == "=") return doEqual;
    if (t == "<>") return doNotEqual;
    if (t == ">") return doGreater;
    if (t == "<") return doLess;
    if (t == ">=") return doGreaterOrEqual;
    if (t == "<=") return doLessOrEqual;
    return 0;
}

// These range tests rely on the order of the bdt type codes. For example, every code from bdtDate
// through bdtTimeStamp counts as a date or time.
bool IsDateTimeType(uint8_t t) { return t >= bdtDate && t <= bdtTimeStamp; }
bool IsStringType(uint8_t t) { return t >= bdtFixedChar && t <= bdtWideVarChar; }
bool IsStringOrBlobType(uint8_t t) { return IsStringType(t) || (t >= bdtBlob && t <= bdtWideClob); }
bool IsLogicalType(uint8_t t) { return t == bdtBoolean; }
bool IsNumericType(uint8_t t) { return IsNumericBaseType(t); }

// A null node gives null from both helpers, as dynamic_cast does, so callers may pass an absent
// operand.
TORQExprNodeConst* AsConst(TORQExprNode* Node) { return dynamic_cast<TORQExprNodeConst*>(Node); }
bool IsFieldNode(TORQExprNode* Node) { return dynamic_cast<TORQExprNodeField*>(Node) != nullptr; }

// Builds a constant node holding a copy of a variant. Parameter tokens pass through it, and the
// caller then binds the node to that parameter.
std::unique_ptr<TORQExprNodeConst> ConstOf(const TORQVariant& Value) {
    auto n = std::make_unique<TORQExprNodeConst>();
    n->Value.Assign(Value, true);
    return n;
}

// Used both for a unary minus and for subtraction, which is stored as the addition of a negated
// term.
TORQExprNodePtr Negate(TORQExprNodePtr Node) {
    return std::make_unique<TORQExprNodeArithmetic>(doNegate, std::move(Node));
}

// A trailing '*' of a non-empty text constant, taken off; true when there was one.
bool DropPartialMarker(TORQExprNode* Node) {
    TORQExprNodeConst* c = AsConst(Node);
    if (c == nullptr || c->Value.IsNull()) return false;
    if (c->Value.IsWideString()) {
        const std::u16string s = c->Value.GetAsWideString();
        if (s.empty() || s.back() != u'*') return false;
    } else if (c->Value.IsString()) {
        const std::string s = c->Value.GetAsString();
        if (s.empty() || s.back() != '*') return false;
    } else {
        return false;
    }
    c->DropLastChar();
    return true;
}

}  // namespace

// The name is upper-cased first, so "varchar" and "VARCHAR" match the same entry of SQLFieldTypes.
// An unknown name gives 0, and Cast then hands that 0 to IsComparableAdvancedType.
uint8_t AdvancedTypeByName(std::string_view Text) {
    const std::string name = AnsiUpperCase(Text);
    for (const TSQLFieldType& t : SQLFieldTypes)
        if (name == t.Name) return t.AdvancedFieldType;
    return 0;
}

// Loads the token the lexer currently stands on, so parsing begins wherever the lexer already is.
// Owner and lexer are held by reference and must outlive the parser.
TORQExprParser::TORQExprParser(TORQExpression& Owner, TORQLexer& Lexer, TORQQuery* Query, bool AllowSubqueries)
    : FOwner(Owner), FLexer(Lexer), FQuery(Query), FAllowSubqueries(AllowSubqueries) {
    FLexer.GetCurrentToken(FToken);
}

// A parameter token that has no value object never matches, whatever Test says.
bool TORQExprParser::IsParamOfType(bool (*Test)(uint8_t)) const {
    return FToken.Kind == tktParameter && FToken.ParamValue && Test(FToken.ParamValue->DataType());
}

// FFailed maps a token position to a set of rule flags. A flag is set when a rule has failed at
// that position, so a later retry from the same position after a Restore fails at once instead of
// parsing the same tokens again.
bool TORQExprParser::KnownToFail(int32_t Position, uint8_t Rule) const {
    const auto it = FFailed.find(Position);
    return it != FFailed.end() && (it->second & Rule) != 0;
}

// ---------------------------------------------------------------------------------
// Errors

void TORQExprParser::Where(int32_t& Line, int32_t& Column) const {
    // Every error below reports the line and column of the current token, not of the start of the
    // failed construct.
    FLexer.ErrorPosition(FToken, Line, Column);
}

void TORQExprParser::RaiseExpected(int32_t Code, std::string_view Expected) const {
    int32_t line, column;
    Where(line, column);
    // The message pairs the expected text with the current token's text, followed by the position.
    RaiseNativeFmt(Code, "Token '%s' expected, but '%s' found at line %d, column %d",
                   {std::string(Expected), FToken.Text, line, column});
}

void TORQExprParser::RaiseFound(int32_t Code, std::string_view Format) const {
    int32_t line, column;
    Where(line, column);
    // Format must take the token text first, then the line and then the column.
    RaiseNativeFmt(Code, Format, {FToken.Text, line, column});
}

void TORQExprParser::RaiseAt(int32_t Code, std::string_view Format) const {
    int32_t line, column;
    Where(line, column);
    // Format takes only the line and the column; the token text is not passed.
    RaiseNativeFmt(Code, Format, {line, column});
}

void TORQExprParser::RaiseArgument(int32_t Code, std::string_view Function) const {
    int32_t line, column;
    Where(line, column);
    // Function is the name shown in the message, for example "POWER".
    RaiseNativeFmt(Code, "Argument expected for function '%s' at line %d, column %d",
                   {std::string(Function), line, column});
}

void TORQExprParser::RaiseStringArgument(int32_t Code, std::string_view Function) const {
    int32_t line, column;
    Where(line, column);
    // Used when a function's argument is missing or is not a quoted text.
    RaiseNativeFmt(Code, "String argument expected for function '%s', but '%s' found at line %d, column %d",
                   {std::string(Function), FToken.Text, line, column});
}

// ---------------------------------------------------------------------------------
// Conditions

TORQExprNodePtr TORQExprParser::SearchCondition() {
    // Consecutive ORs build a left-deep tree: "a OR b OR c" is Or(Or(a, b), c). If the first
    // conjunction fails, null is returned and the caller decides what that means.
    TORQParseDepth depth(FLexer, FToken);
    TORQExprNodePtr tree = Conjunction();
    if (!tree) return nullptr;
    while (IsWord(rwOr)) {
        depth.Enter(FToken);  // OR is binary: each one is a level of the tree
        Advance();
        TORQExprNodePtr next = Conjunction();
        // Once an OR has been read, a missing right side is an error rather than a point to rewind
        // to.
        if (!next) RaiseFound(30070, "Boolean expression expected, but '%s' found at line %d, column %d");
        tree = std::make_unique<TORQExprNodeBoolean>(doOr, 1, 0, std::move(tree), std::move(next));
    }
    return tree;
}

// Unlike OR, AND chains are flattened into one node: "a AND b AND c" is And[a, b, c]. A lone
// operand with no AND after it comes back unwrapped.
TORQExprNodePtr TORQExprParser::Conjunction() {
    TORQExprNodePtr first = Negation();
    if (!first || !IsWord(rwAnd)) return first;
    auto node = std::make_unique<TORQExprNodeBoolean>(doAnd, 1, 0, std::move(first));
    while (IsWord(rwAnd)) {
        Advance();
        TORQExprNodePtr next = Negation();
        if (!next) RaiseFound(30069, "Boolean expression expected, but '%s' found at line %d, column %d");
        node->AddChild(std::move(next));
    }
    return node;
}

TORQExprNodePtr TORQExprParser::Negation() {
    // Only one NOT is read here. If it has no operand, null is returned with the NOT already read,
    // and rewinding is left to the caller.
    const bool negated = IsWord(rwNot);
    if (negated) Advance();
    TORQExprNodePtr node = TruthTest();
    if (negated && node) return std::make_unique<TORQExprNodeBoolean>(doNot, 1, 0, std::move(node));
    return node;
}

TORQExprNodePtr TORQExprParser::TruthTest() {
    // "IS [NOT] NULL" is consumed inside PredicateTail. An IS that reaches this point is followed
    // by TRUE, FALSE or UNKNOWN, because PredicateTail rewinds on those words.
    TORQExprNodePtr node = PredicateOrGroup();
    if (!node || !IsWord(rwIs)) return node;
    Advance();
    const bool negated = IsWord(rwNot);
    if (negated) Advance();
    if (!IsWord(rwTrue) && !IsWord(rwFalse) && !IsWord(rwUnknown)) RaiseExpected(30067, "TRUE, FALSE or UNKNOWN");
    // Example: "x IS NOT FALSE" has negated true and isTrue false. They differ, so x is returned
    // as it is.
    const bool isTrue = IsWord(rwTrue), isFalse = IsWord(rwFalse);
    Advance();
    if (isTrue || isFalse) {
        // IS TRUE and IS NOT FALSE keep the operand; IS FALSE and IS NOT TRUE negate it.
        if (isTrue != negated) return node;
        return std::make_unique<TORQExprNodeBoolean>(doNot, 1, 0, std::move(node));
    }
    // UNKNOWN is tested as null: "IS UNKNOWN" becomes IsNull and "IS NOT UNKNOWN" becomes
    // IsNotNull.
    return std::make_unique<TORQExprNodeBoolean>(negated ? doIsNotNull : doIsNull, 1, 0, std::move(node));
}

TORQExprNodePtr TORQExprParser::BooleanConstant() {
    // Accepts the literals TRUE and FALSE or a parameter of boolean type. On any other token it
    // returns null without advancing, so callers need no Restore after it.
    if (IsWord(rwTrue) || IsWord(rwFalse)) {
        auto c = std::make_unique<TORQExprNodeConst>();
        c->Value.SetAsBoolean(IsWord(rwTrue));
        Advance();
        return c;
    }
    if (IsParamOfType(IsLogicalType)) {
        // The node holds a copy of the parameter's current value and is bound to the parameter
        // through the lexer's parameter bindings.
        auto c = ConstOf(*FToken.ParamValue);
        c->BindToParameter(FLexer.ParamBindings(), FToken.ParamValue);
        Advance();
        return c;
    }
    return nullptr;
}

TORQExprNodePtr TORQExprParser::NullConstant() {
    // A NULL literal is typed integer. A null parameter keeps its own type and falls back to
    // integer when that type is 0. MakeComparison depends on this typing: it rewrites "field =
    // NULL" into IS NULL only for text and date types.
    if (IsWord(rwNull)) {
        auto c = std::make_unique<TORQExprNodeConst>();
        c->Value.Clear(bdtInteger);
        Advance();
        return c;
    }
    if (FToken.Kind == tktParameter && FToken.ParamValue && FToken.ParamValue->IsNull()) {
        auto c = std::make_unique<TORQExprNodeConst>();
        const uint8_t t = FToken.ParamValue->DataType();
        c->Value.Clear(t != 0 ? t : uint8_t{bdtInteger});
        c->BindToParameter(FLexer.ParamBindings(), FToken.ParamValue);
        Advance();
        return c;
    }
    return nullptr;
}

// The alternatives are tried in order: a boolean constant, EXISTS, a left value followed by a
// predicate, a parenthesised condition, and finally the bare value.
TORQExprNodePtr TORQExprParser::PredicateOrGroup() {
    const int32_t start = Save();
    // Tried first so that TRUE and FALSE stand as conditions themselves and are not taken as the
    // start of a left operand.
    if (TORQExprNodePtr c = BooleanConstant()) return c;
    // EXISTS is a reserved word: no left operand can start there.
    if (IsWord(rwExists)) return Exists();

    TORQExprNodePtr left = ValueOrSubquery();
    // Kept so that the bare-value fallback can resume right after the left operand without reading
    // it again.
    int32_t afterLeft = Save();
    if (left) {
        if (TORQExprNodePtr node = PredicateTail(left)) return node;
        // PredicateTail rewinds to just after the left operand whenever it fails, so this is the
        // same position as before.
        afterLeft = Save();
    }
    // A parenthesised condition; its closing token must be ")".
    Restore(start);
    // Runs after a left operand has been read but no predicate followed it. The input is parsed
    // again from its start as "(condition)", for example "(a = 1 OR b = 2)".
    if (IsLeft()) {
        Advance();
        TORQExprNodePtr inner = SearchCondition();
        if (inner && IsRight()) {
            Advance();
            return inner;
        }
    }
    // A bare value stands as a condition (the predicate alternatives, tried again here,
    // would fail again).
    if (left) {
        Restore(afterLeft);
        return left;
    }
    Restore(start);
    return nullptr;
}

// Left is moved into a node only when a predicate is built. Every path that returns null rewinds
// to afterLeft and leaves Left intact, which lets PredicateOrGroup fall back to returning Left
// itself.
TORQExprNodePtr TORQExprParser::PredicateTail(TORQExprNodePtr& Left) {
    const int32_t afterLeft = Save();
    if (const uint8_t op = ComparisonOperator(FToken)) {
        Advance();
        const int32_t afterOperator = Save();
        // Quantified comparison.
        uint8_t quantifier = IsWord(rwAll) ? 1 : (IsWord(rwAny) || IsWord(rwSome)) ? 2 : 0;
        if (quantifier != 0) {
            Advance();
            if (TORQExprNodePtr sub = Subquery(1, 0)) {
                return std::make_unique<TORQExprNodeComparison>(
                    op, FOwner.CaseInsensitive ? 1 : 0, FOwner.PartialCompare ? 1 : 0, std::move(Left),
                    std::move(sub), FOwner.RawCompare ? 1 : 0, quantifier);
            }
            // ALL, ANY or SOME with no subquery after it is not taken as a quantifier. Parsing
            // rewinds to just after the operator and reads an ordinary right operand.
            Restore(afterOperator);
        }
        if (TORQExprNodePtr right = ValueOrSubquery()) return MakeComparison(op, std::move(Left), std::move(right));
        Restore(afterLeft);
        return nullptr;
    }

    // The NOT read here applies to LIKE, BETWEEN and IN. When none of them follows, the NOT is
    // given back by the final Restore.
    const bool negated = IsWord(rwNot);
    if (negated) Advance();

    if (IsWord(rwLike)) {
        Advance();
        TORQExprNodePtr pattern = ValueOrSubquery();
        if (!pattern) {
            Restore(afterLeft);
            return nullptr;
        }
        // The escape character comes from a parameter's value or from the token text. It must be
        // exactly one character, so a null parameter, which gives an empty text, raises the length
        // error.
        if (IsWord(rwEscape)) {
            Advance();
            std::string escape = FToken.Kind == tktParameter && FToken.ParamValue
                                     ? (FToken.ParamValue->IsNull() ? std::string() : FToken.ParamValue->GetAsString())
                                     : FToken.Text;
            if (escape.size() != 1)
                RaiseAt(20294, "Invalid escape character length (should be a single character) at line %d, column %d");
            Advance();
            // When ESCAPE is given, the pattern stays a LIKE node. The prefix rewrite in MakeLike
            // is not applied here.
            auto node = std::make_unique<TORQExprNodeBoolean>(negated ? doNotLike : doLike,
                                                              FOwner.CaseInsensitive ? 1 : 0, 0, std::move(Left),
                                                              std::move(pattern));
            node->EscapeText = escape;
            return node;
        }
        return MakeLike(negated, std::move(Left), std::move(pattern));
    }

    // "NOT IS" is not read as a predicate. "IS TRUE" and similar forms rewind so that TruthTest
    // reads them; only "IS [NOT] NULL" is handled here.
    if (IsWord(rwIs) && !negated) {
        Advance();
        const bool isNot = IsWord(rwNot);
        if (isNot) Advance();
        if (IsWord(rwNull)) {
            Advance();
            return std::make_unique<TORQExprNodeBoolean>(isNot ? doIsNotNull : doIsNull, 1, 0, std::move(Left));
        }
        Restore(afterLeft);
        return nullptr;
    }

    if (IsWord(rwBetween)) {
        Advance();
        TORQExprNodePtr low = ValueOrSubquery();
        // Once the high bound has been read, the predicate ends. In "x BETWEEN 1 AND 5 AND y" the
        // second AND is therefore left for Conjunction.
        if (low && IsWord(rwAnd)) {
            Advance();
            if (TORQExprNodePtr high = ValueOrSubquery())
                return std::make_unique<TORQExprNodeBoolean>(negated ? doNotBetween : doBetween, 1, 0,
                                                             std::move(Left), std::move(low), std::move(high));
        }
        Restore(afterLeft);
        return nullptr;
    }

    if (IsWord(rwIn)) {
        Advance();
        if (!IsLeft()) {
            Restore(afterLeft);
            return nullptr;
        }
        Advance();
        // "IN (SELECT ...)" becomes a two-child node with the subquery. Its closing ")" is read
        // only when it is there.
        if (IsWord(rwSelect)) {
            TORQExprNodePtr sub = MakeSubquery(1, 0);
            if (IsRight()) Advance();
            return std::make_unique<TORQExprNodeBoolean>(negated ? doNotIn : doIn, 1, 0, std::move(Left),
                                                         std::move(sub));
        }
        // In the list form each member is a child after Left. "IN ()" gives a node that holds only
        // the left operand.
        auto node = std::make_unique<TORQExprNodeBoolean>(negated ? doNotIn : doIn, 1, 0, std::move(Left));
        while (!IsRight()) {
            TORQExprNodePtr item = Value();
            // An item that is not a value ends the parse: skipping it would lose a
            // list member, and a list that never reaches ")" must not loop.
            if (!item) RaiseFound(30068, "Value expected, but '%s' found at line %d, column %d");
            node->AddChild(std::move(item));
            if (IsComma()) Advance();
        }
        // Reads the ")" that ended the loop.
        Advance();
        return node;
    }

    Restore(afterLeft);
    return nullptr;
}

TORQExprNodePtr TORQExprParser::Exists() {
    // Reads EXISTS and then any number of "(" before the query; for "EXISTS ((SELECT ...))",
    // opened is 2. Exactly that many ")" must follow the query, or an error is raised.
    Advance();
    int32_t opened = 0;
    while (IsLeft()) {
        Advance();
        ++opened;
    }
    // Flags 0, 0: the query is neither scalar nor single-row, since EXISTS only tests whether rows
    // exist.
    TORQExprNodePtr sub = MakeSubquery(0, 0);
    for (int32_t i = 0; i < opened; ++i) {
        if (!IsRight()) RaiseAt(30492, "Missing symbol ')' at line %d, column %d");
        Advance();
    }
    return std::make_unique<TORQExprNodeBoolean>(doExists, 1, 0, std::move(sub));
}

// A subquery is tried first. When an arithmetic or concatenation operator follows it, as in
// "(SELECT MAX(X) FROM T) + 1", the subquery is dropped and the whole text is read as one value.
// The bare subquery is the last resort.
TORQExprNodePtr TORQExprParser::ValueOrSubquery() {
    const int32_t start = Save();
    if (TORQExprNodePtr sub = Subquery(1, 1)) {
        if (!IsOp("+") && !IsOp("-") && !IsOp("*") && !IsOp("/") && !IsOp("%") && !IsOp("||")) return sub;
        // The subquery is an operand of arithmetic or concatenation: the value rule reads
        // the whole expression, the subquery among its primaries, so that nothing after
        // it is left unread.
        sub.reset();
        Restore(start);
        if (TORQExprNodePtr value = Value()) return value;
        Restore(start);
        return Subquery(1, 1);
    }
    // NullConstant does not advance when it fails, so Value starts from the same token.
    if (TORQExprNodePtr null = NullConstant()) return null;
    return Value();
}

// Reads "(" ... "(" SELECT ... ")" ... ")" as one subquery. IsScalar and IsSingleRow are passed
// unchanged to the node. Failures are recorded under fmSubquery so that later attempts at the same
// position fail at once.
TORQExprNodePtr TORQExprParser::Subquery(uint8_t IsScalar, uint8_t IsSingleRow) {
    const int32_t start = Save();
    if (KnownToFail(start, fmSubquery)) return nullptr;
    int32_t opened = 0;
    while (IsLeft()) {
        Advance();
        ++opened;
    }
    if (!IsWord(rwSelect)) {
        // Every "(" of the run leads to the same token: none of them starts a subquery.
        for (int32_t p = start; p <= start + opened; ++p) MarkFailed(p, fmSubquery);
        Restore(start);
        return nullptr;
    }
    TORQExprNodePtr node = MakeSubquery(IsScalar, IsSingleRow);
    // Each "(" of the run closes right after the query; otherwise the query is an
    // operand inside them ("((SELECT ...) + 1)"), which the value rule reads.
    for (int32_t i = 0; i < opened; ++i) {
        if (!IsRight()) {
            node.reset();
            // Only start is marked. A shorter run that begins later, such as the inner "(" of
            // "((SELECT ...) + 1)", does close after the query and must stay open to parsing.
            MarkFailed(start, fmSubquery);
            Restore(start);
            return nullptr;
        }
        Advance();
    }
    return node;
}

// The subquery node reads its own tokens from the shared lexer. The parser's copy of the current
// token therefore has to be refreshed afterwards, or it would still show the token that came
// before the query.
TORQExprNodePtr TORQExprParser::MakeSubquery(uint8_t IsScalar, uint8_t IsSingleRow) {
    if (!FAllowSubqueries)
        RaiseFound(30940, "Subquery not allowed in a filter, default or locate condition: '%s' found at line %d, "
                          "column %d");
    if (!HasSubqueryFactory()) RaiseFound(30900, "Subqueries are not available: '%s' found at line %d, column %d");
    // A subquery's operators run once: a statement holding one is parsed for every run.
    FLexer.ParamBindings()->HoldsSubquery = true;
    auto node = std::make_unique<TORQExprNodeSubquery>(IsScalar, FLexer, FQuery, IsSingleRow);
    FLexer.GetCurrentToken(FToken);
    return node;
}

// Builds a comparison node. Along the way it strips partial-match markers, rewrites "field = typed
// NULL" into a null test, and decides whether the raw flag is set.
TORQExprNodePtr TORQExprParser::MakeComparison(uint8_t Operator, TORQExprNodePtr Left, TORQExprNodePtr Right) {
    uint8_t partial = 0;
    if (FOwner.PartialCompare) {
        // Both sides are stripped; the two calls are kept apart so that the first one's result
        // cannot skip the second. Example: "NAME = 'Sm*'" compares NAME with 'Sm', and partial is
        // 1.
        const bool a = DropPartialMarker(Left.get());
        const bool b = DropPartialMarker(Right.get());
        if (a || b) partial = 1;
    }
    TORQExprNodeConst* lc = AsConst(Left.get());
    TORQExprNodeConst* rc = AsConst(Right.get());
    const bool lf = IsFieldNode(Left.get()), rf = IsFieldNode(Right.get());

    // A typed Null compared for (in)equality with a field is IS [NOT] NULL.
    if (Operator == doEqual || Operator == doNotEqual) {
        // Example: "DATEFIELD = :p", where :p is a null date parameter, becomes IsNull(DATEFIELD).
        // A bare NULL literal is typed integer and stays a comparison.
        TORQExprNodeConst* c = lf ? rc : rf ? lc : nullptr;
        if (c != nullptr && c->Value.IsNull() &&
            (IsStringType(c->Value.DataType()) || IsDateTimeType(c->Value.DataType()))) {
            TORQExprNodePtr field = lf ? std::move(Left) : std::move(Right);
            return std::make_unique<TORQExprNodeBoolean>(Operator == doEqual ? doIsNull : doIsNotNull, 1, 0,
                                                         std::move(field));
        }
    }

    // Raw comparison (Null is false) unless a field meets a text, date or Null constant,
    // or a text constant meets an operand whose value is unknown while parsing.
    auto textDateOrNull = [](TORQExprNodeConst* c) {
        return c != nullptr && (c->Value.IsNull() || IsStringType(c->Value.DataType()) ||
                                IsDateTimeType(c->Value.DataType()));
    };
    auto nullAtParse = [](TORQExprNodeConst* c) { return c == nullptr || c->Value.IsNull(); };
    auto textConst = [](TORQExprNodeConst* c) { return c != nullptr && IsStringType(c->Value.DataType()); };
    bool raw = true;
    // Example: 1 = 2 keeps raw set to 1. FIELD = 'abc' and 'abc' = FIELD clear it. 'abc' =
    // UPPER(X) also clears it, because a non-constant side counts as unknown at parse time.
    if ((lf && textDateOrNull(rc)) || (rf && textDateOrNull(lc))) raw = false;
    if ((textConst(lc) && nullAtParse(rc)) || (textConst(rc) && nullAtParse(lc))) raw = false;

    return std::make_unique<TORQExprNodeComparison>(Operator, FOwner.CaseInsensitive ? 1 : 0, partial,
                                                    std::move(Left), std::move(Right), raw ? 1 : 0);
}

// Turns LIKE with a constant pattern ending in "%" into a partial equality comparison. Example:
// "NAME LIKE 'Sm%'" becomes NAME = 'Sm' with partial set and raw clear, and NOT LIKE becomes
// not-equal.
TORQExprNodePtr TORQExprParser::MakeLike(bool Negated, TORQExprNodePtr Left, TORQExprNodePtr Pattern) {
    TORQExprNodeConst* c = AsConst(Pattern.get());
    if (c != nullptr && c->EndsWithPercent()) {
        // 'ABC%' is the prefix comparison an index can serve; a '_' in the prefix is a
        // wildcard that the comparison would take literally, so such patterns stay LIKE.
        const bool underscore = c->Value.IsWideString() ? c->Value.GetAsWideString().find(u'_') != std::u16string::npos
                                                        : c->Value.GetAsString().find('_') != std::string::npos;
        if (!underscore) {
            c->DropLastChar();
            return std::make_unique<TORQExprNodeComparison>(Negated ? doNotEqual : doEqual,
                                                            FOwner.CaseInsensitive ? 1 : 0, 1, std::move(Left),
                                                            std::move(Pattern), 0);
        }
    }
    // Patterns that are not constants, or that contain "_", stay LIKE nodes.
    return std::make_unique<TORQExprNodeBoolean>(Negated ? doNotLike : doLike, FOwner.CaseInsensitive ? 1 : 0, 0,
                                                 std::move(Left), std::move(Pattern));
}

// ---------------------------------------------------------------------------------
// Values

TORQExprNodePtr TORQExprParser::Value() {
    // Alternatives are tried in this order: pure arithmetic, date arithmetic, a date function,
    // concatenation or a single operand, boolean and null constants, and MimeToBin. A failed
    // alternative may already have consumed tokens, which is why each one is followed by a
    // Restore. The last three do not advance when they fail.
    const int32_t start = Save();
    if (KnownToFail(start, fmValue)) return nullptr;
    TORQParseDepth depth(FLexer, FToken);
    if (TORQExprNodePtr n = Sum()) return n;
    Restore(start);
    if (TORQExprNodePtr n = DateArithmetic()) return n;
    Restore(start);
    if (TORQExprNodePtr n = DateFunction(true)) return n;
    Restore(start);
    if (TORQExprNodePtr n = ConcatenationOrOperand()) return n;
    Restore(start);
    if (TORQExprNodePtr n = BooleanConstant()) return n;
    if (TORQExprNodePtr n = NullConstant()) return n;
    if (IsWord(rwMimeToBin)) return MimeToBin();
    // Recording the failure means that later calls to Value at this position return null without
    // parsing again.
    MarkFailed(start, fmValue);
    return nullptr;
}

// "a - b + 2" becomes Add[a, Neg(b), 2]. The loop does not consume the sign itself, because Term,
// through Unary and Signs, reads it as the sign of the next term.
TORQExprNodePtr TORQExprParser::Sum() {
    TORQExprNodePtr tree = Term();
    if (!tree) return nullptr;
    if (IsOp("+") || IsOp("-")) {
        auto sum = std::make_unique<TORQExprNodeArithmetic>(doAdd, std::move(tree));
        // The sign belongs to the next term: "a - b" is sum [a, negation(b)].
        while (IsOp("+") || IsOp("-")) {
            TORQExprNodePtr next = Term();
            // A trailing operator with no term after it fails the whole sum, and the caller
            // rewinds.
            if (!next) return nullptr;
            sum->AddChild(std::move(next));
        }
        tree = std::move(sum);
    }
    // A "||" makes the whole chain a concatenation, read by its own rule.
    if (IsOp("||")) return nullptr;
    return tree;
}

TORQExprNodePtr TORQExprParser::Term() {
    // "a * b / c" becomes Div(Mul(a, b), c). Only binary nodes are built here, unlike the n-ary
    // sum.
    TORQExprNodePtr tree = Unary();
    if (!tree) return nullptr;
    TORQParseDepth chain(FLexer);
    while (IsOp("*") || IsOp("/") || IsOp("%")) {
        chain.Enter(FToken);  // each operator is a level of the left-deep tree
        const uint8_t op = IsOp("*") ? doMultiply : IsOp("/") ? doDivide : doModulo;
        Advance();
        TORQExprNodePtr next = Unary();
        // A missing right factor fails the whole term; the tokens already read are rewound by the
        // caller.
        if (!next) return nullptr;
        tree = std::make_unique<TORQExprNodeArithmetic>(op, std::move(tree), std::move(next));
    }
    return tree;
}

// Reads any run of "+" and "-" and reports whether the number of "-" is odd. Example: "- - + x"
// gives false.
bool TORQExprParser::Signs() {
    bool negated = false;
    for (; IsOp("+") || IsOp("-"); Advance())
        if (IsOp("-")) negated = !negated;
    return negated;
}

TORQExprNodePtr TORQExprParser::Unary() {
    // Signs stack, and the operator of a sum is read here as its term's sign: "a - - 1"
    // is sum [a, 1], "a + + b" sum [a, b].
    const bool negated = Signs();
    TORQExprNodePtr factor = Factor();
    if (!factor) return nullptr;
    // The sign is applied as a Negate wrapper around the factor; no constant is negated during
    // parsing.
    return negated ? Negate(std::move(factor)) : std::move(factor);
}

TORQExprNodePtr TORQExprParser::Factor() {
    // If Primary fails, the same position is read as a numeric function such as ABS or POSITION.
    const int32_t start = Save();
    TORQExprNodePtr node = Primary();
    if (!node) {
        Restore(start);
        node = NumericFunction();
    }
    // Texts and dates are no factors: the concatenation rule reads them.
    if (TORQExprNodeConst* c = AsConst(node.get()); c != nullptr && !IsNumericType(c->Value.DataType())) return nullptr;
    return node;
}

TORQExprNodePtr TORQExprParser::Primary() {
    const int32_t start = Save();
    // Memoised under fmPrimary, like Value, so a primary that failed at a position is not parsed
    // there again.
    if (KnownToFail(start, fmPrimary)) return nullptr;
    if (TORQExprNodePtr n = PrimaryAlternatives()) return n;
    Restore(start);
    MarkFailed(start, fmPrimary);
    return nullptr;
}

TORQExprNodePtr TORQExprParser::PrimaryAlternatives() {
    // Alternatives are tried in this order: a constant, a field, an aggregate, a subquery, CASE,
    // COALESCE, a parenthesised value and CAST. The subquery comes before the parenthesised value
    // so that "(SELECT" is read as a query.
    const int32_t start = Save();
    if (TORQExprNodePtr n = Constant()) return n;
    Restore(start);
    if (TORQExprNodePtr n = FieldReference()) return n;
    Restore(start);
    // FieldReference turns down reserved words, so COUNT, SUM and the other aggregate names reach
    // this test.
    if (IsWord(rwCount) || IsWord(rwSum) || IsWord(rwAvg) || IsWord(rwMin) || IsWord(rwMax)) return Aggregate();
    if (TORQExprNodePtr n = Subquery(1, 0)) return n;
    if (IsWord(rwCase)) return Case();
    if (IsWord(rwCoalesce)) return Coalesce();
    // "( value )" is accepted only when ")" follows the value. Otherwise parsing rewinds so that
    // the "(" can be read some other way.
    if (IsLeft()) {
        Advance();
        TORQExprNodePtr inner = Value();
        if (inner && IsRight()) {
            Advance();
            return inner;
        }
        Restore(start);
    }
    if (IsWord(rwCast)) return Cast();
    return nullptr;
}

// The node is built in advance and dropped on every path that returns null. In that case no token
// has been consumed, except where DateLiteral takes over.
TORQExprNodePtr TORQExprParser::Constant() {
    auto c = std::make_unique<TORQExprNodeConst>();
    switch (FToken.Kind) {
        case tktInt: {
            int64_t v = 0;
            if (classlib::TryStrToInt64(FToken.Text, v)) {
                // Example: 42 becomes an integer. 3000000000 is outside the two bounds and becomes
                // a large integer.
                if (v > -2147483647 && v < 2147483647) c->Value.SetAsInteger(static_cast<int32_t>(v));
                else c->Value.SetAsLargeInt(v);
            } else {
                // Beyond 64 bits the number is still a number.
                double d = 0;
                // A literal too long for 64 bits, such as a 20-digit number, becomes a double.
                if (!classlib::TryStrToFloat(FToken.Text, d)) return nullptr;
                c->Value.SetAsDouble(d);
            }
            break;
        }
        case tktFloat: {
            double d = 0;
            if (!classlib::TryStrToFloat(FToken.Text, d)) return nullptr;
            c->Value.SetAsDouble(d);
            break;
        }
        case tktQuotedString: c->Value.SetAsString(FToken.Text); break;
        // Only numeric, text and blob parameters are read here. Boolean, date and null parameters
        // are taken by BooleanConstant, DateFunction and NullConstant.
        case tktParameter:
            if (!FToken.ParamValue || !(IsNumericType(FToken.ParamValue->DataType()) ||
                                        IsStringOrBlobType(FToken.ParamValue->DataType())))
                return nullptr;
            c->Value.Assign(*FToken.ParamValue, true);
            c->BindToParameter(FLexer.ParamBindings(), FToken.ParamValue);
            break;
        case tktReservedWord:
            if (IsWord(rwDate) || IsWord(rwTime) || IsWord(rwTimestamp)) return DateLiteral();
            return nullptr;
        default: return nullptr;
    }
    // A single Advance covers every case that ends in break. DateLiteral does its own advancing.
    Advance();
    return c;
}

// Reads NAME or TABLE.NAME; for "T.NAME", table is "T" and name is "NAME". A reserved first word,
// or a "(" after the name, means it is not a field, and the caller rewinds the tokens read.
TORQExprNodePtr TORQExprParser::FieldReference() {
    const bool reserved = FToken.Kind == tktReservedWord;
    if (!(FToken.Kind == tktString || FToken.Kind == tktBracketedString || reserved)) return nullptr;
    if (FToken.Kind == tktString && IsOperatorText(FToken.Text)) return nullptr;
    std::string table;
    std::string name = FToken.Text;
    Advance();
    if (FToken.Kind == tktDot) {
        Advance();
        table = std::move(name);
        name = FToken.Text;
        Advance();
    }
    // The "(" check keeps a function call such as "FOO(1)" from being taken as a field named FOO.
    if (reserved || IsLeft()) return nullptr;
    return std::make_unique<TORQExprNodeField>(FOwner.FCursor, table, name);
}

TORQExprNodePtr TORQExprParser::DateFunction(bool WithParameters) {
    uint8_t op = 0;
    // NOW, SYSDATE and CURRENT_TIMESTAMP all build the same node, and none of these words is
    // followed by parentheses.
    if (IsWord(rwNow) || IsWord(rwSysDate) || IsWord(rwCurrentTimestamp)) op = doCurrentTimestamp;
    else if (IsWord(rwCurrentDate)) op = doCurrentDate;
    else if (IsWord(rwCurrentTime)) op = doCurrentTime;
    if (op != 0) {
        Advance();
        return std::make_unique<TORQExprNodeDateFunction>(op);
    }
    if (IsWord(rwToDate)) return ToDate();
    // With WithParameters false, only date functions and TODATE count. The "operand - date" form
    // of DateArithmetic passes false.
    if (WithParameters && IsParamOfType(IsDateTimeType)) {
        auto c = ConstOf(*FToken.ParamValue);
        c->BindToParameter(FLexer.ParamBindings(), FToken.ParamValue);
        Advance();
        return c;
    }
    return nullptr;
}

// Three forms are accepted: date ± value, operand - date, and a parenthesised date arithmetic.
// Failures are memoised under fmDateArithmetic.
TORQExprNodePtr TORQExprParser::DateArithmetic() {
    const int32_t start = Save();
    if (KnownToFail(start, fmDateArithmetic)) return nullptr;
    TORQParseDepth depth(FLexer, FToken);
    // date + value, date - value
    if (TORQExprNodePtr date = DateFunction(true)) {
        if (IsOp("+") || IsOp("-")) {
            const bool plus = IsOp("+");
            Advance();
            // Value reads the whole rest of the expression, so "NOW + 1 * 2" is NOW plus (1 * 2).
            // "CURRENT_DATE - 7" becomes Add[CurrentDate, Neg(7)].
            if (TORQExprNodePtr value = Value()) {
                TORQExprNodePtr second = plus ? TORQExprNodePtr(std::make_unique<TORQExprNodeArithmetic>(
                                                    doAdd, std::move(value)))
                                              : Negate(std::move(value));
                return std::make_unique<TORQExprNodeArithmetic>(doAdd, std::move(date), std::move(second));
            }
        }
    }
    Restore(start);
    // operand - date
    if (TORQExprNodePtr operand = ConcatenationOrOperand()) {
        if (IsOp("-")) {
            Advance();
            if (TORQExprNodePtr date = DateFunction(false))
                return std::make_unique<TORQExprNodeArithmetic>(doAdd, std::move(operand), Negate(std::move(date)));
        }
    }
    Restore(start);
    // ( date arithmetic ), only where "(" stands
    if (IsLeft()) {
        Advance();
        if (TORQExprNodePtr inner = DateArithmetic()) {
            // Once date arithmetic has been read inside "(", a missing ")" is an error and not a
            // reason to rewind.
            if (!IsRight()) RaiseExpected(30501, ")");
            Advance();
            return inner;
        }
    }
    Restore(start);
    MarkFailed(start, fmDateArithmetic);
    return nullptr;
}

// Here "+" joins texts just as "||" does. Example: "'a' || NAME + 'b'" becomes Concat['a', NAME,
// 'b']. Value reaches this rule after Sum fails, for instance because Factor rejects text
// constants.
TORQExprNodePtr TORQExprParser::ConcatenationOrOperand() {
    TORQExprNodePtr first = Operand();
    if (!first || !(IsOp("||") || IsOp("+"))) return first;
    auto node = std::make_unique<TORQExprNodeStringFunction>(doConcat, std::move(first));
    while (IsOp("||") || IsOp("+")) {
        Advance();
        // Signs after the operator are the next operand's ("'x' || - a"); an operator
        // with no operand after it is no concatenation at all.
        const bool negated = Signs();
        TORQExprNodePtr next = Operand();
        if (!next) return nullptr;
        node->AddChild(negated ? Negate(std::move(next)) : std::move(next));
    }
    return node;
}

TORQExprNodePtr TORQExprParser::Operand() {
    // Operands are primaries, string functions or date functions, tried in that order and memoised
    // under fmOperand.
    const int32_t start = Save();
    if (KnownToFail(start, fmOperand)) return nullptr;
    if (TORQExprNodePtr n = Primary()) return n;
    Restore(start);
    if (TORQExprNodePtr n = StringFunction()) return n;
    Restore(start);
    if (TORQExprNodePtr n = DateFunction(true)) return n;
    Restore(start);
    MarkFailed(start, fmOperand);
    return nullptr;
}

// ---------------------------------------------------------------------------------
// Aggregates, CAST, CASE, COALESCE

TORQExprNodePtr TORQExprParser::Aggregate() {
    // COUNT(*) is handled first. For any other COUNT, parsing rewinds to the word, and the general
    // form below reads it, since op starts as doCount.
    const int32_t start = Save();
    if (IsWord(rwCount)) {
        Advance();
        if (IsLeft()) {
            Advance();
            if (IsOp("*")) {
                Advance();
                if (!IsRight()) RaiseExpected(30073, ")");
                Advance();
                return std::make_unique<TORQExprNodeAggregated>(doCountStar);
            }
        }
        Restore(start);
    }
    uint8_t op = doCount;
    if (IsWord(rwSum)) op = doSum;
    else if (IsWord(rwAvg)) op = doAvg;
    else if (IsWord(rwMin)) op = doMin;
    else if (IsWord(rwMax)) op = doMax;
    Advance();
    uint8_t distinct = 0;
    // DISTINCT is accepted either before the "(" or inside it. Both set the same flag.
    if (IsWord(rwDistinct)) {
        distinct = 1;
        Advance();
    }
    if (!IsLeft()) RaiseExpected(30074, "(");
    Advance();
    // DISTINCT is also read inside the parentheses: COUNT(DISTINCT STATION).
    if (IsWord(rwDistinct)) {
        distinct = 1;
        Advance();
    }
    // After the function word, a missing "(", argument or ")" raises an error; the aggregate is
    // not abandoned.
    TORQExprNodePtr argument = Value();
    if (!argument) RaiseArgument(30102, DataOperatorName(op));
    if (!IsRight()) RaiseExpected(30075, ")");
    Advance();
    return std::make_unique<TORQExprNodeAggregated>(op, std::move(argument), distinct);
}

TORQExprNodePtr TORQExprParser::Cast() {
    // Reads CAST ( value [, | AS] TYPE [(size)] ). If "(" or the value is missing, parsing rewinds
    // to CAST and null is returned.
    const int32_t start = Save();
    Advance();
    if (!IsLeft()) {
        Restore(start);
        return nullptr;
    }
    Advance();
    TORQExprNodePtr value = NullConstant();
    if (value) {
        Advance();  // the token after NULL is taken as the separator
    } else {
        value = Value();
        if (!value) {
            Restore(start);
            return nullptr;
        }
    }
    // The separator may be a comma, AS or nothing at all.
    if (IsComma() || IsWord(rwAs)) Advance();
    // Example: "CAST(X AS VARCHAR(10))" looks up "VARCHAR", and the size is the Sum 10.
    const uint8_t type = AdvancedTypeByName(FToken.Text);
    if (!IsComparableAdvancedType(type))
        RaiseNativeFmt(30077, "Cannot convert an expression to specified type: '%s'", {AdvancedFieldTypeName(type)});
    Advance();
    TORQExprNodePtr size;
    if (IsLeft()) {
        Advance();
        size = Sum();
        // The size's own ")" is checked, not skipped: "VARCHAR(10 X)" is no size.
        if (!size || !IsRight()) RaiseExpected(30465, ")");
        Advance();
    }
    if (!IsRight()) RaiseExpected(30076, ")");
    Advance();
    return std::make_unique<TORQExprNodeCast>(std::move(value), std::move(size), type);
}

TORQExprNodePtr TORQExprParser::Case() {
    // A WHEN right after CASE starts the searched form, whose conditions are read with
    // SearchCondition. Otherwise the simple form reads an input value and compares it with each
    // WHEN value.
    Advance();
    if (IsWord(rwWhen)) {
        auto node = std::make_unique<TORQExprNodeCase>();
        do {
            Expect(IsWord(rwWhen), 30473, "WHEN");
            Advance();
            TORQExprNodePtr condition = SearchCondition();
            if (!condition)
                RaiseFound(30474, "Search Condition for CASE function expected, but '%s' found at line %d, column %d");
            node->AddWhen(std::move(condition));
            // The current token is loaded again from the lexer after each part of the searched
            // form, before the next keyword is checked.
            FLexer.GetCurrentToken(FToken);
            Expect(IsWord(rwThen), 30475, "THEN");
            Advance();
            TORQExprNodePtr result = Value();
            if (!result)
                RaiseFound(30476, "When Expression for CASE function expected, but '%s' found at line %d, column %d");
            node->AddThen(std::move(result));
            FLexer.GetCurrentToken(FToken);
        } while (IsWord(rwWhen));
        if (IsWord(rwElse)) {
            Advance();
            TORQExprNodePtr otherwise = Value();
            if (!otherwise)
                RaiseFound(30477,
                           "'Else Result Expression' for CASE function expected, but '%s' found at line %d, column %d");
            node->SetElse(std::move(otherwise));
            FLexer.GetCurrentToken(FToken);
        }
        Expect(IsWord(rwEnd), 30478, "END");
        Advance();
        return node;
    }
    // Simple form: "CASE X WHEN 1 THEN 'a' ELSE 'b' END". At least one WHEN is required, because
    // the loop first expects that word.
    TORQExprNodePtr input = Value();
    if (!input) RaiseFound(30467, "Input expression for CASE function expected, but '%s' found at line %d, column %d");
    auto node = std::make_unique<TORQExprNodeCase>(std::move(input));
    do {
        Expect(IsWord(rwWhen), 30468, "WHEN");
        Advance();
        TORQExprNodePtr when = Value();
        if (!when)
            RaiseFound(30469, "When Expression for CASE function expected, but '%s' found at line %d, column %d");
        node->AddWhen(std::move(when));
        Expect(IsWord(rwThen), 30470, "THEN");
        Advance();
        TORQExprNodePtr result = Value();
        if (!result)
            RaiseFound(30469, "When Expression for CASE function expected, but '%s' found at line %d, column %d");
        node->AddThen(std::move(result));
    } while (IsWord(rwWhen));
    if (IsWord(rwElse)) {
        Advance();
        TORQExprNodePtr otherwise = Value();
        if (!otherwise)
            RaiseFound(30471,
                       "'Else Result Expression' for CASE function expected, but '%s' found at line %d, column %d");
        node->SetElse(std::move(otherwise));
    }
    Expect(IsWord(rwEnd), 30472, "END");
    Advance();
    return node;
}

// Builds a case node from the argument list. "COALESCE()" raises the missing-arguments error, and
// an argument that is not a value raises an error before that check is reached.
TORQExprNodePtr TORQExprParser::Coalesce() {
    Advance();
    Expect(IsLeft(), 20275, "(");
    Advance();
    std::vector<TORQExprNodePtr> arguments;
    while (!IsRight()) {
        TORQExprNodePtr item = Value();
        // Not a value (a keyword, an empty place between commas, the end): an error,
        // never a skipped place or a loop.
        if (!item) RaiseFound(30068, "Value expected, but '%s' found at line %d, column %d");
        arguments.push_back(std::move(item));
        // The loop ends only at ")"; a non-value raises an error before the loop can repeat.
        if (IsComma()) Advance();
    }
    // Checked before the ")" is consumed, so the error points at that ")".
    if (arguments.empty()) RaiseAt(20276, "COALESCE arguments are missing at line %d, column %d");
    Advance();
    return std::make_unique<TORQExprNodeCase>(std::move(arguments));
}

// ---------------------------------------------------------------------------------
// Literals

TORQExprNodePtr TORQExprParser::DateLiteral() {
    // DATE, TIME and TIMESTAMP must be followed by a quoted text. A missing text raises the date
    // message for DATE and the time message for TIME and TIMESTAMP, each kind with its own code.
    const bool date = IsWord(rwDate), time = IsWord(rwTime);
    Advance();
    if (!IsQuoted()) {
        if (date) RaiseFound(20283, "Date string expected \"YYYY-MM-DD\", but found \"%s\" at line %d, column %d");
        RaiseFound(time ? 20285 : 20287, "Time string expected \"HH:MM:SS\", but found \"%s\" at line %d, column %d");
    }
    classlib::TDateTime value = 0;
    auto c = std::make_unique<TORQExprNodeConst>();
    if (date) {
        // Example: DATE '2000-01-31' is parsed by TryParseDate into a date value. A text it cannot
        // parse raises an error.
        if (!TryParseDate(FToken.Text, value)) RaiseExpected(20284, "YYYY-MM-DD");
        c->Value.SetAsDate(value);
    } else if (time) {
        if (!TryParseTime(FToken.Text, value)) RaiseExpected(20286, "HH:MM:SS");
        c->Value.SetAsTime(value);
    } else {
        if (!TryParseDateTime(FToken.Text, value)) RaiseExpected(20288, "YYYY-MM-DD");
        c->Value.SetAsDateTime(value);
    }
    Advance();
    return c;
}

// ---------------------------------------------------------------------------------
// Numeric and system functions (factors)

TORQExprNodePtr TORQExprParser::NumericFunction() {
    // Named functions are dispatched first. ROWNUM takes no parentheses.
    if (IsWord(rwPos) || IsWord(rwPosition)) return Position();
    if (IsWord(rwExtract)) return Extract();
    if (IsWord(rwLength)) return Length();
    if (IsWord(rwLastAutoinc)) return LastAutoinc();
    if (IsWord(rwRowNum)) {
        Advance();
        return std::make_unique<TORQExprNodeSystem>(doRowNum, 0, "", "", "", "");
    }
    if (FToken.Kind != tktReservedWord || FToken.ReservedWordCode < rwAbs || FToken.ReservedWordCode > rwSqrt)
        return nullptr;
    // Reserved-word codes and operator codes are matched by offset. The word at rwAbs maps to
    // doAbs, the next word to doAbs + 1, and so on, so both lists must stay in the same order.
    const uint8_t op = static_cast<uint8_t>(doAbs + (FToken.ReservedWordCode - rwAbs));
    if (op == doPower) return Power();
    if (op == doRound) return Round();
    // The word's own text from ReservedWords is used as the function name in error messages.
    return OneArgument(op, ReservedWords[FToken.ReservedWordCode]);
}

TORQExprNodePtr TORQExprParser::OneArgument(uint8_t Operator, std::string_view Name) {
    Advance();
    Expect(IsLeft(), 20261, "(");
    Advance();
    // The argument is a Sum, so a text or a concatenation is not accepted here.
    TORQExprNodePtr x = Sum();
    if (!x) RaiseArgument(20262, Name);
    Expect(IsRight(), 20263, ")");
    Advance();
    return std::make_unique<TORQExprNodeArithmetic>(Operator, std::move(x));
}

TORQExprNodePtr TORQExprParser::Power() {
    Advance();
    Expect(IsLeft(), 20264, "(");
    Advance();
    // Reads POWER(x, y); both arguments are Sums and the comma is required.
    TORQExprNodePtr x = Sum();
    if (!x) RaiseArgument(20265, "POWER");
    if (!IsComma()) RaiseAt(20267, "comma (\",\") expected but not found at line %d, column %d");
    Advance();
    TORQExprNodePtr y = Sum();
    if (!y) RaiseArgument(20268, "POWER");
    Expect(IsRight(), 20266, ")");
    Advance();
    return std::make_unique<TORQExprNodeArithmetic>(doPower, std::move(x), std::move(y));
}

TORQExprNodePtr TORQExprParser::Round() {
    Advance();
    Expect(IsLeft(), 30502, "(");
    Advance();
    TORQExprNodePtr x = Sum();
    if (!x) RaiseArgument(30503, "ROUND");
    // Reads ROUND(x [, digits [, mode]]); the children appear in that order.
    auto node = std::make_unique<TORQExprNodeArithmetic>(doRound, std::move(x));
    if (IsComma()) {
        Advance();
        TORQExprNodePtr digits = Sum();
        if (!digits) RaiseArgument(30504, "ROUND");
        node->AddChild(std::move(digits));
        if (IsComma()) {
            Advance();
            // Only the nine mode words: another word would round nothing, silently.
            if (FToken.Kind != tktReservedWord || FToken.ReservedWordCode < rwHalfEven ||
                FToken.ReservedWordCode > rwRndUp)
                RaiseArgument(30505, "ROUND");
            auto mode = std::make_unique<TORQExprNodeConst>();
            // The mode is stored as an integer constant holding the mode word's reserved-word
            // code.
            mode->Value.SetAsInteger(FToken.ReservedWordCode);
            node->AddChild(std::move(mode));
            Advance();
        }
    }
    Expect(IsRight(), 30506, ")");
    Advance();
    return node;
}

TORQExprNodePtr TORQExprParser::Position() {
    Advance();
    Expect(IsLeft(), 30078, "(");
    Advance();
    // Reads POS(sub, text) or POSITION(sub IN text). Both operands are read by
    // ConcatenationOrOperand, so a Sum is not accepted.
    TORQExprNodePtr sub = ConcatenationOrOperand();
    if (!sub) RaiseArgument(30079, "POS");
    if (!IsComma() && !IsWord(rwIn)) RaiseExpected(30080, ",' or 'IN");
    Advance();
    TORQExprNodePtr text = ConcatenationOrOperand();
    if (!text) RaiseArgument(30081, "POS");
    Expect(IsRight(), 30082, ")");
    Advance();
    return std::make_unique<TORQExprNodeStringFunction>(doPos, std::move(sub), std::move(text));
}

TORQExprNodePtr TORQExprParser::Length() {
    Advance();
    Expect(IsLeft(), 30083, "(");
    Advance();
    // The single argument may be a concatenation or an operand; "LENGTH()" raises the argument
    // error.
    TORQExprNodePtr text = ConcatenationOrOperand();
    if (!text) RaiseArgument(30085, "LENGTH");
    Expect(IsRight(), 30084, ")");
    Advance();
    return std::make_unique<TORQExprNodeStringFunction>(doLength, std::move(text));
}

TORQExprNodePtr TORQExprParser::Extract() {
    Advance();
    Expect(IsLeft(), 20277, "(");
    Advance();
    static constexpr std::string_view parts = "YEAR or MONTH or DAY or HOUR or MINUTE or SECOND";
    uint8_t part = 0;
    // Example: "EXTRACT(MONTH FROM D)" gives dpMonth. The error code for a wrong part depends on
    // whether the token is a reserved word.
    if (IsWord(rwYear)) part = dpYear;
    else if (IsWord(rwMonth)) part = dpMonth;
    else if (IsWord(rwDay)) part = dpDay;
    else if (IsWord(rwHour)) part = dpHour;
    else if (IsWord(rwMinute)) part = dpMinute;
    else if (IsWord(rwSecond)) part = dpSecond;
    else RaiseExpected(FToken.Kind == tktReservedWord ? 20279 : 20278, parts);
    Advance();
    Expect(IsWord(rwFrom), 20280, "FROM");
    Advance();
    // The source is a Primary: a field, a constant, a date literal, a subquery, a parenthesised
    // value, CASE, CAST or another primary.
    TORQExprNodePtr source = Primary();
    if (!source) RaiseArgument(20281, "EXTRACT (... FROM ...)");
    Expect(IsRight(), 20282, ")");
    Advance();
    return std::make_unique<TORQExprNodeDateFunction>(doExtract, std::move(source), part);
}

TORQExprNodePtr TORQExprParser::LastAutoinc() {
    // Reads LASTAUTOINC(table [MEMORY], field). The table and field are taken as raw token texts.
    Advance();
    Expect(IsLeft(), 30086, "(");
    Advance();
    const std::string table = FToken.Text;
    Advance();
    bool memory = false;
    if (IsWord(rwMemory)) {
        memory = true;
        Advance();
    }
    Expect(IsComma(), 30334, ",");
    Advance();
    const std::string field = FToken.Text;
    Advance();
    Expect(IsRight(), 30089, ")");
    Advance();
    // The in-memory flag is 1 if either the owner is in memory or MEMORY was written. The owner's
    // database and session names are passed along.
    return std::make_unique<TORQExprNodeSystem>(doLastAutoinc, (FOwner.InMemory || memory) ? 1 : 0, field, table,
                                                FOwner.DatabaseName, FOwner.SessionName);
}

// ---------------------------------------------------------------------------------
// String and date functions (operands)

TORQExprNodePtr TORQExprParser::StringFunction() {
    // UPPER, LOWER, TRIM, LTRIM and RTRIM take one argument. SUBSTRING and TOSTRING have their own
    // readers.
    uint8_t op = 0;
    if (IsWord(rwUpper)) op = doUpper;
    else if (IsWord(rwLower)) op = doLower;
    else if (IsWord(rwTrim)) op = doTrim;
    else if (IsWord(rwLTrim)) op = doLTrim;
    else if (IsWord(rwRTrim)) op = doRTrim;
    else if (IsWord(rwSubstring)) return Substring();
    else if (IsWord(rwToString)) return ToString();
    else return nullptr;
    Advance();
    Expect(IsLeft(), 30090, "(");
    Advance();
    TORQExprNodePtr argument = ConcatenationOrOperand();
    // The ")" is checked before the argument, so "UPPER()" gets past this check and then raises
    // the string-argument error.
    Expect(IsRight(), 30091, ")");
    Advance();
    if (!argument) RaiseStringArgument(30092, DataOperatorName(op));
    return std::make_unique<TORQExprNodeStringFunction>(op, std::move(argument));
}

TORQExprNodePtr TORQExprParser::Substring() {
    Advance();
    Expect(IsLeft(), 30098, "(");
    Advance();
    // Accepts SUBSTRING(text, start [, length]) as well as SUBSTRING(text FROM start [FOR
    // length]). Without a length, the node gets a null third operand.
    TORQExprNodePtr text = ConcatenationOrOperand();
    if (!text) RaiseArgument(30099, "SUBSTRING");
    if (!IsComma() && !IsWord(rwFrom)) RaiseExpected(30100, ",' or 'from");
    Advance();
    TORQExprNodePtr start = Sum();
    if (!start) RaiseArgument(30101, "SUBSTRING");
    TORQExprNodePtr length;
    if (!IsRight()) {
        if (!IsComma() && !IsWord(rwFor)) RaiseExpected(30103, ")' or ',' or 'FOR");
        Advance();
        length = Sum();
        if (!length) RaiseArgument(30101, "SUBSTRING");
    }
    Expect(IsRight(), 30104, ")");
    Advance();
    return std::make_unique<TORQExprNodeStringFunction>(doSubstring, std::move(text), std::move(start),
                                                        std::move(length));
}

TORQExprNodePtr TORQExprParser::ToDate() {
    Advance();
    Expect(IsLeft(), 30105, "(");
    Advance();
    TORQExprNodePtr text = ConcatenationOrOperand();
    if (!text) RaiseArgument(30107, "ToDate");
    Expect(IsComma(), 30108, ",");
    Advance();
    // The date picture must be a quoted literal. Its text is stored in the node and never parsed
    // as an expression.
    if (!IsQuoted()) RaiseFound(30109, "Const DateFormat string expected, but '%s' found at line %d, column %d");
    const std::string picture = FToken.Text;
    Advance();
    Expect(IsRight(), 30106, ")");
    Advance();
    return std::make_unique<TORQExprNodeDateFunction>(doToDate, picture, std::move(text));
}

TORQExprNodePtr TORQExprParser::ToString() {
    Advance();
    Expect(IsLeft(), 30093, "(");
    Advance();
    // Any value may be formatted. The picture must again be a quoted literal, and a comma or FROM
    // separates the two.
    TORQExprNodePtr value = Value();
    if (!value) RaiseArgument(30094, "TOSTRING");
    if (!IsComma() && !IsWord(rwFrom)) RaiseExpected(30095, ",");
    Advance();
    if (!IsQuoted()) RaiseFound(30096, "Const DateFormat string expected, but '%s' found at line %d, column %d");
    const std::string picture = FToken.Text;
    Advance();
    Expect(IsRight(), 30097, ")");
    Advance();
    return std::make_unique<TORQExprNodeDateFunction>(doToString, picture, std::move(value));
}

TORQExprNodePtr TORQExprParser::MimeToBin() {
    Advance();
    Expect(IsLeft(), 30479, "(");
    Advance();
    // Only a quoted literal is accepted. Its text becomes a string constant wrapped in a blob
    // node.
    if (!IsQuoted()) RaiseStringArgument(30480, "MimeToBin()");
    auto text = std::make_unique<TORQExprNodeConst>();
    text->Value.SetAsString(FToken.Text);
    Advance();
    Expect(IsRight(), 30481, ")");
    Advance();
    return std::make_unique<TORQExprNodeBlob>(std::move(text));
}

}  // namespace orq
