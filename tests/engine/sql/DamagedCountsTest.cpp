// A message log whose pages carry damaged counts: every count a page holds (a B-tree page's
// key size, entry count and extra size, a shared BLOB page's count and its first entry's
// sizes, a large BLOB's sizes and page-list locator, an internal file's byte counts, the
// next-page link of every chain, the first map and record bitmap bytes) set to 0, to its
// largest value and to one beyond what the page can hold. Opening the file, reading every
// row through every index, repairing it and compacting it each end with a result or an
// engine error: no crash, no sanitizer report, no walk that runs for more than seconds and
// no allocation out of proportion to a file of some hundred kilobytes. Each case runs in a
// child, four at a time; set TILO_DAMAGE_EVERY_BYTE to damage each of the first 80 bytes of
// those pages too (0, 255, its top bit flipped) at every page size, by hand.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <map>
#include <string>
#include <vector>

#include "RelationalAlgebraFixture.h"
#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQQuery.h"
#include "engine/access/ORQTable.h"

namespace {

using namespace orq;

constexpr const char* kDb = "DMG";
constexpr int64_t kPage0 = 380;   // the header's length: page 0 starts here
constexpr int32_t kPageHead = 40;  // a page's own header; its data area follows

std::unique_ptr<TORQDatabase> OpenDb(const std::string& File) {
    auto db = std::make_unique<TORQDatabase>(nullptr);
    db->SetDatabaseName(kDb);
    db->SetDatabaseFileName(File);
    db->SilentMode = true;
    db->OnNeedRepair = [](classlib::TPersistent*, bool& DoRepair) { DoRepair = false; };
    return db;
}

void Exec(const std::string& Text) {
    TORQQuery q;
    q.SetDatabaseName(kDb);
    q.SQL().SetText(Text);
    q.ExecSQL();
}

// A received message's text: mostly a few hundred bytes, every seventh a long one that
// becomes a large BLOB on any page size.
std::string Message(int N) {
    std::string t = "ZCZC SA" + std::to_string(N % 100) + "\nNAVAREA I " + std::to_string(N) + "\n";
    const size_t size = N % 7 == 0 ? 20000 : 60 + static_cast<size_t>(N * 37 % 500);
    while (t.size() < size) t += static_cast<char>('A' + (t.size() * 13 + static_cast<size_t>(N)) % 26);
    return t + "\nNNNN";
}

// Reads every row in every order the table has, with its text.
void ReadAll() {
    TORQTable t;
    t.SetDatabaseName(kDb);
    t.SetTableName("LOG");
    t.Open();
    for (const char* index : {"", "ISTATION", "IRECEIVED"}) {
        t.SetIndexName(index);
        t.First();
        while (!t.Eof()) {
            (void)t.FieldByName("TEXT")->AsString();
            t.Next();
        }
    }
    t.Close();
}

struct TField {
    int32_t Offset;  // within the page
    int32_t Width;   // bytes, little-endian
    const char* Name;
};

// A page kind, recognised by its bytes, and the counts it holds.
struct TKind {
    const char* Name;
    bool (*Is)(const uint8_t* Page);
    std::vector<TField> Fields;
};

uint16_t U16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | P[1] << 8); }
uint16_t TypeOf(const uint8_t* P) { return U16(P + 8); }

const std::vector<TKind>& Kinds() {
    static const std::vector<TKind> kinds = {
        {"B-tree page", [](const uint8_t* P) { return TypeOf(P) == 12; },
         {{kPageHead + 12, 2, "key size"},
          {kPageHead + 14, 2, "entry count"},
          {kPageHead + 16, 2, "extra size"},
          {kPageHead + 2, 4, "previous page"},
          {kPageHead + 6, 4, "next page"}}},
        {"shared BLOB page",
         [](const uint8_t* P) { return TypeOf(P) == 11 && U16(P + kPageHead) != 0xFFFF && U16(P + kPageHead) != 0; },
         {{kPageHead, 2, "entry count"},
          {kPageHead + 2 + 2, 4, "first entry's block count"},
          {kPageHead + 2 + 6, 8, "first entry's stored size"},
          {kPageHead + 2 + 14, 8, "first entry's uncompressed size"}}},
        {"large BLOB's first page", [](const uint8_t* P) { return TypeOf(P) == 11 && U16(P + kPageHead) == 0xFFFF; },
         {{kPageHead + 2, 4, "block count"},
          {kPageHead + 6, 8, "stored size"},
          {kPageHead + 14, 8, "uncompressed size"},
          {kPageHead + 22, 4, "first list page"},
          {kPageHead + 26, 2, "first list entry's offset"},
          {kPageHead + 28, 4, "list entry count"}}},
        {"record page", [](const uint8_t* P) { return TypeOf(P) == 10; },
         {{22, 4, "owner table"}, {kPageHead, 8, "slot bitmap"}}},
        {"internal file page", [](const uint8_t* P) { return TypeOf(P) >= 4 && TypeOf(P) <= 9; },
         {{10, 4, "next page"}, {kPageHead + 1, 4, "stored byte count"}, {kPageHead + 5, 4, "uncompressed byte count"}}},
        {"map page", [](const uint8_t* P) { return TypeOf(P) == 2 || TypeOf(P) == 3; }, {{kPageHead, 8, "bitmap"}}},
        {"any chained page", [](const uint8_t* P) { return TypeOf(P) == 11 || TypeOf(P) == 12; },
         {{10, 4, "next page"}}},
    };
    return kinds;
}

