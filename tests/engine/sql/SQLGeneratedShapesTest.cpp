// Generated query shapes, each answer worked out here rather than by the engine:
// conditions over a two-column index that name its columns any number of times, sums
// whose operands carry random runs of signs (also as IN list items), and select lists
// whose aliases are a random permutation of the table's own column names, alone, under
// a WHERE and under a GROUP BY that name a column or an alias, and inside a derived
// table read from outside; the same lists under DISTINCT, TOP and ORDER BY by name, by
// position and in mixed directions, and DISTINCT branches of UNION ALL. The queries run
// as conformance scripts on MEMORY and on disk tables, with fixed seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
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

// The table the alias permutations read: each column holds runs of one value, so that
// a group holds several rows, and b holds a Null.
constexpr int kColumns = 3;
const char* const kNames[kColumns] = {"a", "b", "c"};
using TPRow = std::array<TCell, kColumns>;
const std::vector<TPRow> kP = {{1, 10, 100}, {1, 20, 100}, {2, 20, 200}, {3, std::nullopt, 200}};

std::string PFixture() {
    std::string f = "fixture p\na I, b I, c I\n";
    for (const TPRow& r : kP) f += Text(r[0]) + "|" + Text(r[1]) + "|" + Text(r[2]) + "\n";
    return f + "\n";
}

TCell Plus(const TCell& V, int64_t K) { return V ? TCell(*V + K) : std::nullopt; }

// An item of a plain select list: a column, perhaps plus a number, under an alias that
// may be another column's name.
struct TListItem {
    int Column;
    int64_t Offset;  // 0: the plain column
    std::string Alias;

    std::string Sql() const {
        std::string s = kNames[Column];
        if (Offset != 0) s += " + " + std::to_string(Offset);
        return Alias.empty() ? s : s + " as " + Alias;
    }
    TCell Value(const TPRow& R) const { return Plus(R[static_cast<size_t>(Column)], Offset); }
};

// An item of a grouped select list, over one column h: h itself, h + K, the number K,
// - h * h, h * 0 (one value for every row), COUNT(*) and SUM(s) + h.
struct TGroupItem {
    enum TKind { kPlain, kPlus, kNumber, kSquare, kZero, kCount, kSumPlus } Kind;
    int64_t K;
    int Summed;  // the column s of SUM(s) + h
    std::string Alias;
    bool Repeat = false;  // h once more: the engine computes it, as a column of its own

    std::string Sql(const std::string& H) const {
        std::string s;
        switch (Kind) {
            case kPlain: s = H; break;
            case kPlus: s = H + " + " + std::to_string(K); break;
            case kNumber: s = std::to_string(K); break;
            case kSquare: s = "- " + H + " * " + H; break;
            case kZero: s = H + " * 0"; break;
            case kCount: s = "count(*)"; break;
            case kSumPlus: s = "sum(" + std::string(kNames[Summed]) + ") + " + H; break;
        }
        return Alias.empty() ? s : s + " as " + Alias;
    }
    bool Aggregate() const { return Kind == kCount || Kind == kSumPlus; }
    // Whether the item reads h outside an aggregate.
    bool ReadsH() const { return Kind != kNumber && Kind != kCount; }
    // The item's value for a group of rows that agree on whatever the item reads.
    TCell Value(const std::vector<TPRow>& Group, int H) const {
        const TCell h = Group.front()[static_cast<size_t>(H)];
        switch (Kind) {
            case kPlain: return h;
            case kPlus: return Plus(h, K);
            case kNumber: return K;
            case kSquare: return h ? TCell(-*h * *h) : std::nullopt;
            case kZero: return h ? TCell(0) : std::nullopt;
            case kCount: return static_cast<int64_t>(Group.size());
            case kSumPlus: {
                TCell sum;
                for (const TPRow& r : Group)
                    if (const TCell& v = r[static_cast<size_t>(Summed)]) sum = sum.value_or(0) + *v;
                return sum && h ? TCell(*sum + *h) : std::nullopt;
            }
        }
        return std::nullopt;
    }
};

// The first item whose alias is Name and that has no aggregate; -1 when none.
template <typename TItem>
int FirstAliased(const std::vector<TItem>& Items, const std::string& Name, bool SkipAggregates) {
    for (size_t k = 0; k < Items.size(); ++k) {
        if (Items[k].Alias != Name) continue;
        if constexpr (std::is_same_v<TItem, TGroupItem>)
            if (SkipAggregates && Items[k].Aggregate()) continue;
        return static_cast<int>(k);
    }
    return -1;
}

