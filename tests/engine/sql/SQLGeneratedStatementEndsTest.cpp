// Generated data-changing and definition statements whose conditions hold scalar
// subqueries as operands of arithmetic, on either side of a comparison, some of them
// followed by a stray word. Each is judged here, not by the engine: a statement with a
// stray word is refused and its table is as it was; any other changes exactly the rows
// SQL says. They run as conformance scripts on MEMORY and on disk tables, with a fixed
// seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../storage/DiskTestUtil.h"
#include "SQLScriptRunner.h"
#include "engine/access/ORQMain.h"

namespace {

using sqltest::TEngine;

struct TRow {
    int64_t A, B;
};

// The subqueries' tables: u(a, c) is never changed; w(a, b) is set back before each case.
const std::vector<TRow> U = {{1, 100}, {3, 300}};
const std::vector<TRow> W = {{1, 10}, {2, 10}, {3, 20}, {4, 40}, {5, 20}, {6, 30}};

// An integer expression over the two columns of the row it is read on, with its SQL text
// and its value worked out here. Remainders take the dividend's sign, as SQL's do.
struct TExpr {
    enum TKind { Column1, Column2, Constant, Subquery, Add, Subtract, Multiply, Remainder } Kind;
    int64_t Value = 0;        // a constant's, or a subquery's answer
    std::string SubquerySql;  // "(select ...)"
    std::unique_ptr<TExpr> Left, Right;
    bool Parenthesised = false;

    std::string Sql(const std::string& C1, const std::string& C2) const {
        std::string s;
        switch (Kind) {
            case Column1: s = C1; break;
            case Column2: s = C2; break;
            case Constant: s = std::to_string(Value); break;
            case Subquery: s = SubquerySql; break;
            default: {
                static const char* const ops[] = {" + ", " - ", " * ", " % "};
                s = Left->Sql(C1, C2) + ops[Kind - Add] + Right->Sql(C1, C2);
            }
        }
        return Parenthesised ? "(" + s + ")" : s;
    }
    int64_t Eval(const TRow& R) const {
        switch (Kind) {
            case Column1: return R.A;
            case Column2: return R.B;
            case Constant:
            case Subquery: return Value;
            case Add: return Left->Eval(R) + Right->Eval(R);
            case Subtract: return Left->Eval(R) - Right->Eval(R);
            case Multiply: return Left->Eval(R) * Right->Eval(R);
            default: return Left->Eval(R) % Right->Eval(R);
        }
    }
};

class SQLGeneratedStatementEnds : public ::testing::TestWithParam<TEngine> {
protected:
    void SetUp() override { orq::StartEngine(); }
    void TearDown() override { orq::StopEngine(); }

    int Pick(int Low, int High) { return std::uniform_int_distribution<int>(Low, High)(Random); }

    // A subquery over u or w as they stand before the statement, and its answer.
    std::unique_ptr<TExpr> MakeSubquery() {
        auto e = std::make_unique<TExpr>();
        e->Kind = TExpr::Subquery;
        const bool onW = Pick(0, 2) == 0;
        const std::vector<TRow>& t = onW ? W : U;
        switch (Pick(0, 3)) {
            case 0:
                e->SubquerySql = "min(a)";
                e->Value = t[0].A;
                for (const TRow& r : t) e->Value = std::min(e->Value, r.A);
                break;
            case 1:
                e->SubquerySql = "max(a)";
                e->Value = t[0].A;
                for (const TRow& r : t) e->Value = std::max(e->Value, r.A);
                break;
            case 2:
                e->SubquerySql = "count(*)";
                e->Value = static_cast<int64_t>(t.size());
                break;
            default:
                e->SubquerySql = onW ? "sum(b)" : "sum(c)";
                for (const TRow& r : t) e->Value += r.B;
                break;
        }
        e->SubquerySql = "(select " + e->SubquerySql + " from " + (onW ? "w" : "u") + ")";
        return e;
    }

