// Generated query shapes, each answer worked out here rather than by the engine:
// conditions over a two-column index that name its columns any number of times, sums
// whose operands carry random runs of signs (also as IN list items), and select lists
// whose aliases are a random permutation of the table's own column names. The queries
// run as conformance scripts on MEMORY and on disk tables, with fixed seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../storage/DiskTestUtil.h"
#include "SQLScriptRunner.h"
#include "engine/access/ORQMain.h"

namespace {

using sqltest::TEngine;
using TCell = std::optional<int64_t>;

struct TRow {
    TCell A, B;
};

std::string Text(const TCell& V) { return V ? std::to_string(*V) : std::string("NULL"); }

class SQLGeneratedShapes : public ::testing::TestWithParam<TEngine> {
protected:
    void SetUp() override { orq::StartEngine(); }
    void TearDown() override { orq::StopEngine(); }

    void Run(const std::string& Script) {
        const sqltest::TResult r = sqltest::RunScript("generated.test", Script, GetParam(), Dir.Path);
        EXPECT_GT(r.Records, 0);
        for (const sqltest::TFailure& f : r.Failures) ADD_FAILURE() << sqltest::FormatFailure(f) << "\n";
    }

    disktest::TempDir Dir;
    std::mt19937 Random{20260075};

    int Pick(int Low, int High) { return std::uniform_int_distribution<int>(Low, High)(Random); }
};

// A record with the query and its rows, sorted as the runner sorts them.
std::string QueryRecord(const std::string& Kinds, const std::string& Sql, std::vector<std::string> Rows) {
    std::sort(Rows.begin(), Rows.end());
    std::string r = "query " + Kinds + " rowsort\n" + Sql + "\n----\n";
    for (const std::string& row : Rows) r += row + "\n";
    return r + "\n";
}

// One comparison or Null test of a column, and what it answers for a row under the
// engine's rules: a comparison with a Null column is false, never unknown.
struct TTerm {
    bool OnB;
    int Kind;  // 0..5 comparison operators, 6 IS NULL, 7 IS NOT NULL
    int64_t Value;