TEST_P(SQLGeneratedShapes, AliasesRenameOnlyTheirOwnItemsAndNeverHideAColumn) {
    // Select lists whose aliases are a random permutation of the table's own column names
    // (and x). Every item shows its own value; in WHERE and GROUP BY a name that is a
    // column is that column, and an alias counts only for x, the name no column has.
    std::string script = PFixture();
    for (int q = 0; q < 120; ++q) {
        std::vector<int> columns = {0, 1, 2};
        std::shuffle(columns.begin(), columns.end(), Random);
        columns.resize(static_cast<size_t>(Pick(1, 3)));
        std::vector<std::string> aliases = {"a", "b", "c", "x"};
        std::shuffle(aliases.begin(), aliases.end(), Random);
        // Mostly a borrowed name; sometimes one alias twice, sometimes none.
        auto aliasOf = [&](size_t K) -> std::string {
            const int how = Pick(0, 5);
            if (how == 0 && K > 0) return aliases[K - 1];
            return how == 1 ? std::string() : aliases[K];
        };

        // The plain select list: some items are computed.
        std::vector<TListItem> items;
        std::string list, kinds;
        for (size_t k = 0; k < columns.size(); ++k) {
            items.push_back({columns[k], Pick(0, 3) == 0 ? Pick(1, 9) : 0, aliasOf(k)});
            list += (k == 0 ? "" : ", ") + items.back().Sql();
            kinds += "I";
        }
        auto line = [&](const TPRow& R) {
            std::string l;
            for (size_t k = 0; k < items.size(); ++k) l += (k == 0 ? "" : "|") + Text(items[k].Value(R));
            return l;
        };
        std::vector<std::string> all;
        for (const TPRow& r : kP) all.push_back(line(r));
        script += QueryRecord(kinds, "select " + list + " from p", all);

        // WHERE over the same list: a column's name, or x for the first item called x.
        const std::string name = Pick(0, 3) == 0 ? "x" : kNames[Pick(0, kColumns - 1)];
        std::function<TCell(const TPRow&)> tested;
        if (name != "x") {
            const int column = static_cast<int>(std::find(kNames, kNames + kColumns, name) - kNames);
            tested = [column](const TPRow& R) { return R[static_cast<size_t>(column)]; };
        } else if (const int k = FirstAliased(items, name, false); k >= 0) {
            tested = [item = items[static_cast<size_t>(k)]](const TPRow& R) { return item.Value(R); };
        }
        const std::string whereSql = "select " + list + " from p where " + name + " = ";
        if (!tested) {
            script += "statement error 30144\n" + whereSql + "1\n\n";
        } else {
            // A value of some row, or now and then one that no row has.
            TCell value = tested(kP[static_cast<size_t>(Pick(0, static_cast<int>(kP.size()) - 1))]);
            if (!value || Pick(0, 3) == 0) value = 7;
            std::vector<std::string> expected;
            for (const TPRow& r : kP)
                if (tested(r) == value) expected.push_back(line(r));
            script += QueryRecord(kinds, whereSql + std::to_string(*value), expected);
        }

        // GROUP BY under the same aliases, the items over one column h.
        const int h = Pick(0, kColumns - 1);
        std::vector<TGroupItem> grouped;
        std::string groupList, groupKinds;
        bool plainTaken = false;
        for (size_t k = 0; k < columns.size() + 1; ++k) {
            const auto kind = static_cast<TGroupItem::TKind>(Pick(0, 6));
            const bool repeat = kind == TGroupItem::kPlain && plainTaken;
            grouped.push_back({kind, Pick(1, 9), Pick(0, kColumns - 1), aliasOf(k), repeat});
            plainTaken = plainTaken || kind == TGroupItem::kPlain;
            groupList += (k == 0 ? "" : ", ") + grouped.back().Sql(kNames[h]);
            groupKinds += "I";
        }
        // Half the time the name of h itself, which the aliases must not take.
        const std::string by = Pick(0, 1) == 0 ? kNames[h] : Pick(0, 2) == 0 ? "x" : kNames[Pick(0, kColumns - 1)];
        const std::string groupSql = "select " + groupList + " from p group by " + by;
        int byColumn = -1, byItem = -1;
        if (by != "x") {
            byColumn = static_cast<int>(std::find(kNames, kNames + kColumns, by) - kNames);
        } else if (const int k = FirstAliased(grouped, by, true); k >= 0) {
            if (grouped[static_cast<size_t>(k)].Kind == TGroupItem::kPlain) byColumn = h;
            else byItem = k;
        }
        if (byColumn < 0 && byItem < 0) {
            script += "statement error 20245\n" + groupSql + "\n\n";
            continue;
        }
        // Valid items read no column outside an aggregate but the grouped one, or are
        // the grouped item itself.
        bool badComputed = false, badPlain = false;
        for (size_t k = 0; k < grouped.size(); ++k) {
            const bool valid = !grouped[k].ReadsH() || (byColumn >= 0 ? byColumn == h : static_cast<int>(k) == byItem);
            if (valid) continue;
            (grouped[k].Kind == TGroupItem::kPlain && !grouped[k].Repeat ? badPlain : badComputed) = true;
        }
        if (badComputed || badPlain) {
            script += std::string("statement error ") + (badComputed ? "20269" : "10342") + "\n" + groupSql + "\n\n";
            continue;
        }
        std::vector<std::pair<TCell, std::vector<TPRow>>> groups;
        for (const TPRow& r : kP) {
            const TCell key = byColumn >= 0 ? r[static_cast<size_t>(byColumn)]
                                            : grouped[static_cast<size_t>(byItem)].Value({r}, h);
            auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& G) { return G.first == key; });
            if (g == groups.end()) groups.push_back({key, {r}});
            else g->second.push_back(r);
        }
        std::vector<std::string> expected;
        for (const auto& g : groups) {
            std::string l;
            for (size_t k = 0; k < grouped.size(); ++k) l += (k == 0 ? "" : "|") + Text(grouped[k].Value(g.second, h));
            expected.push_back(l);
        }
        script += QueryRecord(groupKinds, groupSql, expected);
    }
    Run(script);
}

