// The commit journal tests' fixture: a database of 1000 rows with memos and an index, a
// model of what it must show, children that run a change and are killed, fail or lose
// their unsynced writes at a chosen call, and the check of the reopened file.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "RelationalAlgebraFixture.h"

#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQQuery.h"
#include "engine/access/ORQTable.h"
#include "engine/storage/ORQCommitJournal.h"
#include "engine/storage/ORQDatabaseFile.h"
#include "engine/storage/ORQDiskEngine.h"
#include "engine/storage/ORQEngineState.h"
#include "engine/storage/ORQFreeSpace.h"


namespace {

using namespace orq;

constexpr int kRows = 1000;
constexpr const char* kDb = "JDB";

enum class TFault { Kill, PowerCut, FailOnce, FailOn, TornCut, ScatteredCut };

const char* FaultName(TFault F) {
    switch (F) {
        case TFault::Kill: return "kill";
        case TFault::PowerCut: return "power cut";
        case TFault::TornCut: return "power cut tearing writes";
        case TFault::ScatteredCut: return "power cut keeping some writes";
        case TFault::FailOnce: return "fail once";
        case TFault::FailOn: return "fail from here on";
    }
    return "";
}

bool IsPowerCut(TFault F) { return F == TFault::PowerCut || F == TFault::TornCut || F == TFault::ScatteredCut; }

// The table as rows sorted by key, and each index as the key values it yields in order.
struct TModel {
    std::map<int, std::pair<std::string, std::string>> Rows;  // a -> (b, memo)
    std::set<std::string> Columns{"A", "B", "M"};
    std::vector<std::string> Indexes{"IB"};
};

std::string Memo(int A) {
    if (A % 97 != 0) return A % 3 == 0 ? "" : "m" + std::to_string(A);
    std::string t;
    while (t.size() < 5000) t += static_cast<char>('a' + (t.size() * 31 + static_cast<size_t>(A)) % 26);
    return t;
}

std::string BigMemo() {
    std::string t;
    while (t.size() < 100 * 1024) t += static_cast<char>('A' + (t.size() * 7) % 23);
    return t;
}

TModel Baseline() {
    TModel m;
    for (int a = 1; a <= kRows; ++a) m.Rows[a] = {std::to_string(a % 37), Memo(a)};
    return m;
}

// What the database shows, in the model's terms: "" when it matches, else the difference.
std::string Compare(const TModel& M) {
    TORQTable t;
    t.SetDatabaseName(kDb);
    t.SetTableName("T");
    t.Open();
    std::set<std::string> columns;
    std::string names;
    for (int i = 0; i < t.FieldCount(); ++i) {
        std::string name = t.Fields()[i]->FieldName();
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        columns.insert(name);
        names += name + " ";
    }
    if (columns != M.Columns) return "columns differ: " + names;
    // Primary order: every row with its values.
    t.SetIndexName("");
    t.First();
    auto row = M.Rows.begin();
    int seen = 0;
    while (!t.Eof()) {
        if (row == M.Rows.end()) return "more rows than the model";
        const int a = t.FieldByName("A")->AsInteger();
        if (a != row->first) return "row " + std::to_string(seen) + ": key " + std::to_string(a) + " not " +
                                    std::to_string(row->first);
        if (t.FieldByName("B")->AsString() != row->second.first) return "b of row " + std::to_string(a);
        if (t.FieldByName("M")->AsString() != row->second.second) return "memo of row " + std::to_string(a);
        if (M.Columns.count("C") != 0 && !t.FieldByName("C")->IsNull()) return "c of row " + std::to_string(a);
        ++row;
        ++seen;
        t.Next();
    }
    if (row != M.Rows.end()) return "fewer rows than the model: " + std::to_string(seen);
    if (t.RecordCount() != static_cast<int64_t>(M.Rows.size())) return "record count " + std::to_string(t.RecordCount());
    // Each secondary index yields every row once, in the order of its key.
    for (const std::string& index : {std::string("IB"), std::string("IB2")}) {
        const bool expected = std::find(M.Indexes.begin(), M.Indexes.end(), index) != M.Indexes.end();
        bool present = true;
        try {
            t.SetIndexName(index);
        } catch (const std::exception&) {
            present = false;
        }
        if (present != expected) return "index " + index + (expected ? " missing" : " present");
        if (!present) continue;
        std::vector<std::pair<int, int>> keys;
        for (const auto& [a, v] : M.Rows) keys.emplace_back(std::stoi(v.first), a);
        std::sort(keys.begin(), keys.end());
        if (index == "IB2") std::sort(keys.begin(), keys.end(), [](auto x, auto y) {
            return x.first != y.first ? x.first > y.first : x.second < y.second;
        });
        t.First();
        size_t k = 0;
        while (!t.Eof()) {
            if (k >= keys.size()) return "index " + index + " has more entries";
            if (t.FieldByName("B")->AsInteger() != keys[k].first) return "index " + index + " entry " + std::to_string(k);
            if (index == "IB2" && t.FieldByName("A")->AsInteger() != keys[k].second)
                return "index " + index + " row of entry " + std::to_string(k);
            ++k;
            t.Next();
        }
        if (k != keys.size()) return "index " + index + " has " + std::to_string(k) + " entries";
    }
    t.Close();
    return "";
}

// The pages the open database's free-space map shows used, as its PFS pages hold them in
// the file: every bit, also those past the page count (a growth cut short leaves one there).
std::set<int32_t> UsedPages(TORQDatabase& Db) {
    auto* disk = dynamic_cast<TORQDiskDatabaseData*>(Db.Handle()->DatabaseData);
    if (disk == nullptr) std::abort();
    TORQDiskPageManager& pages = *disk->DiskPageManager();
    const int32_t span = pages.FreeSpaceManager()->PfsSpan();
    std::set<int32_t> used;
    std::vector<uint8_t> pfs(pages.PageSize);
    for (int32_t k = 0; k < pages.GetPageCount(); k += span) {
        pages.DatabaseFile().ReadBuffer(pfs.data(), pages.GetPageOffset(k), pages.PageSize, 10464);
        for (int32_t bit = 0; bit < span; ++bit)
            if ((pfs[TORQDiskPageManager::DiskPageHeaderSize + bit / 8] >> (bit % 8) & 1) != 0) used.insert(k + bit);
    }
    return used;
}

// The allocation lists beside the database file (files of that name with the list magic, or
// empty), by name.
std::vector<std::string> ListFiles(const std::string& Path) {
    std::vector<std::string> lists;
    const std::filesystem::path db(Path);
    const std::string prefix = db.filename().string() + "-journal-";
    for (const auto& entry : std::filesystem::directory_iterator(db.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() ||
            !std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(), ::isdigit))
            continue;
        const std::vector<uint8_t> bytes = disktest::ReadAll(entry.path().string());
        if (bytes.empty() || (bytes.size() >= 8 && (std::memcmp(bytes.data(), "ORQALST2", 8) == 0 ||
                                                    std::memcmp(bytes.data(), "ORQALST1", 8) == 0)))
            lists.push_back(entry.path().string());
    }
    std::sort(lists.begin(), lists.end());
    return lists;
}

