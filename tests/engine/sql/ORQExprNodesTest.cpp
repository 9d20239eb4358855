// Core expression nodes: the Null rules of comparisons and predicates in both compare
// modes, operators and numeric functions with their declared types, binding to
// relational operators, join recognition, index-column recognition, and the node
// errors.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "../foundation/ExpectNative.h"
#include "ExprTestUtil.h"
#include "classlib/SysUtils.h"
#include "engine/foundation/ORQCollation.h"
#include "engine/foundation/ORQReservedWords.h"
#include "engine/storage/ORQDefinitions.h"

using namespace orq;
using namespace exprtest;

namespace {

// Expected truth for an unknown result: the tables below compare a node's Truth against this empty
// Maybe wherever the value is Null rather than true or false.
const Maybe kNull = std::nullopt;

}  // namespace

// Each row names which operand is Null, and the other operand is Int(1), so only the Null rules
// decide. Rows worked in locate mode: Null < 1 is true and Null > 1 is false, because Null sorts
// lowest. 1 > Null is true, Null = Null is true and Null <> Null is false. The raw column is false
// in every row, since every row has at least one Null operand.
TEST(ExprNullRules, ComparisonsInRawAndLocateModes) {
    // Raw (statements and filters): any Null operand makes the comparison false.
    // Locate mode: Null equals Null and is below every value.
    struct Case {
        // Operator code from the do... constants, printed through DataOperatorName when a row
        // fails.
        uint8_t op;
        // Which side is built as Null() instead of Int(1).
        bool leftNull, rightNull;
        // Expected truth when Cmp is called with raw true, and then with raw false (locate mode).
        bool raw, other;
    } cases[] = {
        {doEqual, true, true, false, true},     {doNotEqual, true, false, false, true},
        {doLess, true, false, false, true},     {doGreater, true, false, false, false},
        {doGreater, false, true, false, true},  {doLessOrEqual, true, true, false, true},
        {doGreaterOrEqual, true, false, false, false}, {doNotEqual, true, true, false, false},
        {doEqual, false, true, false, false},   {doLessOrEqual, false, true, false, false},
    };
    for (const Case& c : cases) {
        // Every row is run in both modes; the fourth Cmp argument selects raw mode.
        for (bool raw : {true, false}) {
            auto n = Cmp(c.op, c.leftNull ? Null() : Int(1), c.rightNull ? Null() : Int(1), raw);
            // Every row expects a definite true or false in both modes, not the Null truth, so the
            // expectation wraps a plain bool.
            EXPECT_EQ(Truth(*n), Maybe(raw ? c.raw : c.other))
                << DataOperatorName(c.op) << " left null " << c.leftNull << " right null " << c.rightNull << " raw "
                << raw;
        }
    }
}

// Without Null operands the mode makes no difference. Each row is checked with raw true and false
// against one expected value. The rows cover the true and false side of each operator, including
// ties such as 2 <= 2 and 2 >= 2.
TEST(ExprNullRules, ComparisonOfValues) {
    struct Case {
        uint8_t op;
        int32_t l, r;
        bool expected;
    } cases[] = {
        {doEqual, 1, 1, true},  {doEqual, 1, 2, false},        {doNotEqual, 1, 2, true}, {doNotEqual, 2, 2, false},
        {doLess, 1, 2, true},   {doLess, 2, 2, false},         {doGreater, 3, 2, true},  {doGreater, 2, 2, false},
        {doLessOrEqual, 2, 2, true}, {doLessOrEqual, 3, 2, false}, {doGreaterOrEqual, 2, 2, true},
        {doGreaterOrEqual, 1, 2, false},
    };
    for (const Case& c : cases)
        for (bool raw : {true, false}) EXPECT_EQ(Truth(*Cmp(c.op, Int(c.l), Int(c.r), raw)), Maybe(c.expected));
}

// Three-valued logic of the predicate nodes. With no children, AND() is true and OR() is false. A
// value that is missing from a list holding Null gives false for IN and true for NOT IN, while a
// Null probe gives Null. BETWEEN includes both ends and gives Null when any of its three operands
// is Null. A Null text under LIKE matches '%' but not '_', while a Null pattern gives Null. In
// these rows, IN and BETWEEN on text are not compared byte by byte with case.
TEST(ExprNullRules, LogicInListBetweenLike) {
    struct Case {
        const char* what;
        // Builds the tree only when the loop reaches the case, so each case gets its own nodes.
        std::function<TORQExprNodePtr()> build;
        // kNull where the row expects the Null truth.
        Maybe expected;
    } cases[] = {
        {"NOT NULL", [] { return Logic(doNot, List(NullBool())); }, kNull},
        {"NOT TRUE", [] { return Logic(doNot, List(Bool(true))); }, false},
        {"AND(Null,false)", [] { return Logic(doAnd, List(NullBool(), Bool(false))); }, false},
        {"AND(false,Null)", [] { return Logic(doAnd, List(Bool(false), NullBool())); }, false},
        {"AND(Null,true)", [] { return Logic(doAnd, List(NullBool(), Bool(true))); }, kNull},
        {"AND(true,true)", [] { return Logic(doAnd, List(Bool(true), Bool(true))); }, true},
        {"AND()", [] { return Logic(doAnd, {}); }, true},
        {"OR(Null,true)", [] { return Logic(doOr, List(NullBool(), Bool(true))); }, true},
        {"OR(Null,false)", [] { return Logic(doOr, List(NullBool(), Bool(false))); }, kNull},
        {"OR(false,false)", [] { return Logic(doOr, List(Bool(false), Bool(false))); }, false},
        {"OR()", [] { return Logic(doOr, {}); }, false},
        {"2 IN (1,NULL)", [] { return Logic(doIn, List(Int(2), Int(1), Null())); }, false},
        {"2 NOT IN (1,NULL)", [] { return Logic(doNotIn, List(Int(2), Int(1), Null())); }, true},
        {"NULL IN (1,NULL)", [] { return Logic(doIn, List(Null(), Int(1), Null())); }, kNull},
        {"NULL NOT IN (1,NULL)", [] { return Logic(doNotIn, List(Null(), Int(1), Null())); }, kNull},
        {"1 IN (NULL,1)", [] { return Logic(doIn, List(Int(1), Null(), Int(1))); }, true},
        {"'abc' IN ('ABC')", [] { return Logic(doIn, List(Str("abc"), Str("ABC"))); }, true},
        {"'b' BETWEEN 'A' AND 'C'", [] { return Logic(doBetween, List(Str("b"), Str("A"), Str("C"))); }, true},
        {"2 BETWEEN 2 AND 2", [] { return Logic(doBetween, List(Int(2), Int(2), Int(2))); }, true},
        {"4 BETWEEN 1 AND 3", [] { return Logic(doBetween, List(Int(4), Int(1), Int(3))); }, false},
        {"0 BETWEEN 1 AND 3", [] { return Logic(doBetween, List(Int(0), Int(1), Int(3))); }, false},
        {"4 NOT BETWEEN 1 AND 3", [] { return Logic(doNotBetween, List(Int(4), Int(1), Int(3))); }, true},
        {"NULL BETWEEN 1 AND 3", [] { return Logic(doBetween, List(Null(), Int(1), Int(3))); }, kNull},
        {"2 BETWEEN NULL AND 3", [] { return Logic(doBetween, List(Int(2), Null(), Int(3))); }, kNull},
        {"2 NOT BETWEEN 1 AND NULL", [] { return Logic(doNotBetween, List(Int(2), Int(1), Null())); }, kNull},
        {"NULL LIKE '%'", [] { return Logic(doLike, List(Null(bdtVarChar), Str("%"))); }, true},
        {"NULL LIKE '_'", [] { return Logic(doLike, List(Null(bdtVarChar), Str("_"))); }, false},
        {"'x' LIKE NULL", [] { return Logic(doLike, List(Str("x"), Null(bdtVarChar))); }, kNull},
        {"'x' NOT LIKE NULL", [] { return Logic(doNotLike, List(Str("x"), Null(bdtVarChar))); }, kNull},
        {"NULL IS NULL", [] { return Logic(doIsNull, List(Null())); }, true},
        {"1 IS NULL", [] { return Logic(doIsNull, List(Int(1))); }, false},
        {"NULL IS NOT NULL", [] { return Logic(doIsNotNull, List(Null())); }, false},
    };
    for (const Case& c : cases) {
        auto n = c.build();
        // c.what labels the failing row, since the rows share one loop.
        EXPECT_EQ(Truth(*n), c.expected) << c.what;
    }
}

