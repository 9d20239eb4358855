// The parsed form of a query: TORQSQLUnion holds a tree of TORQQueryExprNode whose
// leaves are TORQSQLSelect blocks; each SELECT holds its select list, its FROM list of
// TORQTableReference trees, its conditions, grouping and ORDER BY list. Everything is
// parsed before anything is opened.
//
// Rules kept here:
// - INTERSECT binds tighter than UNION, EXCEPT and MINUS; operators of one level
//   associate to the left.
// - An ORDER BY written after the last SELECT of a set operation orders the whole query
//   (it moves to the query when the query has none of its own); a query of one SELECT
//   takes over that SELECT's INTO target, and a set operation may hold no INTO (20272).
// - Joins separated by ON or USING fold to the left; joins written without either in
//   between nest to the right.
// - Every node owns its children, conditions and subqueries; a parse error frees what
//   was built.
// - Running (ORQSQLSelectExec.cpp): the statement owns the operator tree it built last,
//   and frees it before the parsed objects whose tables and database components the
//   tree reads (a table reference owns the database component made for its file).
// - A tree that reads one base table, directly (a live result) or into a copy of its
//   rows, runs again with the parameters' new values (Rerun) for a prepared statement
//   (MayKeepTree): the base table is opened again and its definitions compared with
//   those the tree was built on (any difference, or a failed open, builds afresh); a copy
//   empties its result table and fills it again. Kept copies are those of plain columns
//   with no DISTINCT, TOP, grouping, INTO or subquery. Between runs the base table is
//   closed (a live result's when the query closes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/ORQExpression.h"
#include "engine/sql/ORQSQLProcessor.h"

namespace orq {

class TORQSQLUnion;
class TORQDatabase;
class TORQAOTable;

struct TORQSortItem {
    std::string TableName;
    std::string FieldName;  // or a column position written as a decimal number
    bool Descending = false;
};

// A statement that yields a result cursor.
class TORQSQLCursorCommand : public TORQSQLCommand {
public:
    using TORQSQLCommand::TORQSQLCommand;
    ~TORQSQLCursorCommand() override;

    // Builds the tree, locks and opens the tables, lets the root fill its result and
    // copies it into an INTO table; ReadOnly receives whether the result may be edited.
    void Execute(TORQQuery* Query, bool ResultSet, TORQAO* OuterOperator, TORQCursor* OuterCursor, bool& ReadOnly,
                 bool RequestLive) override;
    TORQCursor* GetResultCursor() override;
    TORQTable* GetResultTable() override;
    // Whether the result can be the base table itself (valid after BuildOperatorTree).
    virtual bool CanBeLive() = 0;
    // The root of the query's operator tree; the caller owns it. Outside a subquery a
    // condition part that no operator takes raises.
    virtual std::unique_ptr<TORQAO> BuildOperatorTree(TORQQuery* Query, bool RequestLive, bool Subquery,
                                                      TORQAO* OuterOperator, TORQCursor* OuterCursor) = 0;
    // Hands the ORDER BY list to Operator (positions resolved; 30195, 20243).
    void ApplyOrderBy(TORQAO& Operator);
    TORQAO* Tree() const { return FTree.get(); }
    // Frees the tree built last.
    void FreeTree() {
        FTree.reset();
        FTreeDefinitions.clear();
    }
    // Runs the tree built last again (parameters already rebound), when it reads one base
    // table; false, with nothing run and the tree freed, when it cannot (no such tree, a
    // change between live and copied results, or the table's definitions changed or its
    // open failed): the caller parses and builds again.
    bool Rerun(TORQQuery* Query, bool ResultSet, bool& ReadOnly, bool RequestLive);
    // Whether the tree built last can run again through Rerun.
    bool CanRerun() const { return !FTreeDefinitions.empty() && KeptBase() != nullptr; }
    // Closes the base table a kept live result reads (the tree stays for Rerun): a
    // statement of this process may change the table while the query is closed.
    void ReleaseResult();
    // How many operator trees statements have built (a prepared statement that runs
    // again builds none).
    static int64_t TreeBuilds();
    // Set for the statement a processor runs as a whole: its tree may be kept.
    bool MayKeepTree = false;
    // Conditions that no operator takes stay for the expression that runs the query.
    bool IsSubquery = false;
    // Whether the last BuildOperatorTree placed every condition part.
    bool ConditionsPlaced = true;

