// Aggregates over a small row fixture, CAST, CASE and COALESCE, MIMETOBIN, and the
// subquery node run through a scripted statement.
#include <gtest/gtest.h>

#include <functional>

#include "../foundation/ExpectNative.h"
#include "ExprTestUtil.h"
#include "engine/sql/ORQExprNodesExt.h"
#include "engine/sql/ORQLexer.h"
#include "engine/sql/ORQSQLSelect.h"

using namespace orq;
using namespace exprtest;

namespace {

// One column X of the given type; rows are fed one by one.
struct AggregateFixture {
    TestAO ao;
    // The true flag marks this operator as one aggregates can be evaluated on:
    // ProtocolThroughTrees builds a TestAO without it and CanEvaluateOn is false there. The field
    // length 10 is what MIN reports as its data size.
    explicit AggregateFixture(uint8_t type) : ao({{"T", "X", type, 10}}, true) {}

    // COUNT(*) is built with no operand, while every other operator reads field X, with distinct
    // passed as 1 or 0. Binding comes first so the field reference resolves, and the reset starts
    // a fresh group before any row is fed.
    std::unique_ptr<TORQExprNodeAggregated> Make(uint8_t op, bool distinct = false) {
        std::unique_ptr<TORQExprNodeAggregated> n;
        if (op == doCountStar) n = std::make_unique<TORQExprNodeAggregated>(op);
        else n = std::make_unique<TORQExprNodeAggregated>(op, FieldRef("X"), distinct ? 1 : 0);
        n->BindToOperators(&ao, nullptr, nullptr);
        n->ResetAggregate();
        return n;
    }
    // Rows given by a setter each; a null setter is a Null row.
    void Feed(TORQExprNode& n, const std::vector<std::function<void(TORQVariant&)>>& rows) {
        // Slot 0 is cleared to Null before each setter runs, so a Null row never keeps the
        // previous row's value. Each row is accumulated before the next one overwrites the slot.
        for (const auto& set : rows) {
            ao.At(0).Clear(0);
            if (set) set(ao.At(0));
            n.AccumulateAggregate();
        }
    }
};

// Returns a row setter that writes an INTEGER into the slot.
std::function<void(TORQVariant&)> I(int32_t v) {
    return [v](TORQVariant& x) { x.SetAsInteger(v); };
}
// The string is captured by value, so the setter owns its own copy after the argument is gone.
std::function<void(TORQVariant&)> S(std::string v) {
    return [v](TORQVariant& x) { x.SetAsString(v); };
}
// An empty std::function: Feed's test of the setter fails for it, so the row stays Null.
const std::function<void(TORQVariant&)> N;

}  // namespace

// Each aggregate is checked over a group of 0 rows and a group of 3 Null rows. COUNT skips Nulls
// and gives 0, COUNT(*) counts rows and gives 0 or 3, and the rest give Null.
TEST(ExprAggregate, EmptyAndAllNullGroups) {
    for (int rows : {0, 3}) {
        AggregateFixture fx(aftInteger);
        for (uint8_t op : {doSum, doAvg, doMin, doMax, doCount, doCountStar}) {
            auto n = fx.Make(op);
            // Builds a vector of `rows` copies of the Null setter N.
            fx.Feed(*n, std::vector<std::function<void(TORQVariant&)>>(static_cast<std::size_t>(rows), N));
            TORQVariant& v = n->GetValue();
            if (op == doCount || op == doCountStar) {
                ASSERT_FALSE(v.IsNull());
                EXPECT_EQ(v.DataType(), bdtInteger);
                EXPECT_EQ(v.GetAsInteger(), op == doCountStar ? rows : 0) << DataOperatorName(op);
            } else {
                EXPECT_TRUE(v.IsNull()) << DataOperatorName(op) << " over " << rows << " Null rows";
            }
        }
    }
}

