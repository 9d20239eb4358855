// A table whose file lost a record page (zeroed by a disk fault) while its index still
// names the page's records: every filtered read (a filter text, a record-filter event,
// their counts) raises the damage rather than answering short, an empty table still
// answers nothing, and MarkNeedsRepair leaves the file marked, refusing changes until the
// next open finds it needing repair.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "ORQDataSetTestFixture.h"
#include "classlib/DBFields.h"
#include "engine/access/ORQTable.h"
#include "engine/storage/ORQConst.h"
#include "engine/storage/ORQDiskDatabase.h"

using namespace dstest;
using namespace classlib;

namespace {

constexpr int kRows = 1500;
constexpr int64_t kHeader = 380, kPage = 4096;

uint32_t Le(const std::vector<uint8_t>& B, size_t At, int Bytes) {
    uint32_t v = 0;
    for (int i = Bytes - 1; i >= 0; --i) v = v << 8 | B[At + size_t(i)];
    return v;
}

void CreateRows(const std::string& Db, const std::string& Name, int Rows) {
    TORQTable t;
    t.SetDatabaseName(Db);
    t.SetTableName(Name);
    for (const auto& [name, type, size] : {std::tuple{"ID", aftInteger, 0}, std::tuple{"TXT", aftVarChar, 40}}) {
        TORQAdvFieldDef* d = t.AdvFieldDefs().Add();
        d->Name = name;
        d->DataType = type;
        d->Size = size;
    }
    TORQAdvIndexDef* i = t.AdvIndexDefs().Add();
    i->Name = "IDX_ID";
    i->Fields = "ID";
    i->Options = ixPrimary | ixUnique;
    t.CreateTable();
    t.Open();
    for (int r = 0; r < Rows; ++r) {
        t.Append();
        t.FieldByName("ID")->SetAsInteger(r);
        t.FieldByName("TXT")->SetAsString((r % 10 == 0 ? "GALE WARNING " : "NIL ") + std::to_string(r));
        t.Post();
    }
    t.Close();
}

class DamagedRead : public EngineTest {};

TEST_F(DamagedRead, FilteredReadsRaiseTheDamageAndMarkNeedsRepairHoldsUntilTheNextOpen) {
    TEngineEnv env(ekDisk);
    CreateRows(env.Name(), "ROWS", kRows);
    CreateRows(env.Name(), "NONE", 0);
    int32_t table = -1, locks = -1, state = -1, meta = -1;
    env.Db->Handle()->DiskDatabaseData()->FindTable("ROWS", table, locks, state, meta);
    env.Db->Close();
    // A record page of ROWS from the middle of the file, zeroed.
    std::vector<uint8_t> bytes = disktest::ReadAll(env.Path);
    std::vector<int64_t> pages;
    for (int64_t p = 0; kHeader + (p + 1) * kPage <= int64_t(bytes.size()); ++p) {
        const size_t at = size_t(kHeader + p * kPage);
        if (Le(bytes, at + 8, 2) == ptTableRecord && int32_t(Le(bytes, at + 22, 4)) == table) pages.push_back(p);
    }
    ASSERT_GT(pages.size(), 4u);
    std::fill_n(bytes.begin() + std::ptrdiff_t(kHeader + pages[pages.size() / 2] * kPage), kPage, 0);
    disktest::WriteAll(env.Path, bytes);
    env.Db->Open();

    TORQTable t;
    t.SetDatabaseName(env.Name());
    t.SetTableName("ROWS");
    t.SetIndexName("IDX_ID");
    t.Open();
    struct TCase {
        const char* Name;
        std::function<void()> Narrow;
    };
    const TCase cases[] = {
        {"filter text", [&] { t.SetFilterText("TXT <> 'X'"); }},
        {"record filter", [&] {
             t.SetFilterText("");
             t.SetOnFilterRecord([](TDataSet* D, bool& Accept) {
                 Accept = D->FieldByName("TXT")->AsString().find("GALE") != std::string::npos;
             });
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        t.SetFiltered(false);
        c.Narrow();
        EXPECT_EQ(NativeCode([&] {
                      t.SetFiltered(true);
                      (void)t.RecordCount();
                  }),
                  20143);
    }
    t.SetOnFilterRecord(nullptr);
    t.SetFiltered(false);
    t.Close();

    // An empty table's filtered reads answer nothing and raise nothing.
    TORQTable none;
    none.SetDatabaseName(env.Name());
    none.SetTableName("NONE");
    none.SetIndexName("IDX_ID");
    none.Open();
    none.SetFilterText("TXT <> 'X'");
    none.SetFiltered(true);
    EXPECT_EQ(NativeCode([&] { EXPECT_EQ(none.RecordCount(), 0); }), 0);
    none.First();
    EXPECT_TRUE(none.Eof());

    // Marked: the state byte (offset 42) on disk, changes refused meanwhile, and the next
    // open finds the file needing repair.
    ASSERT_TRUE(env.Db->MarkNeedsRepair());
    EXPECT_EQ(disktest::ReadAll(env.Path).at(42), 1);
    none.SetFiltered(false);
    EXPECT_EQ(NativeCode([&] {
                  none.Append();
                  none.FieldByName("ID")->SetAsInteger(1);
                  none.Post();
              }),
              20300);
    none.Cancel();
    none.Close();
    env.Db->Close();
    UI.ConfirmAnswers = {false};
    env.Db->Open();
    EXPECT_NE(env.Db->Handle()->NeedsRepair, 0);
    EXPECT_NE(std::find(UI.Log.begin(), UI.Log.end(), "Confirm(" + std::string(TORQDatabase::RepairQuestion) + ")"),
              UI.Log.end());
}

}  // namespace
