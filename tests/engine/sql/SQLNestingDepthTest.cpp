// How deep a statement may nest: one nested past the parser's depth, by any road that
// recurses (parenthesised values and conditions, subqueries, derived tables, and the
// chains that build left-deep trees: OR, "*", set operations), is refused with a clean
// error through the query component and through the built conformance runner; one just
// within the depth parses, runs, answers and is freed.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "../storage/DiskTestUtil.h"
#include "RelationalAlgebraFixture.h"

#include "engine/access/ORQQuery.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/sql/ORQLexer.h"

using namespace ratest;
using dstest::ekDisk;
using dstest::ekMemory;

namespace {

std::string Repeat(const std::string& S, int N) {
    std::string r;
    r.reserve(S.size() * static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) r += S;
    return r;
}

// Statements nested N deep by each road, over a table t(a) holding 1.
std::vector<std::string> NestedStatements(int N) {
    std::string orChain = "a = 2";
    for (int i = 1; i < N; ++i) orChain += " or a = 2";
    return {
        "select " + Repeat("(", N) + "1" + Repeat(")", N) + " from t",
        "select a from t where " + Repeat("(", N) + "a = 1" + Repeat(")", N),
        "select a from t where a = " + Repeat("(select ", N) + "1" + Repeat(" from t)", N),
        "select a from t where a in " + Repeat("(select a from ", N) + "t" + Repeat(")", N),
        "select * from " + Repeat("(select * from ", N) + "t" + Repeat(")", N) + " x",
        "select * from " + Repeat("(", N) + "t" + Repeat(")", N),
        "select 1 from t" + Repeat(" union all select 1 from t", N),
        "select a" + Repeat(" * 1", N) + " from t",
        "select a from t where " + orChain + " or a = 1",
        "select a from t where a = " + Repeat("-(", N) + "1" + Repeat(")", N),
        "delete from t where a = " + Repeat("(", N) + "1" + Repeat(")", N),
        "update t set a = 2 where " + Repeat("(", N) + "a = 1" + Repeat(")", N),
    };
}

const TData One = {{{"A", aftInteger}}, {{"1"}}};

Rows Open(TORQQuery& Q) {
    Q.Open();
    return Read(Q);
}

class NestingDepth : public EngineTest, public ::testing::WithParamInterface<TEngineKind> {};

TEST_P(NestingDepth, AStatementNestedTooDeepIsRefusedByTheQuery) {
    TEngineEnv env(GetParam());
    MakeTable(env, "T", One);
    for (const std::string& text : NestedStatements(20000)) {
        SCOPED_TRACE(text.substr(0, 60));
        TORQQuery q;
        q.SetDatabaseName(env.Name());
        q.SQL().SetText(text);
        try {
            if (text.rfind("select", 0) == 0) q.Open();
            else q.ExecSQL();
            ADD_FAILURE() << "no error";
        } catch (const EORQException& e) {
            EXPECT_EQ(e.NativeError(), 30954) << e.what();
        }
    }
    // The table is as it was and the engine goes on.
    TORQQuery q;
    q.SetDatabaseName(env.Name());
    q.SQL().SetText("select a from t");
    EXPECT_EQ(Show(Open(q)), Show(Rows{{"1"}}));
}

TEST_P(NestingDepth, StatementsJustWithinTheDepthRunAndAnswer) {
    TEngineEnv env(GetParam());
    MakeTable(env, "T", One);
    // Each road's levels per step: a parenthesised value 1, a condition 2, a subquery in
    // a select list 2, a derived table 3, a chain link 1.
    const int d = TORQLexer::MaxParseDepth;
    struct Case {
        std::string Text;
        Rows Want;
    };
    std::string orChain = "a = 2";
    for (int i = 1; i < d - 10; ++i) orChain += " or a = 2";
    const Case cases[] = {
        {"select " + Repeat("(", d - 5) + "1" + Repeat(")", d - 5) + " from t", {{"1"}}},
        {"select a from t where " + Repeat("(", d / 2 - 5) + "a = 1" + Repeat(")", d / 2 - 5), {{"1"}}},
        {"select " + Repeat("(select ", d / 2 - 20) + "a" + Repeat(" from t)", d / 2 - 20) + " from t", {{"1"}}},
        {"select * from " + Repeat("(select * from ", d / 3 - 10) + "t" + Repeat(")", d / 3 - 10) + " x", {{"1"}}},
        {"select a" + Repeat(" * 1", d - 10) + " from t", {{"1"}}},
        {"select a from t where " + orChain + " or a = 1", {{"1"}}},
        {"select count(*) from (select 1 as x from t" + Repeat(" union all select 1 from t", d - 10) + ") y",
         {{std::to_string(d - 9)}}},
        {"select " + Repeat("-(", d / 2 - 5) + "1" + Repeat(")", d / 2 - 5) + " from t", {{"-1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text.substr(0, 60));
        TORQQuery q;
        q.SetDatabaseName(env.Name());
        q.SQL().SetText(c.Text);
        Rows got;
        ASSERT_NO_THROW(got = Open(q)) << Raised([&] { q.Close(); q.Open(); });
        EXPECT_EQ(Show(got), Show(c.Want));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, NestingDepth, ::testing::Values(ekMemory, ekDisk));

// The built runner, started as a user starts it; its output and exit status.
struct TProgramRun {
    std::string Output;
    int Status = -1;
};

TProgramRun RunProgram(const std::string& Arguments) {
    TProgramRun r;
    const std::string command = std::string(TILO_BINARY_DIR) + "/tools/orq-sqltest " + Arguments + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0) r.Output.append(buffer.data(), n);
    const int status = pclose(p);
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class SQLScriptProgram : public EngineTest {};

TEST_F(SQLScriptProgram, APathThatIsNoScriptFileFailsWithAMessage) {
    disktest::TempDir dir;
    struct Case {
        std::string Path;
        const char* Says;
    };
    const Case cases[] = {{dir.Path, "not a regular file"}, {dir.Path + "/missing.test", "no such script file"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        const TProgramRun r = RunProgram(c.Path);
        EXPECT_NE(r.Status, 0) << r.Output;
        EXPECT_NE(r.Output.find(c.Says), std::string::npos) << r.Output;
        EXPECT_EQ(r.Output.find("0 records, 0 failures"), std::string::npos) << r.Output;
    }
}

TEST_F(SQLScriptProgram, AStatementNestedTooDeepIsACleanErrorOfTheProgram) {
    disktest::TempDir dir;
    const std::string path = dir.Path + "/deep.test";
    {
        std::ofstream f(path, std::ios::binary);
        f << "fixture t\na I\n1\n\n";
        for (const std::string& text : NestedStatements(20000)) f << "statement error 30954\n" << text << "\n\n";
        f << "query I nosort\nselect a from t\n----\n1\n";
    }
    const TProgramRun r = RunProgram(path);
    EXPECT_EQ(r.Status, 0) << r.Output.substr(0, 2000);
    EXPECT_NE(r.Output.find(" 0 failures"), std::string::npos) << r.Output.substr(0, 2000);
}

}  // namespace