// AVG over the integers 1 and 2 gives (1+2)/2 = 1.5 as a DOUBLE, and its declared type is DOUBLE
// too.
TEST(ExprAggregate, ValuesAndTypes) {
    AggregateFixture fx(aftInteger);
    auto avg = fx.Make(doAvg);
    fx.Feed(*avg, {I(1), I(2)});
    EXPECT_EQ(avg->GetValue().DataType(), bdtDouble);
    EXPECT_EQ(avg->GetValue().GetAsDouble(), 1.5);
    EXPECT_EQ(avg->GetValue().GetAsDouble(), 1.5);  // reading again leaves the sum alone
    EXPECT_EQ(avg->GetDataType(), aftDouble);

    // SUM of integers adds up in 64 bits.
    auto sum = fx.Make(doSum);
    // The Null row is skipped: 2147483647 + 2147483647 + 2 = 4294967296, one past the 32-bit
    // unsigned range, so only a 64-bit sum can hold it.
    fx.Feed(*sum, {I(2147483647), N, I(2147483647), I(2)});
    EXPECT_EQ(sum->GetValue().DataType(), bdtLargeInt);
    EXPECT_EQ(sum->GetValue().GetAsLargeInt(), 4294967296LL);
    EXPECT_EQ(sum->GetDataType(), aftLargeInt);

    // SMALLINT sums widen the same way: 30000 + 30000 = 60000, which is past the 16-bit signed
    // range, and the declared type is LARGEINT.
    AggregateFixture small(aftSmallInt);
    auto sumSmall = small.Make(doSum);
    small.Feed(*sumSmall, {[](TORQVariant& x) { x.SetAsSmallInt(30000); }, [](TORQVariant& x) { x.SetAsSmallInt(30000); }});
    EXPECT_EQ(sumSmall->GetDataType(), aftLargeInt);
    EXPECT_EQ(sumSmall->GetValue().GetAsLargeInt(), 60000);

    AggregateFixture dbl(aftDouble);
    // 0.25 + 0.5 is exact in binary, so comparing the double with EXPECT_EQ holds.
    auto sumFloat = dbl.Make(doSum);
    dbl.Feed(*sumFloat, {[](TORQVariant& x) { x.SetAsDouble(0.25); }, [](TORQVariant& x) { x.SetAsDouble(0.5); }});
    EXPECT_EQ(sumFloat->GetDataType(), aftDouble);
    EXPECT_EQ(sumFloat->GetValue().DataType(), bdtDouble);
    EXPECT_EQ(sumFloat->GetValue().GetAsDouble(), 0.75);
    // COUNT is declared INTEGER, and MIN keeps the type of its INTEGER operand.
    EXPECT_EQ(fx.Make(doCount)->GetDataType(), aftInteger);
    EXPECT_EQ(fx.Make(doMin)->GetDataType(), aftInteger);
}

TEST(ExprAggregate, MinMaxIgnoreCaseAndKeepCopies) {
    AggregateFixture fx(aftVarChar);
    auto mn = fx.Make(doMin);
    // Compared without case, "A" < "b" < "c", so MIN is "A" with its own case kept; the Null row
    // is skipped.
    fx.Feed(*mn, {S("b"), N, S("A"), S("c")});
    auto mx = fx.Make(doMax);
    // Without case, "B" is above "a", so MAX returns "B".
    fx.Feed(*mx, {S("a"), S("B")});
    // The row's value has been replaced (and its block freed) since: the aggregates
    // hold copies.
    fx.ao.At(0).SetAsString("zzz");
    EXPECT_EQ(Text(mn->GetValue()), "A");
    EXPECT_EQ(Text(mx->GetValue()), "B");
    EXPECT_EQ(mn->GetDataSize(), 10);
    // SUM over a Null row raises nothing; only a non-numeric value raises, and it does so while
    // being accumulated.
    auto sum = fx.Make(doSum);
    fx.Feed(*sum, {N});
    ExpectNative([&] { fx.Feed(*sum, {S("x")}); }, 30132,
                 "Not numeric argument in numeric operator 'SUM' - Native error: 30132");
    auto avg = fx.Make(doAvg);
    ExpectNative([&] { fx.Feed(*avg, {S("x")}); }, 30133,
                 "Not numeric argument in numeric operator 'AVG' - Native error: 30133");
    // An aggregate node built with a non-aggregate operator is only rejected when it accumulates.
    TORQExprNodeAggregated bad(doAdd, Int(1), 0);
    ExpectNative([&] { bad.AccumulateAggregate(); }, 30134, "Unknown operator: '+' - Native error: 30134");
}

