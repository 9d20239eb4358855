/*
 * Turns SQL text into statement objects and runs them. TORQSQLCommand gives every statement its
 * token helpers, error raising and table-name parsing, all working on one shared lexer whose
 * current token is mirrored in FToken. The processor splits the text into commands, picks a
 * statement class by the first word (or a registered factory for data and definition statements),
 * executes each in turn and sums their RowsAffected. When the last run was a single values INSERT
 * or query whose parameters all became plain constants, the next ExecuteSQL rebinds the parameters
 * and runs the kept statement again instead of parsing.
 */
#include "engine/sql/ORQSQLProcessor.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "classlib/DBCommon.h"
#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQMain.h"
#include "engine/access/ORQQuery.h"
#include "engine/access/ORQTable.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQContainers.h"
#include "engine/sql/ORQExprText.h"
#include "engine/sql/ORQExpression.h"
#include "engine/sql/ORQSQLDDL.h"
#include "engine/sql/ORQSQLDML.h"
#include "engine/sql/ORQSQLSelect.h"

namespace orq {

namespace {

// Each format's placeholders are filled by RaiseNativeFmt from its argument list in order: the
// token text first where there is a %s, then line and column.
constexpr std::string_view kUnexpectedEnd = "Unexpected end of SQL command found at line %d, column %d";
constexpr std::string_view kUnexpectedToken = "Unexpected token '%s' found at line %d, column %d";
constexpr std::string_view kTableNameExpected = "Table name expected, but '%s' found at line %d, column %d";
constexpr std::string_view kFieldExpressionExpected =
    "Field name expected, but expression '%s...' found at line %d, column %d";
constexpr std::string_view kObjectTypeExpected = "Object type keyword expected, but '%s' found at line %d, column %d";
constexpr std::string_view kSQLTokenExpected = "SQL token expected, but '%s' found at line %d, column %d";

// Kinds is a bit set; a kind belongs to it when its bit, from TokenKindBit, is set.
bool InKinds(TTokenKinds Kinds, TTokenKind Kind) { return (Kinds & TokenKindBit(Kind)) != 0; }

// The query's InMemory flag; a statement made without a query parses for disk tables.
bool QueryInMemory(TORQQuery* Query) { return Query != nullptr && Query->InMemory(); }

// The database component the query is attached to while it runs.
TORQDatabase& QueryDatabase(TORQQuery* Query) {
    if (Query == nullptr || Query->Database() == nullptr)
        classlib::DatabaseError("Cannot perform this operation on a closed database", Query);
    return *Query->Database();
}

// A function-local static, so the table exists on first use whatever the order of static
// initialisation; it is indexed by TORQStatementKind, and an empty entry means that kind was never
// registered.
std::array<TORQStatementFactory, 10>& StatementFactories() {
    static std::array<TORQStatementFactory, 10> factories;
    return factories;
}

// Indexed by the same TORQStatementKind values as the factories and used only in the 30941
// message, so its order has to follow the enumerators'.
constexpr std::string_view kStatementNames[10] = {"INSERT",     "UPDATE",    "DELETE",      "CREATE TABLE",
                                                  "CREATE INDEX", "DROP TABLE", "DROP INDEX", "ALTER TABLE",
                                                  "RENAME TABLE", "TRUNCATE TABLE"};

}  // namespace

// ---------------------------------------------------------------------------------
// TORQSQLCommand

TORQSQLCommand::TORQSQLCommand(TORQLexer& Lexer, TORQQuery* Query)
    : InMemory(QueryInMemory(Query)), FLexer(Lexer), FQuery(Query) {
    // Loads the statement's first token without advancing, so each parser starts on the word that
    // chose it.
    FLexer.GetCurrentToken(FToken);
}

bool TORQSQLCommand::GetCurrentToken() { return FLexer.GetCurrentToken(FToken); }

bool TORQSQLCommand::GetNextToken() { return FLexer.GetNextToken(FToken); }

bool TORQSQLCommand::IsWord(const TToken& Token, std::string_view Word) {
    // The code range is checked before ReservedWords is indexed; only a reserved-word token can
    // match, whatever its text.
    return Token.Kind == tktReservedWord && Token.ReservedWordCode >= 0 && Token.ReservedWordCode < ReservedWordCount &&
           ReservedWords[Token.ReservedWordCode] == Word;
}

// Operators arrive as plain string tokens; ParseAlias uses this to avoid taking one as a bare
// alias.
bool TORQSQLCommand::IsOperatorToken(const TToken& Token) {
    if (Token.Kind != tktString) return false;
    static constexpr std::string_view ops[] = {"+", "-", "*", "/", "%", "=", "<", ">", "<=", ">=", "<>", "|", "||", ":"};
    for (std::string_view op : ops)
        if (Token.Text == op) return true;
    return false;
}

// A parameter token stands for the text of its bound value, so a name may be given as a parameter;
// with no bound value the token's own text is used.
std::string TORQSQLCommand::TokenValueText(const TToken& Token) {
    if (Token.Kind == tktParameter && Token.ParamValue) return ValueAsText(*Token.ParamValue);
    return Token.Text;
}

void TORQSQLCommand::ErrorPosition(int32_t& Line, int32_t& Column) const {
    FLexer.ErrorPosition(FToken, Line, Column);
}

void TORQSQLCommand::RaiseFound(int32_t Code, std::string_view Format) const {
    int32_t line, column;
    ErrorPosition(line, column);
    RaiseNativeFmt(Code, Format, {FToken.Text, line, column});
}

void TORQSQLCommand::RaiseExpected(int32_t Code, std::string_view Expected) const {
    int32_t line, column;
    ErrorPosition(line, column);
    RaiseNativeFmt(Code, "Token '%s' expected, but '%s' found at line %d, column %d",
                   {std::string(Expected), FToken.Text, line, column});
}

void TORQSQLCommand::RaiseUnexpectedEnd(int32_t Code) const {
    int32_t line, column;
    ErrorPosition(line, column);
    RaiseNativeFmt(Code, kUnexpectedEnd, {line, column});
}

// Code -1 makes the token optional: nothing is raised and false is returned at the end of the
// command. Otherwise an end raises 30161 whatever Code is, and Kinds 0 accepts any kind.
bool TORQSQLCommand::ExpectNextToken(TTokenKinds Kinds, int32_t Code, std::string_view Message) {
    if (!GetNextToken()) {
        if (Code != -1) RaiseUnexpectedEnd(30161);
        return false;
    }
    if (Kinds != 0 && Code != -1 && !InKinds(Kinds, FToken.Kind)) RaiseFound(Code, Message);
    return true;
}

// A target table may not carry an alias; the token where the alias began is kept so the 30246
// error points at it rather than at whatever follows.
void TORQSQLCommand::ParseTargetTableName(std::string& DatabaseName, std::string& TableName, bool& InMemoryTable,
                                          std::string& Password) {
    std::string alias;
    TToken at;
    ParseTableName(DatabaseName, TableName, InMemoryTable, Password, alias, &at);
    if (!alias.empty()) {
        int32_t line, column;
        FLexer.ErrorPosition(at, line, column);
        RaiseNativeFmt(30246, kUnexpectedToken, {at.Text, line, column});
    }
}

// Reads [MEMORY] name [. name] [alias] [PASSWORD "text"] and leaves the first token after it
// current. With a dot the first name becomes DatabaseName: MEMORY db.t AS x PASSWORD "p" gives
// InMemoryTable true, DatabaseName db, TableName t, Alias x, Password p.
void TORQSQLCommand::ParseTableName(std::string& DatabaseName, std::string& TableName, bool& InMemoryTable,
                                    std::string& Password, std::string& Alias, TToken* AliasToken) {
    DatabaseName.clear();
    TableName.clear();
    Password.clear();
    Alias.clear();
    InMemoryTable = false;
    if (!InKinds(tksTableNames, FToken.Kind)) RaiseFound(30230, kTableNameExpected);
    if (IsWord("MEMORY")) {
        InMemoryTable = true;
        ExpectNextToken(tksTableNames, 30231, kTableNameExpected);
    }
    TableName = TokenValueText(FToken);
    if (GetNextToken() && FToken.Kind == tktDot) {
        DatabaseName = std::move(TableName);
        ExpectNextToken(tksTableNames, 30231, kTableNameExpected);
        TableName = TokenValueText(FToken);
        GetNextToken();
    }
    if (AliasToken != nullptr) *AliasToken = FToken;
    ParseAlias(Alias);
    if (IsWord("PASSWORD")) {
        ExpectNextToken(tksQuotedValues, 30238,
                        "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d");
        Password = TokenValueText(FToken);
        GetNextToken();
    }
}

// After AS an alias token is required (30177); without AS a non-operator string, a bracketed
// string or a parameter is taken as the alias. Returns false and consumes nothing when there is
// none.
bool TORQSQLCommand::ParseAlias(std::string& Alias) {
    if (IsWord("AS")) {
        ExpectNextToken(tksAliases, 30177, "Field pseudonym expected, but '%s' found at line %d, column %d");
        Alias = TokenValueText(FToken);
        GetNextToken();
        return true;
    }
    const bool bare = (FToken.Kind == tktString && !IsOperatorToken(FToken)) || FToken.Kind == tktBracketedString ||
                      FToken.Kind == tktParameter;
    if (!bare) return false;
    Alias = TokenValueText(FToken);
    GetNextToken();
    return true;
}

// Takes one or more comma-separated names and stops on the first token that is not a comma,
// leaving it current. Names are stored as the raw token text, not through TokenValueText.
void TORQSQLCommand::ParseFieldNameList(std::vector<std::string>& List) {
    if (!InKinds(tksNames, FToken.Kind)) RaiseFound(10408, kFieldExpressionExpected);
    List.push_back(FToken.Text);
    while (GetNextToken() && FToken.Kind == tktComma) {
        ExpectNextToken(tksNames, 10406, kUnexpectedToken);
        List.push_back(FToken.Text);
    }
}

// The expression parser reads the lexer directly, so FToken is synced again with GetCurrentToken
// after each item. A plain field reference is stored as table and field names; anything else keeps
// its expression.
void TORQSQLCommand::ParseFieldExpressionList(TORQFields& List) {
    for (;;) {
        auto expression = std::make_unique<TORQExpression>();
        expression->InMemory = InMemory;
        expression->ParseValueExpression(FQuery, FLexer);
        GetCurrentToken();
        if (expression->Root() == nullptr) RaiseFound(10409, kFieldExpressionExpected);
        TORQSelectListItem item;
        if (expression->IsField()) {
            expression->GetFieldName(item.TableName, item.FieldName);
        } else {
            item.IsExpression = true;
            item.Expression = std::move(expression);
        }
        List.Add(std::move(item));
        if (FToken.Kind != tktComma) return;
        // After a comma the next item must start with a name or reserved word (10410).
        ExpectNextToken(tksNamesOrReserved, 10410, kUnexpectedToken);
    }
}

// The base statement does nothing when run; each statement class overrides it.
void TORQSQLCommand::Execute(TORQQuery*, bool, TORQAO*, TORQCursor*, bool&, bool) {}

// With a DatabaseFileName a database component of its own is made, taking MultiUser and
// DisableTempFiles from the query's database and a unique name; without one the table joins the
// query's database by name. Both components pass to the caller through the out parameters, and
// Database stays empty when no file is given.
void TORQSQLCommand::OpenForeignTable(TORQQuery* Query, const std::string& DatabaseFileName, bool InMemoryTable,
                                      const std::string& Password, const std::string& TableName,
                                      std::unique_ptr<TORQDatabase>& Database, std::unique_ptr<TORQTable>& Table) {
    const std::string session = Query != nullptr ? Query->SessionName() : std::string();
    std::unique_ptr<TORQDatabase> db;
    if (!DatabaseFileName.empty()) {
        db = std::make_unique<TORQDatabase>(nullptr);
        if (Query != nullptr && Query->Database() != nullptr) {
            db->MultiUser = Query->Database()->MultiUser;
            db->DisableTempFiles = Query->Database()->DisableTempFiles;
        }
        db->SetDatabaseFileName(DatabaseFileName);
        db->SetSessionName(session);
        // The loop has no limit and only ends once a name is accepted.
        for (;;) {
            try {
                db->SetDatabaseName(MakeUniqueName("TEMP_DB"));
                break;
            } catch (const classlib::EDatabaseError&) {
                // Another component holds the name: a new GUID is tried.
            }
        }
        db->Password = Password;
        db->SilentMode = true;
    }
    auto table = std::make_unique<TORQTable>();
    table->SetSessionName(session);
    if (db) table->SetDatabaseName(db->DatabaseName());
    else if (Query != nullptr) table->SetDatabaseName(Query->DatabaseName());
    table->SetTableName(TableName);
    // A table of a file of its own is in memory only when asked.
    if (InMemoryTable || (DatabaseFileName.empty() && QueryInMemory(Query))) table->SetInMemory(true);
    Database = std::move(db);
    Table = std::move(table);
}

void TORQSQLCommand::FreeTableAndDatabase(std::unique_ptr<TORQTable>& Table, std::unique_ptr<TORQDatabase>& Database) {
    // The table is freed first because it refers to the database component by name.
    Table.reset();
    Database.reset();
}

// ---------------------------------------------------------------------------------
// Transaction statements

TORQSQLStartTransaction::TORQSQLStartTransaction(TORQLexer& Lexer, TORQQuery* Query) : TORQSQLCommand(Lexer, Query) {
    // Each step raises its own code: blank text, a missing START, an end after it, or a word other
    // than TRANSACTION.
    if (!GetCurrentToken()) RaiseNative(30457, "Blank SQL command");
    if (!IsWord("START")) RaiseExpected(30458, "START");
    if (!GetNextToken()) RaiseUnexpectedEnd(30459);
    if (!IsWord("TRANSACTION")) RaiseExpected(30460, "TRANSACTION");
    GetNextToken();
}

void TORQSQLStartTransaction::Execute(TORQQuery* Query, bool, TORQAO*, TORQCursor*, bool&, bool) {
    // QueryDatabase raises the closed-database error when the query has no database.
    QueryDatabase(Query).StartTransaction();
}

void TORQSQLCommit::Execute(TORQQuery* Query, bool, TORQAO*, TORQCursor*, bool&, bool) {
    QueryDatabase(Query).Commit(Flush);
}

void TORQSQLRollback::Execute(TORQQuery* Query, bool, TORQAO*, TORQCursor*, bool&, bool) {
    QueryDatabase(Query).Rollback();
}

TORQSQLCommit::TORQSQLCommit(TORQLexer& Lexer, TORQQuery* Query) : TORQSQLCommand(Lexer, Query) {
    if (!GetCurrentToken()) RaiseNative(30461, "Blank SQL command");
    if (!IsWord("COMMIT")) RaiseExpected(30462, "COMMIT");
    // Reads every remaining token of the command; FLUSH anywhere sets Flush and any other word is
    // passed over.
    while (GetNextToken())
        if (IsWord("FLUSH")) Flush = true;
}

TORQSQLRollback::TORQSQLRollback(TORQLexer& Lexer, TORQQuery* Query) : TORQSQLCommand(Lexer, Query) {
    if (!GetCurrentToken()) RaiseNative(30463, "Blank SQL command");
    if (!IsWord("ROLLBACK")) RaiseExpected(30464, "ROLLBACK");
}

// ---------------------------------------------------------------------------------
// TORQSQLProcessor

void RegisterStatementClass(TORQStatementKind Kind, TORQStatementFactory Factory) {
    // A later registration for the same kind replaces the earlier one.
    StatementFactories()[static_cast<size_t>(Kind)] = std::move(Factory);
}

void InstallSQLLayer() {
    // The expression and subquery factories are installed before the statements whose parsers
    // build expressions.
    InstallExpressionFactory();
    InstallSubqueryFactory();
    InstallDataStatements();
    InstallDefinitionStatements();
}

TORQSQLProcessor::TORQSQLProcessor(TORQQuery* Query) : FQuery(Query) {}

TORQSQLProcessor::~TORQSQLProcessor() {
    // The statement may still read the lexer while it goes.
    FStatement.reset();
    FLexer.reset();
}

bool TORQSQLProcessor::CanReuseStatement() const {
    // Reuse needs a single command whose parameters hold no subquery, and a statement that is
    // either a union query or an INSERT without a source query.
    if (!FLexer || !FStatement || FLexer->CommandCount() != 1 || FLexer->ParamBindings()->HoldsSubquery) return false;
    // An INSERT of values, or a query (whose tree must then turn out able to run again).
    auto* insert = dynamic_cast<TORQSQLInsert*>(FStatement.get());
    if (insert != nullptr && insert->SourceQuery) return false;
    if (insert == nullptr && dynamic_cast<TORQSQLUnion*>(FStatement.get()) == nullptr) return false;
    // Every parameter became a constant that holds the value as given (the parse
    // rewrites some, such as a LIKE prefix; those texts parse again).
    const auto& bindings = FLexer->ParamBindings()->Items();
    // Each parameter token must have become exactly one binding; a parameter the parse rewrote or
    // duplicated makes the counts or uses differ.
    if (static_cast<int32_t>(bindings.size()) != FLexer->ParameterTokenCount()) return false;
    // Each token's value went into exactly one constant.
    for (const TToken& t : FLexer->Commands(0).Tokens) {
        if (t.Kind != tktParameter) continue;
        const auto uses = std::count_if(bindings.begin(), bindings.end(),
                                        [&](const TORQParamBindings::TBinding& b) { return b.Source == t.ParamValue; });
        if (uses != 1) return false;
    }
    // The kept constant must equal the given value exactly: both null, or the same type, size and
    // bytes. For example a LIKE prefix the parse rewrote no longer matches and forces a fresh
    // parse.
    for (const TORQParamBindings::TBinding& b : bindings) {
        const TORQVariant& kept = b.Node->Value;
        const TORQVariant& given = *b.Source;
        if (given.IsNull()) {
            if (!kept.IsNull()) return false;
            continue;
        }
        if (kept.IsNull() || kept.DataType() != given.DataType() || kept.DataSize() != given.DataSize() ||
            std::memcmp(kept.Data(), given.Data(), static_cast<size_t>(given.DataSize())) != 0)
            return false;
    }
    return true;
}

TORQCursor* TORQSQLProcessor::ExecuteSQL() {
    // A statement fails with the engine's and the dataset layer's exceptions only: a
    // run-time error from below (an integer overflow, a floating-point or conversion
    // error) is raised again with a native code and its own text.
    try {
        RowsAffected = 0;
        bool ran = false;
        // The fast path runs only when the last run left the statement reusable and the new
        // parameter values could be bound into it. FReusable is cleared before running, so an
        // exception leaves it false.
        if (FReusable && FLexer && FStatement && FLexer->RebindParameters(FParams)) {
            FReusable = false;
            FStatement->RowsAffected = 0;
            if (auto* query = dynamic_cast<TORQSQLCursorCommand*>(FStatement.get())) {
                // A query's kept tree runs again unless its table changed under it.
                ran = query->Rerun(FQuery, true, ReadOnly, RequestLive);
                FReusable = ran && query->CanRerun();
            } else {
                FStatement->Execute(FQuery, true, nullptr, nullptr, ReadOnly, RequestLive);
                ran = true;
                FReusable = true;
            }
            if (ran) RowsAffected = static_cast<int64_t>(FStatement->RowsAffected);
        }
        // The old statement goes before the old lexer it reads. Each command is parsed and
        // executed in order, and RowsAffected adds up over them all.
        if (!ran) {
            FReusable = false;
            FStatement.reset();
            FLexer.reset();
            FLexer = std::make_unique<TORQLexer>(FSQLText, &FParams);
            bool reusable = false;
            while (ParseNextStatement(*FLexer)) {
                reusable = CanReuseStatement();
                auto* query = dynamic_cast<TORQSQLCursorCommand*>(FStatement.get());
                // Set before executing so the query may keep its tree for a later rerun.
                if (query != nullptr) query->MayKeepTree = true;
                FStatement->Execute(FQuery, true, nullptr, nullptr, ReadOnly, RequestLive);
                if (query != nullptr) reusable = reusable && query->CanRerun();
                RowsAffected += static_cast<int64_t>(FStatement->RowsAffected);
            }
            // Reuse follows the last statement only, and only when the text held a single command.
            FReusable = reusable && FLexer->CommandCount() == 1;
        }
        // The result is the last statement's cursor, moved to its first record.
        if (!FStatement) return nullptr;
        TORQCursor* cursor = FStatement->GetResultCursor();
        if (cursor != nullptr) cursor->First();
        return cursor;
    } catch (const EORQException&) {
        throw;
    } catch (const classlib::EDatabaseError&) {
        throw;  // the dataset layer's own errors (EORQEngineError among them) pass as they are
    } catch (const classlib::EIntOverflow&) {
        RaiseIntegerOverflow();
    } catch (const classlib::Exception& e) {
        RaiseNativeFmt(30931, "%s", {e.Message()});
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, which it derives from, so running out of memory passes
        // unchanged instead of becoming 30931.
        throw;
    } catch (const std::exception& e) {
        RaiseNativeFmt(30931, "%s", {std::string(e.what())});
    }
}

void TORQSQLProcessor::ReleaseResult() {
    if (auto* query = dynamic_cast<TORQSQLCursorCommand*>(FStatement.get())) query->ReleaseResult();
}

// Returns false once the lexer has no more commands, and raises 30145 for text with none at all.
// Every statement is chosen by its first token; FParseCount counts the statements parsed.
bool TORQSQLProcessor::ParseNextStatement(TORQLexer& Lexer) {
    if (Lexer.CommandCount() == 0) RaiseNative(30145, "Blank SQL command");
    if (!Lexer.NextCommand()) return false;
    FStatement.reset();
    ++FParseCount;
    TToken first;
    if (!Lexer.GetCurrentToken(first)) RaiseNative(30146, "Blank SQL command");

    auto lastTokenEnd = [&](int32_t Code) {
        // The second word is missing: the position of the last token read.
        RaiseNativeFmt(Code, kUnexpectedEnd, {first.Line, first.Column});
    };
    // The object word after the first; Missing and Wrong are the codes when it is absent
    // or none of Words.
    TToken second;
    // Returns the word that matched, so CREATE UNIQUE and CREATE INDEX both lead to CreateIndex;
    // only TABLE leads to CreateTable.
    auto objectWord = [&](int32_t Missing, int32_t Wrong, std::initializer_list<std::string_view> Words) {
        if (!Lexer.GetNextToken(second)) lastTokenEnd(Missing);
        for (std::string_view w : Words)
            if (TORQSQLCommand::IsWord(second, w)) return w;
        RaiseNativeFmt(Wrong, kObjectTypeExpected, {second.Text, second.Line, second.Column});
    };

    using K = TORQStatementKind;
    K kind;
    // A query is parsed whole by its constructor; a token left over raises 20260.
    if (first.Kind == tktLeftParenthesis || TORQSQLCommand::IsWord(first, "SELECT")) {
        FStatement = std::make_unique<TORQSQLUnion>(Lexer, FQuery);
        TToken rest;
        if (Lexer.GetCurrentToken(rest))
            RaiseNativeFmt(20260, "End of SQL command expected, but '%s' found at line %d, column %d",
                           {rest.Text, rest.Line, rest.Column});
        return true;
    } else if (TORQSQLCommand::IsWord(first, "START")) {
        FStatement = std::make_unique<TORQSQLStartTransaction>(Lexer, FQuery);
        return true;
    } else if (TORQSQLCommand::IsWord(first, "COMMIT")) {
        FStatement = std::make_unique<TORQSQLCommit>(Lexer, FQuery);
        return true;
    } else if (TORQSQLCommand::IsWord(first, "ROLLBACK")) {
        FStatement = std::make_unique<TORQSQLRollback>(Lexer, FQuery);
        return true;
    } else if (TORQSQLCommand::IsWord(first, "INSERT")) {
        kind = K::Insert;
    } else if (TORQSQLCommand::IsWord(first, "UPDATE")) {
        kind = K::Update;
    } else if (TORQSQLCommand::IsWord(first, "DELETE")) {
        kind = K::Delete;
    } else if (TORQSQLCommand::IsWord(first, "TRUNCATE")) {
        kind = K::TruncateTable;
    } else if (TORQSQLCommand::IsWord(first, "CREATE")) {
        kind = objectWord(30148, 30147, {"TABLE", "UNIQUE", "INDEX"}) == "TABLE" ? K::CreateTable : K::CreateIndex;
    } else if (TORQSQLCommand::IsWord(first, "DROP")) {
        kind = objectWord(30150, 30149, {"TABLE", "INDEX"}) == "TABLE" ? K::DropTable : K::DropIndex;
    } else if (TORQSQLCommand::IsWord(first, "ALTER")) {
        objectWord(30152, 30151, {"TABLE"});
        kind = K::AlterTable;
    } else if (TORQSQLCommand::IsWord(first, "RENAME")) {
        // The optional TABLE word is skipped, so the RENAME TABLE parser starts at the token after
        // it.
        if (!Lexer.GetNextToken(second)) lastTokenEnd(30353);
        if (TORQSQLCommand::IsWord(second, "TABLE")) Lexer.GetNextToken(second);
        kind = K::RenameTable;
    } else {
        // 30153 when the first word is a reserved word of another statement, 30154 when it is no
        // reserved word at all.
        RaiseNativeFmt(first.Kind == tktReservedWord ? 30153 : 30154, kSQLTokenExpected,
                       {first.Text, first.Line, first.Column});
    }

    // kind is set on every path that reaches here, since the other branches return or raise. An
    // empty factory means its kind was never registered, which raises 30941 with the statement's
    // name.
    const TORQStatementFactory& factory = StatementFactories()[static_cast<size_t>(kind)];
    if (!factory)
        RaiseNativeFmt(30941, "SQL statement '%s' is not available at line %d, column %d",
                       {std::string(kStatementNames[static_cast<size_t>(kind)]), first.Line, first.Column});
    FStatement = factory(Lexer, FQuery);
    // A statement ends with its command: a word its parser did not take is refused, never
    // dropped, so nothing runs that was not read.
    TToken rest;
    if (Lexer.GetCurrentToken(rest))
        RaiseNativeFmt(20260, "End of SQL command expected, but '%s' found at line %d, column %d",
                       {rest.Text, rest.Line, rest.Column});
    return true;
}

}  // namespace orq