// The poison child divides 1 by 0, which raises native error 30128 when evaluated, as the
// arithmetic failure test shows. AND after false, OR after true and IN after a matching item all
// return without reaching it.
TEST(ExprNullRules, AndOrStopAtTheDecidingChild) {
    // A child after the deciding one is never evaluated: here it would raise.
    auto poison = [] { return Arith(doDivide, Int(1), Int(0)); };
    // false decides the AND, so the poisoned comparison is not evaluated.
    auto a = Logic(doAnd, List(Bool(false), Cmp(doEqual, poison(), Int(1))));
    EXPECT_EQ(Truth(*a), Maybe(false));
    auto o = Logic(doOr, List(Bool(true), Cmp(doEqual, poison(), Int(1))));
    EXPECT_EQ(Truth(*o), Maybe(true));
    // The probe 1 matches the first list item, so the poisoned second item is not reached.
    auto i = Logic(doIn, List(Int(1), Int(1), poison()));
    EXPECT_EQ(Truth(*i), Maybe(true));
    // true does not decide an AND, so the second comparison is evaluated, and its error escapes
    // from GetValue.
    auto late = Logic(doAnd, List(Bool(true), Cmp(doEqual, poison(), Int(1))));
    ExpectNative([&] { late->GetValue(); }, 30128);
}

// With EscapeText '!', the sequences '!_' and '!%' match only that literal character. So 'abc'
// fails 'a!_c', and 'abbc' fails 'a!%c'. With an empty escape, '_' is a wildcard again. The empty
// text matches '%', and a pattern without wildcards must match the whole text, so 'abc' fails
// 'ab'.
TEST(ExprLike, EscapesCaseAndTypes) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* escape;
        // Passed as the second constructor argument: 1 compares without case, which lets 'ABC'
        // match 'a%'.
        bool ignoreCase;
        bool expected;
    } cases[] = {
        {"a_c", "a!_c", "!", false, true},   {"abc", "a!_c", "!", false, false}, {"abc", "a_c", "", false, true},
        {"a%c", "a!%c", "!", false, true},   {"abbc", "a!%c", "!", false, false}, {"ABC", "a%", "", true, true},
        {"ABC", "a%", "", false, false},     {"", "%", "", false, true},          {"abc", "%b%", "", false, true},
        {"abc", "ab", "", false, false},
    };
    for (const Case& c : cases) {
        // The Boolean node takes the operator, the case flag, a third argument left at 0, then the
        // left and right operands. EscapeText is set on the built node before it is evaluated.
        auto n = std::make_unique<TORQExprNodeBoolean>(doLike, c.ignoreCase ? 1 : 0, 0, Str(c.text), Str(c.pattern));
        n->EscapeText = c.escape;
        EXPECT_EQ(Truth(*n), Maybe(c.expected)) << c.text << " LIKE " << c.pattern;
        // Widens the same pattern character by character into a u16string, which suffices because
        // the patterns are plain ASCII. It is used under NOT LIKE, so the expected result is the
        // opposite of the narrow LIKE.
        auto w = std::make_unique<TORQExprNodeBoolean>(doNotLike, c.ignoreCase ? 1 : 0, 0, Str(c.text),
                                                       Wide(std::u16string(c.pattern, c.pattern + strlen(c.pattern))));
        w->EscapeText = c.escape;
        EXPECT_EQ(Truth(*w), Maybe(!c.expected)) << c.text << " NOT LIKE (wide) " << c.pattern;
    }
    // A number is matched by its text; a date against text is no string match.
    EXPECT_EQ(Truth(*Logic(doLike, List(Int(518), Str("51%")))), Maybe(true));
    // A date constant set from a day count. As the left side of LIKE with an integer pattern, it
    // raises 30120 on evaluation, unlike the integer 518 above.
    auto date = std::make_unique<TORQExprNodeConst>();
    date->Value.SetAsDays(730000);
    auto bad = Logic(doLike, List(std::move(date), Int(5)));
    ExpectNative([&] { bad->GetValue(); }, 30120, "Not string argument in function 'LIKE' - Native error: 30120");
}

// Setting Cmp's fifth argument to true makes 'abc' = 'ABC' hold, while the default compare keeps
// case. The Comparison constructor's third argument 1 turns on partial compare, under which
// 'abcdef' = 'abc' is true. With 0, the whole of both texts must match.
TEST(ExprComparison, CaseAndPartialCompare) {
    EXPECT_EQ(Truth(*Cmp(doEqual, Str("abc"), Str("ABC"))), Maybe(false));
    EXPECT_EQ(Truth(*Cmp(doEqual, Str("abc"), Str("ABC"), true, true)), Maybe(true));
    auto partial = std::make_unique<TORQExprNodeComparison>(doEqual, 0, 1, Str("abcdef"), Str("abc"));
    EXPECT_EQ(Truth(*partial), Maybe(true));
    auto whole = std::make_unique<TORQExprNodeComparison>(doEqual, 0, 0, Str("abcdef"), Str("abc"));
    EXPECT_EQ(Truth(*whole), Maybe(false));
}

// Prepare runs after BindToOperators, so the field's column type is known. Against the VarChar
// column NAME, the wide constant becomes a narrow VarChar. Against WNAME it stays WideVarChar, and
// the text 'abc' survives either way.
TEST(ExprComparison, PrepareNarrowsAWideConstantAgainstAPlainField) {
    // Each TestAO row gives table, field, type and size; both columns here have size 10.
    TestAO ao({{"T", "NAME", aftVarChar, 10}, {"T", "WNAME", aftWideVarChar, 10}});
    for (const char* field : {"NAME", "WNAME"}) {
        auto n = Cmp(doEqual, FieldRef(field), Wide(u"abc"));
        n->BindToOperators(&ao, nullptr, nullptr);
        n->Prepare();
        // Child 1 is the constant built by Wide. The cast relies on Child(1) still being a
        // TORQExprNodeConst after Prepare.
        auto* c = static_cast<TORQExprNodeConst*>(n->Child(1));
        EXPECT_EQ(c->Value.DataType(), std::string(field) == "NAME" ? bdtVarChar : bdtWideVarChar) << field;
        EXPECT_EQ(Text(c->Value), "abc");
    }
    // Either side.
    auto n = Cmp(doEqual, Wide(u"x"), FieldRef("NAME"));
    // With the constant on the left, Child(0) is narrowed in the same way against NAME.
    n->BindToOperators(&ao, nullptr, nullptr);
    n->Prepare();
    EXPECT_EQ(static_cast<TORQExprNodeConst*>(n->Child(0))->Value.DataType(), bdtVarChar);
}