TEST(ExprAggregate, DistinctAccumulatesEachValueOnce) {
    AggregateFixture fx(aftInteger);
    // Over 1, 1, 2, Null, 2, 3 the five non-Null values sum to 9, with AVG 9/5 = 1.8. The distinct
    // values {1, 2, 3} give COUNT 3, SUM 6 and AVG 2.
    const std::vector<std::function<void(TORQVariant&)>> rows = {I(1), I(1), I(2), N, I(2), I(3)};
    struct Case {
        uint8_t op;
        bool distinct;
        const char* expected;
    } cases[] = {
        {doCount, true, "3"}, {doCount, false, "5"}, {doSum, true, "6"}, {doSum, false, "9"},
        {doAvg, true, "2"},   {doAvg, false, "1.8"}, {doMax, true, "3"},
    };
    for (const Case& c : cases) {
        auto n = fx.Make(c.op, c.distinct);
        fx.Feed(*n, rows);
        EXPECT_EQ(Text(n->GetValue()), c.expected) << DataOperatorName(c.op) << " distinct " << c.distinct;
        // A new group forgets what the last one saw.
        n->ResetAggregate();
        fx.Feed(*n, {I(1)});
        EXPECT_EQ(Text(n->GetValue()), "1") << DataOperatorName(c.op);
    }
    // Distinct text compares exactly: 'a' and 'A' are two values.
    AggregateFixture text(aftVarChar);
    auto n = text.Make(doCount, true);
    // 'a' is counted once though it appears twice, and 'A' is counted separately, giving 2.
    text.Feed(*n, {S("a"), S("A"), S("a")});
    EXPECT_EQ(n->GetValue().GetAsInteger(), 2);
}

TEST(ExprAggregate, ProtocolThroughTrees) {
    AggregateFixture fx(aftInteger);
    auto count = std::make_unique<TORQExprNodeAggregated>(doCountStar);
    // The raw pointer is kept because ownership of the node moves into the tree on the next lines.
    auto* countPtr = count.get();
    auto sum = std::make_unique<TORQExprNodeAggregated>(doSum, FieldRef("X"), 0);
    // COUNT(*) * 10 + SUM(X): reset and accumulate reach the nested aggregates.
    auto tree = Arith(doAdd, Arith(doMultiply, std::move(count), Int(10)), std::move(sum));
    tree->BindToOperators(&fx.ao, nullptr, nullptr);
    EXPECT_TRUE(tree->ContainsAggregate());
    EXPECT_FALSE(Arith(doAdd, Int(1), Int(2))->ContainsAggregate());
    EXPECT_TRUE(countPtr->IsCountStar());
    tree->ResetAggregate();
    fx.Feed(*tree, {I(4), I(5)});
    // Two rows give COUNT(*) = 2 and 2 * 10 = 20; adding SUM = 4 + 5 = 9 gives 29.
    EXPECT_EQ(Text(tree->GetValue()), "29");
    tree->ResetAggregate();
    // SetAggregateCount sets the count directly after a reset, and GetValue returns it as is.
    countPtr->SetAggregateCount(7);
    EXPECT_EQ(countPtr->GetValue().GetAsInteger(), 7);

    TestAO plain({{"T", "X", aftInteger, 0}});
    // The same SUM is refused on an operator built without the aggregate flag.
    EXPECT_FALSE(fx.Make(doSum)->CanEvaluateOn(&plain, nullptr, 0, nullptr));
    EXPECT_TRUE(fx.Make(doSum)->CanEvaluateOn(&fx.ao, nullptr, 0, nullptr));
    // UsesOnlyFields is true for a list that does not name X, though the SUM reads X.
    EXPECT_TRUE(fx.Make(doSum)->UsesOnlyFields("NOTHING"));
}

namespace {

// A negative length means no length node; otherwise the length becomes an integer constant
// operand.
TORQExprNodePtr Cast(TORQExprNodePtr operand, uint8_t type, int32_t length = -1) {
    return std::make_unique<TORQExprNodeCast>(std::move(operand), length >= 0 ? Int(length) : nullptr, type);
}

// Gives a Null constant of the given base type; base type 0 is what the size table reports as
// 'Unknown'.
std::unique_ptr<TORQExprNodeConst> Typed(uint8_t baseType) {
    auto n = std::make_unique<TORQExprNodeConst>();
    n->Value.Clear(baseType);
    return n;
}

}  // namespace