TEST_P(SQLGeneratedShapes, DerivedTablesShowTheirOutputColumnsOnly) {
    // The alias permutations inside a derived table, read from outside: the outer query
    // sees the output columns under their output names (the first of a repeated name)
    // and nothing of p behind them, in its select list, star, WHERE, GROUP BY and ORDER
    // BY by name and by position.
    std::string script = PFixture();
    for (int q = 0; q < 100; ++q) {
        std::vector<int> columns = {0, 1, 2};
        std::shuffle(columns.begin(), columns.end(), Random);
        columns.resize(static_cast<size_t>(Pick(1, 3)));
        std::vector<std::string> aliases = {"a", "b", "c", "x"};
        std::shuffle(aliases.begin(), aliases.end(), Random);
        std::vector<TListItem> items;
        std::vector<std::string> names;  // output names; empty for an unnamed computed item
        std::string list, kinds;
        for (size_t k = 0; k < columns.size(); ++k) {
            const int how = Pick(0, 5);
            std::string alias = how == 0 && k > 0 ? aliases[k - 1] : how == 1 ? std::string() : aliases[k];
            items.push_back({columns[k], Pick(0, 2) == 0 ? Pick(1, 9) : 0, alias});
            names.push_back(!alias.empty() ? alias : items.back().Offset == 0 ? kNames[columns[k]] : "");
            list += (k == 0 ? "" : ", ") + items.back().Sql();
            kinds += "I";
        }
        const std::string from = " from (select " + list + " from p) s";
        std::vector<std::vector<TCell>> rows;
        for (const TPRow& r : kP) {
            std::vector<TCell> row;
            for (const TListItem& item : items) row.push_back(item.Value(r));
            rows.push_back(row);
        }
        auto line = [](const std::vector<TCell>& Row) {
            std::string l;
            for (size_t k = 0; k < Row.size(); ++k) l += (k == 0 ? "" : "|") + Text(Row[k]);
            return l;
        };
        std::vector<std::string> all;
        for (const auto& row : rows) all.push_back(line(row));
        script += QueryRecord(kinds, "select *" + from, all);

        // One name: an output column's, or one only p has.
        const std::string name = Pick(0, 4) == 0 ? "x" : kNames[Pick(0, kColumns - 1)];
        const int shown = static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
        const bool found = shown < static_cast<int>(names.size());
        const std::string qualified = Pick(0, 1) == 0 ? name : "s." + name;
        if (!found) {
            script += "statement error 10305\nselect " + qualified + from + "\n\n";
            script += "statement error 30144\nselect *" + from + " where " + qualified + " = 1\n\n";
            script += "statement error 30195\nselect *" + from + " order by " + qualified + "\n\n";
            continue;
        }
        const size_t j = static_cast<size_t>(shown);
        std::vector<std::string> values;
        for (const auto& row : rows) values.push_back(Text(row[j]));
        script += QueryRecord("I", "select " + qualified + from, values);

        // WHERE on a value of some row, or on one no row has.
        TCell value = rows[static_cast<size_t>(Pick(0, static_cast<int>(rows.size()) - 1))][j];
        if (!value || Pick(0, 3) == 0) value = 7;
        std::vector<std::string> where;
        for (const auto& row : rows)
            if (row[j] == value) where.push_back(line(row));
        script += QueryRecord(kinds, "select *" + from + " where " + qualified + " = " + std::to_string(*value), where);

        // GROUP BY the name: one row per value with its count.
        std::vector<std::pair<TCell, int>> groups;
        for (const auto& row : rows) {
            auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& G) { return G.first == row[j]; });
            if (g == groups.end()) groups.push_back({row[j], 1});
            else ++g->second;
        }
        std::vector<std::string> grouped;
        for (const auto& g : groups) grouped.push_back(Text(g.first) + "|" + std::to_string(g.second));
        script += QueryRecord("II", "select " + qualified + ", count(*)" + from + " group by " + qualified, grouped);

        // ORDER BY the name or the position of a column, the other positions after it
        // breaking ties; Null sorts first.
        const bool byPosition = Pick(0, 1) == 0;
        const size_t key = byPosition ? static_cast<size_t>(Pick(0, static_cast<int>(items.size()) - 1)) : j;
        const bool descending = Pick(0, 1) == 0;
        std::string order = (byPosition ? std::to_string(key + 1) : qualified) + (descending ? " desc" : "");
        for (size_t k = 0; k < items.size(); ++k)
            if (k != key) order += ", " + std::to_string(k + 1);
        auto less = [](const TCell& A, const TCell& B) { return B && (!A || *A < *B); };
        std::vector<std::vector<TCell>> sorted = rows;
        std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& X, const auto& Y) {
            if (X[key] != Y[key]) return descending ? less(Y[key], X[key]) : less(X[key], Y[key]);
            for (size_t k = 0; k < X.size(); ++k)
                if (k != key && X[k] != Y[k]) return less(X[k], Y[k]);
            return false;
        });
        std::string record = "query " + kinds + " nosort\nselect *" + from + " order by " + order + "\n----\n";
        for (const auto& row : sorted) record += line(row) + "\n";
        script += record + "\n";
    }
    Run(script);
}