    std::unique_ptr<TExpr> MakeOperand(int Depth) {
        auto e = std::make_unique<TExpr>();
        const int k = Depth == 0 ? Pick(0, 3) : Pick(0, 7);
        if (k <= 3) {
            if (k == 3) return MakeSubquery();
            e->Kind = k == 0 ? TExpr::Column1 : k == 1 ? TExpr::Column2 : TExpr::Constant;
            e->Value = Pick(-3, 40);
            return e;
        }
        e->Kind = static_cast<TExpr::TKind>(TExpr::Add + (k - 4));
        e->Left = MakeOperand(Depth - 1);
        if (e->Kind == TExpr::Remainder) {
            // A divisor that is never 0: a constant, or the count of a table.
            e->Right = std::make_unique<TExpr>();
            e->Right->Kind = Pick(0, 1) == 0 ? TExpr::Constant : TExpr::Subquery;
            e->Right->Value = e->Right->Kind == TExpr::Constant ? Pick(2, 5) : 2;
            e->Right->SubquerySql = "(select count(*) from u)";
        } else {
            e->Right = MakeOperand(Depth - 1);
        }
        // "*" and "%" bind tighter than "+" and "-": an operand that is a sum is
        // parenthesised under them, and so, at random, is any other.
        if ((e->Kind == TExpr::Multiply || e->Kind == TExpr::Remainder) &&
            (e->Left->Kind == TExpr::Add || e->Left->Kind == TExpr::Subtract))
            e->Left->Parenthesised = true;
        if (e->Kind != TExpr::Add && (e->Right->Kind >= TExpr::Add)) e->Right->Parenthesised = true;
        if (Pick(0, 4) == 0) e->Parenthesised = true;
        return e;
    }

    // A comparison, or two joined by AND or OR, over columns C1 and C2.
    struct TCondition {
        std::string Sql;
        std::vector<std::unique_ptr<TExpr>> Parts;  // left, right [, left, right]
        std::vector<int> Ops;
        int Join = 0;  // 0 none, 1 AND, 2 OR

        bool Holds(const TRow& R) const {
            auto cmp = [&](int I) {
                const int64_t l = Parts[2 * I]->Eval(R), r = Parts[2 * I + 1]->Eval(R);
                switch (Ops[I]) {
                    case 0: return l == r;
                    case 1: return l != r;
                    case 2: return l < r;
                    case 3: return l <= r;
                    case 4: return l > r;
                    default: return l >= r;
                }
            };
            if (Join == 0) return cmp(0);
            return Join == 1 ? cmp(0) && cmp(1) : cmp(0) || cmp(1);
        }
    };

    TCondition MakeCondition(const std::string& C1, const std::string& C2) {
        static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
        TCondition c;
        c.Join = Pick(0, 3) == 0 ? Pick(1, 2) : 0;
        for (int i = 0; i < (c.Join == 0 ? 1 : 2); ++i) {
            c.Parts.push_back(MakeOperand(2));
            c.Parts.push_back(MakeOperand(2));
            c.Ops.push_back(Pick(0, 5));
            if (i > 0) c.Sql += c.Join == 1 ? " and " : " or ";
            c.Sql += c.Parts[2 * i]->Sql(C1, C2) + " " + ops[c.Ops.back()] + " " + c.Parts[2 * i + 1]->Sql(C1, C2);
        }
        return c;
    }

    // Words that cannot continue any of the statements.
    std::string MakeTail() {
        static const char* const tails[] = {"garbage", "junk 1", "1", "where a = 1", "and", "or 1 = 1 x", ")"};
        return tails[Pick(0, 6)];
    }