TEST(ExprCast, ValuesLengthsAndErrors) {
    // With length 3, "abcdef" is cut to "abc", and a text already that long stays unchanged.
    EXPECT_EQ(Text(Cast(Str("abcdef"), aftVarChar, 3)->GetValue()), "abc");
    EXPECT_EQ(Text(Cast(Str("abc"), aftVarChar, 3)->GetValue()), "abc");
    EXPECT_EQ(Text(Cast(Int(42), aftVarChar)->GetValue()), "42");
    EXPECT_EQ(Cast(Str("42"), aftInteger)->GetValue().GetAsInteger(), 42);
    EXPECT_EQ(Cast(Str("42"), aftInteger)->GetValue().DataType(), bdtInteger);
    // Casting Null yields Null, but typed as the target VARCHAR.
    auto null = Cast(Null(), aftVarChar);
    EXPECT_TRUE(null->GetValue().IsNull());
    EXPECT_EQ(null->GetValue().DataType(), bdtVarChar);
    // Without a length a text is cut at 4096 characters.
    EXPECT_EQ(Cast(Str(std::string(5000, 'x')), aftVarChar)->GetValue().GetStringLength(), 4096);
    // A cut wide text stays wide.
    auto wide = Cast(Wide(u"\u0391\u0392\u0393"), aftWideVarChar, 2);
    EXPECT_EQ(wide->GetValue().DataType(), bdtWideVarChar);
    EXPECT_EQ(wide->GetValue().GetAsWideString(), u"\u0391\u0392");
    // Text that is not a number raises EORQException when cast to INTEGER.
    EXPECT_THROW(Cast(Str("abc"), aftInteger)->GetValue(), EORQException);
    EXPECT_EQ(Cast(Int(1), aftDouble)->GetDataType(), aftDouble);
}

// Each case gives the VARCHAR length a cast without a length gets for a field of that type. For
// example, INTEGER gets 11, which fits -2147483648, and the memo types get 4096, the same as the
// default cut.
TEST(ExprCast, SizeTable) {
    struct Case {
        uint8_t operandAdvanced;
        int32_t size;
    } cases[] = {
        {aftShortInt, 4},  {aftAutoIncShortInt, 4}, {aftSmallInt, 6},  {aftInteger, 11}, {aftAutoInc, 11},
        {aftLargeInt, 20}, {aftByte, 3},            {aftWord, 5},      {aftCardinal, 10}, {aftAutoIncCardinal, 10},
        {aftSingle, 26},   {aftExtended, 26},       {aftBoolean, 5},   {aftCurrency, 21}, {aftDate, 26},
        {aftTimeStamp, 26}, {aftMemo, 4096},        {aftWideMemo, 4096}, {aftGuid, 38},
    };
    TestAO ao({});
    for (const Case& c : cases) {
        // Fields and a fresh row are rebuilt for every case, so the field reference binds to that
        // case's type.
        ao.Fields = {{"T", "F", c.operandAdvanced, 0}};
        ao.Row.clear();
        ao.Row.push_back(std::make_unique<TORQVariant>());
        auto n = Cast(FieldRef("F"), aftVarChar);
        n->BindToOperators(&ao, nullptr, nullptr);
        EXPECT_EQ(n->GetDataSize(), c.size) << AdvancedFieldTypeName(c.operandAdvanced);
    }
    // A CHAR cast of a constant takes the text's length (5), an explicit length (7) wins, and a
    // non-text target reports size 0.
    EXPECT_EQ(Cast(Str("abcde"), aftChar)->GetDataSize(), 5);
    EXPECT_EQ(Cast(Int(1), aftVarChar, 7)->GetDataSize(), 7);
    EXPECT_EQ(Cast(Str("abc"), aftInteger)->GetDataSize(), 0);
    ExpectNative([] { Cast(Typed(0), aftVarChar)->GetDataSize(); }, 30466,
                 "Unsupported data type 'Unknown' - Native error: 30466");
}

namespace {

// The operand form: each WHEN value is compared with this operand.
std::unique_ptr<TORQExprNodeCase> SimpleCase(TORQExprNodePtr operand) {
    return std::make_unique<TORQExprNodeCase>(std::move(operand));
}

// The list form: the first non-Null argument is the result.
std::unique_ptr<TORQExprNodeCase> Coalesce(std::vector<TORQExprNodePtr> args) {
    return std::make_unique<TORQExprNodeCase>(std::move(args));
}

}  // namespace