// The database file and the files beside it (its journal, its allocation lists) each
// written anew under its own name, byte for byte: a folder copied (cp, tar, a restore from a
// backup), every file now another inode.
void CopyToNewFiles(const std::string& Path) {
    std::vector<std::string> files{Path, TORQCommitJournal::JournalFileName(Path)};
    for (const std::string& list : ListFiles(Path)) files.push_back(list);
    for (const std::string& file : files) {
        if (!std::filesystem::exists(file)) continue;
        const std::string copy = file + ".copying";
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(copy, file);
    }
}

// The page numbers a list's whole entries name, read as laid out (header 64 bytes, then
// page u32 and CRC32 u32 each), unchecked.
inline std::vector<int32_t> ListedPages(const std::string& List) {
    const std::vector<uint8_t> bytes = disktest::ReadAll(List);
    std::vector<int32_t> pages;
    for (size_t at = TORQAllocationList::HeaderSize; at + 8 <= bytes.size(); at += 8)
        pages.push_back(static_cast<int32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24));
    return pages;
}

// What a check of the header's counts against the file finds wrong, read from the bytes as
// laid out (part 1 at 0: page size u16 at 26, pages per extent u16 at 28, page count i32 at
// 30, highest used page i32 at 34; page N at 380 + N x page size, its PFS bits from byte 40
// of PFS page N div P x P, P = 8 x (page size - 40)); "" when nothing: the count within the
// pages the length holds, the highest used page -1 or a page below the count, and no page
// at or past the count marked used on the PFS page that covers the count's last page.
std::string VerifyCounts(const std::string& Path) {
    const std::vector<uint8_t> f = disktest::ReadAll(Path);
    if (f.size() < 380) return "no header";
    auto le16 = [&](size_t At) { return static_cast<int32_t>(f[At] | f[At + 1] << 8); };
    auto le32 = [&](size_t At) {
        return static_cast<int32_t>(static_cast<uint32_t>(le16(At)) | static_cast<uint32_t>(le16(At + 2)) << 16);
    };
    const int32_t pageSize = le16(26), extent = le16(28), count = le32(30), highest = le32(34);
    const int64_t inFile = static_cast<int64_t>(f.size() - 380) / pageSize;
    if (count < 0 || count > inFile)
        return "page count " + std::to_string(count) + " beyond the " + std::to_string(inFile) + " pages of the length";
    if (highest < -1 || highest >= count)
        return "highest used page " + std::to_string(highest) + " >= page count " + std::to_string(count);
    if (count == 0) return "";
    const int32_t span = 8 * (pageSize - 40), group = 4 * (pageSize - 40) * extent;
    auto isMap = [&](int32_t P) { return P % span == 0 || P % group == 0 || ((P - 1) % span == 0 && (P - 1) % group == 0); };
    const int32_t pfs = (count - 1) / span * span;
    const size_t bits = 380 + static_cast<size_t>(pfs) * static_cast<size_t>(pageSize) + 40;
    for (int32_t p = count; p < pfs + span; ++p) {
        const int32_t bit = p - pfs;
        if ((f[bits + static_cast<size_t>(bit / 8)] >> (bit % 8) & 1) != 0 && !isMap(p))
            return "page " + std::to_string(p) + " past the page count " + std::to_string(count) + " marked used";
    }
    return "";
}

