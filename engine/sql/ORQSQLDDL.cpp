// The definition statements: their grammar, the column definitions and index clauses as
// written, and their execution through the table component.
#include "engine/sql/ORQSQLDDL.h"

#include <limits>

#include "classlib/DBCommon.h"
#include "engine/access/ORQAdvDefs.h"
#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQQuery.h"
#include "engine/access/ORQTable.h"
#include "engine/foundation/ORQCollation.h"
#include "engine/foundation/ORQCompression.h"
#include "engine/foundation/ORQContainers.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/sql/ORQExprParser.h"
#include "engine/sql/ORQExpression.h"
#include "engine/storage/ORQCursor.h"

namespace orq {

namespace {

// Parses the CREATE, DROP and TRUNCATE TABLE, ALTER and RENAME TABLE, and CREATE and DROP INDEX
// statements into command objects, and runs them against a table object. Each constructor reads
// tokens from the shared lexer. Column definitions go into FieldDefs, with a Given or Declared
// flag beside most options, and index clauses go into IndexClauses. Execute later opens the target
// table and copies only the given parts onto the table's field and index definitions. It then
// calls one table operation, with table-layer errors rewrapped under a statement-specific code.
// InstallDefinitionStatements registers one factory per statement kind.
constexpr std::string_view kTokenExpected = "Token '%s' expected, but '%s' found at line %d, column %d";
constexpr std::string_view kFieldNameExpected = "Field name expected, but '%s' found at line %d, column %d";
constexpr std::string_view kListSymbolExpected = "')' or ',' symbol expected, but '%s' found at line %d, column %d";
constexpr std::string_view kIntegerExpected = "Integer expected, but '%s' found at line %d, column %d";
constexpr std::string_view kIndexKeywordExpected = "'INDEX' keyword expected, but '%s' found at line %d, column %d";
constexpr std::string_view kPasswordExpected =
    "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d";

// Token kinds form a bit set, and the test is true when the bit for Kind is among Kinds.
bool InKinds(TTokenKinds Kinds, TTokenKind Kind) { return (Kinds & TokenKindBit(Kind)) != 0; }

// Only these type codes make ParseType require a parenthesised size after the type name; every
// other code takes no size.
bool IsSizedType(uint8_t T) { return (T >= 1 && T <= 4) || T == 29 || T == 30; }
// Only types in this range may be followed by an auto-increment option list in parentheses, and
// ParseAutoincOptions keeps such a type as is when it is named directly.
bool IsAutoincType(uint8_t T) { return T >= 12 && T <= 19; }

// Keywords, type names and column names are compared case-insensitively by upper-casing both
// sides.
std::string Upper(const std::string& S) { return AnsiUpperCase(S); }

// Which selects the columns: 0 takes all of them, 1 only the descending ones and 2 only the
// case-insensitive ones. For example, columns A, B DESC and C NOCASE with ',' give "A,B,C", "B"
// and "C". An empty result means no column qualifies.
std::string JoinNames(const std::vector<TSQLIndexColumn>& Columns, char Separator, int Which) {
    std::string s;
    for (const TSQLIndexColumn& c : Columns) {
        if (Which == 1 && !c.Descending) continue;
        if (Which == 2 && !c.CaseInsensitive) continue;
        // The separator goes only between names, never before the first or after the last.
        if (!s.empty()) s += Separator;
        s += c.Name;
    }
    return s;
}

// Runs Body and turns a library or standard exception into a native error with Code, passing the
// caught message as the single argument of Format. Exceptions of neither type pass through
// unchanged.
template <typename F>
void Wrapped(int32_t Code, std::string_view Format, F&& Body) {
    try {
        Body();
    } catch (const classlib::Exception& e) {
        RaiseNativeFmt(Code, Format, {e.Message()});
    } catch (const std::exception& e) {
        RaiseNativeFmt(Code, Format, {std::string(e.what())});
    }
}

// Scope guard: on every way out of Execute, normal return or exception, the destructor hands the
// table and the optional private database to FreeTableAndDatabase. It holds references, so it is
// declared after both pointers, is destroyed before them, and sees whatever they hold at that
// moment.
struct TFreeTable {
    std::unique_ptr<TORQTable>& Table;
    std::unique_ptr<TORQDatabase>& Database;
    ~TFreeTable() { TORQSQLCommand::FreeTableAndDatabase(Table, Database); }
};

}  // namespace

// ---------------------------------------------------------------------------------
// Shared parse services

void TORQDDLTableManipulation::ParseEnd(bool AtCurrent) {
    // With AtCurrent the token already read is checked again; otherwise one more token is read.
    // Any token left over is an error, so a statement must end exactly where its grammar does.
    if (AtCurrent ? GetCurrentToken() : GetNextToken())
        RaiseFound(30246, "Unexpected token '%s' found at line %d, column %d");
}

// Reads the next token as a signed 64-bit integer and leaves it as the current token. A leading
// '-' arrives as its own token and is folded into the text, so -9223372036854775808 is accepted
// while 9223372036854775808 overflows. NotIntegerCode is raised for a token that is not an
// integer, and RangeCode for one that stoll rejects.
int64_t TORQDDLTableManipulation::ReadInteger(int32_t NotIntegerCode, int32_t RangeCode) {
    ExpectNextToken(0, 30161, "");
    bool negative = false;
    if (FToken.Kind == tktString && FToken.Text == "-") {
        negative = true;
        ExpectNextToken(0, 30161, "");
    }
    if (FToken.Kind != tktInt) RaiseFound(NotIntegerCode, kIntegerExpected);
    try {
        std::size_t used = 0;
        const std::string text = (negative ? "-" : "") + FToken.Text;
        const long long v = std::stoll(text, &used);
        // stoll stops at the first character it cannot use, so a partial read is treated the same
        // as an out-of-range value.
        if (used != text.size()) throw std::out_of_range("");
        return static_cast<int64_t>(v);
    } catch (const std::exception&) {
        RaiseFound(RangeCode, kIntegerExpected);
    }
}

// Called after an option's value. It advances one token and accepts end of input, a comma, a
// closing parenthesis or a word that can start the next option. The look-ahead stays current for
// the caller's loop.
void TORQDDLTableManipulation::CheckOptionEnd() {
    if (!GetNextToken()) return;
    if (!InKinds(tksNamesOrReserved | TokenKindBit(tktComma) | TokenKindBit(tktRightParenthesis), FToken.Kind))
        RaiseFound(30229, kListSymbolExpected);
}

// Expects the current token to be '('. Each element is either a table constraint or a column
// definition, and both return with the following token current. That token must be ',' to continue
// or ')' to end; end of input also returns.
void TORQDDLTableManipulation::ParseColumnList() {
    if (FToken.Kind != tktLeftParenthesis) RaiseExpected(30226, "(");
    for (;;) {
        if (!GetNextToken()) return;
        if (!InKinds(tksNamesOrReserved, FToken.Kind)) RaiseFound(30227, kFieldNameExpected);
        // These three words are taken as the start of a constraint before any column name is
        // considered.
        if (IsWord("PRIMARY") || IsWord("UNIQUE") || IsWord("INDEX")) ParseTableConstraint();
        else ParseColumnDefinition();
        if (FToken.Kind == tktRightParenthesis || FToken.Kind == tktNone) return;
        if (FToken.Kind != tktComma) RaiseFound(30229, kListSymbolExpected);
    }
}

void TORQDDLTableManipulation::ParseColumnDefinition() {
    // The entry is appended first and then filled in place through the reference.
    TSQLFieldDef& def = *FieldDefs.Add();
    // IF NOT EXISTS before a column name sets a flag that ALTER TABLE ADD reads to skip a column
    // that already exists; CREATE TABLE does not read it.
    if (IsWord("IF")) {
        ExpectNextToken(0, 30161, "");
        if (!IsWord("NOT")) RaiseExpected(30488, "NOT");
        ExpectNextToken(0, 30161, "");
        if (!IsWord("EXISTS")) RaiseExpected(30489, "EXISTS");
        ExpectNextToken(tksNamesOrReserved, 30227, kFieldNameExpected);
        def.IfNotExists = true;
    }
    def.Name = FToken.Text;
    // The type name may be a plain name or a reserved word.
    ExpectNextToken(tksNames | TokenKindBit(tktReservedWord), 30228,
                    "Field type expected, but '%s' found at line %d, column %d");
    // ParseType leaves current the first token after the type, and after any size or
    // auto-increment list: the first option or the list separator.
    ParseType(def);
    // Options until ',' or ')'.
    while (FToken.Kind != tktComma && FToken.Kind != tktRightParenthesis && FToken.Kind != tktNone) {
        if (IsWord("NOT")) {
            // NOT must be followed by a reserved word. At end of input or on another kind of
            // token, the current token is re-read before the unexpected-end error is raised.
            if (!GetNextToken() || FToken.Kind != tktReservedWord) {
                GetCurrentToken();
                RaiseUnexpectedEnd(30237);
            }
            if (!IsWord("NULL")) RaiseFound(2011, "'NULL' expected (for NOT NULL), but '%s' found at line %d, column %d");
            // RequiredGiven separates an explicit NULL or NOT NULL from no mention at all, so
            // ALTER MODIFY leaves an unmentioned column's nullability alone.
            def.RequiredGiven = true;
            def.Required = true;
            CheckOptionEnd();
        } else if (IsWord("NULL")) {
            def.RequiredGiven = true;
            def.Required = false;
            CheckOptionEnd();
        } else if (IsWord("BLOBBLOCKSIZE")) {
            def.BlobBlockSizeGiven = true;
            // ReadInteger leaves the integer current, so CheckOptionEnd steps past it.
            def.BlobBlockSize = static_cast<int32_t>(ReadInteger(30292, 30291));
            CheckOptionEnd();
        } else if (IsWord("BLOBCOMPRESSIONMODE")) {
            def.CompressionModeGiven = true;
            def.CompressionMode = static_cast<uint8_t>(ReadInteger(30292, 30291));
            CheckOptionEnd();
        } else if (IsWord("BLOBCOMPRESSIONALGORITHM")) {
            ExpectNextToken(0, 30161, "");
            // A lookup result of 0 is accepted only when the word is literally NONE; any other
            // unknown name is an error.
            const uint8_t a = CompressionAlgorithmByName(FToken.Text);
            if (a == 0 && Upper(FToken.Text) != "NONE")
                RaiseFound(30952, "Unknown compression algorithm '%s' at line %d, column %d");
            def.CompressionAlgorithmGiven = true;
            def.CompressionAlgorithm = a;
            CheckOptionEnd();
        } else if (IsWord("DEFAULT")) {
            // ParseDefault does its own advancing and leaves the following token current.
            ParseDefault(def);
        } else if (IsWord("MINVALUE") || IsWord("MAXVALUE")) {
            // The bound is stored as a large integer whatever the column type. Unlike the other
            // numeric options, these branches step past the integer without CheckOptionEnd.
            const bool min = IsWord("MINVALUE");
            const int64_t v = ReadInteger(30292, 30291);
            TORQVariant& target = min ? def.MinValue : def.MaxValue;
            // Clearing first drops any earlier value, so a repeated MINVALUE or MAXVALUE keeps the
            // last one.
            target.Clear(0);
            target.SetAsLargeInt(v);
            (min ? def.MinValueGiven : def.MaxValueGiven) = true;
            GetNextToken();
        } else if (IsWord("NOMINVALUE") || IsWord("NOMAXVALUE")) {
            // The Given flag is set with an empty value, so CopyGivenParts assigns the cleared
            // bound onto the target instead of leaving the old bound there.
            const bool min = IsWord("NOMINVALUE");
            (min ? def.MinValue : def.MaxValue).Clear(0);
            (min ? def.MinValueGiven : def.MaxValueGiven) = true;
            GetNextToken();
        } else if (IsWord("PRIMARY") || IsWord("UNIQUE")) {
            // A column-level PRIMARY KEY or UNIQUE becomes a one-column index clause on this
            // column with both flags false. Since it has no name, BuildIndexDefs names it later.
            TSQLIndexClause clause;
            clause.Primary = IsWord("PRIMARY");
            clause.Unique = !clause.Primary;
            clause.Columns.push_back({def.Name, false, false});
            IndexClauses.push_back(std::move(clause));
            GetNextToken();
            // KEY is optional after either word.
            if (IsWord("KEY")) GetNextToken();
        } else {
            // A word this dialect does not know would read as a constraint that is not there.
            RaiseFound(30229, kListSymbolExpected);
        }
    }
}

// Resolves the type from its upper-cased name, where 0 means unknown. Size is marked given and
// reset to 0 for every type, so a column modified to an unsized type also has its size
// overwritten. For a sized type the form is name(n); for example the tokens '(' '40' ')' give Size
// 40.
void TORQDDLTableManipulation::ParseType(TSQLFieldDef& Def) {
    const uint8_t type = AdvancedTypeByName(Upper(FToken.Text));
    if (type == 0) RaiseFound(30232, "Unknown field type '%s' at line %d, column %d");
    Def.TypeGiven = true;
    Def.DataType = type;
    Def.SizeGiven = true;
    Def.Size = 0;
    if (IsSizedType(type)) {
        if (!GetNextToken() || FToken.Kind != tktLeftParenthesis)
            RaiseFound(30233, "'(' symbol expected, but '%s' found at line %d, column %d");
        if (!GetNextToken() || FToken.Kind != tktInt)
            RaiseFound(30235, "Decimal constant expected, but '%s' found at line %d, column %d");
        try {
            // stoi throws on a value beyond int, and that is reported like a non-decimal token.
            Def.Size = std::stoi(FToken.Text);
        } catch (const std::exception&) {
            RaiseFound(30235, "Decimal constant expected, but '%s' found at line %d, column %d");
        }
        if (!GetNextToken() || FToken.Kind != tktRightParenthesis) RaiseFound(30236, kListSymbolExpected);
        // After ')' the next token is checked like the end of any option.
        CheckOptionEnd();
        return;
    }
    // An unsized type steps to the next token. That token may open an option list only for an
    // auto-increment type; otherwise it must be an option word, a separator or the end.
    GetNextToken();
    if (IsAutoincType(type) && FToken.Kind == tktLeftParenthesis) ParseAutoincOptions(Def);
    else if (FToken.Kind != tktNone && !InKinds(tksNamesOrReserved | TokenKindBit(tktComma) |
                                                     TokenKindBit(tktRightParenthesis), FToken.Kind))
        RaiseFound(30229, kListSymbolExpected);
}

// Reads options inside parentheses, starting at '(' and stopping at ')'. Commas are skipped
// wherever they appear, so they are optional between options. Each numeric option leaves its
// integer current, and the loop's GetNextToken moves past it.
void TORQDDLTableManipulation::ParseAutoincOptions(TSQLFieldDef& Def) {
    // Only the generic AUTOINC type accepts a type word in its list; a specific auto-increment
    // type rejects one as an unexpected token.
    const bool plain = Def.DataType == AdvancedTypeByName("AUTOINC");
    for (;;) {
        if (!GetNextToken()) RaiseUnexpectedEnd(30290);
        if (FToken.Kind == tktRightParenthesis) break;
        if (FToken.Kind == tktComma) continue;
        if (IsWord("INCREMENT")) {
            Def.IncrementGiven = true;
            Def.Increment = ReadInteger(30292, 30291);
        } else if (IsWord("INITIALVALUE") || IsWord("STARTVALUE")) {
            Def.InitialValueGiven = true;
            Def.InitialValue = ReadInteger(30292, 30291);
        } else if (IsWord("MINVALUE")) {
            Def.AutoincMinGiven = true;
            Def.AutoincMin = ReadInteger(30292, 30291);
        } else if (IsWord("MAXVALUE")) {
            Def.AutoincMaxGiven = true;
            Def.AutoincMax = ReadInteger(30292, 30291);
        } else if (IsWord("CYCLED") || IsWord("NOCYCLED")) {
            Def.CycledGiven = true;
            Def.Cycled = IsWord("CYCLED");
        } else if (IsWord("NOMAXVALUE")) {
            Def.AutoincMaxGiven = true;
            // NOMAXVALUE stores the largest 64-bit value, while NOMINVALUE stores 0 rather than
            // the smallest.
            Def.AutoincMax = std::numeric_limits<int64_t>::max();
        } else if (IsWord("NOMINVALUE")) {
            Def.AutoincMinGiven = true;
            Def.AutoincMin = 0;
        } else if (plain) {
            const uint8_t t = AdvancedTypeByName(Upper(FToken.Text));
            static const char* const kPlain[] = {"SHORTINT", "SMALLINT", "INTEGER", "LARGEINT",
                                                 "BYTE",     "WORD",     "CARDINAL"};
            static const char* const kAuto[] = {"AUTOINCSHORTINT", "AUTOINCSMALLINT", "AUTOINC", "AUTOINCLARGEINT",
                                                "AUTOINCBYTE",     "AUTOINCWORD",     "AUTOINCCARDINAL"};
            uint8_t mapped = 0;
            // An auto-increment type named directly is kept. Otherwise the plain type is found in
            // kPlain and the same index in kAuto gives the result; for example INTEGER at index 2
            // maps to AUTOINC. A word that is no type (t == 0) skips the loop and reaches the
            // error.
            if (IsAutoincType(t)) mapped = t;
            for (int i = 0; i < 7 && mapped == 0 && t != 0; ++i)
                if (AdvancedTypeByName(kPlain[i]) == t) mapped = AdvancedTypeByName(kAuto[i]);
            if (mapped == 0) RaiseFound(30295, "Unsupported Autoinc DataType (%s) found at line %d, column %d");
            Def.DataType = mapped;
        } else {
            RaiseFound(30294, "Unexpected token '%s' found at line %d, column %d");
        }
    }
    // After ')' the next token must end the option as usual.
    CheckOptionEnd();
}

// Accepts one DEFAULT per column. The value is one of four forms: a date-time keyword, kept as its
// upper-cased name; a quoted string, kept with double quotes around the token text; NULL, which
// leaves the value cleared; or a constant expression, evaluated now and stored as a large integer,
// a double or a string.
void TORQDDLTableManipulation::ParseDefault(TSQLFieldDef& Def) {
    const std::string column = Def.Name;
    if (Def.DefaultDeclared) RaiseNativeFmt(30299, "default value for column '%s' declared twice", {column});
    ExpectNextToken(0, 30161, "");
    std::string word = Upper(FToken.Text);
    // Single quotes around a keyword are stripped, so the token 'now' is recognised as NOW.
    if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') word = word.substr(1, word.size() - 2);
    // The flag is set before the value is known, so DEFAULT NULL still counts as declared and
    // CopyGivenParts assigns the cleared value over an existing default.
    Def.DefaultDeclared = true;
    Def.DefaultValue.Clear(0);
    if (word == "NOW" || word == "CURRENT_TIMESTAMP" || word == "CURRENT_TIME" || word == "CURRENT_DATE" ||
        word == "SYSDATE") {
        Def.DefaultValue.SetAsString(word);
        CheckOptionEnd();
        return;
    }
    if (FToken.Kind == tktQuotedString) {
        Def.DefaultValue.SetAsString("\"" + FToken.Text + "\"");
        CheckOptionEnd();
        return;
    }
    if (IsWord("NULL")) {
        // No default at all.
        CheckOptionEnd();
        return;
    }
    TORQExpression e;
    e.InMemory = InMemory;
    // The starting token is kept so that a failure is reported where the expression began, not
    // where the parser stopped.
    const TToken at = FToken;
    // The expression parser consumes tokens through the shared lexer, and GetCurrentToken then
    // brings FToken up to where it stopped.
    e.ParseValueExpression(FQuery, FLexer);
    GetCurrentToken();
    // fail always raises, so nothing after a call to it runs.
    auto fail = [&] {
        int32_t line, column;
        FLexer.ErrorPosition(at, line, column);
        RaiseNativeFmt(30297, "Error parsing parameter '%s' at line %d, column %d", {at.Text, line, column});
    };
    if (e.Root() == nullptr) fail();
    try {
        TORQVariant* v = e.GetValue(true);
        if (v == nullptr) fail();
        // A NULL result leaves the default cleared, as DEFAULT NULL does, with the declared flag
        // still set.
        if (v->IsNull()) return;
        // The evaluated value's own type decides the default's form.
        if (v->DataType() >= bdtShortInt && v->DataType() <= bdtCardinal) {
            Def.DefaultValue.SetAsLargeInt(v->GetAsLargeInt());
        } else if (v->IsNumeric()) {
            Def.DefaultValue.SetAsDouble(v->GetAsDouble());
        } else {
            Def.DefaultValue.SetAsString(v->GetAsString());
        }
    } catch (const EORQException&) {
        // Evaluation errors raised by the engine become the same parse error, placed at the
        // expression's start.
        fail();
    }
}

// Reads name followed by ASC, DESC, CASE or NOCASE, repeated up to ')'. Modifiers may repeat, and
// the last of each pair wins; for example "A DESC ASC" is ascending. The token after ')' is left
// current.
void TORQDDLTableManipulation::ParseIndexColumns(TSQLIndexClause& Clause) {
    // The current token is '('.
    for (;;) {
        // An empty list '()' fails here, because a name must follow '(' or ','.
        if (!GetNextToken() || !InKinds(tksNamesOrReserved, FToken.Kind)) RaiseFound(30274, kFieldNameExpected);
        TSQLIndexColumn c;
        c.Name = FToken.Text;
        for (;;) {
            ExpectNextToken(0, 30161, "");
            if (IsWord("ASC")) c.Descending = false;
            else if (IsWord("DESC")) c.Descending = true;
            else if (IsWord("CASE")) c.CaseInsensitive = false;
            else if (IsWord("NOCASE")) c.CaseInsensitive = true;
            else break;
        }
        Clause.Columns.push_back(std::move(c));
        if (FToken.Kind == tktRightParenthesis) break;
        if (FToken.Kind != tktComma) RaiseFound(30274, kFieldNameExpected);
    }
    GetNextToken();
}

// Parses PRIMARY [KEY] [name] (columns), UNIQUE INDEX [name] (columns) or INDEX [name] (columns)
// inside a column list. A clause without a name is named later by BuildIndexDefs.
void TORQDDLTableManipulation::ParseTableConstraint() {
    TSQLIndexClause clause;
    if (IsWord("PRIMARY")) {
        clause.Primary = true;
        ExpectNextToken(0, 30161, "");
        if (IsWord("KEY")) ExpectNextToken(0, 30161, "");
        if (FToken.Kind != tktLeftParenthesis) {
            // Any token other than '(' at this point is taken as the constraint name.
            clause.Name = FToken.Text;
            ExpectNextToken(0, 30161, "");
        }
    } else {
        if (IsWord("UNIQUE")) {
            clause.Unique = true;
            ExpectNextToken(0, 30161, "");
            if (FToken.Kind != tktReservedWord) RaiseFound(30267, kIndexKeywordExpected);
            if (!IsWord("INDEX")) RaiseFound(30268, kIndexKeywordExpected);
        }
        ExpectNextToken(0, 30161, "");
        if (FToken.Kind != tktLeftParenthesis) {
            if (!InKinds(tksNamesOrReserved, FToken.Kind))
                RaiseFound(30269, "index name expected, but '%s' found at line %d, column %d");
            clause.Name = FToken.Text;
            ExpectNextToken(0, 30161, "");
        }
    }
    if (FToken.Kind != tktLeftParenthesis) RaiseExpected(30226, "(");
    ParseIndexColumns(clause);
    IndexClauses.push_back(std::move(clause));
}

// ---------------------------------------------------------------------------------
// Shared execution services

void TORQDDLTableManipulation::CopyGivenParts(const TSQLFieldDef& Def, TORQAdvFieldDef& Target) {
    // Name is always copied; every other part is copied only when the statement gave it. Under
    // ALTER MODIFY, the existing definition therefore keeps whatever was not mentioned.
    Target.Name = Def.Name;
    if (Def.TypeGiven) Target.DataType = Def.DataType;
    if (Def.SizeGiven) Target.Size = Def.Size;
    if (Def.RequiredGiven) Target.Required = Def.Required;
    if (Def.IncrementGiven) Target.AutoincIncrement = Def.Increment;
    if (Def.InitialValueGiven) Target.AutoincInitialValue = Def.InitialValue;
    if (Def.AutoincMinGiven) Target.AutoincMinValue = Def.AutoincMin;
    if (Def.AutoincMaxGiven) Target.AutoincMaxValue = Def.AutoincMax;
    if (Def.CycledGiven) Target.AutoincCycled = Def.Cycled;
    if (Def.BlobBlockSizeGiven) Target.BlobBlockSize = Def.BlobBlockSize;
    if (Def.CompressionAlgorithmGiven) Target.BlobCompressionAlgorithm = Def.CompressionAlgorithm;
    if (Def.CompressionModeGiven) Target.BlobCompressionMode = Def.CompressionMode;
    if (Def.DefaultDeclared) Target.DefaultValue.Assign(Def.DefaultValue, true);
    if (Def.MinValueGiven) Target.MinValue.Assign(Def.MinValue, true);
    if (Def.MaxValueGiven) Target.MaxValue.Assign(Def.MaxValue, true);
}

// Builds an unopened table object for TableName. When the statement named a database file, a
// private database is set up under a fresh unique name and returned through Database for the
// caller to free. Otherwise the table uses the query's database. With WithColumns, the table's
// field definitions are replaced by the parsed ones.
std::unique_ptr<TORQTable> TORQDDLTableManipulation::OpenTargetTable(TORQQuery* Query, bool WithColumns,
                                                                     std::unique_ptr<TORQDatabase>& Database) {
    auto table = std::make_unique<TORQTable>();
    const std::string session = Query != nullptr ? Query->SessionName() : std::string();
    if (!DatabaseFileName.empty()) {
        Database = std::make_unique<TORQDatabase>(nullptr);
        Database->SetSessionName(session);
        Database->SetDatabaseFileName(DatabaseFileName);
        // The private database takes its temp-file setting from the query's database.
        if (Query != nullptr && Query->Database() != nullptr)
            Database->DisableTempFiles = Query->Database()->DisableTempFiles;
        Database->SilentMode = true;
        Database->Password = Password;
        // Setting a name already in use throws EDatabaseError, and a new unique name is tried
        // until one is accepted.
        for (;;) {
            try {
                Database->SetDatabaseName(MakeUniqueName("ExternalDb"));
                break;
            } catch (const classlib::EDatabaseError&) {
            }
        }
        table->SetDatabaseName(Database->DatabaseName());
    } else if (Query != nullptr) {
        table->SetDatabaseName(Query->DatabaseName());
    }
    table->SetSessionName(session);
    table->SetTableName(TableName);
    // In-memory mode comes from either the statement's table name or the query.
    if (InMemoryTable || (Query != nullptr && Query->InMemory())) table->SetInMemory(true);
    if (WithColumns) {
        table->AdvFieldDefs().Clear();
        for (int32_t i = 0; i < FieldDefs.Count(); ++i) CopyGivenParts(*FieldDefs.Items(i), *table->AdvFieldDefs().Add());
    }
    return table;
}

// Clears the table's IndexDefs and appends one entry per clause to both AdvIndexDefs and
// RestructureIndexDefs. A clause without a name is named from its kind and columns. For example, a
// PRIMARY KEY on ID and CODE gives C_PK$ID$CODE, and a column-level UNIQUE on EMAIL gives
// C_Unique$EMAIL.
void TORQDDLTableManipulation::BuildIndexDefs(TORQTable& Table) {
    Table.IndexDefs().Clear();
    for (const TSQLIndexClause& clause : IndexClauses) {
        std::string name = clause.Name;
        if (name.empty()) {
            // 'i' covers the INDEX form, which is neither primary nor unique.
            name = clause.Primary ? "C_PK" : clause.Unique ? "C_Unique" : "i";
            for (const TSQLIndexColumn& c : clause.Columns) name += "$" + c.Name;
        }
        for (TORQAdvIndexDefs* defs : {&Table.AdvIndexDefs(), &Table.RestructureIndexDefs()}) {
            TORQAdvIndexDef& d = *defs->Add();
            d.Name = name;
            d.Fields = JoinNames(clause.Columns, ',', 0);
            d.DescFields = JoinNames(clause.Columns, ',', 1);
            d.CaseInsFields = JoinNames(clause.Columns, ',', 2);
            d.Options = clause.Primary ? classlib::ixPrimary : clause.Unique ? classlib::ixUnique : 0;
        }
    }
}

// ---------------------------------------------------------------------------------
// CREATE, DROP and TRUNCATE TABLE

TORQDDLCreateTable::TORQDDLCreateTable(TORQLexer& Lexer, TORQQuery* Query) : TORQDDLTableManipulation(Lexer, Query) {
    // Grammar: CREATE TABLE [IF NOT EXISTS] name (elements), with nothing after the closing
    // parenthesis.
    if (!GetNextToken()) RaiseNative(30249, "Blank SQL command");
    if (IsWord("IF")) {
        ExpectNextToken(0, 30161, "");
        if (!IsWord("NOT")) RaiseExpected(30486, "NOT");
        ExpectNextToken(0, 30161, "");
        if (!IsWord("EXISTS")) RaiseExpected(30487, "EXISTS");
        IfNotExists = true;
        GetNextToken();
    }
    // A word between the name and the column list is a stray word; one where the list
    // should start is the list's own error (30226).
    TToken aliasToken;
    ParseTableName(DatabaseFileName, TableName, InMemoryTable, Password, Alias, &aliasToken);
    // For example, CREATE TABLE t x (a INT) fails here at x, while CREATE TABLE t x y reaches
    // ParseColumnList and fails there at y.
    if (!Alias.empty() && FToken.Kind == tktLeftParenthesis) {
        int32_t line, column;
        FLexer.ErrorPosition(aliasToken, line, column);
        RaiseNativeFmt(30246, "Unexpected token '%s' found at line %d, column %d", {aliasToken.Text, line, column});
    }
    ParseColumnList();
    ParseEnd(false);
}

// Refuses an existing table unless IF NOT EXISTS was given, and checks for duplicate column names
// case-insensitively before touching storage. It then builds the index definitions and creates the
// table, with table-layer errors rewrapped.
void TORQDDLCreateTable::Execute(TORQQuery* Query, bool, TORQAO*, TORQCursor*, bool&, bool) {
    RowsAffected = 0;
    std::unique_ptr<TORQDatabase> database;
    std::unique_ptr<TORQTable> table = OpenTargetTable(Query, true, database);
    TFreeTable free{table, database};
    if (table->Exists()) {
        // IF NOT EXISTS turns an existing table into a silent no-op, whatever columns that table
        // has.
        if (IfNotExists) return;
        RaiseNativeFmt(30247, "Cannot create table. Table '%s' already exists", {TableName});
    }
    // A column named twice would leave one definition shadowing the other.
    for (int32_t i = 0; i < FieldDefs.Count(); ++i)
        for (int32_t j = 0; j < i; ++j)
            if (Upper(FieldDefs.Items(i)->Name) == Upper(FieldDefs.Items(j)->Name))
                RaiseNativeFmt(30248, "Error creating table: '%s'",
                               {"Field by name '" + FieldDefs.Items(i)->Name + "' already exists"});
    Wrapped(30248, "Error creating table: '%s'", [&] {
        BuildIndexDefs(*table);
        table->CreateTable();
    });
}

// Grammar: DROP TABLE [IF EXISTS] name.
TORQDDLDropTable::TORQDDLDropTable(TORQLexer& Lexer, TORQQuery* Query) : TORQDDLTableManipulation(Lexer, Query) {
    if (!GetNextToken()) RaiseNative(30251, "Blank SQL command");
    if (IsWord("IF")) {
        ExpectNextToken(0, 30161, "");
        if (!IsWord("EXISTS")) RaiseExpected(30485, "EXISTS");
        GetNextToken();
        IfExists = true;
    }
    ParseTargetTableName(DatabaseFileName, TableName, InMemoryTable, Password);
    ParseEnd(true);
}

void TORQDDLDropTable::Execute(TORQQuery* Query, bool, TORQAO*, TORQCursor*, bool&, bool) {
    RowsAffected = 0;
    std::unique_ptr<TORQDatabase> database;
    std::unique_ptr<TORQTable> table = OpenTargetTable(Query, false, database);
    TFreeTable free{table, database};
    Wrapped(30250, "Error dropping table: '%s'", [&] {
        // Exists is checked first, so DeleteTable runs only on a table that is there.
        if (table->Exists()) table->DeleteTable();
    });
}

TORQDDLTruncateTable::TORQDDLTruncateTable(TORQLexer& Lexer, TORQQuery* Query)
    : TORQDDLTableManipulation(Lexer, Query) {
    // Grammar: TRUNCATE [TABLE] name; the TABLE keyword is optional.
    if (!GetNextToken()) RaiseNative(30490, "Blank SQL command");
    if (IsWord("TABLE")) ExpectNextToken(0, 30161, "");
    ParseTargetTableName(DatabaseFileName, TableName, InMemoryTable, Password);
    ParseEnd(true);
}

void TORQDDLTruncateTable::Execute(TORQQuery* Query, bool, TORQAO*, TORQCursor*, bool&, bool) {
    RowsAffected = 0;
    std::unique_ptr<TORQDatabase> database;
    std::unique_ptr<TORQTable> table = OpenTargetTable(Query, false, database);
    TFreeTable free{table, database};
    Wrapped(30491, "Error truncating table: '%s'", [&] {
        // A disk table is emptied through the transaction's pages, so a ROLLBACK brings
        // it back; a MEMORY table is emptied in place, which nothing could undo.
        TORQDatabase* db = database ? database.get() : (Query != nullptr ? Query->Database() : nullptr);
        // The database is the private one when a file was named, and the query's database
        // otherwise. With neither, the transaction check is skipped.
        if (table->InMemory() && db != nullptr && db->Connected() && db->InTransaction())
            RaiseNativeFmt(30953, "Cannot perform '%s' operation on a database in transaction", {"EmptyTable"});
        table->EmptyTable();
    });
}

// ---------------------------------------------------------------------------------
// ALTER and RENAME TABLE

TORQDDLAlterTable::TORQDDLAlterTable(TORQLexer& Lexer, TORQQuery* Query, TRenameOnly)
    : TORQDDLTableManipulation(Lexer, Query) {}

// After the table name, the grammar takes one action: ADD (elements), MODIFY (elements), DROP
// (names), DROP COLUMN name, RENAME TO newtable or RENAME [COLUMN] old TO new. The parsed pieces
// land in FieldDefs and IndexClauses, DropColumns, OldNames and NewNames, or NewTableName.
TORQDDLAlterTable::TORQDDLAlterTable(TORQLexer& Lexer, TORQQuery* Query) : TORQDDLTableManipulation(Lexer, Query) {
    if (!GetNextToken()) RaiseNative(30261, "Blank SQL command");
    ParseTargetTableName(DatabaseFileName, TableName, InMemoryTable, Password);
    constexpr std::string_view kAction = "ADD, DROP or MODIFY keyword expected, but '%s' found at line %d, column %d";
    if (FToken.Kind != tktReservedWord) RaiseFound(30253, kAction);
    if (IsWord("ADD") || IsWord("MODIFY")) {
        Action = IsWord("ADD") ? TORQAlterAction::Add : TORQAlterAction::Modify;
        ExpectNextToken(0, 30161, "");
        ParseColumnList();
        ParseEnd(false);
    } else if (IsWord("DROP")) {
        Action = TORQAlterAction::Drop;
        ExpectNextToken(0, 30161, "");
        if (FToken.Kind == tktLeftParenthesis) {
            ExpectNextToken(0, 30161, "");
            ParseFieldNameList(DropColumns);
            // The name list must stop on ')', the token after the last name.
            if (FToken.Kind != tktRightParenthesis) RaiseFound(30229, kListSymbolExpected);
            ParseEnd(false);
        } else if (IsWord("COLUMN")) {
            ExpectNextToken(tksNamesOrReserved, 30227, kFieldNameExpected);
            DropColumns.push_back(FToken.Text);
            ParseEnd(false);
        } else {
            RaiseExpected(30226, "(");
        }
    } else if (IsWord("RENAME")) {
        ExpectNextToken(0, 30161, "");
        if (IsWord("TO")) {
            Action = TORQAlterAction::RenameTable;
            ExpectNextToken(tksTableNames, 30231, "Table name expected, but '%s' found at line %d, column %d");
            NewTableName = TokenValueText(FToken);
        } else {
            Action = TORQAlterAction::RenameColumn;
            if (IsWord("COLUMN")) ExpectNextToken(0, 30161, "");
            if (!InKinds(tksNamesOrReserved, FToken.Kind)) RaiseFound(30227, kFieldNameExpected);
            OldNames.push_back(FToken.Text);
            ExpectNextToken(0, 30161, "");
            if (!IsWord("TO")) RaiseExpected(30352, "TO");
            ExpectNextToken(tksNamesOrReserved, 30227, kFieldNameExpected);
            NewNames.push_back(FToken.Text);
        }
        ParseEnd(false);
    } else {
        RaiseFound(30252, kAction);
    }
}

// Uses the tag constructor so that none of ALTER's grammar runs. It parses RENAME TABLE old TO new
// from the current token, then shares ALTER's Execute through the RenameTable action.
TORQDDLRenameTable::TORQDDLRenameTable(TORQLexer& Lexer, TORQQuery* Query)
    : TORQDDLAlterTable(Lexer, Query, TRenameOnly{}) {
    if (!GetCurrentToken()) RaiseNative(30354, "Blank SQL command");
    ParseTargetTableName(DatabaseFileName, TableName, InMemoryTable, Password);
    if (!IsWord("TO")) RaiseExpected(30355, "TO");
    ExpectNextToken(tksTableNames, 30231, "Table name expected, but '%s' found at line %d, column %d");
    NewTableName = TokenValueText(FToken);
    Action = TORQAlterAction::RenameTable;
    ParseEnd(false);
}

// The table is opened and closed once before its restructure field definitions are edited. ADD,
// DROP and MODIFY change those definitions and end in RestructureTable. The two rename actions
// call their own table operation and return before that step.
void TORQDDLAlterTable::Execute(TORQQuery* Query, bool, TORQAO*, TORQCursor*, bool&, bool) {
    RowsAffected = 0;
    std::unique_ptr<TORQDatabase> database;
    std::unique_ptr<TORQTable> table = OpenTargetTable(Query, false, database);
    TFreeTable free{table, database};
    Wrapped(30265, "Error altering table: '%s'", [&] {
        table->Open();
        table->Close();
        TORQAdvFieldDefs& defs = table->RestructureFieldDefs();
        switch (Action) {
            case TORQAlterAction::Add:
                for (int32_t i = 0; i < FieldDefs.Count(); ++i) {
                    const TSQLFieldDef& d = *FieldDefs.Items(i);
                    bool twice = false;
                    // A column repeated within the same ADD list counts as existing, so its second
                    // copy is skipped under IF NOT EXISTS and rejected otherwise.
                    for (int32_t j = 0; j < i; ++j) twice = twice || Upper(FieldDefs.Items(j)->Name) == Upper(d.Name);
                    if (defs.Find(d.Name) != nullptr || twice) {
                        if (d.IfNotExists) continue;
                        RaiseNativeFmt(30351, "Field by name '%s' already exists", {d.Name});
                    }
                    CopyGivenParts(d, *defs.Add());
                }
                // Index definitions are touched only when the list had constraint clauses.
                if (!IndexClauses.empty()) BuildIndexDefs(*table);
                break;
            case TORQAlterAction::Drop:
                for (const std::string& n : DropColumns) defs.Delete(n);
                break;
            case TORQAlterAction::Modify:
                for (int32_t i = 0; i < FieldDefs.Count(); ++i) {
                    const TSQLFieldDef& d = *FieldDefs.Items(i);
                    TORQAdvFieldDef* target = defs.Find(d.Name);
                    if (target == nullptr) RaiseNativeFmt(30259, "Field '%s' not found", {d.Name});
                    // CopyGivenParts always overwrites Name, so the stored name is put back.
                    // MODIFY never renames a column; the name only selects the target.
                    const std::string name = target->Name;
                    CopyGivenParts(d, *target);
                    target->Name = name;
                }
                if (!IndexClauses.empty()) BuildIndexDefs(*table);
                break;
            case TORQAlterAction::RenameColumn:
                // The parser fills one old and new name pair per statement, at matching positions.
                for (std::size_t i = 0; i < OldNames.size(); ++i) table->RenameField(OldNames[i], NewNames[i]);
                return;
            case TORQAlterAction::RenameTable:
                table->RenameTable(NewTableName);
                return;
        }
        std::string error;
        if (!table->RestructureTable(error)) RaiseNativeFmt(30347, "Restructure table error: '%s'", {error});
    });
}

// ---------------------------------------------------------------------------------
// CREATE and DROP INDEX

TORQDDLCreateIndex::TORQDDLCreateIndex(TORQLexer& Lexer, TORQQuery* Query) : TORQSQLCommand(Lexer, Query) {
    // Grammar: [UNIQUE] INDEX name ON table (column [ASC|DESC|CASE|NOCASE], ..., [PASSWORD "pw"]).
    // Parsing starts from the current token, not the next one.
    if (!GetCurrentToken()) RaiseNative(30266, "Blank SQL command");
    if (IsWord("UNIQUE")) {
        Unique = true;
        if (!GetNextToken() || FToken.Kind != tktReservedWord) RaiseFound(30267, kIndexKeywordExpected);
    }
    if (!IsWord("INDEX")) RaiseFound(30268, kIndexKeywordExpected);
    if (!GetNextToken() || !InKinds(tksNamesOrReserved, FToken.Kind))
        RaiseFound(30269, "index name expected, but '%s' found at line %d, column %d");
    IndexName = FToken.Text;
    constexpr std::string_view kOn = "'ON' keyword expected, but '%s' found at line %d, column %d";
    if (!GetNextToken() || FToken.Kind != tktReservedWord) RaiseFound(30270, kOn);
    if (!IsWord("ON")) RaiseFound(30271, kOn);
    ExpectNextToken(0, 30161, "");
    ParseTargetTableName(DatabaseFileName, TableName, InMemoryTable, Password);
    if (FToken.Kind != tktLeftParenthesis)
        RaiseFound(30273, "'(' symbol expected, but '%s' found at line %d, column %d");
    for (;;) {
        if (!GetNextToken() || !InKinds(tksNamesOrReserved, FToken.Kind)) RaiseFound(30274, kFieldNameExpected);
        // PASSWORD may appear as an entry in the column list. It sets the password used to open
        // the table instead of adding a column.
        if (IsWord("PASSWORD")) {
            if (!GetNextToken() || !InKinds(tksQuotedValues, FToken.Kind)) RaiseFound(30275, kPasswordExpected);
            Password = TokenValueText(FToken);
            if (!GetNextToken() || (FToken.Kind != tktComma && FToken.Kind != tktRightParenthesis))
                RaiseFound(30276, kListSymbolExpected);
        } else {
            TSQLIndexColumn c;
            c.Name = FToken.Text;
            // Modifiers are read until ',' or ')', and the last of each pair wins. End of input
            // stops the loop, and the check below then raises.
            while (GetNextToken() && FToken.Kind != tktComma && FToken.Kind != tktRightParenthesis) {
                if (IsWord("ASC")) c.Descending = false;
                else if (IsWord("DESC")) c.Descending = true;
                else if (IsWord("CASE")) c.CaseInsensitive = false;
                else if (IsWord("NOCASE")) c.CaseInsensitive = true;
            }
            Columns.push_back(std::move(c));
        }
        if (FToken.Kind == tktRightParenthesis) break;
        if (FToken.Kind != tktComma) RaiseUnexpectedEnd(30161);
    }
    GetNextToken();
}

// Opens the table through OpenForeignTable and adds the index with ';'-separated field lists, then
// closes it. For example, columns A and B DESC give fields "A;B" and descending fields "B". Errors
// from the table layer are not rewrapped here.
void TORQDDLCreateIndex::Execute(TORQQuery* Query, bool, TORQAO*, TORQCursor*, bool&, bool) {
    RowsAffected = 0;
    std::unique_ptr<TORQDatabase> database;
    std::unique_ptr<TORQTable> table;
    OpenForeignTable(Query, DatabaseFileName, InMemoryTable, Password, TableName, database, table);
    TFreeTable free{table, database};
    table->Open();
    table->AddIndex(IndexName, JoinNames(Columns, ';', 0), Unique ? classlib::ixUnique : 0,
                    JoinNames(Columns, ';', 1), JoinNames(Columns, ';', 2));
    table->Close();
}

// Grammar: DROP INDEX table.index [PASSWORD "pw"], with an optional database file before the
// table.
TORQDDLDropIndex::TORQDDLDropIndex(TORQLexer& Lexer, TORQQuery* Query) : TORQSQLCommand(Lexer, Query) {
    if (!GetNextToken()) RaiseUnexpectedEnd(30278);
    ParseTargetTableName(DatabaseFileName, TableName, InMemoryTable, Password);
    // A further dot after the parsed name introduces the index name.
    if (FToken.Kind == tktDot) {
        if (!GetNextToken()) RaiseUnexpectedEnd(30281);
        IndexName = TokenValueText(FToken);
        GetNextToken();
    } else {
        // db.table read the table and the index.
        IndexName = TableName;
        // Without a further dot, the pair that the table-name parser filled is shifted. What it
        // read as the table becomes the index, and what it read as the database file becomes the
        // table.
        TableName = DatabaseFileName;
        DatabaseFileName.clear();
    }
    // A single bare name leaves no table after the shift, and the error quotes the name it held.
    if (TableName.empty()) {
        int32_t line, column;
        ErrorPosition(line, column);
        RaiseNativeFmt(30498, "Table name expected, but '%s' found at line %d, column %d", {IndexName, line, column});
    }
    if (IsWord("PASSWORD")) {
        if (!GetNextToken() || !InKinds(tksQuotedValues, FToken.Kind)) RaiseFound(30282, kPasswordExpected);
        Password = TokenValueText(FToken);
        GetNextToken();
    }
}

void TORQDDLDropIndex::Execute(TORQQuery* Query, bool, TORQAO*, TORQCursor*, bool&, bool) {
    RowsAffected = 0;
    std::unique_ptr<TORQDatabase> database;
    std::unique_ptr<TORQTable> table;
    OpenForeignTable(Query, DatabaseFileName, InMemoryTable, Password, TableName, database, table);
    TFreeTable free{table, database};
    // Like CREATE INDEX, this opens the table around the single index change and does not rewrap
    // table-layer errors.
    table->Open();
    table->DeleteIndex(IndexName);
    table->Close();
}

// Maps each statement kind to a factory that constructs, and thereby parses, the command from the
// lexer and the query. It must run before any of these statements is dispatched.
void InstallDefinitionStatements() {
    using K = TORQStatementKind;
    // reg wraps each raw-pointer factory so that the registry receives ownership in a unique_ptr.
    auto reg = [](K Kind, auto Make) {
        RegisterStatementClass(Kind, [Make](TORQLexer& Lexer, TORQQuery* Query) {
            return std::unique_ptr<TORQSQLCommand>(Make(Lexer, Query));
        });
    };
    reg(K::CreateTable, [](TORQLexer& L, TORQQuery* Q) { return new TORQDDLCreateTable(L, Q); });
    reg(K::DropTable, [](TORQLexer& L, TORQQuery* Q) { return new TORQDDLDropTable(L, Q); });
    reg(K::TruncateTable, [](TORQLexer& L, TORQQuery* Q) { return new TORQDDLTruncateTable(L, Q); });
    reg(K::AlterTable, [](TORQLexer& L, TORQQuery* Q) { return new TORQDDLAlterTable(L, Q); });
    reg(K::RenameTable, [](TORQLexer& L, TORQQuery* Q) { return new TORQDDLRenameTable(L, Q); });
    reg(K::CreateIndex, [](TORQLexer& L, TORQQuery* Q) { return new TORQDDLCreateIndex(L, Q); });
    reg(K::DropIndex, [](TORQLexer& L, TORQQuery* Q) { return new TORQDDLDropIndex(L, Q); });
}

}  // namespace orq