    bool IntoInMemory = false;
    std::string IntoDatabaseName;
    std::string IntoTableName;  // empty: no INTO
    bool IntoImmediate = false;
    std::vector<TORQSortItem> OrderBy;

protected:
    std::unique_ptr<TORQAO> FTree;
    // The base table's fields (name, type, size) when the kept tree was built.
    struct TFieldPrint {
        std::string Name;
        uint8_t DataType;
        int32_t Size;
        bool operator==(const TFieldPrint&) const = default;
    };
    std::vector<TFieldPrint> FTreeDefinitions;

    // Opens, locks and runs the tree and settles read-only-ness and INTO; Again fills a
    // kept copy again instead of opening.
    void RunTree(TORQQuery* Query, bool ResultSet, TORQAO* OuterOperator, TORQCursor* OuterCursor, bool& ReadOnly,
                 bool RequestLive, bool Again);
    // The base-table operator a kept tree reads: the root itself, or the input of a copy
    // that can be filled again; none otherwise.
    TORQAOTable* KeptBase() const;
    static std::vector<TFieldPrint> FieldPrint(TORQTable& Table);

    // ORDER BY at the current token, when there; 30188, 30187, 30186, 30189.
    void ParseOrderBy();
    // A search condition from the current token. The select list's aliases in it are
    // resolved when the operator tree is built, where the FROM tables' columns are known.
    std::unique_ptr<TORQExpression> ParseCondition();
};

enum TORQJoinType : uint8_t { jtCross = 0, jtInner = 1, jtLeft = 2, jtRight = 3, jtFull = 4 };
enum TORQTableReferenceKind : uint8_t { trkTable = 0, trkJoin = 1, trkDerived = 2 };

class TORQTableReference {
public:
    TORQTableReference();
    ~TORQTableReference();
    TORQTableReference(const TORQTableReference&) = delete;
    TORQTableReference& operator=(const TORQTableReference&) = delete;

    // This node's contents move into a new left child; this node becomes the join of
    // that child and Right.
    void MakeJoin(std::unique_ptr<TORQTableReference> Right, uint8_t JoinType,
                  std::unique_ptr<TORQExpression> OnCondition, std::vector<std::string> UsingList, bool Natural);
    // Kind derived, with a query parsed from the lexer's current token.
    void SetSubquery(TORQLexer& Lexer, TORQQuery* Query);

    uint8_t Kind = trkTable;
    std::string DatabaseFileName;
    std::string TableName;
    std::string Alias;
    std::string Password;
    bool InMemory = false;
    bool Natural = false;
    uint8_t JoinType = jtCross;
    std::unique_ptr<TORQTableReference> Left;
    std::unique_ptr<TORQTableReference> Right;
    std::vector<std::string> UsingList;
    std::unique_ptr<TORQExpression> OnCondition;
    std::unique_ptr<TORQSQLUnion> Subquery;
    // The database component made for a base table named with a database file.
    std::unique_ptr<TORQDatabase> Database;
};

// One SELECT block, parsed from the lexer's current token; the current token is left on
// the first token after it.
class TORQSQLSelect : public TORQSQLCursorCommand {
public:
    TORQSQLSelect(TORQLexer& Lexer, TORQQuery* Query);
    ~TORQSQLSelect() override;

    bool CanBeLive() override;
    std::unique_ptr<TORQAO> BuildOperatorTree(TORQQuery* Query, bool RequestLive, bool Subquery,
                                              TORQAO* OuterOperator, TORQCursor* OuterCursor) override;

    bool Distinct = false;
    int32_t TopCount = -1;
    int32_t TopStart = -1;
    std::vector<TORQSelectListItem> SelectList;
    bool SelectAll = false;
    std::vector<std::unique_ptr<TORQTableReference>> From;
    std::unique_ptr<TORQExpression> Where;
    TORQFields GroupBy;
    std::unique_ptr<TORQExpression> Having;
    bool NotLive = false;

private:
    // Whether the copy of Root, a base-table operator whose select list is set, may be
    // filled again by a prepared statement (see the rules above).
    bool CopyCanBeKept(const TORQAO& Root, bool Subquery) const;
    // Whether, with an ORDER BY, an item's alias is the name of another column of Table
    // (a base-table operator): then the table's cursor could not tell the two apart.
    bool AliasTakesColumnName(const TORQAO& Table) const;
    void Parse();
    void ParseTop();
    void ParseSelectItem();
    void ParseInto();
    // One FROM entry with the joins that follow it; none when the token starts none.
    std::unique_ptr<TORQTableReference> ParseTableReference();
    std::unique_ptr<TORQTableReference> ParseBaseTable();
    int32_t ReadTopNumber(int32_t Code);