// Null first, then numbers upwards: the engine's ascending order.
bool NullFirstLess(const TCell& A, const TCell& B) { return B && (!A || *A < *B); }

std::string Line(const std::vector<TCell>& Row) {
    std::string l;
    for (size_t k = 0; k < Row.size(); ++k) l += (k == 0 ? "" : "|") + Text(Row[k]);
    return l;
}

// The rows of a select list over p: with DISTINCT one of each, ordered by the keys (each
// a column of Keyed, in its own direction) and then by every output column, and cut to
// Top rows (-1: all). Keyed holds the output values and after them any sort value that
// is not shown.
std::vector<std::string> OrderedRows(std::vector<std::vector<TCell>> Keyed, size_t Shown, bool Distinct,
                                     const std::vector<std::pair<size_t, bool>>& Keys, int Top) {
    if (Distinct) {
        std::vector<std::vector<TCell>> unique;
        for (const auto& row : Keyed)
            if (std::none_of(unique.begin(), unique.end(), [&](const auto& U) {
                    return std::equal(U.begin(), U.begin() + static_cast<std::ptrdiff_t>(Shown), row.begin());
                }))
                unique.push_back(row);
        Keyed = unique;
    }
    std::stable_sort(Keyed.begin(), Keyed.end(), [&](const auto& X, const auto& Y) {
        for (const auto& [column, descending] : Keys)
            if (X[column] != Y[column])
                return descending ? NullFirstLess(Y[column], X[column]) : NullFirstLess(X[column], Y[column]);
        for (size_t k = 0; k < Shown; ++k)
            if (X[k] != Y[k]) return NullFirstLess(X[k], Y[k]);
        return false;
    });
    std::vector<std::string> lines;
    for (const auto& row : Keyed) {
        if (Top >= 0 && static_cast<int>(lines.size()) >= Top) break;
        lines.push_back(Line(std::vector<TCell>(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(Shown))));
    }
    return lines;
}