// The resident size of this process, in kB.
long ResidentKb() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Open, read everything, repair, compact and read again, in a child: each step may end
// with an engine error, and the next one still runs on the file as it is. Exit code 10:
// every step ended with a result, 11: an engine error ended one; anything else is a fault.
pid_t StartCase(const std::string& File) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    alarm(10);  // a step that walks for ever is a fault
    int rc = 10;
    auto step = [&](const std::function<void()>& Body) {
        try {
            Body();
        } catch (const EORQException&) {
            rc = 11;
        } catch (const std::bad_alloc&) {
            _exit(12);
        } catch (...) {
            _exit(13);
        }
    };
    step([&] {
        auto db = OpenDb(File);
        db->Open();
        ReadAll();
        db->Close();
    });
    step([&] {
        auto db = OpenDb(File);
        std::string text;
        db->RepairDatabase(text);
    });
    step([&] {
        auto db = OpenDb(File);
        db->CompactDatabase();
    });
    step([&] {
        auto db = OpenDb(File);
        db->Open();
        ReadAll();
        db->Close();
    });
    std::fflush(nullptr);
    _exit(rc);
}

struct TOutcome {
    int Code = 0;
    long GrowthKb = 0;  // the child's peak beyond what it was given at the fork
};

// Runs the files' cases side by side; their outcomes in order.
std::vector<TOutcome> RunCases(const std::vector<std::string>& Files) {
    const long base = ResidentKb();
    std::vector<pid_t> pids;
    for (const std::string& f : Files) pids.push_back(StartCase(f));
    std::vector<TOutcome> out;
    for (const pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        out.push_back({WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status), usage.ru_maxrss - base});
    }
    return out;
}

void Put(std::vector<uint8_t>& Bytes, size_t At, int Width, uint64_t Value) {
    for (int k = 0; k < Width; ++k) Bytes[At + static_cast<size_t>(k)] = static_cast<uint8_t>(Value >> (8 * k));
}

class DamagedCounts : public dstest::EngineTest {
protected:
    // The log with its indexes on a page size, as bytes.
    std::vector<uint8_t> MakeLog(int32_t PageSize, const std::string& File) {
        auto db = OpenDb(File);
        db->PageSize = PageSize;
        db->CreateDatabase();
        db->Open();
        Exec("create table log (id integer not null, station char(4), received integer, text memo, primary key (id))");
        Exec("create index ISTATION on log (station)");
        Exec("create index IRECEIVED on log (received desc)");
        TORQTable t;
        t.SetDatabaseName(kDb);
        t.SetTableName("LOG");
        t.Open();
        for (int n = 1; n <= 300; ++n) {
            t.Append();
            t.FieldByName("ID")->SetAsInteger(n);
            t.FieldByName("STATION")->SetAsString(n % 5 == 0 ? "SA" : std::string(1, static_cast<char>('A' + n % 3)));
            t.FieldByName("RECEIVED")->SetAsInteger(n * 7 % 97);
            t.FieldByName("TEXT")->SetAsString(Message(n));
            t.Post();
        }
        t.Close();
        db->Close();
        return disktest::ReadAll(File);
    }
    disktest::TempDir Dir;
};