inline std::set<int32_t> Joined(std::set<int32_t> A, const std::vector<int32_t>& B) {
    A.insert(B.begin(), B.end());
    return A;
}

void Exec(const std::string& Text) {
    TORQQuery q;
    q.SetDatabaseName(kDb);
    q.SQL().SetText(Text);
    q.ExecSQL();
}

struct TWork {
    const char* Name;
    std::function<void(TORQDatabase&)> Run;
    std::function<TModel(TModel)> After;
    // A restructure swaps its tables in three catalog commits: one that fails after the
    // copy is complete is finished by the next open of the table.
    bool FailureMayComplete = false;
};

// The row the one-row works post (A = kRows + 1, B = 5), in an open table or through one
// of its own.
void PostNewRow(TORQTable& T, const std::string& Memo) {
    T.Append();
    T.FieldByName("A")->SetAsInteger(kRows + 1);
    T.FieldByName("B")->SetAsInteger(5);
    T.FieldByName("M")->SetAsString(Memo);
    T.Post();
}

void PostNewRow(const std::string& Memo) {
    TORQTable t;
    t.SetDatabaseName(kDb);
    t.SetTableName("T");
    t.Open();
    PostNewRow(t, Memo);
    t.Close();
}

inline std::vector<TWork> Works() {
    return {
        {"update in a transaction",
         [](TORQDatabase& Db) {
             Db.StartTransaction();
             Exec("update t set b = b + 1");
             Db.Commit(true);
         },
         [](TModel M) {
             for (auto& [a, v] : M.Rows) v.first = std::to_string(std::stoi(v.first) + 1);
             return M;
         }},
        {"update in autocommit", [](TORQDatabase&) { Exec("update t set b = b + 1"); },
         [](TModel M) {
             for (auto& [a, v] : M.Rows) v.first = std::to_string(std::stoi(v.first) + 1);
             return M;
         }},
        {"delete of half the table", [](TORQDatabase&) { Exec("delete from t where a > 500"); },
         [](TModel M) {
             M.Rows.erase(M.Rows.upper_bound(500), M.Rows.end());
             return M;
         }},
        {"one-row post with a 100 KB memo", [](TORQDatabase&) { PostNewRow(BigMemo()); },
         [](TModel M) {
             M.Rows[kRows + 1] = {"5", BigMemo()};
             return M;
         }},
        {"create index", [](TORQDatabase&) { Exec("create index IB2 on t (b desc, a)"); },
         [](TModel M) {
             M.Indexes.push_back("IB2");
             return M;
         }},
        {"restructure", [](TORQDatabase&) { Exec("alter table t add (c integer)"); },
         [](TModel M) {
             M.Columns.insert("C");
             return M;
         },
         true},
    };
}

