// Index scan conditions: the conditions under which a table scan can read an index rather
// than every record, and the array in which the scan planner collects, extends, merges and
// detaches them. The SQL layer analyses its expressions for them through the expression
// seam (ORQExpressionSeam.h); storage plans the scan with them.
//
// Invariants:
// - A scan condition frees its key only when it owns it (not KeyIsBorrowed); its two
//   registration lists are paired entry by entry and never own their entries.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/ORQContainers.h"
#include "engine/storage/ORQExpressionSeam.h"

namespace orq {

// One condition under which an index can be scanned.
class TORQScanSearchCondition {
public:
    explicit TORQScanSearchCondition(bool KeyIsBorrowed = false) : KeyIsBorrowed(KeyIsBorrowed) {}
    ~TORQScanSearchCondition();
    TORQScanSearchCondition(const TORQScanSearchCondition&) = delete;
    TORQScanSearchCondition& operator=(const TORQScanSearchCondition&) = delete;

    // Takes Source's fields; the key is copied into an engine block of its own (owned),
    // the lists are refilled with Source's entries (shared, not copied).
    void Assign(const TORQScanSearchCondition& Source);
    // Frees an owned key; the condition then has none.
    void FreeKey();
    // Lists Node of Expression as covered, once: a node that serves two key columns (an
    // index on (a, a)) or comes with a merged condition is still one node, detached and
    // put back once.
    void CoverNode(TORQBaseExpression* NodeExpression, TORQBaseExprNode* Node);

    // Not owned. Without one the condition is a key condition; a key condition that
    // lists nodes (Nodes) was derived from them and their expression still holds them.
    TORQBaseExpression* Expression = nullptr;
    uint8_t Operator = scoNone;
    uint8_t* Key = nullptr;  // engine memory block
    int32_t KeySize = 0;
    int32_t FieldCount = 0;  // index fields the key covers
    int32_t IndexID = -1;
    int32_t Merged = 0;
    // Paired: Nodes[i] is the node of Expressions[i]'s AND tree this condition covers;
    // no node is listed twice (CoverNode).
    std::vector<TORQBaseExpression*> Expressions;
    std::vector<TORQBaseExprNode*> Nodes;
    bool KeyIsBorrowed;
    bool PartialCompare = false;
    // A derived key whose value can change while its expression stays (a parameter, an
    // outer row's field): a kept scan plan must derive it again before each use.
    bool KeyFollowsValues = false;
};

class TORQScanSearchConditionArray {
public:
    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    // 10413 "Invalid item number - ItemNo = %d, ItemCount = %d" outside 0 .. Count-1.
    TORQScanSearchCondition& Items(int32_t Index) const;

    // A new condition for Expression: operator none, no key, nothing covered, no index.
    TORQScanSearchCondition& AddNode(TORQBaseExpression* Expression);
    // A copy of Condition, which needs an expression or an index id (else 10388).
    TORQScanSearchCondition& AddCondition(const TORQScanSearchCondition& Condition);
    // Frees the condition; later ones move down. 10413 outside 0 .. Count-1.
    void Delete(int32_t Index);
    void Clear() { FItems.clear(); }

    // Lets each condition's expression add the conditions its AND tree offers for
    // IndexDefs, then extends every index condition over further key columns with the
    // expressions' help.
    void ChooseIndexes(const TORQIndexDefs& IndexDefs, bool RestrictValue);
    // Removes merged conditions other than A and B, renumbering A and B. The last
    // condition is never examined.
    void RemoveMergedConditions(int32_t& A, int32_t& B);
    // Takes the nodes that conditions A and B cover out of every expression, or puts
    // them back; a node both cover goes and comes back once.
    void DetachConditions(int32_t A, int32_t B);
    void AttachConditions(int32_t A, int32_t B);

private:
    void ExtendCondition(TORQScanSearchCondition& Condition, const TORQIndexDef& IndexDef, int32_t ColumnCount,
                         const std::vector<TORQBaseExpression*>& Expressions);

    std::vector<std::unique_ptr<TORQScanSearchCondition>> FItems;
};

}  // namespace orq