TEST(ExprCase, SimpleSearchedAndCoalesce) {
    auto a = SimpleCase(Null());
    a->AddWhen(Null());
    a->AddThen(Int(1));
    EXPECT_EQ(Text(a->GetValue()), "1");  // Null equals Null here

    auto b = SimpleCase(Str("a"));
    b->AddWhen(Str("A"));
    b->AddThen(Int(1));
    EXPECT_EQ(Text(b->GetValue()), "1");  // case is ignored

    // The first matching WHEN decides, so the later duplicate WHEN 2 ("again") is never reached.
    auto c = SimpleCase(Int(2));
    c->AddWhen(Int(1));
    c->AddThen(Str("one"));
    c->AddWhen(Int(2));
    c->AddThen(Str("two"));
    c->AddWhen(Int(2));
    c->AddThen(Str("again"));
    EXPECT_EQ(Text(c->GetValue()), "two");

    // With no match and no ELSE the result is Null. An ELSE set afterwards takes effect on the
    // next evaluation.
    auto d = SimpleCase(Int(3));
    d->AddWhen(Int(1));
    d->AddThen(Str("one"));
    EXPECT_TRUE(d->GetValue().IsNull());
    d->SetElse(Str("other"));
    EXPECT_EQ(Text(d->GetValue()), "other");

    // Without an operand, each WHEN is a condition tried in order until one is true.
    auto s = std::make_unique<TORQExprNodeCase>();
    s->AddWhen(Cmp(doEqual, Int(1), Int(2)));
    s->AddThen(Str("a"));
    s->AddWhen(Cmp(doEqual, Int(1), Int(1)));
    s->AddThen(Str("b"));
    EXPECT_EQ(Text(s->GetValue()), "b");

    // A Null WHEN condition is not true: the next WHEN, the ELSE, or Null decides.
    auto n = std::make_unique<TORQExprNodeCase>();
    n->AddWhen(NullBool());
    n->AddThen(Int(1));
    EXPECT_TRUE(n->GetValue().IsNull());
    n->AddWhen(Cmp(doEqual, Int(1), Int(1)));
    n->AddThen(Int(3));
    EXPECT_EQ(Text(n->GetValue()), "3");
    auto e = std::make_unique<TORQExprNodeCase>();
    e->AddWhen(NullBool());
    e->AddThen(Int(1));
    e->SetElse(Int(2));
    EXPECT_EQ(Text(e->GetValue()), "2");
    auto raw = std::make_unique<TORQExprNodeCase>();
    raw->AddWhen(Cmp(doEqual, Null(), Int(1)));  // a raw comparison is false, never Null
    raw->AddThen(Int(1));
    raw->SetElse(Int(2));
    EXPECT_EQ(Text(raw->GetValue()), "2");

    EXPECT_TRUE(Coalesce(List(Null(), Null()))->GetValue().IsNull());
    EXPECT_EQ(Text(Coalesce(List(Null(), Int(2), Int(3)))->GetValue()), "2");
    // The type comes from all the arguments, not from the one chosen: the value is the INTEGER 2,
    // but the DOUBLE argument makes the type DOUBLE.
    EXPECT_EQ(Coalesce(List(Null(), Int(2), Dbl(3)))->GetDataType(), aftDouble);
}

TEST(ExprCase, MismatchingBranchesAreCastOnce) {
    auto c = std::make_unique<TORQExprNodeCase>();
    c->AddWhen(Bool(true));
    c->AddThen(Int(12));
    c->SetElse(Str("abc"));
    // An INTEGER THEN and a VARCHAR ELSE make the CASE a VARCHAR. The INTEGER branch sets the
    // size, 11.
    EXPECT_EQ(c->GetDataType(), aftVarChar);
    EXPECT_EQ(c->GetDataSize(), 11);  // the INTEGER branch as VARCHAR
    // The mismatching THEN branch is replaced by a cast node, while the ELSE branch is left as it
    // is.
    EXPECT_NE(dynamic_cast<TORQExprNodeCast*>(c->ThenList[0]), nullptr);
    EXPECT_EQ(c->ElseNode->GetDataType(), aftVarChar);
    EXPECT_EQ(dynamic_cast<TORQExprNodeCast*>(c->ElseNode), nullptr);  // already the type
    // Asking for the size again must not wrap the branches again, so the child count and the
    // cast's own child stay unchanged.
    const int32_t children = c->ChildCount();
    EXPECT_EQ(c->GetDataSize(), 11);
    EXPECT_EQ(c->ChildCount(), children);
    EXPECT_EQ(dynamic_cast<TORQExprNodeCast*>(c->ThenList[0]->Child(0)), nullptr);  // not wrapped twice
    TORQVariant& v = c->GetValue();
    EXPECT_EQ(v.DataType(), bdtVarChar);
    EXPECT_EQ(Text(v), "12");

    // COALESCE unifies the same way: the INTEGER's 11 is larger than the 2 characters of "xy", and
    // the result is VARCHAR.
    auto co = Coalesce(List(Null(), Int(5), Str("xy")));
    EXPECT_EQ(co->GetDataSize(), 11);
    EXPECT_EQ(co->GetValue().DataType(), bdtVarChar);
}