namespace {

// One row for CheckValues: a factory for the tree, plus the expected value text, base type and
// declared type.
struct ValueCase {
    const char* what;
    std::function<TORQExprNodePtr()> build;
    const char* text;  // expected value as text, "<null>" for Null
    uint8_t baseType;  // expected base type of the value (0: not checked)
    uint8_t declared;  // expected GetDataType (0: not checked)
};

// Builds each tree, evaluates it once and compares the value's text. Type checks run only for
// nonzero expectations. This lets Null results skip the base type, and rows such as the divisions
// skip the declared type.
void CheckValues(const std::vector<ValueCase>& cases) {
    for (const ValueCase& c : cases) {
        auto n = c.build();
        // v is the reference GetValue returns, and it is read only while n is alive in this
        // iteration.
        TORQVariant& v = n->GetValue();
        EXPECT_EQ(Text(v), c.text) << c.what;
        if (c.baseType != 0) {
            EXPECT_EQ(v.DataType(), c.baseType) << c.what;
        }
        if (c.declared != 0) {
            EXPECT_EQ(n->GetDataType(), c.declared) << c.what;
        }
    }
}

// Arith receives nullptr for operands not given, so one-operand rows such as ABS pass only a, and
// ROUND can take digits and a mode.
TORQExprNodePtr Fn(uint8_t op, TORQExprNodePtr a, TORQExprNodePtr b = nullptr, TORQExprNodePtr c = nullptr) {
    return Arith(op, std::move(a), std::move(b), std::move(c));
}

// Builds a constant of the requested base type from a double. The integer casts drop the fraction.
// Currency takes the double as is, and any type not listed, bdtDouble included, is stored as a
// double.
std::unique_ptr<TORQExprNodeConst> ConstOf(uint8_t type, double v) {
    auto n = std::make_unique<TORQExprNodeConst>();
    switch (type) {
        case bdtShortInt: n->Value.SetAsShortInt(static_cast<int8_t>(v)); break;
        case bdtSmallInt: n->Value.SetAsSmallInt(static_cast<int16_t>(v)); break;
        case bdtWord: n->Value.SetAsWord(static_cast<uint16_t>(v)); break;
        case bdtByte: n->Value.SetAsByte(static_cast<uint8_t>(v)); break;
        case bdtCurrency: n->Value.SetAsCurrency(v); break;
        default: n->Value.SetAsDouble(v);
    }
    return n;
}

// ROUND's third operand is the number that FindReservedWord returns for a mode word such as
// HALFUP, passed in an integer constant.
int32_t ModeWord(const char* word) { return FindReservedWord(word); }

}  // namespace

// Declared types follow the operands. INTEGER with INTEGER stays INTEGER, and a DOUBLE operand
// makes the result DOUBLE. CEIL, FLOOR, one-operand ROUND, SIGN and RAND give INTEGER. The
// trigonometric functions, EXP, LOG, POWER, SQRT and ROUND with digits give DOUBLE even for
// integer input. SQRT(NULL) and CEIL(NULL) keep their declared type while the value is Null.
TEST(ExprArithmetic, OperatorsAndFunctionsWithTheirTypes) {
    // Worked rows: 7/2 divides in integers to 3. One-operand ROUND sends halves to the even
    // neighbour, 2.5 to 2 and 3.5 to 4, and ROUND(1250,-2) gives 1200 while 1350 gives 1400.
    // HALFUP takes 2.345 to 2.35, RNDUP lifts 2.341 to 2.35, and HALFNEG takes -2.5 to -3. 'a' +
    // NULL keeps 'a', while 1 + NULL is Null. RAND of 0, -3 and 1 returns 0.
    CheckValues({
        {"1+2+3", [] { return Fn(doAdd, Int(1), Int(2), Int(3)); }, "6", bdtInteger, aftInteger},
        {"1+2.5", [] { return Fn(doAdd, Int(1), Dbl(2.5)); }, "3.5", bdtDouble, aftDouble},
        {"'a'+'b'", [] { return Fn(doAdd, Str("a"), Str("b")); }, "ab", bdtVarChar, aftVarChar},
        {"'a'+NULL", [] { return Fn(doAdd, Str("a"), Null(bdtVarChar)); }, "a", bdtVarChar, 0},
        {"1+NULL", [] { return Fn(doAdd, Int(1), Null()); }, "<null>", 0, 0},
        {"-(5)", [] { return Fn(doNegate, Int(5)); }, "-5", bdtInteger, aftInteger},
        {"6*7", [] { return Fn(doMultiply, Int(6), Int(7)); }, "42", bdtInteger, aftInteger},
        {"NULL*7", [] { return Fn(doMultiply, Null(), Int(7)); }, "<null>", 0, 0},
        {"7/2", [] { return Fn(doDivide, Int(7), Int(2)); }, "3", bdtInteger, 0},
        {"7.0/2", [] { return Fn(doDivide, Dbl(7), Int(2)); }, "3.5", bdtDouble, 0},
        // Integer arithmetic up to the type's edge (beyond it: the overflow error).
        {"2147483646+1", [] { return Fn(doAdd, Int(2147483646), Int(1)); }, "2147483647", bdtInteger, 0},
        {"-65536*32768", [] { return Fn(doMultiply, Int(-65536), Int(32768)); }, "-2147483648", bdtInteger, 0},
        {"LARGEINT max-1+1",
         [] { return Fn(doAdd, Large(INT64_MAX - 1), Int(1)); }, "9223372036854775807", bdtLargeInt, aftLargeInt},
        {"ABS(-5)", [] { return Fn(doAbs, Int(-5)); }, "5", bdtInteger, aftInteger},
        {"ABS(-2.5)", [] { return Fn(doAbs, Dbl(-2.5)); }, "2.5", bdtDouble, aftDouble},
        {"ABS(SMALLINT -3)", [] { return Fn(doAbs, ConstOf(bdtSmallInt, -3)); }, "3", bdtSmallInt, aftSmallInt},
        {"ABS(WORD 7)", [] { return Fn(doAbs, ConstOf(bdtWord, 7)); }, "7", bdtWord, aftWord},
        {"ABS(NULL)", [] { return Fn(doAbs, Null()); }, "<null>", 0, 0},
        {"ACOS(1)", [] { return Fn(doAcos, Int(1)); }, "0", bdtDouble, aftDouble},
        {"ASIN(0)", [] { return Fn(doAsin, Int(0)); }, "0", bdtDouble, aftDouble},
        {"ATAN(0)", [] { return Fn(doAtan, Int(0)); }, "0", bdtDouble, aftDouble},
        {"CEIL(1.2)", [] { return Fn(doCeil, Dbl(1.2)); }, "2", bdtInteger, aftInteger},
        {"CEIL(-1.2)", [] { return Fn(doCeil, Dbl(-1.2)); }, "-1", bdtInteger, aftInteger},
        {"COS(0)", [] { return Fn(doCos, Int(0)); }, "1", bdtDouble, aftDouble},
        {"EXP(0)", [] { return Fn(doExp, Int(0)); }, "1", bdtDouble, aftDouble},
        {"FLOOR(-1.2)", [] { return Fn(doFloor, Dbl(-1.2)); }, "-2", bdtInteger, aftInteger},
        {"LOG(1)", [] { return Fn(doLog, Int(1)); }, "0", bdtDouble, aftDouble},
        {"POWER(2,10)", [] { return Fn(doPower, Int(2), Int(10)); }, "1024", bdtDouble, aftDouble},
        {"ROUND(2.5)", [] { return Fn(doRound, Dbl(2.5)); }, "2", bdtInteger, aftInteger},
        {"ROUND(3.5)", [] { return Fn(doRound, Dbl(3.5)); }, "4", bdtInteger, aftInteger},
        {"ROUND(2.345,2)", [] { return Fn(doRound, Dbl(2.345), Int(2)); }, "2.34", bdtDouble, aftDouble},
        {"ROUND(1250,-2)", [] { return Fn(doRound, Int(1250), Int(-2)); }, "1200", bdtDouble, aftDouble},
        {"ROUND(1350,-2)", [] { return Fn(doRound, Int(1350), Int(-2)); }, "1400", bdtDouble, aftDouble},
        {"ROUND(2.345,2,HALFUP)",
         [] { return Fn(doRound, Dbl(2.345), Int(2), Int(ModeWord("HALFUP"))); }, "2.35", bdtDouble, aftDouble},
        {"ROUND(2.341,2,RNDUP)",
         [] { return Fn(doRound, Dbl(2.341), Int(2), Int(ModeWord("RNDUP"))); }, "2.35", bdtDouble, aftDouble},
        {"ROUND(-2.5,0,HALFNEG)",
         [] { return Fn(doRound, Dbl(-2.5), Int(0), Int(ModeWord("HALFNEG"))); }, "-3", bdtDouble, aftDouble},
        {"SIGN(-7)", [] { return Fn(doSign, Int(-7)); }, "-1", bdtInteger, aftInteger},
        {"SIGN(0)", [] { return Fn(doSign, Dbl(0)); }, "0", bdtInteger, aftInteger},
        {"SIGN(0.1)", [] { return Fn(doSign, Dbl(0.1)); }, "1", bdtInteger, aftInteger},
        {"SIN(0)", [] { return Fn(doSin, Int(0)); }, "0", bdtDouble, aftDouble},
        {"SQR(3)", [] { return Fn(doSqr, Int(3)); }, "9", bdtInteger, aftInteger},
        {"SQR(1.5)", [] { return Fn(doSqr, Dbl(1.5)); }, "2.25", bdtDouble, aftDouble},
        {"SQRT(16)", [] { return Fn(doSqrt, Int(16)); }, "4", bdtDouble, aftDouble},
        {"SQRT(NULL)", [] { return Fn(doSqrt, Null()); }, "<null>", 0, aftDouble},
        {"CEIL(NULL)", [] { return Fn(doCeil, Null()); }, "<null>", 0, aftInteger},
        {"RAND(0)", [] { return Fn(doRand, Int(0)); }, "0", bdtInteger, aftInteger},
        {"RAND(-3)", [] { return Fn(doRand, Int(-3)); }, "0", bdtInteger, aftInteger},
        {"RAND(1)", [] { return Fn(doRand, Int(1)); }, "0", bdtInteger, aftInteger},
    });
}

