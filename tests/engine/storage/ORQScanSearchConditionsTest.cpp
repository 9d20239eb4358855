/*
 * Tests the scan search condition array: range and validity errors on items, how a copied
 * condition owns its key while sharing the node lists, how ChooseIndexes builds conditions from
 * the nodes that expressions offer and extends them over an index's columns, how detach and attach
 * move those nodes out of and back into the expressions, and how merged conditions are removed
 * while two tracked positions are renumbered. The last test covers the expression factory seam,
 * which raises until a factory is installed.
 */
#include "engine/storage/ORQScanSearchConditions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "FakeExpression.h"
#include "engine/foundation/ORQMemory.h"
#include "engine/storage/ORQDefinitions.h"
#include "engine/storage/ORQExpressionSeam.h"
#include "foundation/ExpectNative.h"

using namespace orq;

namespace {

using orq_test::AsNode;
using orq_test::FakeExpression;

// Index definitions with the given object ids and column counts.
void MakeDefs(TORQIndexDefs& defs, std::initializer_list<std::pair<int32_t, int32_t>> idAndColumns) {
    // Definitions are added in the order given, so list position follows the initializer.
    for (auto [id, columns] : idAndColumns) {
        TORQIndexDef* d = defs.Add();
        d->ObjectID = id;
        d->SetColumnCount(columns);
    }
}

}  // namespace

TEST(ScanSearchConditionArray, ItemAndConditionErrors) {
    TORQScanSearchConditionArray a;
    FakeExpression e;
    // Three items make 5 and -1 both out of range, and the message reports the count as 3.
    for (int i = 0; i < 3; ++i) a.AddNode(&e);
    auto del = Raised([&] { a.Delete(5); });
    EXPECT_EQ(del.first, 10413);
    EXPECT_EQ(del.second, "Invalid item number - ItemNo = 5, ItemCount = 3 - Native error: 10413");
    EXPECT_EQ(Raised([&] { a.Items(-1); }).first, 10413);
    TORQScanSearchCondition bare;
    // A default-built condition reports indexID -1 and is refused; the later count of 2 after one
    // delete shows that none of the failed calls changed the array.
    auto add = Raised([&] { a.AddCondition(bare); });
    EXPECT_EQ(add.first, 10388);
    EXPECT_EQ(add.second, "Invalid scan condition - indexID = -1, count = 3 - Native error: 10388");
    a.Delete(0);
    EXPECT_EQ(a.Count(), 2);
}

TEST(ScanSearchCondition, CopyOwnsItsKeyAndSharesTheListEntries) {
    // Comparing with this figure at the end shows that every block taken inside the scope was
    // freed.
    int64_t before = GlobalMemoryManager().UsedMemory();
    FakeExpression e;
    {
        auto* borrowed = static_cast<uint8_t*>(GlobalMemoryManager().AllocMem(4));
        borrowed[0] = 0x5A;
        TORQScanSearchCondition source(true);
        source.Key = borrowed;
        source.KeySize = 4;
        source.IndexID = 2;
        source.FieldCount = 1;
        source.Operator = scoGreater;
        source.PartialCompare = true;
        source.Expressions.push_back(&e);
        source.Nodes.push_back(AsNode(20));
        {
            TORQScanSearchConditionArray a;
            TORQScanSearchCondition& copy = a.AddCondition(source);
            // The copy gets its own block holding the same bytes, while its Nodes compare equal to
            // the source's.
            EXPECT_NE(copy.Key, source.Key);
            EXPECT_FALSE(copy.KeyIsBorrowed);
            EXPECT_EQ(copy.Key[0], 0x5A);
            EXPECT_EQ(copy.Operator, scoGreater);
            EXPECT_TRUE(copy.PartialCompare);
            EXPECT_EQ(copy.Nodes, source.Nodes);
        }
        // The copy freed its own key; the borrowed one is still ours to free.
        EXPECT_EQ(GlobalMemoryManager().GetBlockSize(borrowed), 4);
        GlobalMemoryManager().FreeAndNillMem(borrowed);
        // Cleared after the free so the source is never left holding a freed pointer when it is
        // destroyed.
        source.Key = nullptr;
    }
    EXPECT_EQ(GlobalMemoryManager().UsedMemory(), before);
}