// What a power cut would lose: for each write, size change and sync of the child, the
// bytes and size it replaced, kept in a log that the parent plays back from the end to
// each file's last sync. A disk may also have kept any of the writes since, each whole or
// not at all, whatever their order (Scatter).
class TCutLog {
public:
    explicit TCutLog(std::string Path) : FPath(std::move(Path)) {}

    // In the child: records before every write and size change, marks every sync.
    void Install(const std::string& Prefix) {
        FHandle = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        SetFileWriteObserver([this, Prefix](TORQFileCall Call, const std::string& File, int Handle, int64_t Position,
                                            int64_t Count) {
            if (File.rfind(Prefix, 0) != 0) return;
            struct stat st {};
            ::fstat(Handle, &st);
            const int64_t size = st.st_size;
            std::vector<uint8_t> old;
            int64_t from = Position;
            if (Call == TORQFileCall::Write) {
                old.resize(static_cast<size_t>(std::max<int64_t>(0, std::min(Count, size - Position))));
            } else if (Call == TORQFileCall::Truncate) {
                old.resize(static_cast<size_t>(std::max<int64_t>(0, size - Position)));
            }
            if (!old.empty() && ::pread(Handle, old.data(), old.size(), from) != static_cast<ssize_t>(old.size())) _exit(95);
            Put(Call, File, from, size, old, Call == TORQFileCall::Write ? Count : 0);
        });
    }

    // In the child: File counts as synced here (a sync that failed after its data reached
    // the disk).
    void NoteSync(const std::string& File) { Put(TORQFileCall::Sync, File, 0, 0, {}, 0); }

    // In the parent: the files as the last syncs left them; Torn keeps the first 512-byte
    // sector of every write since (a write torn at a sector); a non-zero Scatter seeds the
    // choice of writes since that the disk kept whole (each one in two), in their order.
    void Cut(bool Torn = false, uint32_t Scatter = 0) const {
        const std::vector<uint8_t> log = disktest::ReadAll(FPath);
        struct TEntry {
            TORQFileCall Call;
            std::string File;
            int64_t From, Size, Count;
            std::vector<uint8_t> Old;
        };
        std::vector<TEntry> entries;
        size_t at = 0;
        auto take = [&](void* To, size_t N) {
            std::memcpy(To, log.data() + at, N);
            at += N;
        };
        while (at < log.size()) {
            TEntry e;
            uint8_t call;
            uint32_t nameSize, oldSize;
            take(&call, 1);
            take(&nameSize, 4);
            e.File.assign(reinterpret_cast<const char*>(log.data() + at), nameSize);
            at += nameSize;
            take(&e.From, 8);
            take(&e.Size, 8);
            take(&e.Count, 8);
            take(&oldSize, 4);
            e.Old.assign(log.begin() + static_cast<long>(at), log.begin() + static_cast<long>(at + oldSize));
            at += oldSize;
            e.Call = static_cast<TORQFileCall>(call);
            entries.push_back(std::move(e));
        }
        std::map<std::string, size_t> lastSync;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].Call == TORQFileCall::Sync) lastSync[entries[i].File] = i + 1;
        // Played back from the end, each write's own bytes are those its place holds just
        // before its old ones go back.
        std::vector<std::vector<uint8_t>> made(entries.size());
        std::vector<int64_t> sizeAfter(entries.size(), -1);
        for (size_t i = entries.size(); i-- > 0;) {
            const TEntry& e = entries[i];
            if (e.Call == TORQFileCall::Sync || i < lastSync[e.File]) continue;
            const int handle = ::open(e.File.c_str(), O_RDWR | O_CLOEXEC);
            if (handle < 0) continue;  // gone since: what a cut does to a removal is not modelled
            if (Scatter != 0) {
                struct stat st {};
                ::fstat(handle, &st);
                sizeAfter[i] = st.st_size;
                made[i].resize(static_cast<size_t>(e.Count));
                if (!made[i].empty() && ::pread(handle, made[i].data(), made[i].size(), e.From) < 0) std::abort();
            }
            const size_t kept =
                Torn && e.Call == TORQFileCall::Write ? std::min<size_t>(e.Old.size(), 512 - static_cast<size_t>(e.From % 512)) : 0;
            if (e.Old.size() > kept &&
                ::pwrite(handle, e.Old.data() + kept, e.Old.size() - kept, e.From + static_cast<int64_t>(kept)) < 0)
                std::abort();
            if (::ftruncate(handle, e.Size) != 0) std::abort();
            ::close(handle);
        }
        if (Scatter == 0) return;
        std::mt19937 rng(Scatter);
        for (size_t i = 0; i < entries.size(); ++i) {
            const TEntry& e = entries[i];
            if (sizeAfter[i] < 0 || rng() % 2 == 0) continue;
            const int handle = ::open(e.File.c_str(), O_RDWR | O_CLOEXEC);
            if (handle < 0) std::abort();
            if (e.Call == TORQFileCall::Truncate && ::ftruncate(handle, sizeAfter[i]) != 0) std::abort();
            if (!made[i].empty() && ::pwrite(handle, made[i].data(), made[i].size(), e.From) < 0) std::abort();
            ::close(handle);
        }
    }

