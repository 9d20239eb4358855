// A walk in index order reads each record afresh at its step: a change made between two
// steps, by another cursor of this process or by another process sharing the file, is
// what the following steps see. The keys are laid out so that neighbours in key order lie
// on different record pages, as a walk by a secondary index meets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include "LocalCursorFixture.h"
#include "engine/storage/ORQRecordPages.h"

namespace lctest {
namespace {

constexpr int32_t Rows = 300;
constexpr int32_t Steps = 100;  // taken before the change

// Distinct minutes 0, 10, ... 2990, appended in an order far from key order.
int64_t AppendedMinute(int32_t I) { return int64_t{I} * 7919 % Rows * 10; }

enum TChange { chUpdate, chDelete, chMoveAhead, chMoveBehind, chInsert };
enum TChanger { byOtherCursor, byOtherSession, byOtherProcess };

struct TCase {
    const char* Name;
    TChange Change;
};

const TCase Cases[] = {
    {"UpdateOfTheNextRecord", chUpdate},   {"DeleteOfTheNextRecord", chDelete},
    {"NextRecordMovedAhead", chMoveAhead}, {"RecordAfterNextMovedBehind", chMoveBehind},
    {"InsertBeforeTheNextRecord", chInsert},
};

// The change made to a table of Model (minute to distance), relative to the record the
// walker stands on (Current) and its direction (Dir: +1 forward, -1 backward). The model
// takes the same change.
struct TPlannedChange {
    TChange Change;
    int64_t Target = 0;   // the record changed (its minute before the change)
    int64_t NewMinute = 0;  // its minute after a move, or the inserted minute
    int32_t NewDist = 0;
};

TPlannedChange Plan(TChange Change, int64_t Current, int Dir) {
    TPlannedChange p{Change};
    const int64_t next = Current + Dir * 10, afterNext = Current + Dir * 20;
    switch (Change) {
        case chUpdate: p.Target = next; p.NewDist = 4242; break;
        case chDelete: p.Target = next; break;
        case chMoveAhead: p.Target = next; p.NewMinute = next + Dir * 55; break;
        case chMoveBehind: p.Target = afterNext; p.NewMinute = Current - Dir * 5; break;
        case chInsert: p.NewMinute = Current + Dir * 5; p.NewDist = 777; break;
    }
    return p;
}

void ApplyToModel(const TPlannedChange& P, std::map<int64_t, int32_t>& Model) {
    switch (P.Change) {
        case chUpdate: Model[P.Target] = P.NewDist; break;
        case chDelete: Model.erase(P.Target); break;
        case chMoveAhead:
        case chMoveBehind: {
            const int32_t dist = Model.at(P.Target);
            Model.erase(P.Target);
            Model[P.NewMinute] = dist;
            break;
        }
        case chInsert: Model[P.NewMinute] = P.NewDist; break;
    }
}

// Makes the change through a cursor of its own; 0 when done.
int ApplyToTable(const TPlannedChange& P, TConnection& C) {
    TCursor b(C, "NAVTEXLOG");
    b.Open();
    if (P.Change == chInsert) {
        b.FillLog(P.NewMinute, 1, "A", "UNID", 518, P.NewDist);
        return b.Post(true) == 0 ? 0 : 1;
    }
    if (!b.Seek(P.Target)) return 2;
    if (P.Change == chDelete) return b.Delete() == 0 ? 0 : 3;
    if (b.BeginEdit() != 0) return 4;
    if (P.Change == chUpdate) b.SetInt(fDist, P.NewDist);
    else b.SetDate(fUtc, MinuteDate(P.NewMinute));
    return b.Post(false) == 0 ? 0 : 5;
}

// The log of Rows records in a new database file at Path, and its model.
void MakeLog(const std::string& Path, bool MultiUser, std::map<int64_t, int32_t>& Model) {
    auto c = TConnection::Disk(Path, MultiUser, "SETUP");
    CreateLog(*c, ekDisk);
    TCursor a(*c, "NAVTEXLOG");
    a.Open();
    for (int32_t i = 0; i < Rows; ++i) {
        const int64_t m = AppendedMinute(i);
        a.FillLog(m, 1, "A", "UNID", 518, static_cast<int32_t>(m / 10));
        ASSERT_EQ(a.Post(true), 0);
        Model[m] = static_cast<int32_t>(m / 10);
    }
}

class IndexWalkChange : public ::testing::TestWithParam<std::tuple<TCase, TChanger, bool>> {
protected:
    void SetUp() override {
        StartTestEngine();
        Path = CreateDatabaseFile(Dir);
        MakeLog(Path, MultiUser(), Model);
    }
    void TearDown() override { StopTestEngine(); }
    bool MultiUser() const { return std::get<1>(GetParam()) != byOtherCursor; }