TEST(ScanSearchConditionArray, ChooseIndexesCollectsAndExtendsThroughTheSeam) {
    // Index 1 has three columns, index 2 one. The first expression offers 10 and 22,
    // the second 11 and 12 (columns 1 and 2 of index 1).
    TORQIndexDefs defs;
    MakeDefs(defs, {{1, 3}, {2, 1}});
    // The second expression offers 12 before 11, yet the condition ends up in column order,
    // because each pass extends it by the next column only.
    FakeExpression first({10, 22}), second({12, 11});
    TORQScanSearchConditionArray a;
    a.AddNode(&first);
    a.AddNode(&second);
    a.ChooseIndexes(defs, false);
    ASSERT_EQ(a.Count(), 3);
    const TORQScanSearchCondition& c = a.Items(2);
    EXPECT_EQ(c.IndexID, 1);
    EXPECT_EQ(c.FieldCount, 3);  // extended by 11, then (on a fresh pass) by 12
    std::vector<TORQBaseExprNode*> nodes{AsNode(10), AsNode(11), AsNode(12)};
    EXPECT_EQ(c.Nodes, nodes);

    // Detaching condition 2 takes 10 out of the first expression and both nodes out of the second,
    // which leaves the second an empty condition.
    a.DetachConditions(2, 2);
    EXPECT_EQ(first.Nodes, (std::vector<intptr_t>{22}));
    EXPECT_TRUE(second.Nodes.empty());
    EXPECT_TRUE(second.IsEmptyCondition());
    // Reattached nodes are appended, so the first expression now reads 22, 10 rather than its
    // original order.
    a.AttachConditions(2, 2);
    EXPECT_EQ(first.Nodes, (std::vector<intptr_t>{22, 10}));
    EXPECT_EQ(second.Nodes, (std::vector<intptr_t>{11, 12}));
}

TEST(ScanSearchConditionArray, RemoveMergedConditionsKeepsAAndBAndRenumbers) {
    struct Case {
        std::vector<int32_t> merged;  // merged flag per condition, identified by IndexID = position
        int32_t a, b;
        std::vector<int32_t> keptIDs;
        int32_t wantA, wantB;
    } cases[] = {
        {{0, 1, 0, 1, 0}, 4, 2, {0, 2, 4}, 2, 1},
        {{1, 1, 1}, 1, -1, {1, 2}, 0, -1},  // the last condition is never examined
        {{1, 0}, 0, 1, {0, 1}, 0, 1},
    };
    for (const auto& c : cases) {
        TORQScanSearchConditionArray arr;
        FakeExpression e;
        for (std::size_t i = 0; i < c.merged.size(); ++i) {
            auto& cond = arr.AddNode(&e);
            cond.IndexID = static_cast<int32_t>(i);
            cond.Merged = c.merged[i];
        }
        int32_t a = c.a, b = c.b;
        arr.RemoveMergedConditions(a, b);
        std::vector<int32_t> ids;
        for (int32_t i = 0; i < arr.Count(); ++i) ids.push_back(arr.Items(i).IndexID);
        EXPECT_EQ(ids, c.keptIDs);
        EXPECT_EQ(a, c.wantA);
        EXPECT_EQ(b, c.wantB);
    }
}

TEST(ExpressionSeam, FactoryMakesExpressionsOnlyOnceInstalled) {
    // Clearing the factory first makes the raise independent of earlier tests.
    SetExpressionFactory(nullptr);
    auto r = Raised([] { CreateExpression(); });
    EXPECT_EQ(r.first, 20007);
    EXPECT_EQ(r.second, "Database Engine is not initialized - Native error: 20007");
    EXPECT_FALSE(HasExpressionFactory());
    {
        orq_test::FakeExpressionFactory factory;
        EXPECT_TRUE(HasExpressionFactory());
        auto e = CreateExpression();
        EXPECT_TRUE(e->TryParseValueExpression("NOW()"));
        EXPECT_FALSE(e->TryParseValueExpression("1 2 3"));
        uint8_t record[1] = {1};
        e->SetRecordBuffer(record, 0);
        EXPECT_TRUE(e->GetBooleanValue());
        TORQVariant now;
        now.SetAsString("NOW()");
        EXPECT_TRUE(IsDefaultValueExpression(now));
        // Only CreateExpression and IsDefaultValueExpression ran against the factory, so each made
        // one expression.
        EXPECT_EQ(factory.Made, 2);
    }
    // The fake factory uninstalls itself when it leaves scope.
    EXPECT_FALSE(HasExpressionFactory());
}