// Bad arithmetic raises instead of producing NaN, infinity or a wrapped integer. Division by zero
// fails with native error 30128 for double, integer and currency operands, 0/0 included. The math
// functions throw classlib exceptions instead: EInvalidOp outside a function's domain, EZeroDivide
// for LOG(0) and for 0 raised to a negative power, and EOverflow when the result exceeds the
// double range.
TEST(ExprArithmetic, FailuresInsteadOfNaNInfinityOrOverflow) {
    using classlib::EInvalidOp;
    using classlib::EOverflow;
    using classlib::EZeroDivide;
    ExpectNative([] { Fn(doDivide, Dbl(1), Dbl(0))->GetValue(); }, 30128);
    ExpectNative([] { Fn(doDivide, Dbl(0), Dbl(0))->GetValue(); }, 30128);
    ExpectNative([] { Fn(doDivide, Int(1), Int(0))->GetValue(); }, 30128);
    // A currency dividend fails the same way as the double and integer ones.
    ExpectNative([] { Fn(doDivide, ConstOf(bdtCurrency, 1), Int(0))->GetValue(); }, 30128);
    EXPECT_THROW(Fn(doSqrt, Int(-1))->GetValue(), EInvalidOp);
    EXPECT_THROW(Fn(doLog, Int(-1))->GetValue(), EInvalidOp);
    EXPECT_THROW(Fn(doLog, Int(0))->GetValue(), EZeroDivide);
    EXPECT_THROW(Fn(doAcos, Dbl(1.5))->GetValue(), EInvalidOp);
    EXPECT_THROW(Fn(doAsin, Dbl(-1.01))->GetValue(), EInvalidOp);
    // e to the 1000 is far beyond the largest double.
    EXPECT_THROW(Fn(doExp, Int(1000))->GetValue(), EOverflow);
    EXPECT_THROW(Fn(doPower, Int(10), Int(400))->GetValue(), EOverflow);
    // (-8) to the power 0.5 has no real result.
    EXPECT_THROW(Fn(doPower, Int(-8), Dbl(0.5))->GetValue(), EInvalidOp);
    EXPECT_THROW(Fn(doPower, Int(0), Int(-1))->GetValue(), EZeroDivide);
    // Whole results beyond 32 bits fail as the conversion to INTEGER does.
    const char* castText = "Cannot cast from 'FLOAT' to 'INTEGER' - Native error: 30051";
    // CEIL, FLOOR and one-operand ROUND return INTEGER, so a whole result outside 32 bits fails
    // with 30051. 3e9 and -3e9 both lie outside that range.
    ExpectNative([] { Fn(doCeil, Dbl(3e9))->GetValue(); }, 30051, castText);
    ExpectNative([] { Fn(doFloor, Dbl(-3e9))->GetValue(); }, 30051, castText);
    // ROUND(2147483647.5) gives 2147483648, one past the INTEGER maximum, so it is refused.
    ExpectNative([] { Fn(doRound, Dbl(2147483647.5))->GetValue(); }, 30051, castText);
    // CEIL(2147483646.5) gives exactly 2147483647, the INTEGER maximum, which still fits; FLOOR of
    // the minimum below fits likewise.
    EXPECT_EQ(Text(Fn(doCeil, Dbl(2147483646.5))->GetValue()), "2147483647");
    EXPECT_EQ(Text(Fn(doFloor, Dbl(-2147483648.0))->GetValue()), "-2147483648");
    // Negating a text operand raises 30123.
    ExpectNative([] { Fn(doNegate, Str("a"))->GetValue(); }, 30123);
    // Integer results beyond their type: the overflow error, never a wrapped value.
    ExpectNative([] { Fn(doAdd, Int(2147483647), Int(1))->GetValue(); }, 30930, "Integer overflow - Native error: 30930");
    // 65536 * 65536 = 4294967296 needs 33 bits, and INTEGER times INTEGER stays INTEGER, so it
    // overflows instead of widening. -65536 * 32768 = -2147483648 in the table above just fits.
    ExpectNative([] { Fn(doMultiply, Int(65536), Int(65536))->GetValue(); }, 30930);
    // LARGEINT plus INTEGER is checked against the 64-bit range: INT64_MAX + 1 is one past it.
    ExpectNative([] { Fn(doAdd, Large(INT64_MAX), Int(1))->GetValue(); }, 30930);
    // INT64_MIN has no positive counterpart in 64 bits.
    ExpectNative([] { Fn(doAbs, Large(INT64_MIN))->GetValue(); }, 30930);
    // a - b is one subtraction: x - minimum is refused only when the difference leaves the type.
    EXPECT_EQ(Text(Fn(doAdd, Int(-1), Fn(doNegate, Large(INT64_MIN)))->GetValue()), "9223372036854775807");
    // 0 - INT64_MIN would be 2^63, one past INT64_MAX, so it fails. -1 - INT64_MIN on the line
    // above is exactly INT64_MAX and passes.
    ExpectNative([] { Fn(doAdd, Int(0), Fn(doNegate, Large(INT64_MIN)))->GetValue(); }, 30930);
}