    disktest::TempDir Dir;
    std::mt19937 Random{20261295};
};

std::string Rows(std::vector<TRow> T) {
    std::sort(T.begin(), T.end(), [](const TRow& x, const TRow& y) { return x.A != y.A ? x.A < y.A : x.B < y.B; });
    std::string s = "query II nosort\nselect a, b from w order by a, b\n----\n";
    for (const TRow& r : T) s += std::to_string(r.A) + "|" + std::to_string(r.B) + "\n";
    return s + "\n";
}

std::string Reset() {
    std::string s = "statement ok\ndelete from w\n\nstatement ok\ninsert into w values ";
    for (size_t i = 0; i < W.size(); ++i)
        s += (i ? ", (" : "(") + std::to_string(W[i].A) + ", " + std::to_string(W[i].B) + ")";
    return s + "\n\n";
}

// A statement: refused with the table as before when Tail is set, else run as given.
std::string Judged(const std::string& Sql, const std::string& Tail, size_t Changed, const std::vector<TRow>& After) {
    if (!Tail.empty()) return "statement error\n" + Sql + " " + Tail + "\n\n" + Rows(W);
    return "statement ok " + std::to_string(Changed) + "\n" + Sql + "\n\n" + Rows(After);
}

TEST_P(SQLGeneratedStatementEnds, DataChangesWithSubqueryOperandsAreWholeOrRefused) {
    std::string script = "fixture u\na I, c I\n";
    for (const TRow& r : U) script += std::to_string(r.A) + "|" + std::to_string(r.B) + "\n";
    script += "\nfixture w\na I, b I\n";
    for (const TRow& r : W) script += std::to_string(r.A) + "|" + std::to_string(r.B) + "\n";
    script += "\n";
    for (int n = 0; n < 150; ++n) {
        const std::string tail = Pick(0, 2) == 0 ? MakeTail() : std::string();
        const int kind = Pick(0, 2);
        std::vector<TRow> after;
        size_t changed = 0;
        std::string sql;
        if (kind == 0) {
            const TCondition c = MakeCondition("a", "b");
            sql = "delete from w where " + c.Sql;
            for (const TRow& r : W)
                if (!c.Holds(r)) after.push_back(r);
            changed = W.size() - after.size();
        } else if (kind == 1) {
            const TCondition c = MakeCondition("a", "b");
            const std::unique_ptr<TExpr> value = MakeOperand(2);
            sql = "update w set b = " + value->Sql("a", "b") + " where " + c.Sql;
            for (const TRow& r : W) {
                if (c.Holds(r)) {
                    after.push_back({r.A, value->Eval(r)});
                    ++changed;
                } else {
                    after.push_back(r);
                }
            }
        } else {
            const TCondition c = MakeCondition("a", "c");
            sql = "insert into w select a + 10, c from u where " + c.Sql;
            after = W;
            for (const TRow& r : U)
                if (c.Holds(r)) {
                    after.push_back({r.A + 10, r.B});
                    ++changed;
                }
        }
        script += Judged(sql, tail, changed, after) + Reset();
    }
    const sqltest::TResult r = sqltest::RunScript("generated.test", script, GetParam(), Dir.Path);
    EXPECT_GT(r.Records, 600);
    for (const sqltest::TFailure& f : r.Failures) ADD_FAILURE() << sqltest::FormatFailure(f) << "\n";
}

TEST_P(SQLGeneratedStatementEnds, DefinitionsWithAStrayWordChangeNothing) {
    std::string script = "fixture w\na I, b I\n";
    for (const TRow& r : W) script += std::to_string(r.A) + "|" + std::to_string(r.B) + "\n";
    script += "\n";
    for (int n = 0; n < 40; ++n) {
        const std::string tail = Pick(0, 1) == 0 ? MakeTail() : std::string();
        const std::string ran = tail.empty() ? "statement ok" : "statement error";
        const std::string refused = tail.empty() ? "statement error" : "statement ok";
        switch (Pick(0, 3)) {
            case 0:
                script += ran + "\ndrop table w " + tail + "\n\n";
                if (tail.empty())
                    script += "statement error\nselect a from w\n\nstatement ok\ncreate table w (a integer, b integer)\n\n" +
                              Reset();
                script += Rows(W);
                break;
            case 1:
                script += Judged("truncate table w", tail, 0, {}) + Reset();
                break;
            case 2:
                // The index exists afterwards exactly when the statement ran.
                script += ran + "\ncreate index wi on w (a) " + tail + "\n\n" + Rows(W);
                script += ran + "\ndrop index w.wi\n\n";
                break;
            default:
                script += "statement ok\ncreate index wi on w (b)\n\n";
                script += ran + "\ndrop index w.wi " + tail + "\n\n" + Rows(W);
                script += refused + "\ndrop index w.wi\n\n";
                break;
        }
    }
    const sqltest::TResult r = sqltest::RunScript("generated.test", script, GetParam(), Dir.Path);
    EXPECT_GT(r.Records, 80);
    for (const sqltest::TFailure& f : r.Failures) ADD_FAILURE() << sqltest::FormatFailure(f) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Engines, SQLGeneratedStatementEnds, ::testing::Values(TEngine::Memory, TEngine::Disk),
                         [](const auto& Info) { return std::string(sqltest::EngineName(Info.param)); });

}  // namespace
