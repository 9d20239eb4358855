// Statement dispatch by the first words, the transaction statements' parsing, and the
// table-name service.
#include <gtest/gtest.h>

#include <string>

#include "engine/foundation/ORQExcept.h"
#include "engine/sql/ORQSQLProcessor.h"
#include "engine/sql/ORQSQLSelect.h"

using namespace orq;

namespace {

// One expected failure: the input text, the native error code the exception must carry, and the
// message text that comes before the " - Native error: <code>" suffix.
struct ErrorCase {
    const char* text;
    int32_t code;
    const char* message;
};

// Parses statement after statement until ParseNextStatement returns false, so an error in a later
// command still surfaces, as with "commit; start work" failing at column 15 after the commit
// parsed.
void DispatchAll(const std::string& text) {
    // No query is attached, so only parsing and dispatch run and no statement is executed.
    TORQSQLProcessor processor(nullptr);
    TORQLexer lexer(text, nullptr);
    while (processor.ParseNextStatement(lexer)) {
    }
}

}  // namespace

TEST(SQLProcessorParse, DispatchErrorsNameTheTokenAndItsPosition) {
    const ErrorCase cases[] = {
        {"", 30145, "Blank SQL command"},
        {" -- nothing\n ; ;", 30145, "Blank SQL command"},
        {"drop view v", 30149, "Object type keyword expected, but 'view' found at line 1, column 6"},
        {"drop", 30150, "Unexpected end of SQL command found at line 1, column 1"},
        {"create view v", 30147, "Object type keyword expected, but 'view' found at line 1, column 8"},
        {"  create", 30148, "Unexpected end of SQL command found at line 1, column 3"},
        {"alter index i", 30151, "Object type keyword expected, but 'index' found at line 1, column 7"},
        {"alter", 30152, "Unexpected end of SQL command found at line 1, column 1"},
        {"rename", 30353, "Unexpected end of SQL command found at line 1, column 1"},
        {"where x", 30153, "SQL token expected, but 'where' found at line 1, column 1"},
        {"frobnicate t", 30154, "SQL token expected, but 'frobnicate' found at line 1, column 1"},
        {"select * from t x y", 20260, "End of SQL command expected, but 'y' found at line 1, column 19"},
        {"select * from t 'a'", 20260, "End of SQL command expected, but 'a' found at line 1, column 17"},
        {"select *\nfrom (select a from t) s x", 20260,
         "End of SQL command expected, but 'x' found at line 2, column 26"},
        // Transaction statements.
        {"start", 30459, "Unexpected end of SQL command found at line 1, column 1"},
        {"start work", 30460, "Token 'TRANSACTION' expected, but 'work' found at line 1, column 7"},
        // The second command fails after the first parsed.
        {"commit; start work", 30460, "Token 'TRANSACTION' expected, but 'work' found at line 1, column 15"},
    };
    for (const ErrorCase& c : cases) {
        try {
            DispatchAll(c.text);
            // Reached only when every command in the text parsed without an exception.
            ADD_FAILURE() << c.text << ": no error";
        } catch (const EORQException& e) {
            EXPECT_EQ(e.NativeError(), c.code) << c.text;
            // The full message is the case's text followed by the code, for example "Blank SQL
            // command - Native error: 30145".
            EXPECT_EQ(e.Message(), std::string(c.message) + " - Native error: " + std::to_string(c.code)) << c.text;
        }
    }
}

TEST(SQLProcessorParse, CommandsDispatchInOrder) {
    TORQSQLProcessor processor(nullptr);
    // Five commands separated by semicolons; each ParseNextStatement call consumes exactly one,
    // and Statement() then holds that command's object.
    TORQLexer lexer("(select * from t); commit work flush; commit; rollback work; start transaction", nullptr);
    ASSERT_TRUE(processor.ParseNextStatement(lexer));
    // A parenthesised SELECT at the start still dispatches to the query-expression class
    // TORQSQLUnion.
    EXPECT_NE(dynamic_cast<TORQSQLUnion*>(processor.Statement()), nullptr);
    ASSERT_TRUE(processor.ParseNextStatement(lexer));
    auto* commit = dynamic_cast<TORQSQLCommit*>(processor.Statement());
    ASSERT_NE(commit, nullptr);
    // The trailing FLUSH of "commit work flush" sets Flush; the bare "commit" that follows must
    // leave it false.
    EXPECT_TRUE(commit->Flush);
    ASSERT_TRUE(processor.ParseNextStatement(lexer));
    commit = dynamic_cast<TORQSQLCommit*>(processor.Statement());
    ASSERT_NE(commit, nullptr);
    EXPECT_FALSE(commit->Flush);
    ASSERT_TRUE(processor.ParseNextStatement(lexer));
    EXPECT_NE(dynamic_cast<TORQSQLRollback*>(processor.Statement()), nullptr);
    ASSERT_TRUE(processor.ParseNextStatement(lexer));
    EXPECT_NE(dynamic_cast<TORQSQLStartTransaction*>(processor.Statement()), nullptr);
    // Once the last command is consumed, the call returns false instead of producing an empty
    // statement.
    EXPECT_FALSE(processor.ParseNextStatement(lexer));
}