TEST(ExprArithmetic, RandStaysInRange) {
    // A fixed seed makes the 200 draws repeatable, so the check that all six values appear gives
    // the same outcome on every run.
    SetRandSeed(7);
    // The same node is evaluated again in each loop turn, and each GetValue draws anew.
    auto n = Fn(doRand, Int(6));
    bool seen[6] = {};
    for (int i = 0; i < 200; ++i) {
        const int32_t v = n->GetValue().GetAsInteger();
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 6);
        // Records the value, which the bounds checks above keep inside the array.
        seen[v] = true;
    }
    for (bool s : seen) EXPECT_TRUE(s);
}

// Str("ab") + Str("cde") declares size 5, the sum of the lengths. Numeric results declare size 0,
// as does a Null VarChar. Wide sizes count two bytes per UTF-16 unit, so four characters give 8.
// SMALLINT with INTEGER folds to INTEGER.
TEST(ExprTypes, DeclaredTypesAndSizes) {
    // Base rule: fold of the children's types.
    EXPECT_EQ(Fn(doAdd, Int(1), Dbl(1))->GetDataType(), aftDouble);
    EXPECT_EQ(Fn(doAdd, ConstOf(bdtSmallInt, 1), Int(1))->GetDataType(), aftInteger);
    EXPECT_EQ(Fn(doAdd, Str("ab"), Str("cde"))->GetDataSize(), 5);
    EXPECT_EQ(Fn(doMultiply, Int(1), Int(2))->GetDataSize(), 0);
    EXPECT_EQ(Str("abc")->GetDataSize(), 3);
    EXPECT_EQ(Wide(u"abcd")->GetDataSize(), 8);  // bytes, without the terminator
    EXPECT_EQ(Null(bdtVarChar)->GetDataSize(), 0);
    EXPECT_EQ(Str("abc")->GetDataType(), aftVarChar);
    EXPECT_EQ(Wide(u"a")->GetDataType(), aftWideVarChar);
    EXPECT_EQ(Cmp(doEqual, Int(1), Int(1))->GetDataType(), aftBoolean);
    EXPECT_EQ(Logic(doAnd, {})->GetDataType(), aftBoolean);
    // A date added to a boolean has no common type, and GetDataType raises 30283.
    auto date = std::make_unique<TORQExprNodeConst>();
    date->Value.SetAsDays(1);
    auto mixed = Fn(doAdd, std::move(date), Bool(true));
    ExpectNative([&] { mixed->GetDataType(); }, 30283, "Cannot determine expression type - Native error: 30283");
    // An arithmetic node with no children at all raises the same 30283.
    ExpectNative([] { TORQExprNodeArithmetic(doAdd).GetDataType(); }, 30283);
}

// In these rows, EndsWithPercent holds for 'ab%' and 'x%'. It fails for '%' alone, for 'a%b%' with
// an earlier '%', and for '%b'. The case checks pass over characters without case, so the space
// and digit in 'ABC 1' and 'abc 1' do not spoil them.
TEST(ExprConst, TextPredicates) {
    EXPECT_TRUE(Str("ab%")->EndsWithPercent());
    EXPECT_FALSE(Str("%")->EndsWithPercent());
    EXPECT_FALSE(Str("a%b%")->EndsWithPercent());
    EXPECT_FALSE(Str("%b")->EndsWithPercent());
    EXPECT_TRUE(Wide(u"x%")->EndsWithPercent());
    EXPECT_TRUE(Str("ABC 1")->IsAllUpperCase());
    EXPECT_FALSE(Str("Abc")->IsAllUpperCase());
    EXPECT_TRUE(Str("abc 1")->IsAllLowerCase());
    EXPECT_FALSE(Str("aBc")->IsAllLowerCase());
    // 8-bit case follows the engine's fixed code page rule: \xC4 is upper, \xE4 lower.
    EXPECT_TRUE(Str("\xC4")->IsAllUpperCase());
    EXPECT_FALSE(Str("\xE4")->IsAllUpperCase());
    EXPECT_TRUE(Str("\xE4")->IsAllLowerCase());
    EXPECT_FALSE(Str("\xC4")->IsAllLowerCase());
    auto c = Str("abc");
    // Removes one character from a narrow constant: 'abc' becomes 'ab'.
    c->DropLastChar();
    EXPECT_EQ(Text(c->Value), "ab");
    auto w = Wide(u"xy");
    // Removes one UTF-16 unit from a wide constant: 'xy' becomes 'x'.
    w->DropLastChar();
    EXPECT_EQ(w->Value.GetAsWideString(), u"x");
}

// Each node class rejects an operator code it does not handle with its own native error on
// evaluation. The Boolean node with doAdd gives 30116 naming '+'. The Comparison node with doAnd
// gives 30117 naming 'AND'. The Arithmetic node with doBetween gives 30121 with the name
// 'unknown'.
TEST(ExprErrors, UnknownOperators) {
    // Message prefix for the Arithmetic case, whose error code is appended.
    const std::string unknown = "Unknown operator: 'unknown' - Native error: ";
    ExpectNative([] { TORQExprNodeBoolean(doAdd, 1, 0, Int(1)).GetValue(); }, 30116,
                 "Unknown operator: '+' - Native error: 30116");
    ExpectNative([] { TORQExprNodeComparison(doAnd, 0, 0, Int(1), Int(1)).GetValue(); }, 30117,
                 "Unknown operator: 'AND' - Native error: 30117");
    ExpectNative([] { TORQExprNodeArithmetic(doBetween, Int(1)).GetValue(); }, 30121, unknown + "30121");
}

// ExtractFieldName reads one ';'-separated name per call, starting at pos. It trims spaces,
// advances pos and returns false once the text is used up. The doubled ';;' yields one empty name.
TEST(ExprFieldLists, ExtractAndSplit) {
    std::size_t pos = 0;
    std::string name;
    const std::string text = " Freq ; navarea;;IDLETTER ";
    std::vector<std::string> got;
    while (ExtractFieldName(text, pos, name)) got.push_back(name);
    EXPECT_EQ(got, (std::vector<std::string>{"Freq", "navarea", "", "IDLETTER"}));
    std::vector<std::string> list{"old"};
    // SplitFieldNames replaces the whole list, so "old" goes. It trims and upper-cases each name
    // with the same 8-bit rule as the constants, so "\xE4" becomes "\xC4".
    SplitFieldNames(list, "a;B ; c\xE4");
    EXPECT_EQ(list, (std::vector<std::string>{"A", "B", "C\xC4"}));
    // An empty text leaves an empty list, not one empty name.
    SplitFieldNames(list, "");
    EXPECT_TRUE(list.empty());
}