TEST(ExprBlob, MimeToBinDecodesBase64) {
    // RFC 4648 section 10 vectors.
    struct Case {
        const char* text;
        const char* bytes;
    } cases[] = {{"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9vYmFy", "foobar"}};
    for (const Case& c : cases) {
        // MIMETOBIN decodes base64 text into its bytes and returns them as VARCHAR.
        TORQExprNodeBlob n(Str(c.text));
        EXPECT_EQ(Text(n.GetValue()), c.bytes);
        EXPECT_EQ(n.GetValue().DataType(), bdtVarChar);
    }
    // A Null argument gives a Null result.
    EXPECT_TRUE(TORQExprNodeBlob(Null(bdtVarChar)).GetValue().IsNull());
    EXPECT_EQ(TORQExprNodeBlob(Str("x")).GetDataType(), aftVarChar);
}

// ---------------------------------------------------------------------------------
// Subqueries

namespace {

// A scripted query result: rows of integers (kNullCell for Null).
constexpr int32_t kNullCell = INT32_MIN;

// One Script is shared by reference with each statement it builds. The tests set its rows and
// flags, and read back the counters: alive goes up in a statement's constructor and down in its
// destructor, so it shows whether statements are freed.
struct Script {
    std::vector<std::vector<int32_t>> rows;
    int32_t columns = 1;
    bool selfContained = true;
    bool failExecute = false;
    int parses = 0, executes = 0, locates = 0, alive = 0;
};

class ScriptedStatement : public TORQSubqueryStatement {
public:
    explicit ScriptedStatement(Script& s) : S(s) { ++S.alive; }
    ~ScriptedStatement() override { --S.alive; }
    void Execute(TORQQuery*, TORQCursor*, TORQAO*) override {
        ++S.executes;
        // The call is counted before the scripted failure is raised.
        if (S.failExecute) RaiseNative(12345, "scripted failure");
    }
    int32_t FieldCount() override { return S.columns; }
    int64_t RecordCount() override { return static_cast<int64_t>(S.rows.size()); }
    void GetFirstRowValue(int32_t Index, TORQVariant& Value) override { Cell(0, Index, Value); }
    // Scans column 0 of every row and returns true on the first row that compares equal. IN NULL
    // expects this to match a Null cell.
    bool Locate(const TORQVariant& Value) override {
        ++S.locates;
        for (std::size_t r = 0; r < S.rows.size(); ++r) {
            TORQVariant v;
            Cell(r, 0, v);
            if (v.Compare(Value, false, false, false) == cmpEqual) return true;
        }
        return false;
    }
    // Returns whether any row's first cell relates to Value by Operator. Following the switch,
    // code 0 means equal, 1 means the cell is below Value and 2 means above; an operator not
    // listed never matches.
    bool FindKey(uint8_t Operator, const TORQVariant& Value) override {
        for (std::size_t r = 0; r < S.rows.size(); ++r) {
            TORQVariant v;
            Cell(r, 0, v);
            const int32_t code = v.Compare(Value, false, false, false);
            bool ok = false;
            switch (Operator) {
                case doEqual: ok = code == 0; break;
                case doNotEqual: ok = code != 0; break;
                case doGreater: ok = code == 2; break;
                case doLess: ok = code == 1; break;
                case doGreaterOrEqual: ok = code != 1; break;
                case doLessOrEqual: ok = code != 2; break;
            }
            if (ok) return true;
        }
        return false;
    }
    uint8_t FirstFieldType() override { return aftInteger; }
    int32_t FirstFieldSize() override { return 0; }
    bool IsSelfContained() override { return S.selfContained; }

private:
    // at() throws std::out_of_range for a missing row or column. The value is cleared first, then
    // set to a typed INTEGER Null for kNullCell or to the integer otherwise.
    void Cell(std::size_t row, int32_t column, TORQVariant& v) {
        const int32_t x = S.rows.at(row).at(static_cast<std::size_t>(column));
        v.Clear(0);
        if (x == kNullCell) v.Clear(bdtInteger);
        else v.SetAsInteger(x);
    }
    // A reference, so the Script must outlive every statement made from it.
    Script& S;
};

struct SubqueryFixture {
    Script script;
    TORQLexer lexer{"SELECT X FROM T", nullptr};
    SubqueryFixture() {
        // Loads the first command of the lexer, whose tokens Make copies.
        lexer.NextCommand();
        // Replaces the subquery factory. The lambda counts parses, reads every remaining token as
        // if the subquery text were consumed, and returns a statement on this fixture's script.
        SetSubqueryFactory([this](TORQLexer& lx, TORQQuery*, TORQAO*) {
            ++script.parses;
            TToken t;
            while (lx.GetNextToken(t)) {
            }
            return std::make_unique<ScriptedStatement>(script);
        });
    }
    // Reinstalls the factory, so later tests do not call a lambda that captured this fixture.
    ~SubqueryFixture() { InstallSubqueryFactory(); }
    std::unique_ptr<TORQExprNodeSubquery> Make(bool scalar = true, bool singleRow = false) {
        // Each node reads a command of its own: what a subquery's text gives is kept per
        // text, and the script's answers change from one node to the next.
        const TSQLCommand first = lexer.Commands(0);
        // The tokens of command 0 are copied into a new command and the position is rewound, so
        // the node parses from its start.
        lexer.AddCommand();
        for (const TToken& t : first.Tokens) lexer.AddToken(t);
        lexer.SetTokenPosition(0);
        return std::make_unique<TORQExprNodeSubquery>(scalar ? 1 : 0, lexer, nullptr, singleRow ? 1 : 0);
    }
};

}  // namespace