// The factory receives the lexer already past the command words: in "rename table a to b" its
// first token is 'a', and in "rename c to d", which has no TABLE word, it is 'c'.
TEST(SQLProcessorParse, RegisteredClassStartsAfterTheObjectWords) {
    // The destructor clears the registration at scope exit even when an expectation fails, so
    // later tests don't dispatch RENAME to this lambda.
    struct Reset {
        ~Reset() { RegisterStatementClass(TORQStatementKind::RenameTable, nullptr); }
    } reset;
    std::string seen;
    RegisterStatementClass(TORQStatementKind::RenameTable, [&](TORQLexer& Lexer, TORQQuery* Query) {
        auto command = std::make_unique<TORQSQLCommand>(Lexer, Query);
        seen += command->Token().Text + ";";
        // A statement reads its command to the end (the processor refuses what is left).
        TToken rest;
        // GetNextToken stops at the semicolon, so the second command "rename c to d" is still
        // dispatched and appends "c;".
        while (Lexer.GetNextToken(rest)) {
        }
        return command;
    });
    TORQSQLProcessor processor(nullptr);
    TORQLexer lexer("rename table a to b; rename c to d", nullptr);
    while (processor.ParseNextStatement(lexer)) {
    }
    EXPECT_EQ(seen, "a;c;");
}

namespace {

struct TableNameCase {
    const char* text;
    const char* printed;  // [M ]db:table alias password rest
};

// Prints the parse as "[M ]db:table alias password rest", where rest is the token the parser
// stopped on. For "db.t as x password 'pw' next" this gives "db:t x pw next".
std::string TableName(const std::string& text) {
    TORQLexer lexer(text, nullptr);
    // Moves the lexer onto the first command so the TORQSQLCommand starts at its first token.
    lexer.NextCommand();
    TORQSQLCommand command(lexer, nullptr);
    std::string db, table, password, alias;
    // Starting at true shows the parser sets the flag itself: "t" prints without "M ", so a
    // missing MEMORY word resets it to false.
    bool memory = true;
    command.ParseTableName(db, table, memory, password, alias);
    return std::string(memory ? "M " : "") + db + ":" + table + " " + alias + " " + password + " " +
           command.Token().Text;
}

}  // namespace

TEST(SQLProcessorParse, TableNamesWithTheirParts) {
    const TableNameCase cases[] = {
        {"t", ":t   "},
        {"memory t x", "M :t x  "},
        {"db.t as x password 'pw' next", "db:t x pw next"},
        {"t 'a'", ":t   a"},  // a quoted text is no alias without AS
        {"t [a] ,", ":t a  ,"},
        {"t as 'a'", ":t a  "},
    };
    for (const TableNameCase& c : cases) EXPECT_EQ(TableName(c.text), c.printed) << c.text;

    // The same complaint carries different codes by position: a bad name first is 30230, but after
    // MEMORY it is 30231.
    const ErrorCase errors[] = {
        {"1", 30230, "Table name expected, but '1' found at line 1, column 1"},
        {"memory 1", 30231, "Table name expected, but '1' found at line 1, column 8"},
        {"memory", 30161, "Unexpected end of SQL command found at line 1, column 1"},
        {"t password x", 30238,
         "Quoted password expected (for PASSWORD \"passwordData\"), but 'x' found at line 1, column 12"},
        {"t as 1", 30177, "Field pseudonym expected, but '1' found at line 1, column 6"},
    };
    for (const ErrorCase& c : errors) {
        try {
            TableName(c.text);
            ADD_FAILURE() << c.text << ": no error";
        } catch (const EORQException& e) {
            EXPECT_EQ(e.NativeError(), c.code) << c.text;
            EXPECT_EQ(e.Message(), std::string(c.message) + " - Native error: " + std::to_string(c.code)) << c.text;
        }
    }
}