// Field references bound against two test operators, left then right, whose current rows are set
// through At(column).
TEST(ExprBinding, OperatorBindingAndOuterReferences) {
    TestAO left({{"L", "ID", aftInteger, 0}, {"L", "NAME", aftVarChar, 20}});
    TestAO right({{"R", "ID", aftInteger, 0}, {"R", "CODE", aftVarChar, 5}});
    left.At(0).SetAsInteger(7);
    right.At(0).SetAsInteger(9);
    right.At(1).SetAsString("X");

    auto f = FieldRef("CODE");
    // CODE exists only in right, so it binds there. FieldNo 1 is its position among right's
    // columns, ResolvedName carries the table, and type and size 5 come from that column.
    f->BindToOperators(&left, &right, nullptr);
    EXPECT_EQ(f->BoundOperator, &right);
    EXPECT_EQ(f->FieldNo, 1);
    EXPECT_EQ(f->ResolvedName, "R.CODE");
    EXPECT_EQ(f->GetDataType(), aftVarChar);
    EXPECT_EQ(f->GetDataSize(), 5);
    EXPECT_EQ(Text(f->GetValue()), "X");
    right.At(1).SetAsString("YZ");
    EXPECT_EQ(Text(f->GetValue()), "YZ");  // the operator's current row, read afresh

    // Table-qualified: the first operator with a match wins.
    auto q = FieldRef("ID", "R");
    // ID is in both operators; the table name R picks right, whose row holds 9 rather than left's
    // 7.
    q->BindToOperators(&left, &right, nullptr);
    EXPECT_EQ(q->BoundOperator, &right);
    EXPECT_EQ(q->GetValue().GetAsInteger(), 9);

    // Not found anywhere: 30197 with table.field.
    auto missing = FieldRef("NOPE", "L");
    // A table-qualified name found in neither operator raises 30197 with table and field in the
    // message.
    ExpectNative([&] { missing->BindToOperators(&left, &right, nullptr); }, 30197,
                 "Field 'L.NOPE' not found - Native error: 30197");
    // An earlier operator binding survives a call that finds nothing.
    f->BindToOperators(&left, nullptr, nullptr);
    // CODE is absent from left, yet the call above raises nothing, and the binding to right stays.
    EXPECT_EQ(f->BoundOperator, &right);

    // Unbound: 30196 on evaluation, 30284 for its type.
    auto unbound = FieldRef("X");
    // A field that was never bound raises 30196 when evaluated and 30284 when asked for its type.
    ExpectNative([&] { unbound->GetValue(); }, 30196, "Dataset and AO not assigned - Native error: 30196");
    ExpectNative([&] { unbound->GetDataType(); }, 30284, "Cannot determine expression type - Native error: 30284");
    // BindToCursor with null arguments raises 30202.
    ExpectNative([&] { unbound->BindToCursor(nullptr, nullptr, nullptr); }, 30202, "Value is Null - Native error: 30202");
}

// CanEvaluateOn(inner, outer, flag, nullptr) reports whether every field resolves and marks each
// field on the way. A field found in inner keeps IsOuterReference 0 and stores the flag argument
// in LookupFlag, 3 here. A field found only in outer gets IsOuterReference 1.
TEST(ExprBinding, CanEvaluateOnMarksOuterReferences) {
    TestAO inner({{"A", "X", aftInteger, 0}, {"A", "DUP", aftInteger, 0}, {"B", "DUP", aftInteger, 0}});
    TestAO outer({{"O", "Y", aftInteger, 0}});
    auto x = FieldRef("X");
    EXPECT_TRUE(x->CanEvaluateOn(&inner, &outer, 3, nullptr));
    EXPECT_EQ(x->IsOuterReference, 0);
    EXPECT_EQ(x->LookupFlag, 3);
    auto y = FieldRef("Y");
    EXPECT_TRUE(y->CanEvaluateOn(&inner, &outer, 0, nullptr));
    EXPECT_EQ(y->IsOuterReference, 1);
    // Two matches is no match.
    auto dup = FieldRef("DUP");
    // DUP exists in tables A and B of inner, so the unqualified name fails, while qualifying it
    // with B settles it.
    EXPECT_FALSE(dup->CanEvaluateOn(&inner, nullptr, 0, nullptr));
    EXPECT_TRUE(FieldRef("DUP", "B")->CanEvaluateOn(&inner, nullptr, 0, nullptr));
    // Trees: every reference must be found; constants always are.
    auto tree = Cmp(doEqual, FieldRef("X"), FieldRef("Z"));
    // Z exists in neither operator, so the whole comparison fails even though X resolves. X
    // against a constant passes with no outer operator at all.
    EXPECT_FALSE(tree->CanEvaluateOn(&inner, &outer, 0, nullptr));
    EXPECT_TRUE(Cmp(doEqual, FieldRef("X"), Int(1))->CanEvaluateOn(&inner, nullptr, 0, nullptr));

    // An outer reference reads the outer row through side 1 and binds to Operator2.
    auto o = FieldRef("Y");
    // Marked by hand, as CanEvaluateOn marked Y above.
    o->IsOuterReference = 1;
    o->BindToOperators(&inner, &outer, nullptr);
    EXPECT_EQ(o->BoundOperator, &outer);
    uint8_t buffer[8] = {};
    // Side 0 is ignored for an outer reference, so RecordBuffer stays null; the call with side 1
    // takes the buffer.
    o->SetRecordBuffer(buffer, 0);
    EXPECT_EQ(o->RecordBuffer, nullptr);
    o->SetRecordBuffer(buffer, 1);
    EXPECT_EQ(o->RecordBuffer, buffer);
}

// ReplaceAliases maps a field name to the select-list item it names. A name that is a FROM column
// stays, even when an alias spells it, as "code" does. Otherwise the first non-expression item
// whose alias matches without case supplies field and table, so "f" finds F. An expression item
// leaves the name alone, and a table-qualified name considers only items of that table.
TEST(ExprBinding, ReplaceAliasesAndUsesOnlyFields) {
    // Builds one select item: table, field, alias and whether it is a computed expression.
    auto item = [](const char* table, const char* field, const char* alias, bool expression) {
        TORQSelectListItem i;
        i.TableName = table;
        i.FieldName = field;
        i.Alias = alias;
        i.IsExpression = expression;
        return i;
    };
    // Alias K is given twice, and alias "code" spells the FROM column CODE, so the precedence can
    // be seen.
    std::vector<TORQSelectListItem> items = {item("T", "FREQ", "F", false), item("", "", "E", true),
                                             item("U", "CODE", "C", false), item("U", "CODE2", "code", false),
                                             item("", "X", "K", false), item("", "Y", "K", false)};
    // The FROM tables have the columns FREQ, CODE, CODE2, X, Y and N.
    const TORQColumnTest isColumn = [](const std::string&, const std::string& Field) {
        // The table argument is ignored. The upper-cased field is compared with the fixed set, so
        // "code" counts as a column, but "C", "F", "E" and "K" do not.
        for (const char* c : {"FREQ", "CODE", "CODE2", "X", "Y", "N"})
            if (AnsiUpperCase(Field) == c) return true;
        return false;
    };
    auto f = FieldRef("f");
    f->ReplaceAliases(items, isColumn);
    EXPECT_EQ(f->FieldName, "FREQ");
    EXPECT_EQ(f->TableName, "T");
    auto e = FieldRef("E");
    e->ReplaceAliases(items, isColumn);
    EXPECT_EQ(e->FieldName, "E");  // a computed item is left to the operator that computes it
    auto c = FieldRef("C");
    // C resolves to CODE of table U, and CODE is not then taken through alias "code", which would
    // lead to CODE2.
    c->ReplaceAliases(items, isColumn);
    EXPECT_EQ(c->FieldName, "CODE");  // the item's column, not looked up again as an alias
    EXPECT_EQ(c->TableName, "U");
    auto k = FieldRef("K");
    k->ReplaceAliases(items, isColumn);
    EXPECT_EQ(k->FieldName, "X");  // the first item of that alias
    auto column = FieldRef("code");
    column->ReplaceAliases(items, isColumn);
    EXPECT_EQ(column->FieldName, "code");  // a column of the FROM tables before any alias
    EXPECT_EQ(column->TableName, "");
    auto qualified = FieldRef("C", "T");
    qualified->ReplaceAliases(items, isColumn);
    EXPECT_EQ(qualified->FieldName, "C");  // the alias belongs to another table
    auto own = FieldRef("F", "T");
    own->ReplaceAliases(items, isColumn);
    EXPECT_EQ(own->FieldName, "FREQ");

    // UsesOnlyFields compares field names against a ';'-separated list without case. freq and
    // Navarea are both in the first list, while NAVAREA is missing from the second.
    auto tree = Logic(doAnd, List(Cmp(doEqual, FieldRef("freq"), Int(1)), Cmp(doEqual, FieldRef("Navarea"), Str("3"))));
    EXPECT_TRUE(tree->UsesOnlyFields("FREQ;NAVAREA;IDLETTER"));
    EXPECT_FALSE(tree->UsesOnlyFields("FREQ;IDLETTER"));
    // An AND with no children refers to no field, so even the empty list passes.
    EXPECT_TRUE(Logic(doAnd, {})->UsesOnlyFields(""));
}