TEST(ExprSubquery, ScalarRowsAndShapes) {
    SubqueryFixture fx;
    fx.script.rows = {{7}, {8}};
    auto n = fx.Make();
    // The position left after construction: neither evaluating nor asking for the type may move
    // it.
    const int32_t endPosition = fx.lexer.GetTokenPosition();
    EXPECT_EQ(n->IsCorrelated, 0);
    EXPECT_EQ(Text(n->GetValue()), "7");
    EXPECT_EQ(Text(n->GetValue()), "7");
    EXPECT_EQ(fx.script.executes, 1);  // uncorrelated: runs once, keeps its result
    EXPECT_EQ(fx.lexer.GetTokenPosition(), endPosition);
    EXPECT_EQ(n->GetDataType(), aftInteger);
    EXPECT_EQ(fx.lexer.GetTokenPosition(), endPosition);  // re-parsing leaves the lexer alone

    // An empty result gives Null for a plain scalar subquery; in single-row mode it raises
    // instead.
    fx.script.rows = {};
    auto empty = fx.Make();
    EXPECT_TRUE(empty->GetValue().IsNull());
    auto single = fx.Make(true, true);
    ExpectNative([&] { single->GetValue(); }, 20249,
                 "Subquery must have one row, but it contains 0 rows - Native error: 20249");
    fx.script.rows = {{1}, {2}};
    auto many = fx.Make(true, true);
    ExpectNative([&] { many->GetValue(); }, 20247, "Subquery must have only one row - Native error: 20247");
    // A scalar subquery accepts only one column.
    fx.script.columns = 2;
    fx.script.rows = {{1, 2}};
    auto wide = fx.Make(true, false);
    ExpectNative([&] { wide->GetValue(); }, 20246,
                 "Subquery must have only one result field, but subquery's FieldCount=2 - Native error: 20246");
    // A row subquery exposes each column by index after a fetch, and returns nullptr past the last
    // column.
    auto row = fx.Make(false, true);
    row->FetchSubqueryRow();
    ASSERT_NE(row->GetSubqueryValue(1), nullptr);
    EXPECT_EQ(Text(*row->GetSubqueryValue(0)), "1");
    EXPECT_EQ(Text(*row->GetSubqueryValue(1)), "2");
    EXPECT_EQ(row->GetSubqueryValue(2), nullptr);
}