TEST_F(DamagedCounts, NoDamagedCountHangsCrashesOrOverAllocatesAnOpenReadRepairOrCompaction) {
    const bool everyByte = std::getenv("TILO_DAMAGE_EVERY_BYTE") != nullptr;
    constexpr size_t kSlots = 4;
    std::vector<std::string> files;
    for (size_t i = 0; i < kSlots; ++i) {
        std::filesystem::create_directory(Dir.File("slot" + std::to_string(i)));
        files.push_back(Dir.File("slot" + std::to_string(i) + "/LOG.ORQ"));
    }
    const std::string made = Dir.File("MADE.ORQ");
    for (const int32_t pageSize : {1024, 4096, 16384}) {
        SCOPED_TRACE("page size " + std::to_string(pageSize));
        const std::vector<uint8_t> pristine = MakeLog(pageSize, made);
        const int32_t pages = static_cast<int32_t>((static_cast<int64_t>(pristine.size()) - kPage0) / pageSize);
        const int32_t data = pageSize - kPageHead;
        auto pageAt = [&](int32_t P) { return pristine.data() + kPage0 + static_cast<int64_t>(P) * pageSize; };

        disktest::WriteAll(files[0], pristine);
        const TOutcome whole = RunCases({files[0]})[0];
        ASSERT_EQ(whole.Code, 10) << "the undamaged log reads, repairs and compacts";
        // The undamaged run's growth and four times the file: a buffer or table sized by a
        // damaged count would take far more.
        const long allowedKb = whole.GrowthKb + 4 * static_cast<long>(pristine.size() / 1024) + 65536;

        struct TCase {
            std::vector<uint8_t> Bytes;
            std::string What;
        };
        std::vector<TCase> cases;
        for (const TKind& kind : Kinds()) {
            // A page of the kind from the middle of the file.
            std::vector<int32_t> found;
            for (int32_t p = 1; p < pages; ++p)
                if (kind.Is(pageAt(p))) found.push_back(p);
            ASSERT_FALSE(found.empty()) << kind.Name;
            for (const int32_t page : {found[found.size() / 2]}) {
                const size_t at = static_cast<size_t>(kPage0 + static_cast<int64_t>(page) * pageSize);
                const std::string where = std::string(kind.Name) + " " + std::to_string(page) + ", ";
                auto add = [&](int32_t Offset, int32_t Width, uint64_t Value, const std::string& What) {
                    std::vector<uint8_t> bytes = pristine;
                    Put(bytes, at + static_cast<size_t>(Offset), Width, Value);
                    if (bytes != pristine) cases.push_back({std::move(bytes), where + What + " = " + std::to_string(Value)});
                };
                for (const TField& f : kind.Fields) {
                    const uint64_t max = f.Width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * f.Width)) - 1;
                    // One beyond what fits: a byte or entry count one past the page's data
                    // area, a page number one past the file's last page.
                    const uint64_t beyond = std::max<uint64_t>(static_cast<uint64_t>(data) + 1, static_cast<uint64_t>(pages)) & max;
                    for (const uint64_t v : {uint64_t{0}, max, beyond}) add(f.Offset, f.Width, v, f.Name);
                    // A link to its own page: a chain that never ends.
                    if (std::strstr(f.Name, "page") != nullptr && f.Width == 4) add(f.Offset, f.Width, static_cast<uint64_t>(page), f.Name);
                }
                if (everyByte)
                    for (int32_t b = 0; b < 80; ++b)
                        for (const uint64_t v : {uint64_t{0}, uint64_t{0xFF}, uint64_t{pristine[at + static_cast<size_t>(b)] ^ 0x80u}})
                            add(b, 1, v, "byte " + std::to_string(b));
            }
        }
        int errors = 0;
        // In a bounded run the default page size takes every case and the others a third
        // each, in turn.
        if (!everyByte && pageSize != 4096) {
            std::vector<TCase> kept;
            for (size_t k = 0; k < cases.size(); ++k)
                if (k % 3 == (pageSize == 1024 ? 0u : 1u)) kept.push_back(std::move(cases[k]));
            cases = std::move(kept);
        }
        for (size_t first = 0; first < cases.size(); first += kSlots) {
            const size_t n = std::min(kSlots, cases.size() - first);
            std::vector<std::string> batch;
            for (size_t i = 0; i < n; ++i) {
                disktest::WriteAll(files[i], cases[first + i].Bytes);
                std::filesystem::remove(files[i] + "-journal");
                batch.push_back(files[i]);
            }
            const std::vector<TOutcome> outcomes = RunCases(batch);
            for (size_t i = 0; i < n; ++i) {
                const std::string& what = cases[first + i].What;
                EXPECT_TRUE(outcomes[i].Code == 10 || outcomes[i].Code == 11) << what << ": ended with " << outcomes[i].Code;
                EXPECT_LT(outcomes[i].GrowthKb, allowedKb) << what;
                errors += outcomes[i].Code == 11 ? 1 : 0;
            }
        }
        std::printf("page size %d: %d pages, %zu damaged cases, %d of them met an engine error\n", pageSize, pages,
                    cases.size(), errors);
    }
}

}  // namespace