// IsJoinCondition accepts an equality whose two sides are fields, one resolving in a and the other
// in b, in either order. Less-than, a constant side, an unknown field, two fields of the same
// input and an outer reference all refuse. An unqualified ID, present in both inputs, raises 10404
// on the left side and 10405 on the right, with the same message.
TEST(ExprJoin, IsJoinCondition) {
    TestAO a({{"A", "ID", aftInteger, 0}, {"A", "K", aftInteger, 0}});
    TestAO b({{"B", "ID", aftInteger, 0}, {"B", "REF", aftInteger, 0}});
    EXPECT_TRUE(Cmp(doEqual, FieldRef("K"), FieldRef("REF"))->IsJoinCondition(&a, &b));
    EXPECT_TRUE(Cmp(doEqual, FieldRef("REF"), FieldRef("K"))->IsJoinCondition(&a, &b));
    EXPECT_TRUE(Cmp(doEqual, FieldRef("ID", "A"), FieldRef("ID", "B"))->IsJoinCondition(&a, &b));
    EXPECT_FALSE(Cmp(doEqual, FieldRef("ID", "A"), FieldRef("K"))->IsJoinCondition(&a, &b));  // same input
    EXPECT_FALSE(Cmp(doLess, FieldRef("K"), FieldRef("REF"))->IsJoinCondition(&a, &b));
    EXPECT_FALSE(Cmp(doEqual, FieldRef("K"), Int(1))->IsJoinCondition(&a, &b));
    EXPECT_FALSE(Cmp(doEqual, FieldRef("K"), FieldRef("NONE"))->IsJoinCondition(&a, &b));
    auto outer = Cmp(doEqual, FieldRef("K"), FieldRef("REF"));
    // Child 1 is REF; marking it as an outer reference is enough for the equality to be refused.
    static_cast<TORQExprNodeField*>(outer->Child(1))->IsOuterReference = 1;
    EXPECT_FALSE(outer->IsJoinCondition(&a, &b));
    ExpectNative([&] { Cmp(doEqual, FieldRef("ID"), FieldRef("REF"))->IsJoinCondition(&a, &b); }, 10404,
                 "Ambiguous field reference to 'ID' - Native error: 10404");
    ExpectNative([&] { Cmp(doEqual, FieldRef("K"), FieldRef("ID"))->IsJoinCondition(&a, &b); }, 10405,
                 "Ambiguous field reference to 'ID' - Native error: 10405");
}

namespace {

// An index over NAME (and FREQ), bound through an operator double so the fields know
// their types and sizes.
struct ScanFixture {
    // NAME has size 5, FREQ is an integer, and NOTE a memo, which the BLOB check at the end of the
    // scan test points the index at.
    TestAO ao{{{"T", "NAME", aftVarChar, 5}, {"T", "FREQ", aftInteger, 0}, {"T", "NOTE", aftMemo, 0}}};
    TORQIndexDef index;
    ScanFixture(bool descending, bool caseInsensitive) {
        index.Name = "IX";
        // Two key columns. Column 0 is named "Name" in mixed case, yet serves the field NAME in
        // the rows below, and it takes its direction and case flags from the constructor.
        index.SetColumnCount(2);
        index.GetColumn(0).FieldName = "Name";
        index.GetColumn(0).Descending = descending ? 1 : 0;
        index.GetColumn(0).CaseInsensitive = caseInsensitive ? 1 : 0;
        index.GetColumn(1).FieldName = "FREQ";
    }
    // Binds the tree to ao and returns it, so the fields know their type and size before
    // CanServeIndexColumn is asked.
    TORQExprNodePtr Bound(TORQExprNodePtr n) {
        n->BindToOperators(&ao, nullptr, nullptr);
        return n;
    }
};

// Declared before ORQExprFunctions.h is included and defined after it, where
// TORQExprNodeStringFunction is known.
TORQExprNodePtr Upper(TORQExprNodePtr f);
TORQExprNodePtr Lower(TORQExprNodePtr f);

}  // namespace

#include "engine/sql/ORQExprFunctions.h"

namespace {

// Wraps a field in an UPPER string-function node; Lower below does the same for LOWER.
TORQExprNodePtr Upper(TORQExprNodePtr f) { return std::make_unique<TORQExprNodeStringFunction>(doUpper, std::move(f)); }
TORQExprNodePtr Lower(TORQExprNodePtr f) { return std::make_unique<TORQExprNodeStringFunction>(doLower, std::move(f)); }

}  // namespace