std::string OrderedRecord(const std::string& Kinds, const std::string& Sql, const std::vector<std::string>& Rows) {
    std::string r = "query " + Kinds + " nosort\n" + Sql + "\n----\n";
    for (const std::string& row : Rows) r += row + "\n";
    return r + "\n";
}

TEST_P(SQLGeneratedShapes, OrderByAndDistinctFollowTheOutputColumns) {
    // Select lists over p that show columns under a random permutation of the table's
    // own names (and x), one column twice, or two columns under one name; under DISTINCT
    // and TOP or not; ordered by positions, bare names and qualified names, each key in
    // a direction of its own. A position is the output column there, a bare name the
    // first output column of that name (else p's column), p.col p's column. The same
    // list runs plain, inside a derived table read through its names, and under one.
    std::string script = PFixture();
    for (int q = 0; q < 150; ++q) {
        std::vector<std::string> aliases = {"a", "b", "c", "x"};
        std::shuffle(aliases.begin(), aliases.end(), Random);
        std::vector<TListItem> items;
        std::vector<std::string> names;  // each item's output name
        std::string list, kinds;
        const int count = Pick(1, 3);
        for (int k = 0; k < count; ++k) {
            // Columns drawn with repeats, so one is often shown twice.
            const int column = Pick(0, kColumns - 1);
            const int64_t offset = Pick(0, 4) == 0 ? Pick(1, 9) : 0;
            const int how = Pick(0, 4);
            std::string alias = how == 0 && k > 0 ? names[static_cast<size_t>(k - 1)]  // a shared name
                                : how == 1        ? std::string()
                                                  : aliases[static_cast<size_t>(k)];
            if (alias.empty() && offset != 0) alias = aliases[static_cast<size_t>(k)];
            items.push_back({column, offset, alias});
            names.push_back(alias.empty() ? kNames[column] : alias);
            list += (k == 0 ? "" : ", ") + items.back().Sql();
            kinds += "I";
        }
        auto shownAs = [&](const std::string& Name) {
            return static_cast<size_t>(std::find(names.begin(), names.end(), Name) - names.begin());
        };
        const bool distinct = Pick(0, 1) == 0;
        const int top = Pick(0, 3) == 0 ? Pick(1, 3) : -1;
        const std::string topText = top >= 0 ? "top " + std::to_string(top) + " " : "";
        const std::string head = (distinct ? "distinct " : "") + topText;

        // Plain: keys by position, by an output name, by a name only p has (not under
        // DISTINCT, where a key must be shown), or by p.col.
        std::vector<std::vector<TCell>> keyed;
        for (const TPRow& r : kP) {
            std::vector<TCell> row;
            for (const TListItem& item : items) row.push_back(item.Value(r));
            for (const TCell& v : r) row.push_back(v);  // p's columns, for keys not shown
            keyed.push_back(row);
        }
        std::vector<std::pair<size_t, bool>> keys;
        std::string order;
        for (int n = Pick(1, 3); n > 0; --n) {
            const bool descending = Pick(0, 1) == 0;
            const int kind = Pick(0, 3);
            std::string text;
            size_t column = 0;
            if (kind == 1) {
                const std::string name = names[static_cast<size_t>(Pick(0, count - 1))];
                text = name;
                column = shownAs(name);
            } else if (kind >= 2) {
                const int c = Pick(0, kColumns - 1);
                const bool qualified = kind == 3;
                const std::string name = kNames[c];
                // Under DISTINCT a key of p must be shown as it is.
                size_t plain = items.size();
                for (size_t k = 0; k < items.size() && plain == items.size(); ++k)
                    if (items[k].Column == c && items[k].Offset == 0) plain = k;
                if (!qualified && shownAs(name) < names.size()) {
                    text = name;
                    column = shownAs(name);
                } else if (!distinct || plain < items.size()) {
                    text = qualified ? "p." + name : name;
                    column = distinct ? plain : items.size() + static_cast<size_t>(c);
                }
            }
            if (text.empty()) {
                column = static_cast<size_t>(Pick(0, count - 1));
                text = std::to_string(column + 1);
            }
            order += (order.empty() ? "" : ", ") + text + (descending ? " desc" : "");
            keys.push_back({column, descending});
        }
        // The positions after the keys break their ties, as OrderedRows does.
        std::string ties;
        for (int k = 1; k <= count; ++k) ties += ", " + std::to_string(k);
        script += OrderedRecord(kinds, "select " + head + list + " from p order by " + order + ties,
                                OrderedRows(keyed, items.size(), distinct, keys, top));

        // The same list as a derived table, DISTINCT inside or outside it, read with a
        // star and ordered by positions, its names and s.name.
        std::vector<std::vector<TCell>> derived;
        for (const auto& row : keyed) derived.emplace_back(row.begin(), row.begin() + count);
        std::vector<std::pair<size_t, bool>> derivedKeys;
        std::string derivedOrder;
        for (int n = Pick(1, 3); n > 0; --n) {
            const bool descending = Pick(0, 1) == 0;
            const size_t column = static_cast<size_t>(Pick(0, count - 1));
            const int kind = Pick(0, 2);
            const std::string text = kind == 0   ? std::to_string(column + 1)
                                     : kind == 1 ? names[column]
                                                 : "s." + names[column];
            derivedOrder += (derivedOrder.empty() ? "" : ", ") + text + (descending ? " desc" : "");
            derivedKeys.push_back({kind == 0 ? column : shownAs(names[column]), descending});
        }
        const bool inside = Pick(0, 1) == 0;
        const std::string outerHead = (distinct && !inside ? "distinct " : "") + topText;
        script += OrderedRecord(kinds,
                                "select " + outerHead + "* from (select " + (distinct && inside ? "distinct " : "") +
                                    list + " from p) s order by " + derivedOrder + ties,
                                OrderedRows(derived, items.size(), distinct, derivedKeys, top));

        // Its names read from outside: each is the first column of that name, also for an
        // outer item that takes the name as its alias (WHERE still reads the column).
        const size_t i = static_cast<size_t>(Pick(0, count - 1)), j = static_cast<size_t>(Pick(0, count - 1));
        const size_t ci = shownAs(names[i]), cj = shownAs(names[j]);
        const std::string outerAlias = names[static_cast<size_t>(Pick(0, count - 1))];
        const size_t cw = shownAs(outerAlias);
        TCell value = derived[static_cast<size_t>(Pick(0, static_cast<int>(derived.size()) - 1))][cw];
        if (!value) value = 7;
        std::vector<std::string> read;
        for (const auto& row : derived)
            if (row[cw] == value) read.push_back(Text(Plus(row[ci], 100)) + "|" + Text(row[cj]));
        script += QueryRecord("II",
                              "select " + names[i] + " + 100 as " + outerAlias + ", s." + names[j] + " from (select " +
                                  list + " from p) s where " + outerAlias + " = " + std::to_string(*value),
                              read);

        // A DISTINCT branch of UNION ALL keeps one of each of its own rows only.
        const int left = Pick(0, kColumns - 1), right = Pick(0, kColumns - 1);
        const bool leftDistinct = Pick(0, 2) != 0, rightDistinct = Pick(0, 1) == 0;
        auto branch = [&](int Column, bool Distinct) {
            std::vector<std::vector<TCell>> rows;
            for (const TPRow& r : kP) rows.push_back({r[static_cast<size_t>(Column)]});
            return OrderedRows(rows, 1, Distinct, {}, -1);
        };
        std::vector<std::string> both = branch(left, leftDistinct), second = branch(right, rightDistinct);
        both.insert(both.end(), second.begin(), second.end());
        const std::string unionAll = std::string("select ") + (leftDistinct ? "distinct " : "") + kNames[left] +
                                     " from p union all select " + (rightDistinct ? "distinct " : "") + kNames[right] +
                                     " from p";
        script += QueryRecord("I", unionAll, both);
        script += QueryRecord("I", "select count(*) from (" + unionAll + ") s", {std::to_string(both.size())});
    }
    Run(script);
}

INSTANTIATE_TEST_SUITE_P(Engines, SQLGeneratedShapes, ::testing::Values(TEngine::Memory, TEngine::Disk),
                         [](const auto& Info) { return std::string(sqltest::EngineName(Info.param)); });

}  // namespace
