// BLOB access through the local cursor: values written in an edit and read back after a
// reopen with every compression, the open modes, a second writer, write-and-cancel rounds
// that must leave nothing behind, and the browse re-read that sees another side's value.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "LocalCursorFixture.h"

namespace lctest {
namespace {

// Field numbers of the BLOB table: ID, then one memo per compression algorithm.
constexpr int32_t fId = 0;
// Field numbers 1 to Algorithms hold the memos TEXT0 to TEXT3, one per compression algorithm;
// field 0 is the ID.
constexpr int32_t Algorithms = 4;

// Builds a deterministic text of exactly Size bytes from Seed. A linear congruential step picks
// each word, and the last word is cut to fit, so equal arguments always give equal text and
// different seeds give different texts.
std::string Text(size_t Size, uint32_t Seed) {
    // Words from a small vocabulary: compressible, never uniform.
    static const char* words[] = {"NAVTEX ", "GALE ", "WARNING ", "SECURITE ", "518 ", "KHZ ", "NNNN\n", "ZCZC "};
    std::string out;
    uint32_t x = Seed;
    while (out.size() < Size) {
        x = x * 1103515245u + 12345u;
        out += words[(x >> 16) % 8];
    }
    out.resize(Size);
    return out;
}

class LocalCursorBlobs : public ::testing::Test {
protected:
    // Creates BLOBS with an integer ID and four memos. Each memo uses a different compression
    // algorithm (0 to 3), all in mode 1. It then appends records 1 to 3 with only TEXT0 set, so
    // that field holds "first N", 7 bytes long.
    void SetUp() override {
        StartTestEngine();
        Path = CreateDatabaseFile(Dir);
        A = TConnection::Disk(Path, true, "A");
        TORQFieldDefs fields;
        AddField(fields, "ID", aftInteger);
        for (int32_t a = 0; a < Algorithms; ++a) {
            AddField(fields, "TEXT" + std::to_string(a), aftMemo);
            // The ID is item 0, so memo a sits at item a + 1.
            fields.GetItem(a + 1)->BlobCompressionAlgorithm = static_cast<uint8_t>(a);
            fields.GetItem(a + 1)->BlobCompressionMode = 1;
        }
        TCursor c(*A, "BLOBS");
        c.CreateTable(fields, TORQIndexDefs(), TORQConstraintDefs());
        Mine = Open(*A);
        for (int32_t id = 1; id <= 3; ++id) {
            Mine->New();
            Mine->SetInt(fId, id);
            Mine->SetText(1, "first " + std::to_string(id));
            ASSERT_EQ(Mine->Post(true), 0);
        }
    }
    // Objects are released in reverse order of creation: the cursor before its connection, and
    // both before the engine stops.
    void TearDown() override {
        Mine.reset();
        A.reset();
        StopTestEngine();
    }
    std::unique_ptr<TCursor> Open(TConnection& C) {
        auto c = std::make_unique<TCursor>(C, "BLOBS");
        c->Open();
        return c;
    }
    // Scans from the start in physical order until field 0 equals Id, leaving C on that record.
    // Returns false once the scan runs past the last record.
    static bool SeekId(TCursor& C, int64_t Id) {
        C.First();
        while (C.GetRecord(gmNext) == grOK)
            if (C.GetInt(fId) == Id) return true;
        return false;
    }
    // Reaches the disk BLOB manager behind the cursor's table data, so the tests can look at its
    // cache directly; the table must be a disk table.
    TORQDiskBlobManager& Blobs(TCursor& C) { return *dynamic_cast<TORQDiskTableData*>(C.TableData)->BlobManager; }