// CanServeIndexColumn(column, previous, restriction, index) decides whether a predicate can bound
// key column 'column', given the operator used on the column before it. = and < against a constant
// serve NAME, while <> and field-against-field do not. Column 1 serves only after = on column 0,
// and then only = or IS NULL. LIKE does not serve.
TEST(ExprScan, CanServeIndexColumn) {
    // cs has a case-sensitive first column and ci a case-insensitive one; neither is descending.
    // On ci, UPPER or LOWER of NAME serves only with a constant already in that case, and a bare
    // NAME does not serve. NAME has size 5: the 4-character 'abcd' is accepted and 'abcde',
    // filling the field, is refused.
    ScanFixture cs(false, false), ci(false, true);
    struct Case {
        const char* what;
        bool caseInsensitiveIndex;
        std::function<TORQExprNodePtr()> build;
        int32_t column;
        // Operator used on the key column before 'column', 0 when there is none.
        uint8_t previous;
        bool expected;
    } cases[] = {
        {"NAME = 'abc'", false, [] { return Cmp(doEqual, FieldRef("NAME"), Str("abc")); }, 0, 0, true},
        {"'abc' < NAME", false, [] { return Cmp(doLess, Str("abc"), FieldRef("NAME")); }, 0, 0, true},
        {"NAME <> 'abc'", false, [] { return Cmp(doNotEqual, FieldRef("NAME"), Str("abc")); }, 0, 0, false},
        {"NAME = 'abcde' (as long as the field)", false,
         [] { return Cmp(doEqual, FieldRef("NAME"), Str("abcde")); }, 0, 0, false},
        {"NAME = 'abcd'", false, [] { return Cmp(doEqual, FieldRef("NAME"), Str("abcd")); }, 0, 0, true},
        {"NAME = NAME", false, [] { return Cmp(doEqual, FieldRef("NAME"), FieldRef("NAME")); }, 0, 0, false},
        {"UPPER(NAME) = 'ABC' on a case-insensitive index", true,
         [] { return Cmp(doEqual, Upper(FieldRef("NAME")), Str("ABC")); }, 0, 0, true},
        {"UPPER(NAME) = 'Abc'", true, [] { return Cmp(doEqual, Upper(FieldRef("NAME")), Str("Abc")); }, 0, 0, false},
        {"LOWER(NAME) = 'abc'", true, [] { return Cmp(doEqual, Lower(FieldRef("NAME")), Str("abc")); }, 0, 0, true},
        {"LOWER(NAME) = 'aBc'", true, [] { return Cmp(doEqual, Lower(FieldRef("NAME")), Str("aBc")); }, 0, 0, false},
        {"UPPER(NAME) = 'ABC' on a case-sensitive index", false,
         [] { return Cmp(doEqual, Upper(FieldRef("NAME")), Str("ABC")); }, 0, 0, false},
        {"NAME = 'abc' on a case-insensitive index", true,
         [] { return Cmp(doEqual, FieldRef("NAME"), Str("abc")); }, 0, 0, false},
        {"FREQ = 518 at column 1 after =", false, [] { return Cmp(doEqual, FieldRef("FREQ"), Int(518)); }, 1, doEqual,
         true},
        {"FREQ = 518 at column 1 after <", false, [] { return Cmp(doEqual, FieldRef("FREQ"), Int(518)); }, 1, doLess,
         false},
        {"FREQ > 518 at column 1 after =", false, [] { return Cmp(doGreater, FieldRef("FREQ"), Int(518)); }, 1, doEqual,
         false},
        {"FREQ = 518 at column 0", false, [] { return Cmp(doEqual, FieldRef("FREQ"), Int(518)); }, 0, 0, false},
        {"NAME IS NULL", false, [] { return Logic(doIsNull, List(FieldRef("NAME"))); }, 0, 0, true},
        {"NAME IS NOT NULL", false, [] { return Logic(doIsNotNull, List(FieldRef("NAME"))); }, 0, 0, true},
        {"FREQ IS NULL at column 1 after =", false, [] { return Logic(doIsNull, List(FieldRef("FREQ"))); }, 1, doEqual,
         true},
        {"FREQ IS NULL at column 1 after >", false, [] { return Logic(doIsNull, List(FieldRef("FREQ"))); }, 1,
         doGreater, false},
        {"FREQ IS NOT NULL at column 1", false, [] { return Logic(doIsNotNull, List(FieldRef("FREQ"))); }, 1, doEqual,
         false},
        {"NAME LIKE 'a%'", false, [] { return Logic(doLike, List(FieldRef("NAME"), Str("a%"))); }, 0, 0, false},
        // Arithmetic of constants bounds a key as its value would; anything that reads a
        // record, changes between reads or cannot be computed stays with the record check.
        {"FREQ = 500 + 18 at column 1 after =", false,
         [] { return Cmp(doEqual, FieldRef("FREQ"), Arith(doAdd, Int(500), Int(18))); }, 1, doEqual, true},
        {"-(2 * 259) = FREQ", false,
         [] { return Cmp(doEqual, Arith(doNegate, Arith(doMultiply, Int(2), Int(259))), FieldRef("FREQ")); }, 1,
         doEqual, true},
        {"FREQ = 7.0 / 2 (no whole number)", false,
         [] { return Cmp(doEqual, FieldRef("FREQ"), Arith(doDivide, Dbl(7), Int(2))); }, 1, doEqual, false},
        {"FREQ = 1 / 0", false, [] { return Cmp(doEqual, FieldRef("FREQ"), Arith(doDivide, Int(1), Int(0))); }, 1,
         doEqual, false},
        {"FREQ = FREQ + 1", false,
         [] { return Cmp(doEqual, FieldRef("FREQ"), Arith(doAdd, FieldRef("FREQ"), Int(1))); }, 1, doEqual, false},
        {"FREQ = ROUND(RAND() * 10)", false,
         [] {
             return Cmp(doEqual, FieldRef("FREQ"),
                        Arith(doRound, Arith(doMultiply, std::make_unique<TORQExprNodeArithmetic>(doRand), Int(10))));
         },
         1, doEqual, false},
        {"NAME = 1 + 2 (a text key)", false,
         [] { return Cmp(doEqual, FieldRef("NAME"), Arith(doAdd, Int(1), Int(2))); }, 0, 0, false},
    };
    // Among the constant-arithmetic rows, 500 + 18 and -(2 * 259) are accepted. 7.0 / 2 gives 3.5,
    // which no INTEGER key equals, and 1 + 2 is refused against the text key NAME.
    for (const Case& c : cases) {
        ScanFixture& fx = c.caseInsensitiveIndex ? ci : cs;
        auto n = fx.Bound(c.build());
        // Every table row passes restriction -1; the restricted-index checks at the end pass 3 and
        // 4.
        EXPECT_EQ(n->CanServeIndexColumn(c.column, c.previous, -1, fx.index), c.expected) << c.what;
    }
    // A partial compare, a BLOB field, an outer reference and a restricted index refuse.
    auto partial = std::make_unique<TORQExprNodeComparison>(doEqual, 0, 1, FieldRef("NAME"), Str("a"));
    // Partial compare, the third constructor argument 1, is refused even on the plain NAME column.
    EXPECT_FALSE(cs.Bound(std::move(partial))->CanServeIndexColumn(0, 0, -1, cs.index));
    // Points column 0 at the memo field NOTE for one check. The next line puts NAME back, so the
    // later checks see the original column.
    cs.index.GetColumn(0).FieldName = "NOTE";
    EXPECT_FALSE(cs.Bound(Cmp(doEqual, FieldRef("NOTE"), Str("a")))->CanServeIndexColumn(0, 0, -1, cs.index));
    cs.index.GetColumn(0).FieldName = "NAME";
    auto outer = cs.Bound(Cmp(doEqual, FieldRef("NAME"), Str("a")));
    // Child 0 is NAME; as an outer reference it no longer serves the index.
    static_cast<TORQExprNodeField*>(outer->Child(0))->IsOuterReference = 1;
    EXPECT_FALSE(outer->CanServeIndexColumn(0, 0, -1, cs.index));
    // With Restricted set, the predicate serves only when the caller's restriction number equals
    // RestrictionNo: 3 is refused and 4 accepted.
    cs.index.Restricted = 1;
    cs.index.RestrictionNo = 4;
    auto restricted = cs.Bound(Cmp(doEqual, FieldRef("NAME"), Str("a")));
    EXPECT_FALSE(restricted->CanServeIndexColumn(0, 0, 3, cs.index));
    EXPECT_TRUE(restricted->CanServeIndexColumn(0, 0, 4, cs.index));
}

// BuildScanCondition fails on each of these inputs. Two fields give no field-and-constant pair and
// raise 20055. A field with a constant, bound only through BindToOperators and not BindToCursor,
// raises 20054. IS NULL raises 20254.
TEST(ExprScan, ScanConditionsNeedABoundPairAndColumns) {
    ScanFixture fx(false, false);
    TORQScanSearchConditionArray conditions;
    auto noPair = fx.Bound(Cmp(doEqual, FieldRef("NAME"), FieldRef("FREQ")));
    ExpectNative([&] { noPair->BuildScanCondition(conditions, fx.index, nullptr); }, 20055);
    auto opBound = fx.Bound(Cmp(doEqual, FieldRef("NAME"), Str("a")));
    ExpectNative([&] { opBound->BuildScanCondition(conditions, fx.index, nullptr); }, 20054,
                 "Pointer is nil - Native error: 20054");
    auto isNull = fx.Bound(Logic(doIsNull, List(FieldRef("NAME"))));
    ExpectNative([&] { isNull->BuildScanCondition(conditions, fx.index, nullptr); }, 20254);
    // None of the failed calls leaves a condition in the array.
    EXPECT_EQ(conditions.Count(), 0);
}
