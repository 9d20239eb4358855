/*
 * Gives scan conditions their key ownership and copying, and gives the condition array its
 * planning steps over conditions it owns through unique pointers. ChooseIndexes asks each
 * expression-bearing condition to append the index conditions its AND tree offers, then widens
 * each key condition over further index columns. RemoveMergedConditions prunes merged entries
 * while keeping two chosen positions valid. DetachConditions and AttachConditions take out and put
 * back the AND-tree nodes those two conditions list.
 */
#include "engine/storage/ORQScanSearchConditions.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQMemory.h"

namespace orq {

TORQScanSearchCondition::~TORQScanSearchCondition() {
    try {
        FreeKey();
    } catch (const std::exception&) {
        // An overrun cannot be reported from a destructor; the block is released anyway.
    }
}

void TORQScanSearchCondition::FreeKey() {
    if (!KeyIsBorrowed) GlobalMemoryManager().FreeAndNillMem(Key);
    // Also cleared for a borrowed key, which is left unfreed for its owner.
    Key = nullptr;
}

void TORQScanSearchCondition::CoverNode(TORQBaseExpression* NodeExpression, TORQBaseExprNode* Node) {
    // Only the node is compared, so a node already listed under any expression is skipped and the
    // two lists stay paired.
    if (std::find(Nodes.begin(), Nodes.end(), Node) != Nodes.end()) return;
    Expressions.push_back(NodeExpression);
    Nodes.push_back(Node);
}

void TORQScanSearchCondition::Assign(const TORQScanSearchCondition& Source) {
    if (&Source == this) return;
    // The copy is made before FreeKey, so a failing allocation leaves this condition's old key in
    // place; a Source without a key or with KeySize 0 leaves Key nil.
    uint8_t* key = nullptr;
    if (Source.Key != nullptr && Source.KeySize > 0) {
        key = static_cast<uint8_t*>(GlobalMemoryManager().GetMem(Source.KeySize));
        std::memcpy(key, Source.Key, static_cast<std::size_t>(Source.KeySize));
    }
    FreeKey();
    Key = key;
    // The new block is this condition's own whatever Source's borrowing, so the destructor frees
    // it.
    KeyIsBorrowed = false;
    Operator = Source.Operator;
    KeySize = Source.KeySize;
    FieldCount = Source.FieldCount;
    IndexID = Source.IndexID;
    Expression = Source.Expression;
    Merged = Source.Merged;
    PartialCompare = Source.PartialCompare;
    KeyFollowsValues = Source.KeyFollowsValues;
    // The lists get Source's pointers; the expressions and nodes themselves are shared.
    Expressions = Source.Expressions;
    Nodes = Source.Nodes;
}

TORQScanSearchCondition& TORQScanSearchConditionArray::Items(int32_t Index) const {
    if (Index < 0 || Index >= Count())
        RaiseNativeFmt(10413, "Invalid item number - ItemNo = %d, ItemCount = %d", {Index, Count()});
    return *FItems[static_cast<std::size_t>(Index)];
}

TORQScanSearchCondition& TORQScanSearchConditionArray::AddNode(TORQBaseExpression* Expression) {
    auto condition = std::make_unique<TORQScanSearchCondition>();
    condition->Expression = Expression;
    FItems.push_back(std::move(condition));
    return *FItems.back();
}

TORQScanSearchCondition& TORQScanSearchConditionArray::AddCondition(const TORQScanSearchCondition& Condition) {
    if (Condition.Expression == nullptr && Condition.IndexID == -1)
        RaiseNativeFmt(10388, "Invalid scan condition - indexID = %d, count = %d", {Condition.IndexID, Count()});
    auto copy = std::make_unique<TORQScanSearchCondition>();
    copy->Assign(Condition);
    FItems.push_back(std::move(copy));
    return *FItems.back();
}

void TORQScanSearchConditionArray::Delete(int32_t Index) {
    if (Index < 0 || Index >= Count())
        RaiseNativeFmt(10413, "Invalid item number - ItemNo = %d, ItemCount = %d", {Index, Count()});
    // Erasing destroys the condition, which frees its key when owned.
    if (!FItems[static_cast<std::size_t>(Index)]) RaiseNative(10414, "Nil pointer occured");
    FItems.erase(FItems.begin() + Index);
}

void TORQScanSearchConditionArray::ChooseIndexes(const TORQIndexDefs& IndexDefs, bool RestrictValue) {
    // Collecting appends to this array: only the conditions present now are asked.
    int32_t count = Count();
    for (int32_t i = 0; i < count; ++i) {
        TORQBaseExpression* expression = FItems[static_cast<std::size_t>(i)]->Expression;
        // Conditions appended here are not visited by this loop, since count was taken beforehand.
        if (expression != nullptr) expression->CollectScanConditions(IndexDefs, *this, RestrictValue);
    }
    // Gathered after collection, so expressions of appended conditions take part in the extension
    // too.
    std::vector<TORQBaseExpression*> expressions;
    for (const auto& c : FItems)
        if (c->Expression != nullptr) expressions.push_back(c->Expression);
    if (expressions.empty()) return;
    for (int32_t i = 0; i < Count(); ++i) {
        TORQScanSearchCondition& condition = *FItems[static_cast<std::size_t>(i)];
        if (condition.Expression != nullptr) continue;
        int32_t columns = 0;
        // The first expression looks up the index definition and its column count for the key
        // condition's index id.
        const TORQIndexDef* def = expressions.front()->FindIndexDef(IndexDefs, condition.IndexID, columns);
        if (def != nullptr) ExtendCondition(condition, *def, columns, expressions);
    }
}

void TORQScanSearchConditionArray::ExtendCondition(TORQScanSearchCondition& Condition, const TORQIndexDef& IndexDef,
                                                   int32_t ColumnCount,
                                                   const std::vector<TORQBaseExpression*>& Expressions) {
    // An index of one column leaves nothing to extend.
    if (ColumnCount < 2) return;
    bool extended = true;
    while (extended && Condition.FieldCount < ColumnCount) {
        extended = false;
        for (TORQBaseExpression* expression : Expressions) {
            int32_t before = Condition.FieldCount;
            // One accepting expression per pass; for a 3-column index and FieldCount 1, two
            // accepting passes reach 3 and the loop stops.
            if (expression->CanUseIndex(Condition, IndexDef)) {
                // A claimed extension that covers no further column would loop forever.
                extended = Condition.FieldCount > before;
                break;
            }
        }
    }
}

void TORQScanSearchConditionArray::RemoveMergedConditions(int32_t& A, int32_t& B) {
    int32_t i = 0;
    // Stopping at Count() - 1 leaves the last condition unexamined.
    while (i < Count() - 1) {
        if (i != A && i != B && FItems[static_cast<std::size_t>(i)]->Merged != 0) {
            FItems.erase(FItems.begin() + i);
            if (A > i) --A;
            if (B > i) --B;
            // After each erase the scan restarts from 0; erasing at 1 with A = 3 and B = 5 leaves
            // A = 2 and B = 4.
            i = 0;
        } else {
            ++i;
        }
    }
}

void TORQScanSearchConditionArray::DetachConditions(int32_t A, int32_t B) {
    for (int32_t i = 0; i < Count(); ++i) {
        TORQBaseExpression* expression = FItems[static_cast<std::size_t>(i)]->Expression;
        if (expression != nullptr) expression->RemoveScanConditionNodes(*this, A, B);
    }
}

void TORQScanSearchConditionArray::AttachConditions(int32_t A, int32_t B) {
    std::vector<TORQBaseExprNode*> back;
    for (int32_t n : {A, B}) {
        if (n < 0 || n >= Count()) continue;
        const TORQScanSearchCondition& c = *FItems[static_cast<std::size_t>(n)];
        // Pairs are walked up to the shorter list's length.
        for (std::size_t k = 0; k < c.Expressions.size() && k < c.Nodes.size(); ++k) {
            // back holds nodes already put back, so a node both conditions list is appended once;
            // entries without an expression are skipped.
            if (c.Expressions[k] == nullptr || std::find(back.begin(), back.end(), c.Nodes[k]) != back.end()) continue;
            back.push_back(c.Nodes[k]);
            c.Expressions[k]->AppendNode(c.Nodes[k]);
        }
        // With A equal to B the condition is put back once.
        if (A == B) break;
    }
}

}  // namespace orq