    TFakeTime Time;
    TTuningScope Tuning{ShortTuning()};
    disktest::TempDir Dir;
    std::string Path;
    std::unique_ptr<TConnection> A;
    std::unique_ptr<TCursor> Mine;
};

// Writes a different 300 KiB text to each of the four memos of record 2 in one edit. After a full
// reopen, each must read back byte for byte whatever its compression, and record 1 must keep its
// value.
TEST_F(LocalCursorBlobs, A300KBValueWrittenInAnEditReadsBackAfterAReopenWithEveryCompression) {
    ASSERT_TRUE(SeekId(*Mine, 2));
    ASSERT_EQ(Mine->BeginEdit(), 0);
    for (int32_t a = 0; a < Algorithms; ++a) Mine->SetText(a + 1, Text(300 * 1024, static_cast<uint32_t>(a)), false);
    ASSERT_EQ(Mine->Post(false), 0);
    // Posting must leave no BLOB stream open on the cursor.
    EXPECT_TRUE(Mine->BlobStreams.empty());
    // Dropping the cursor and connection and then reconnecting makes the values come back from the
    // file rather than from memory.
    Mine.reset();
    A.reset();
    A = TConnection::Disk(Path, true, "A");
    Mine = Open(*A);
    ASSERT_TRUE(SeekId(*Mine, 2));
    for (int32_t a = 0; a < Algorithms; ++a) {
        SCOPED_TRACE(a);
        EXPECT_EQ(Mine->GetText(a + 1), Text(300 * 1024, static_cast<uint32_t>(a)));
    }
    ASSERT_TRUE(SeekId(*Mine, 1));
    EXPECT_EQ(Mine->GetText(1), "first 1");
}

TEST_F(LocalCursorBlobs, ReadWriteModeKeepsTheValueAndASecondWriterIsRefused) {
    ASSERT_TRUE(SeekId(*Mine, 1));
    ASSERT_EQ(Mine->BeginEdit(), 0);
    // A read-write stream opens with the stored value, "first 1", so its size starts at 7.
    TORQLocalBLOBStream* s = Mine->OpenBlob(false, true, false, TORQLocalBLOBStream::bmReadWrite, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Size(), 7);
    // While a writer is open on field 1, a second read-write or write-only open of that field
    // fails with native code 10115.
    EXPECT_EQ(NativeCode([&] { Mine->OpenBlob(false, true, false, TORQLocalBLOBStream::bmReadWrite, 1); }), 10115);
    EXPECT_EQ(NativeCode([&] { Mine->OpenBlob(false, true, false, TORQLocalBLOBStream::bmWriteOnly, 1); }), 10115);
    // Reading beside the writer is allowed; another field has its own writer.
    EXPECT_NE(Mine->OpenBlob(false, true, false, TORQLocalBLOBStream::bmReadOnly, 1), nullptr);
    EXPECT_NE(Mine->OpenBlob(false, true, false, TORQLocalBLOBStream::bmWriteOnly, 2), nullptr);
    // Appending the 9 bytes " and more" at the end gives the 16-byte value "first 1 and more" once
    // posted.
    s->Seek(0, soEnd);
    s->Write(" and more", 9);
    // CloseBlob takes a field number and closes every stream of that field, both the writer and
    // the reader, which is why the list is empty after fields 1 and 2 are closed.
    Mine->CloseBlob(1);
    Mine->CloseBlob(2);
    EXPECT_TRUE(Mine->BlobStreams.empty());
    ASSERT_EQ(Mine->Post(false), 0);
    ASSERT_TRUE(SeekId(*Mine, 1));
    EXPECT_EQ(Mine->GetText(1), "first 1 and more");
    // The table has fields 0 to 4, so field 5 fails with 10110; a negative field number passed to
    // CloseBlob fails with 10118.
    EXPECT_EQ(NativeCode([&] { Mine->OpenBlob(false, false, true, TORQLocalBLOBStream::bmReadOnly, 5); }), 10110);
    EXPECT_EQ(NativeCode([&] { Mine->CloseBlob(-1); }), 10118);
}

// A buffer given back lets go of the values read into memory for its record; one that
// held none leaves another buffer's alone.
TEST_F(LocalCursorBlobs, AFreedRecordBufferLetsGoOfTheValuesReadForIt) {
    // The cursor's own buffer is saved so it can be put back before the other buffers are freed,
    // leaving the cursor on a buffer that is still alive.
    uint8_t* const own = Mine->CurrentRecord;
    uint8_t* held = Mine->AllocRecordBuffer();
    uint8_t* empty = Mine->AllocRecordBuffer();
    // Pointing CurrentRecord at held makes the seek read record 2 into that buffer, so the cached
    // value belongs to held.
    Mine->CurrentRecord = held;
    ASSERT_TRUE(SeekId(*Mine, 2));
    const uint8_t* data = nullptr;
    TORQBlobDataHeader header;
    Blobs(*Mine).GetBlobData(SessionIDOf(Mine.get()), held, data, header, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(header.UncompressedSize)), "first 2");
    EXPECT_EQ(Blobs(*Mine).CacheEntryCount(), 1);
    Mine->CurrentRecord = own;
    // Freeing a buffer that never had a value read into it leaves held's cache entry in place.
    Mine->FreeRecordBuffer(empty);
    EXPECT_EQ(Blobs(*Mine).CacheEntryCount(), 1);
    Mine->FreeRecordBuffer(held);
    // FreeRecordBuffer takes the pointer by reference and clears it.
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(Blobs(*Mine).CacheEntryCount(), 0);
}

// Runs 1000 rounds of edit, write and cancel on record 3. The cancel must also free a write stream
// left open, and in the end no cache entry and no byte of file growth may remain.
TEST_F(LocalCursorBlobs, WriteAndCancelRoundsLeaveNoCacheEntryAndNoGrowth) {
    ASSERT_TRUE(SeekId(*Mine, 3));
    const auto sizeBefore = std::filesystem::file_size(Path);
    for (int round = 0; round < 1000; ++round) {
        ASSERT_EQ(Mine->BeginEdit(), 0);
        Mine->SetText(1, Text(2000, static_cast<uint32_t>(round)), false);
        // One left open for the cancel to free.
        TORQLocalBLOBStream* s = Mine->OpenBlob(false, true, false, TORQLocalBLOBStream::bmWriteOnly, 2);
        ASSERT_NE(s, nullptr);
        s->Write("pending", 7);
        Mine->Cancel();
        ASSERT_TRUE(Mine->BlobStreams.empty());
    }
    EXPECT_EQ(Blobs(*Mine).CacheEntryCount(), 0);
    EXPECT_EQ(std::filesystem::file_size(Path), sizeBefore);
    // The stored value is untouched, and reading it with GetText leaves no cache entry behind.
    EXPECT_EQ(Mine->GetText(1), "first 3");
    EXPECT_EQ(Blobs(*Mine).CacheEntryCount(), 0);
    EXPECT_NO_THROW(Blobs(*Mine).Close());
}

// FreeBlobs(true) detaches and stores only the writer and keeps the reader; FreeBlobs(false)
// detaches the rest. Each detach goes through OnDetachBlobStream carrying the DataSetStream it was
// given.
TEST_F(LocalCursorBlobs, FreeBlobsDetachesTheDatasetStreamAndNeverFreesIt) {
    ASSERT_TRUE(SeekId(*Mine, 2));
    ASSERT_EQ(Mine->BeginEdit(), 0);
    int datasetStream = 0;  // stands for the dataset's stream object
    std::vector<TORQLocalBLOBStream*> detached;
    Mine->OnDetachBlobStream = [&](TORQLocalBLOBStream& S) {
        EXPECT_EQ(S.DataSetStream, &datasetStream);
        detached.push_back(&S);
    };
    TORQLocalBLOBStream* w = Mine->OpenBlob(false, true, false, TORQLocalBLOBStream::bmWriteOnly, 1);
    TORQLocalBLOBStream* r = Mine->OpenBlob(false, true, false, TORQLocalBLOBStream::bmReadOnly, 2);
    w->DataSetStream = &datasetStream;
    r->DataSetStream = &datasetStream;
    // A write-only stream starts empty, so after the post the whole value of field 1 is "written".
    w->Write("written", 7);
    Mine->FreeBlobs(true);  // the writer only, its value stored into the buffer
    EXPECT_EQ(detached, std::vector<TORQLocalBLOBStream*>{w});
    ASSERT_EQ(Mine->BlobStreams.size(), 1u);
    EXPECT_EQ(Mine->BlobStreams[0].get(), r);
    Mine->FreeBlobs(false);
    EXPECT_EQ(detached.size(), 2u);
    EXPECT_TRUE(Mine->BlobStreams.empty());
    ASSERT_EQ(Mine->Post(false), 0);
    ASSERT_TRUE(SeekId(*Mine, 2));
    EXPECT_EQ(Mine->GetText(1), "written");
}

// One stream of a field closes alone: a reader closed beside a writer leaves the writer
// writing, and the writer's close stores what it wrote. A value read whole opens nothing
// and keeps no copy of a stored value, and it is the pending value once one was written.
TEST_F(LocalCursorBlobs, OneStreamClosesAloneAndAWholeReadLeavesNothingOpen) {
    ASSERT_TRUE(SeekId(*Mine, 1));
    ASSERT_EQ(Mine->BeginEdit(), 0);
    // Reads field F whole. bytes starts as "stale" so the check proves it is overwritten, and
    // Browse switches between the edit form and the browse form of the read.
    const auto whole = [&](int32_t F, bool Browse = false) {
        std::string bytes = "stale";
        bool opened = false;
        EXPECT_TRUE(Mine->ReadBlobValue(false, !Browse, Browse, F, bytes, opened));
        EXPECT_TRUE(opened);
        return bytes;
    };
    TORQLocalBLOBStream* w = Mine->OpenBlob(false, true, false, TORQLocalBLOBStream::bmReadWrite, 1);
    TORQLocalBLOBStream* r = Mine->OpenBlob(false, true, false, TORQLocalBLOBStream::bmReadOnly, 1);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(r, nullptr);
    w->Seek(0, soEnd);
    w->Write(" and more", 9);
    // CloseBlobStream closes just the one stream it is given, unlike CloseBlob, which takes a
    // whole field.
    Mine->CloseBlobStream(*r);
    ASSERT_EQ(Mine->BlobStreams.size(), 1u);
    EXPECT_EQ(Mine->BlobStreams[0].get(), w);
    w->Write(" again", 6);
    EXPECT_EQ(whole(1), "first 1") << "nothing is stored before the writer closes";
    EXPECT_EQ(Mine->BlobStreams.size(), 1u);
    Mine->CloseBlobStream(*w);
    EXPECT_TRUE(Mine->BlobStreams.empty());
    // 7 + 9 + 6 bytes: the closed writer's value is now the pending value of the edit.
    EXPECT_EQ(whole(1), "first 1 and more again");
    // Field 2 was never written in the setup, so its whole read is empty, not "stale".
    EXPECT_EQ(whole(2), "");
    EXPECT_EQ(Blobs(*Mine).CacheEntryCount(), 1) << "the pending value only";
    ASSERT_EQ(Mine->Post(false), 0);
    ASSERT_TRUE(SeekId(*Mine, 1));
    EXPECT_EQ(whole(1, true), "first 1 and more again");
    EXPECT_TRUE(Mine->BlobStreams.empty());
    EXPECT_EQ(Blobs(*Mine).CacheEntryCount(), 0);
    std::string bytes;
    bool opened = false;
    EXPECT_EQ(NativeCode([&] { Mine->ReadBlobValue(false, false, true, 5, bytes, opened); }), 10110);
}

// The bool parameter picks whether the other side runs in a forked child (true) or in this process
// (false).
class LocalCursorBlobBrowse : public LocalCursorBlobs, public ::testing::WithParamInterface<bool> {};

TEST_P(LocalCursorBlobBrowse, BrowsingReadsTheValueAnotherSideReplacedAndNilForAGoneRecord) {
    const bool forked = GetParam();
    ASSERT_TRUE(SeekId(*Mine, 2));
    EXPECT_EQ(Mine->GetText(1), "first 2");
    // Saved so the test can show the re-reads keep the cursor on the same record.
    const TORQRecordID at = Mine->CurrentRecordID;
    const std::string path = Path;
    // Each call opens a fresh connection as session "B" and runs Action on its own cursor. The
    // cursor, declared last, is destroyed before its connection.
    const auto other = [path](const std::function<int(TCursor&)>& Action) {
        auto c = TConnection::Disk(path, true, "B");
        auto cursor = std::make_unique<TCursor>(*c, "BLOBS");
        cursor->Open();
        return Action(*cursor);
    };
    std::string replacement = "replaced by the other side";
    // Returns 40 if record 2 cannot be found or edited, 41 if the post fails, and 0 on success.
    // Distinct codes tell the failures apart across a child process.
    const auto replace = [&replacement](TCursor& c) {
        if (!SeekId(c, 2) || c.BeginEdit() != 0) return 40;
        c.SetText(1, replacement, false);
        return c.Post(false) == 0 ? 0 : 41;
    };
    const auto remove = [](TCursor& c) { return SeekId(c, 2) && c.Delete() == 0 ? 0 : 42; };
    // InChild runs the lambda in a child process and returns its result.
    ASSERT_EQ(forked ? disktest::InChild([&] { return other(replace); }) : other(replace), 0);
    // The buffer still holds the old reference: the browse open reads the record again.
    EXPECT_EQ(Mine->GetText(1), "replaced by the other side");
    EXPECT_EQ(Mine->CurrentRecordID, at);
    // So does a value read whole.
    replacement = "replaced again, longer than before";
    ASSERT_EQ(forked ? disktest::InChild([&] { return other(replace); }) : other(replace), 0);
    std::string bytes;
    bool opened = false;
    ASSERT_TRUE(Mine->ReadBlobValue(false, false, true, 1, bytes, opened));
    EXPECT_TRUE(opened);
    EXPECT_EQ(bytes, replacement);
    EXPECT_EQ(Mine->CurrentRecordID, at);
    ASSERT_EQ(forked ? disktest::InChild([&] { return other(remove); }) : other(remove), 0);
    // Once the record is gone the whole read still succeeds, but it opens nothing and clears
    // bytes, which held the last replacement.
    ASSERT_TRUE(Mine->ReadBlobValue(false, false, true, 1, bytes, opened));
    EXPECT_FALSE(opened);
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(Mine->OpenBlob(false, false, true, TORQLocalBLOBStream::bmReadOnly, 1), nullptr);
    EXPECT_TRUE(Mine->BlobStreams.empty());
    EXPECT_EQ(Blobs(*Mine).CacheEntryCount(), 0);
}

// A cursor that reads a memo after each step gets the next record's memo with the record,
// in the step's one lock period; the browse read then takes no lock of its own, unless
// something changed since the step: then it reads the value a read now gives.
TEST_F(LocalCursorBlobs, AMemoBrowsedAfterEachStepComesWithTheNextRecordUnlessChangedSince) {
    TORQDatabaseTableLockManager& locks = *A->DiskData()->TableLockManager();
    const std::string path = Path;
    // Replaces record 2's TEXT0 from a new connection under the given session name, with the same
    // return codes as replace.
    const auto replaceFrom = [path](const std::string& Session, const std::string& Text) {
        auto c = TConnection::Disk(path, true, Session);
        TCursor other(*c, "BLOBS");
        other.Open();
        if (!SeekId(other, 2) || other.BeginEdit() != 0) return 40;
        other.SetText(1, Text, false);
        return other.Post(false) == 0 ? 0 : 41;
    };
    // A second cursor on connection A, used for the change made by this same session.
    TCursor mineToo(*A, "BLOBS");
    mineToo.Open();
    struct TCase {
        const char* Name;
        std::function<void(const std::string&)> Change;  // writes the given text, or nothing
        // When empty, the lock count is not checked for that case.
        std::optional<bool> Ahead;                        // answered without a lock request
    };
    const TCase cases[] = {
        {"nothing changed", nullptr, true},
        {"another process replaced it",
         [&](const std::string& T) { ASSERT_EQ(disktest::InChild([&] { return replaceFrom("B", T); }), 0); }, false},
        {"another connection of this process replaced it",
         [&](const std::string& T) { ASSERT_EQ(replaceFrom("C", T), 0); }, false},
        {"this session replaced it in a transaction, not committed yet",
         [&](const std::string& T) {
             A->S.StartTransaction();
             ASSERT_TRUE(SeekId(mineToo, 2));
             ASSERT_EQ(mineToo.BeginEdit(), 0);
             mineToo.SetText(1, T, false);
             ASSERT_EQ(mineToo.Post(false), 0);
         },
         std::nullopt},
        {"nothing changed after that commit", nullptr, true},
    };
    // Kept across cases: a case with no change expects the text the previous case wrote. For
    // example, the last case expects the text written by the uncommitted transaction case, which
    // its commit made permanent.
    std::string expected = "first 2";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string bytes;
        bool opened = false;
        Mine->First();
        ASSERT_EQ(Mine->GetRecord(gmNext), grOK);
        // Reading the memo right after the step to record 1 follows the read-after-each-step
        // pattern that the test's opening comment describes for the step to record 2.
        ASSERT_TRUE(Mine->ReadBlobValue(false, false, true, 1, bytes, opened));
        EXPECT_EQ(bytes, "first 1");
        ASSERT_EQ(Mine->GetRecord(gmNext), grOK);
        ASSERT_EQ(Mine->GetInt(fId), 2);
        if (c.Change) {
            // Building the text from the case name makes each change differ from every earlier
            // value, and makes it longer than "first 2".
            expected = std::string(c.Name) + ", longer than the value before";
            c.Change(expected);
        }
        const int64_t requests = locks.Counters().Requests;
        ASSERT_TRUE(Mine->ReadBlobValue(false, false, true, 1, bytes, opened));
        EXPECT_TRUE(opened);
        EXPECT_EQ(bytes, expected);
        if (c.Ahead) {
            // Ahead true means the browse read must add no lock request; false means it must add
            // at least one.
            EXPECT_EQ(locks.Counters().Requests == requests, *c.Ahead);
        }
        // Commits this session's open transaction so the next case starts with no transaction
        // pending.
        if (A->S.InTransaction != 0) A->S.Commit(false);
    }
    EXPECT_EQ(Blobs(*Mine).CacheEntryCount(), 0);
}

// Runs the browse test once in this process and once with a forked child, named SameProcess and
// Forked.
INSTANTIATE_TEST_SUITE_P(Sides, LocalCursorBlobBrowse, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Forked" : "SameProcess"; });

}  // namespace
}  // namespace lctest