TEST(ExprSubquery, InExistsAndQuantifiedComparisons) {
    SubqueryFixture fx;
    fx.script.rows = {{1}, {2}, {kNullCell}};
    // 2 is found among 1, 2, Null.
    auto in = Logic(doIn, List(Int(2), fx.Make(true, false)));
    EXPECT_EQ(Truth(*in), Maybe(true));
    EXPECT_EQ(Truth(*in), Maybe(true));
    EXPECT_EQ(fx.script.locates, 1);  // the last look-up is remembered
    auto notIn = Logic(doNotIn, List(Int(5), fx.Make(true, false)));
    // The test expects NOT IN to be true here, although the rows include a Null.
    EXPECT_EQ(Truth(*notIn), Maybe(true));
    auto nullIn = Logic(doIn, List(Null(), fx.Make(true, false)));
    EXPECT_EQ(Truth(*nullIn), Maybe(true));  // a locate finds the Null row
    EXPECT_EQ(Truth(*Logic(doExists, List(fx.Make(false, false)))), Maybe(true));

    fx.script.rows = {{1}, {2}};
    // Going by the comments below, quantifier 1 is ALL and 2 is ANY; the constant x is the left
    // side and the subquery the right.
    auto quantified = [&](uint8_t op, uint8_t quantifier, int32_t x) {
        auto c = std::make_unique<TORQExprNodeComparison>(op, 0, 0, Int(x), fx.Make(true, false), 1, quantifier);
        return Truth(*c);
    };
    EXPECT_EQ(quantified(doGreater, 1, 3), Maybe(true));   // 3 > ALL (1, 2)
    // 2 > ALL (1, 2) fails at 2, 1 <= ALL holds, and 2 <> ALL fails because 2 is present.
    EXPECT_EQ(quantified(doGreater, 1, 2), Maybe(false));
    EXPECT_EQ(quantified(doLessOrEqual, 1, 1), Maybe(true));
    EXPECT_EQ(quantified(doNotEqual, 1, 2), Maybe(false));
    EXPECT_EQ(quantified(doEqual, 2, 2), Maybe(true));     // 2 = ANY (1, 2)
    // 1 > ANY (1, 2) finds no row, 2 > ANY finds 1, and 2 < ANY finds nothing.
    EXPECT_EQ(quantified(doGreater, 2, 1), Maybe(false));
    EXPECT_EQ(quantified(doGreater, 2, 2), Maybe(true));
    EXPECT_EQ(quantified(doLess, 2, 2), Maybe(false));
    fx.script.rows = {};
    EXPECT_EQ(quantified(doGreater, 1, 0), Maybe(true));   // ALL over nothing
    EXPECT_EQ(quantified(doEqual, 2, 0), Maybe(false));    // ANY over nothing
    // EXISTS over no rows is false.
    EXPECT_EQ(Truth(*Logic(doExists, List(fx.Make(false, false)))), Maybe(false));
}

TEST(ExprSubquery, CorrelatedRunsEveryTimeAndFreesItsStatement) {
    SubqueryFixture fx;
    fx.script.rows = {{4}};
    // A statement that is not self-contained makes the node correlated.
    fx.script.selfContained = false;
    auto n = fx.Make();
    EXPECT_EQ(n->IsCorrelated, 1);
    EXPECT_EQ(Text(n->GetValue()), "4");
    EXPECT_EQ(Text(n->GetValue()), "4");
    // A correlated node runs on every GetValue and frees its statement after each run, so none is
    // left alive.
    EXPECT_EQ(fx.script.executes, 2);
    EXPECT_EQ(fx.script.alive, 0);
    fx.script.failExecute = true;
    // The statement is freed even when Execute raises.
    ExpectNative([&] { n->GetValue(); }, 12345);
    EXPECT_EQ(fx.script.alive, 0);
    // An uncorrelated one keeps nothing of a failed run either.
    fx.script.selfContained = true;
    auto u = fx.Make();
    ExpectNative([&] { u->GetValue(); }, 12345);
    EXPECT_EQ(fx.script.alive, 0);
    fx.script.failExecute = false;
    EXPECT_EQ(Text(u->GetValue()), "4");
    // After a successful uncorrelated run, the node keeps its statement, so one is alive.
    EXPECT_EQ(fx.script.alive, 1);
}