private:
    void Put(TORQFileCall Call, const std::string& File, int64_t From, int64_t Size, const std::vector<uint8_t>& Old,
             int64_t Count) {
        std::vector<uint8_t> b;
        auto put = [&](const void* P, size_t N) {
            const auto* c = static_cast<const uint8_t*>(P);
            b.insert(b.end(), c, c + N);
        };
        const auto call = static_cast<uint8_t>(Call);
        const auto nameSize = static_cast<uint32_t>(File.size());
        const auto oldSize = static_cast<uint32_t>(Old.size());
        put(&call, 1);
        put(&nameSize, 4);
        put(File.data(), File.size());
        put(&From, 8);
        put(&Size, 8);
        put(&Count, 8);
        put(&oldSize, 4);
        put(Old.data(), Old.size());
        if (::write(FHandle, b.data(), b.size()) != static_cast<ssize_t>(b.size())) _exit(96);
    }

    std::string FPath;
    int FHandle = -1;
};

// Child exit codes.
constexpr int kKilled = 42;
constexpr int kSucceeded = 10;
constexpr int kFailed = 11;
constexpr int kFailedCompleted = 12;

class CommitJournal : public dstest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        SetEngineSleeper([](int32_t) {});
        SetStorageNoticeHook([this](const std::string& Text) { Notices += Text + "\n"; });
        Path = Dir.File("J.ORQ");
        Base = Dir.File("BASE.ORQ");
        auto db = Open(Base);
        db->CreateDatabase();
        db->Open();
        Exec("create table t (a integer not null, b integer, m memo, primary key (a))");
        Exec("create index IB on t (b)");
        TORQTable t;
        t.SetDatabaseName(kDb);
        t.SetTableName("T");
        t.Open();
        for (const auto& [a, v] : Baseline().Rows) {
            t.Append();
            t.FieldByName("A")->SetAsInteger(a);
            t.FieldByName("B")->SetAsString(v.first);
            if (!v.second.empty()) t.FieldByName("M")->SetAsString(v.second);
            t.Post();
        }
        t.Close();
        db->Close();
    }
    void TearDown() override {
        SetFileFaultHook(nullptr);
        SetFileWriteObserver(nullptr);
        SetFileIdentitySeam(nullptr);
        SetStorageNoticeHook(nullptr);
        SetEngineSleeper(nullptr);
        EngineTest::TearDown();
    }

    std::unique_ptr<TORQDatabase> Open(const std::string& File, const char* Name = kDb) {
        auto db = std::make_unique<TORQDatabase>(nullptr);
        db->SetDatabaseName(Name);
        db->SetDatabaseFileName(File);
        db->SilentMode = true;
        db->OnNeedRepair = [this](classlib::TPersistent*, bool& DoRepair) {
            AskedRepair = true;
            DoRepair = false;
        };
        return db;
    }

    // The killed writer's row and the one posted after it, read by a fresh shared open.
    void ExpectBothPosts() {
        TModel after = Baseline();
        after.Rows[kRows + 1] = {"5", "killed in its commit"};
        after.Rows[kRows + 2] = {"6", "posted after"};
        auto db = Open(Path);
        db->MultiUser = true;
        db->Open();
        EXPECT_EQ(Compare(after), "");
        db->Close();
        EXPECT_FALSE(AskedRepair);
    }

    void Restore() {
        std::filesystem::copy_file(Base, Path, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(TORQCommitJournal::JournalFileName(Path));
        for (const std::string& list : ListFiles(Path)) std::filesystem::remove(list);
    }

    // The pages the map of the database at Path shows used, read by an open of its own.
    std::set<int32_t> UsedPagesAtPath() {
        auto db = Open(Path);
        db->Open();
        std::set<int32_t> used = UsedPages(*db);
        db->Close();
        return used;
    }

    // Rows From..To of table T (A, and the memo MemoOf gives), appended and posted one by
    // one in the open database's current transaction.
    static void AppendRows(int From, int To, const std::function<std::string(int)>& MemoOf) {
        TORQTable t;
        t.SetDatabaseName(kDb);
        t.SetTableName("T");
        t.Open();
        for (int a = From; a <= To; ++a) {
            t.Append();
            t.FieldByName("A")->SetAsInteger(a);
            t.FieldByName("M")->SetAsString(MemoOf(a));
            t.Post();
        }
        t.Close();
    }

    // What a child reports of its calls: how many, the first to the journal, the journal's
    // syncs, the writes to allocation lists.
    struct TCalls {
        int Count = 0;
        int FirstJournal = 0;
        int JournalSyncs = 0;
        int LastJournalSync = 0;
        std::set<int> ListWrites;
    };

    // Runs Work in a child with Fault at call N of the database's files (0: none); the
    // child's exit code, and in Calls what it reported of its calls.
    int RunChild(const TWork& Work, TFault Fault, int N, TCalls* Calls = nullptr, const TModel* Before = nullptr,
                 const TModel* After = nullptr, bool Shared = false) {
        int counter[2];
        if (pipe(counter) != 0) std::abort();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(counter[0]);
            int calls = 0;
            bool journalSeen = false;
            try {
                auto db = Open(Path);
                db->MultiUser = Shared;
                db->Open();
                if (IsPowerCut(Fault)) Cut.Install(Path);
                const std::string journalName = TORQCommitJournal::JournalFileName(Path);
                SetFileFaultHook([&](TORQFileCall Call, const std::string& File) {
                    if (Call == TORQFileCall::Read || Call == TORQFileCall::Lock || Call == TORQFileCall::Unlock ||
                        File.rfind(Path, 0) != 0)
                        return 0;
                    ++calls;
                    const bool journal = File == journalName;
                    const bool list = File != Path && !journal;
                    const int message[2] = {list && Call == TORQFileCall::Write ? 3 : !journal || journalSeen ? 0 : 1,
                                            calls};
                    if (::write(counter[1], message, sizeof message) < 0) _exit(94);
                    journalSeen = journalSeen || journal;
                    if (journal && Call == TORQFileCall::Sync) {
                        const int sync[2] = {2, calls};
                        if (::write(counter[1], sync, sizeof sync) < 0) _exit(94);
                    }
                    if (N == 0) return 0;
                    if (Fault == TFault::Kill || IsPowerCut(Fault)) {
                        if (calls == N) _exit(kKilled);
                        return 0;
                    }
                    if (Fault == TFault::FailOnce) return calls == N ? EIO : 0;
                    return calls >= N ? EIO : 0;
                });
                bool ok = true;
                try {
                    Work.Run(*db);
                } catch (const std::exception&) {
                    ok = false;
                }
                SetFileFaultHook(nullptr);
                if (db->InTransaction()) db->Rollback();
                // The failing process sees what it reported, with the fault gone.
                if (Before != nullptr && After != nullptr) {
                    const std::string diff = Compare(ok ? *After : *Before);
                    if (!ok && !diff.empty() && Work.FailureMayComplete && Compare(*After).empty()) {
                        db->Close();
                        _exit(kFailedCompleted);
                    }
                    if (!diff.empty()) {
                        std::fprintf(stderr, "%s, in the child: %s\n", ok ? "reported done" : "reported failed",
                                     diff.c_str());
                        _exit(ok ? 20 : 21);
                    }
                }
                db->Close();
                _exit(ok ? kSucceeded : kFailed);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
            }
            _exit(30);
        }
        ::close(counter[1]);
        TCalls seen;
        int message[2];
        while (::read(counter[0], message, sizeof message) == sizeof message) {
            if (message[0] == 2) {
                ++seen.JournalSyncs;
                seen.LastJournalSync = message[1];
                continue;
            }
            seen.Count = message[1];
            if (message[0] == 1) seen.FirstJournal = message[1];
            if (message[0] == 3) seen.ListWrites.insert(message[1]);
        }
        ::close(counter[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (Calls != nullptr) *Calls = seen;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

    // The reopened database shows Expected (or, with two, either), asked for no repair,
    // and takes a change again, after which its header's counts describe the file; with
    // Maps, its map is the one of the state it shows.
    // Answers the pages its map showed used.
    // With OneMore, the map before may show one page more: a kill between an allocation's
    // mark and its list entry.
    std::set<int32_t> ExpectState(const TModel& Before, const TModel& After, const char* Which,
                                  const std::set<int32_t>* BeforeMap = nullptr,
                                  const std::set<int32_t>* AfterMap = nullptr, bool OneMore = false) {
        AskedRepair = false;
        auto db = Open(Path);
        db->MultiUser = ReopenShared;
        db->Open();
        EXPECT_FALSE(AskedRepair);
        EXPECT_EQ(db->Handle()->NeedsRepair, 0) << Notices;
        const std::set<int32_t> used = UsedPages(*db);
        const std::string before = Compare(Before);
        const std::string after = Compare(After);
        auto oneMore = [&] {
            return OneMore && used.size() == BeforeMap->size() + 1 &&
                   std::includes(used.begin(), used.end(), BeforeMap->begin(), BeforeMap->end());
        };
        if (BeforeMap != nullptr && before.empty()) {
            EXPECT_TRUE(used == *BeforeMap || oneMore())
                << "map of " << used.size() << " pages, before had " << BeforeMap->size();
        } else if (AfterMap != nullptr && after.empty()) {
            EXPECT_TRUE(used == *AfterMap) << "map of " << used.size() << " pages, after had " << AfterMap->size();
        }
        if (std::strcmp(Which, "before") == 0)
            EXPECT_EQ(before, "") << "expected as before";
        else if (std::strcmp(Which, "after") == 0)
            EXPECT_EQ(after, "") << "expected as after";
        else
            EXPECT_TRUE(before.empty() || after.empty()) << "neither before (" << before << ") nor after (" << after
                                                          << ")";
        EXPECT_NO_THROW(Exec("update t set b = b where a = 1"));
        db->Close();
        EXPECT_EQ(VerifyCounts(Path), "");
        EXPECT_FALSE(std::filesystem::exists(TORQCommitJournal::JournalFileName(Path)));
        EXPECT_EQ(ListFiles(Path), std::vector<std::string>{});
        return used;
    }

    // The points to try out of 1..Count.
    static std::vector<int> Points(int Count, int Sample, uint32_t Seed, std::vector<int> Always = {}) {
        std::vector<int> all;
        for (int n = 1; n <= Count; ++n) all.push_back(n);
        const char* sweep = std::getenv("TILO_JOURNAL_SWEEP");
        if (Count <= Sample || (sweep != nullptr && std::atoi(sweep) != 0)) return all;
        std::mt19937 rng(Seed);
        std::shuffle(all.begin(), all.end(), rng);
        all.resize(static_cast<size_t>(Sample));
        // The first and last calls are where the commit begins and ends.
        all.push_back(1);
        all.push_back(Count);
        for (const int n : Always)
            if (n >= 1 && n <= Count) all.push_back(n);
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        return all;
    }

    // With Copied, every state the fault leaves is copied into new files before the reopen.
    void Sweep(const TWork& Work, TFault Fault, int Sample, bool Shared = false, bool Copied = false) {
        const TModel before = Baseline();
        const TModel after = Work.After(before);
        Restore();
        const std::set<int32_t> beforeMap = UsedPagesAtPath();
        TCalls clean;
        ASSERT_EQ(RunChild(Work, Fault, 0, &clean, nullptr, nullptr, Shared), kSucceeded) << Work.Name;
        const std::set<int32_t> afterMap = ExpectState(before, after, "after");
        const int calls = clean.Count;
        ASSERT_GT(calls, 2);
        // The map is checked for changes of one commit; the calls just after the journal's
        // first write always run. The seal's write and sync are always tried too: a seal
        // that failed yet stands whole in the file must not be completed by the next open.
        const bool oneCommit = clean.JournalSyncs == 1;
        const int mapFrom = clean.FirstJournal + 1;
        // So is the first call after the seal, where the commit is decided and not yet in place.
        std::vector<int> always{clean.LastJournalSync - 1, clean.LastJournalSync, clean.LastJournalSync + 1};
        if (oneCommit) always.insert(always.end(), {mapFrom, mapFrom + 1});
        const std::vector<int> points =
            Points(calls, Sample, static_cast<uint32_t>(calls * 31 + static_cast<int>(Fault)), always);
        std::printf("[ points   ] %s, %s%s%s: %zu of %d calls%s\n", Work.Name, Shared ? "shared, " : "",
                    FaultName(Fault), Copied ? ", copied" : "", points.size(), calls, oneCommit ? ", map checked" : "");
        for (const int n : points) {
            SCOPED_TRACE(std::string(Work.Name) + ", " + FaultName(Fault) + " at call " + std::to_string(n) + " of " +
                         std::to_string(calls));
            Restore();
            const bool failing = Fault == TFault::FailOnce || Fault == TFault::FailOn;
            const int code =
                RunChild(Work, Fault, n, nullptr, failing ? &before : nullptr, failing ? &after : nullptr, Shared);
            if (IsPowerCut(Fault) && code == kKilled)
                Cut.Cut(Fault == TFault::TornCut,
                        Fault == TFault::ScatteredCut ? static_cast<uint32_t>(n * 7919 + calls) : 0);
            if (Copied) CopyToNewFiles(Path);
            // A sole writer's allocations reach the file's map only through the commit's
            // journal, so that even writes failing for good leave it whole. A shared file's
            // are marked at once: a kill, or a power cut, leaves them listed for the next open
            // to give back, but failing writes may leave some marked.
            const bool mapChecked = oneCommit && !(Shared && failing);
            const bool oneMore = Shared && clean.ListWrites.count(n) != 0;
            const std::set<int32_t>* beforeCheck = mapChecked ? &beforeMap : nullptr;
            const std::set<int32_t>* afterCheck = mapChecked ? &afterMap : nullptr;
            if (failing) {
                ASSERT_TRUE(code == kSucceeded || code == kFailed || code == kFailedCompleted) << "child ended " << code;
                ExpectState(before, after, code == kFailed ? "before" : "after", beforeCheck, afterCheck);
            } else {
                ASSERT_TRUE(code == kKilled || code == kSucceeded) << "child ended " << code;
                ExpectState(before, after, code == kKilled ? "either" : "after", beforeCheck, afterCheck, oneMore);
            }
            if (HasFatalFailure() || HasFailure()) return;
        }
    }

    disktest::TempDir Dir;
    std::string Path, Base;
    TCutLog Cut{Dir.File("cut.log")};
    bool AskedRepair = false;
    // What the storage told of the files beside the database.
    std::string Notices;
    // ExpectState opens the database in multi-user mode.
    bool ReopenShared = false;
};


}  // namespace