    int Change(const TPlannedChange& P, TConnection& Walker) {
        switch (std::get<1>(GetParam())) {
            case byOtherCursor: return ApplyToTable(P, Walker);
            case byOtherSession: {
                auto other = TConnection::Disk(Path, true, "OTHER");
                return ApplyToTable(P, *other);
            }
            case byOtherProcess: return InChild(Path, [&P](TConnection& C) { return ApplyToTable(P, C); });
        }
        return -1;
    }

    disktest::TempDir Dir;
    std::string Path;
    std::map<int64_t, int32_t> Model;  // minute to distance
};

TEST_P(IndexWalkChange, StepsAfterAChangeSeeTheTableAsChanged) {
    const TCase& c = std::get<0>(GetParam());
    const bool forward = std::get<2>(GetParam());
    const int dir = forward ? 1 : -1;
    auto conn = TConnection::Disk(Path, MultiUser(), "WALKER");
    TCursor a(*conn, "NAVTEXLOG");
    a.Open();
    a.SetIndexName("IDX_DT");
    if (forward) a.First();
    else a.Last();
    const uint8_t step = forward ? gmNext : gmPrior;
    for (int32_t i = 0; i < Steps; ++i) ASSERT_EQ(a.GetRecord(step), grOK) << i;
    const int64_t current = a.Minute();
    ASSERT_EQ(current, forward ? (Steps - 1) * 10 : (Rows - Steps) * 10);

    const TPlannedChange p = Plan(c.Change, current, dir);
    ASSERT_EQ(Change(p, *conn), 0);
    ApplyToModel(p, Model);

    std::vector<std::pair<int64_t, int32_t>> expected, walked;
    for (const auto& [minute, dist] : Model)
        if ((minute - current) * dir > 0) expected.emplace_back(minute, dist);
    if (!forward) std::reverse(expected.begin(), expected.end());
    while (a.GetRecord(step) == grOK) walked.emplace_back(a.Minute(), static_cast<int32_t>(a.GetInt(fDist)));
    EXPECT_EQ(walked, expected);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<TCase, TChanger, bool>>& Info) {
    static const char* const changers[] = {"OtherCursor", "OtherSession", "OtherProcess"};
    return std::string(std::get<0>(Info.param).Name) + "_" + changers[std::get<1>(Info.param)] +
           (std::get<2>(Info.param) ? "_Forward" : "_Backward");
}

INSTANTIATE_TEST_SUITE_P(Walks, IndexWalkChange,
                         ::testing::Combine(::testing::ValuesIn(Cases),
                                            ::testing::Values(byOtherCursor, byOtherSession, byOtherProcess),
                                            ::testing::Bool()),
                         CaseName);

// A step whose record read fails leaves the walk on the record it stood on: the next
// step reads the record that failed, and the walk goes on without a gap.
class IndexWalkFault : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        StartTestEngine();
        Path = CreateDatabaseFile(Dir);
        MakeLog(Path, false, Model);
    }
    void TearDown() override {
        SetRecordReadFaultHook(nullptr);
        StopTestEngine();
    }

    disktest::TempDir Dir;
    std::string Path;
    std::map<int64_t, int32_t> Model;
};

TEST_P(IndexWalkFault, AStepWhoseReadFailsIsTakenAgainByTheNextStep) {
    const bool forward = GetParam();
    auto conn = TConnection::Disk(Path, false, "WALKER");
    TCursor a(*conn, "NAVTEXLOG");
    a.Open();
    a.SetIndexName("IDX_DT");
    if (forward) a.First();
    else a.Last();
    const uint8_t step = forward ? gmNext : gmPrior;
    std::vector<int64_t> walked;
    // Reads fail at a few steps, some twice running, inside leaves and across them.
    const std::vector<int32_t> failing = {3, 4, 40, 41, 41, 120, 121, 250};
    int32_t steps = 0;
    size_t next = 0;
    for (;;) {
        if (next < failing.size() && failing[next] == steps) {
            ++next;
            SetRecordReadFaultHook([](int32_t, int32_t) { throw std::runtime_error("read fault"); });
            EXPECT_ANY_THROW(a.GetRecord(step)) << steps;
            SetRecordReadFaultHook(nullptr);
            continue;
        }
        if (a.GetRecord(step) != grOK) break;
        walked.push_back(a.Minute());
        ++steps;
    }
    std::vector<int64_t> expected;
    for (const auto& [minute, dist] : Model) expected.push_back(minute);
    if (!forward) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(next, failing.size());
    EXPECT_EQ(walked, expected);
}

INSTANTIATE_TEST_SUITE_P(Walks, IndexWalkFault, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Forward" : "Backward"; });

}  // namespace
}  // namespace lctest