    // What every operator built for this SELECT is built with.
    struct TBuild {
        TORQQuery* Query;
        bool Subquery;
        TORQAO* OuterOperator;
        TORQCursor* OuterCursor;
        // The operators of the FROM list's tables and derived tables, built before any
        // condition is placed; each waits here for its place in the tree.
        std::vector<std::pair<const TORQTableReference*, std::unique_ptr<TORQAO>>> Sources;
        // The same operators, still valid once they are in the tree.
        std::vector<TORQAO*> SourceOperators;
        // Whether one of them has the column (the name's qualifier may be empty).
        bool IsColumn(const std::string& TableName, const std::string& FieldName) const;
    };
    // The operators of every table and derived table under Reference, into B.Sources.
    void BuildSources(TORQTableReference& Reference, TBuild& B);
    std::unique_ptr<TORQAO> BuildSource(TORQTableReference& Reference, TBuild& B);
    std::unique_ptr<TORQAO> BuildReference(TORQTableReference& Reference, TBuild& B);
    // The aliases in WHERE, HAVING and every ON condition: a name no FROM table has
    // stands for the item of that alias.
    void ResolveAliases(const TBuild& B);
    // The select item a GROUP BY entry names by its alias, or -1: an unqualified name no
    // FROM table has, and the first item of that alias without an aggregate.
    int32_t ItemNamedByGroup(const TORQSelectListItem& Entry, const TBuild& B) const;
    // A computing stage over Root for the computed items that GROUP BY names by alias,
    // or Root itself when it names none.
    std::unique_ptr<TORQAO> ComputeGroupedItems(std::unique_ptr<TORQAO> Root, const TBuild& B);
    // GROUP BY entries that name an item by its alias become that item's field.
    void ResolveGroupAliases(const TBuild& B);
    // The FROM list's operator tree (ORQSQLJoinOrder.cpp): the join order is planned
    // over the entries; the tree's columns stay in the order of the list.
    std::unique_ptr<TORQAO> BuildFrom(TBuild& B);
};

// Whether comma-list joins are planned (true, the default) or built left-deep in the
// order of the FROM list, the plan the join-order tests compare against.
void SetJoinOrderPlanning(bool Planned);
bool JoinOrderPlanning();

enum TORQQueryExprKind : uint8_t { qekSelect = 0, qekUnion = 1, qekExcept = 2, qekIntersect = 3 };

class TORQQueryExprNode {
public:
    TORQQueryExprNode() = default;
    // All fields; the pointers are taken over from Other.
    TORQQueryExprNode(TORQQueryExprNode&& Other) = default;
    TORQQueryExprNode(const TORQQueryExprNode&) = delete;
    TORQQueryExprNode& operator=(const TORQQueryExprNode&) = delete;

    // This node's contents move into a new left node; this node becomes the operation.
    void MakeSetOperation(uint8_t Kind, std::unique_ptr<TORQQueryExprNode> Right, std::vector<std::string> ByList,
                          bool Corresponding, bool All);
    bool HasInto() const;
    bool CanBeLive() const;

    uint8_t Kind = qekSelect;
    std::unique_ptr<TORQQueryExprNode> Left;
    std::unique_ptr<TORQQueryExprNode> Right;
    bool All = false;
    bool Corresponding = false;
    std::vector<std::string> CorrespondingBy;
    std::unique_ptr<TORQSQLSelect> Select;
};

// A query expression, parsed from the lexer's current token (SELECT or '(').
class TORQSQLUnion : public TORQSQLCursorCommand {
public:
    TORQSQLUnion(TORQLexer& Lexer, TORQQuery* Query);
    ~TORQSQLUnion() override;

    bool CanBeLive() override;
    std::unique_ptr<TORQAO> BuildOperatorTree(TORQQuery* Query, bool RequestLive, bool Subquery,
                                              TORQAO* OuterOperator, TORQCursor* OuterCursor) override;

    std::unique_ptr<TORQQueryExprNode> Root;

private:
    std::unique_ptr<TORQQueryExprNode> ParseQueryExpression();
    std::unique_ptr<TORQQueryExprNode> ParseTerm();
    std::unique_ptr<TORQQueryExprNode> ParsePrimary();
    // [ALL] [CORRESPONDING [BY (list)]] after a set-operation word, then Next.
    template <typename F>
    void ParseSetOperation(std::unique_ptr<TORQQueryExprNode>& Tree, uint8_t Kind, F&& Next);
    std::unique_ptr<TORQAO> BuildNode(TORQQueryExprNode& Node, TORQQuery* Query, bool RequestLive, bool Subquery,
                                      TORQAO* OuterOperator, TORQCursor* OuterCursor);
};

// Installs the statement layer's subquery factory (the engine's start calls it).
void InstallSubqueryFactory();

}  // namespace orq