    std::string Sql(bool FieldFirst) const {
        static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
        static const char* const mirrored[] = {"=", "<>", ">", ">=", "<", "<="};
        const std::string field = OnB ? "b" : "a";
        if (Kind == 6) return field + " is null";
        if (Kind == 7) return field + " is not null";
        return FieldFirst ? field + " " + ops[Kind] + " " + std::to_string(Value)
                          : std::to_string(Value) + " " + mirrored[Kind] + " " + field;
    }
    bool Holds(const TRow& R) const {
        const TCell& v = OnB ? R.B : R.A;
        if (Kind == 6) return !v;
        if (Kind == 7) return v.has_value();
        if (!v) return false;
        switch (Kind) {
            case 0: return *v == Value;
            case 1: return *v != Value;
            case 2: return *v < Value;
            case 3: return *v <= Value;
            case 4: return *v > Value;
            default: return *v >= Value;
        }
    }
};

TEST_P(SQLGeneratedShapes, ConditionsThatRepeatKeyColumnsFindTheRowsTheyDescribe) {
    // Long runs of one key, Nulls in both columns, and indexes on (a, b), (b, a) and (a, a).
    std::vector<TRow> rows;
    for (int i = 0; i < 90; ++i) {
        TRow r;
        if (i % 11 != 3) r.A = i < 40 ? 2 : Pick(0, 5);
        if (i % 7 != 5) r.B = Pick(0, 4);
        rows.push_back(r);
    }
    std::string script = "fixture g\na I, b I\n";
    for (const TRow& r : rows) script += Text(r.A) + "|" + Text(r.B) + "\n";
    script += "\nstatement ok\ncreate index ab on g (a, b)\n\nstatement ok\ncreate index ba on g (b, a)\n\n"
              "statement ok\ncreate index aa on g (a, a)\n\n";
    for (int q = 0; q < 160; ++q) {
        // A conjunction of terms, where some terms are a parenthesised OR of two.
        std::vector<std::vector<TTerm>> groups(static_cast<size_t>(Pick(1, 5)));
        std::string where;
        for (auto& group : groups) {
            const int n = Pick(0, 4) == 0 ? 2 : 1;
            for (int k = 0; k < n; ++k)
                group.push_back({Pick(0, 2) == 0, Pick(0, 9) < 7 ? Pick(0, 9) % 6 : Pick(6, 7),
                                 static_cast<int64_t>(Pick(-1, 6))});
            // Equalities dominate, so that keys extend over both columns.
            for (TTerm& t : group)
                if (Pick(0, 1) == 0 && t.Kind < 6) t.Kind = 0;
            std::string g = group[0].Sql(Pick(0, 3) != 0);
            if (n == 2) g = "(" + g + " or " + group[1].Sql(true) + ")";
            where += (where.empty() ? "" : " and ") + g;
        }
        std::vector<std::string> expected;
        for (const TRow& r : rows) {
            bool all = true;
            for (const auto& group : groups) {
                bool any = false;
                for (const TTerm& t : group) any = any || t.Holds(r);
                all = all && any;
            }
            if (all) expected.push_back(Text(r.A) + "|" + Text(r.B));
        }
        script += QueryRecord("II", "select a, b from g where " + where, expected);
        if (q % 4 == 0) {
            // The same condition again, grouped over the repeated column.
            std::vector<std::string> groupsSeen;
            for (const std::string& row : expected) {
                const std::string a = row.substr(0, row.find('|'));
                if (std::find(groupsSeen.begin(), groupsSeen.end(), a) == groupsSeen.end()) groupsSeen.push_back(a);
            }
            script += QueryRecord("I", "select a from g where " + where + " group by a, a", groupsSeen);
        }
    }
    Run(script);
}

TEST_P(SQLGeneratedShapes, SignRunsInSumsAreUnarySignsOfTheirOperands) {
    const int64_t a = 81, b = -7;
    std::string script = "fixture s\na I, b I\n81|-7\n\n";
    for (int q = 0; q < 150; ++q) {
        std::string sql;
        int64_t total = 0;
        const int terms = Pick(1, 4);
        for (int k = 0; k < terms; ++k) {
            int sign = 1;
            if (k > 0) {
                const bool minus = Pick(0, 1) == 0;
                sql += minus ? " - " : " + ";
                sign = minus ? -1 : 1;
            }
            for (int s = Pick(0, 3); s > 0; --s) {
                const bool minus = Pick(0, 1) == 0;
                sql += minus ? "- " : "+ ";
                if (minus) sign = -sign;
            }
            int64_t v = 0;
            switch (Pick(0, 3)) {
                case 0: sql += "a"; v = a; break;
                case 1: sql += "b"; v = b; break;
                case 2: v = Pick(0, 99); sql += std::to_string(v); break;
                default: v = -Pick(0, 99); sql += "(" + std::to_string(v) + ")"; break;
            }
            total += sign * v;
        }
        script += QueryRecord("I", "select " + sql + " from s", {std::to_string(total)});
        // As the only item of an IN list, the whole sum is one item.
        script += QueryRecord("I", "select 1 from s where a in (" + sql + ")",
                              total == a ? std::vector<std::string>{"1"} : std::vector<std::string>{});
    }
    Run(script);
}

TEST_P(SQLGeneratedShapes, AliasesRenameOnlyTheirOwnItems) {
    // Every item shows its own column's value, whatever names the aliases borrow.
    const char* const names[] = {"a", "b", "c"};
    const int64_t values[2][3] = {{1, 10, 100}, {2, 20, 200}};
    std::string script = "fixture p\na I, b I, c I\n1|10|100\n2|20|200\n\n";
    for (int q = 0; q < 120; ++q) {
        std::vector<int> columns = {0, 1, 2};
        std::shuffle(columns.begin(), columns.end(), Random);
        columns.resize(static_cast<size_t>(Pick(1, 3)));
        std::vector<std::string> aliases = {"a", "b", "c", "x"};
        std::shuffle(aliases.begin(), aliases.end(), Random);
        std::string list, kinds;
        std::vector<int64_t> offsets;
        for (size_t k = 0; k < columns.size(); ++k) {
            const int64_t offset = Pick(0, 3) == 0 ? Pick(1, 9) : 0;  // some items are computed
            std::string item = names[columns[k]];
            if (offset != 0) item += " + " + std::to_string(offset);
            // Mostly a borrowed name; sometimes one alias twice, sometimes none.
            const int how = Pick(0, 5);
            if (how == 0 && k > 0) item += " as " + aliases[k - 1];
            else if (how != 1) item += " as " + aliases[k];
            list += (k == 0 ? "" : ", ") + item;
            kinds += "I";
            offsets.push_back(offset);
        }
        std::vector<std::string> expected;
        for (const auto& row : values) {
            std::string line;
            for (size_t k = 0; k < columns.size(); ++k)
                line += (k == 0 ? "" : "|") + std::to_string(row[columns[k]] + offsets[k]);
            expected.push_back(line);
        }
        script += QueryRecord(kinds, "select " + list + " from p", expected);
    }
    Run(script);
}

INSTANTIATE_TEST_SUITE_P(Engines, SQLGeneratedShapes, ::testing::Values(TEngine::Memory, TEngine::Disk),
                         [](const auto& Info) { return std::string(sqltest::EngineName(Info.param)); });

}  // namespace
