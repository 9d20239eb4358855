// The queue file of the message store as it is found and as it is worked off: a damaged
// file keeps its whole records, a long queue is stored in slices with few rewrites and
// survives a kill halfway, and a stop where neither the log nor the queue file takes a
// message says so and writes the message out whole.
#include "DataModuleKit.h"
#include "app/MesUtilD4.h"

#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "classlib/DateUtils.h"
#include "engine/foundation/ORQFile.h"

using namespace tilo_test;

namespace {

class DataModuleQueue : public DataModuleFixture {
protected:
    void SetUp() override {
        DataModuleFixture::SetUp();
        Make();
        AddKitStation(*Module, {1, 518, "S", "STA1", "ALPHA", "AA", 0, 45, "ALPHA", ""});
        Module.reset();
    }
    // A record as the queue file holds it, its hash worked out here (FNV-1a 64).
    static std::string Record(const std::string& Serial, const std::string& Text, int Second = 1,
                              const char* Length = nullptr) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (unsigned char c : Text) h = (h ^ c) * 0x100000001b3ull;
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
        char time[40];
        std::snprintf(time, sizeof time, "2026-01-01 %02d:%02d:%02d.000", Second / 3600, Second / 60 % 60,
                      Second % 60);
        return "MSG2#S#A#" + Serial + "#" + time + "#518#1#" + (Length ? Length : std::to_string(Text.size())) + "#" +
               hash + "#\r\n" + Text + "\r\n";
    }
    // Serial -> how often the log holds it.
    std::map<std::string, int> Serials() {
        std::map<std::string, int> out;
        classlib::TDataSet& l = *Module->LogTable;
        for (l.First(); !l.Eof(); l.Next()) ++out[l.FieldByName("MSGNUMBER")->AsString()];
        return out;
    }
    // The text of the log's record of Serial.
    std::string TextOf(const std::string& Serial) {
        if (!Module->LogTable->Locate("MSGNUMBER", classlib::Variant::FromString(Serial), 0)) return "(none)";
        return Field("MSGTEXT");
    }
    // The log's serial field holds four characters.
    static std::string Serial(int I) {
        char s[12];
        std::snprintf(s, sizeof s, "%04d", I);
        return s;
    }
    static std::string Lf(std::string S) {
        std::string out;
        for (char c : S)
            if (c != '\r') out += c;
        return out;
    }
    void RemoveFolderFiles() {
        for (const char* f : {"TILO_QUEUE.TXT", "TILO_QUEUE.TXT.bad", "TILO_QUEUE.TXT.bad.2"}) ::unlink(f);
    }
};

const std::string One = "ALPHA ONE\r\nGALE";
const std::string Two = "ALPHA TWO\r\nICE";
const std::string Three = "ALPHA THREE";

// Each damaged file keeps its whole records, stored once; the bytes that cannot be read
// go to TILO_QUEUE.TXT.bad, alone, each part said on standard error and in the system
// log; the queue file no longer holds them, so a second start sets nothing aside again.
TEST_F(DataModuleQueue, ADamagedQueueFileKeepsItsWholeRecordsAndSetsAsideOnlyTheBadBytes) {
    const std::string r1 = Record("01", One, 1), r2 = Record("02", Two, 2), r3 = Record("03", Three, 3);
    const std::string cutRecord = Record("04", "ALPHA FOUR IS CUT", 4).substr(0, 70);
    const std::string garbage = "\x01\x02 some bytes of another file\r\nand a line\r\n";
    struct TCase {
        const char* Name;
        std::string File;
        std::string Bad;  // what TILO_QUEUE.TXT.bad must hold; "" for none
        int Said;         // bad parts said
        std::map<std::string, int> Stored;
    };
    const std::map<std::string, int> all = {{"01", 1}, {"02", 1}, {"03", 1}};
    const std::string typed = "a line typed by hand\r\n";
    const TCase cases[] = {
        {"a hand-typed line between records", r1 + r2 + typed + r3, typed, 1, all},
        {"a record cut at the end", r1 + r2 + r3 + cutRecord, cutRecord, 1, all},
        {"garbage before the records", garbage + r1 + r2 + r3, garbage, 1, all},
        {"garbage before and a typed line after", garbage + r1 + r2 + r3 + typed, garbage + typed, 2, all},
        // The length field is redundant beside the hash: a record whose text matches its
        // hash is whole.
        {"a damaged length field", r1 + Record("02", Two, 2, "4") + r3, "", 0, all},
        {"a length field of letters", r1 + Record("02", Two, 2, "1x") + r3, "", 0, all},
        // Saved by an editor with LF line ends: the texts' CR LF are put back, as their
        // hashes prove.
        {"LF line ends", Lf(r1 + r2 + r3), "", 0, all},
        // An earlier version's record has no hash: a wrong length cannot be mended.
        {"an old record with a wrong length",
         r1 + "MSG#S#A#02#2026-01-01 00:00:02.000#518#1#99#\r\nALPHA TWO\r\n" + r3,
         "MSG#S#A#02#2026-01-01 00:00:02.000#518#1#99#\r\nALPHA TWO\r\n", 1, {{"01", 1}, {"03", 1}}},
        // One letter of the text changed (the header is 64 bytes).
        {"a text that does not match its hash", r1 + Record("02", Two, 2).replace(66, 1, "X") + r3,
         Record("02", Two, 2).replace(66, 1, "X"), 1, {{"01", 1}, {"03", 1}}},
        {"nothing but garbage", garbage, garbage, 1, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Make();
        classlib::TDataSet& l = *Module->LogTable;
        while (!l.IsEmpty()) l.Delete();
        Module.reset();
        RemoveFolderFiles();
        WriteFile("TILO_QUEUE.TXT", c.File);
        Reports.clear();
        testing::internal::CaptureStderr();
        Make();
        Module->FlushQueue();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Serials(), c.Stored);
        if (c.Stored.count("01")) {
            EXPECT_EQ(TextOf("01"), One);
        }
        if (c.Stored.count("02")) {
            EXPECT_EQ(TextOf("02"), Two);
        }
        EXPECT_FALSE(Exists("TILO_QUEUE.TXT"));
        EXPECT_FALSE(Exists("TILO_QUEUE.TXT.bad.2"));
        if (c.Bad.empty()) {
            EXPECT_FALSE(Exists("TILO_QUEUE.TXT.bad"));
        } else {
            EXPECT_EQ(ReadFile("TILO_QUEUE.TXT.bad"), c.Bad);
        }
        int saidErr = 0, saidLog = 0;
        for (size_t at = 0; (at = err.find("not readable (", at)) != std::string::npos; ++at) ++saidErr;
        for (const std::string& r : Reports) saidLog += r.find("not readable (") != std::string::npos;
        EXPECT_EQ(saidErr, c.Said) << err;
        EXPECT_EQ(saidLog, c.Said) << testing::PrintToString(Reports);
        if (c.Said > 0) {
            EXPECT_NE(err.find("set aside in TILO_QUEUE.TXT.bad"), std::string::npos) << err;
        }
        Module.reset();
    }
}

// The bad part is said with its place, and a queue file that is not a regular file is
// said and left alone, never waited on.
TEST_F(DataModuleQueue, TheBadPartIsNamedByItsBytesAndAQueueThatIsNoFileIsLeftAlone) {
    const std::string r1 = Record("01", One, 1);
    WriteFile("TILO_QUEUE.TXT", r1 + "typed\r\n");
    testing::internal::CaptureStderr();
    Make();
    Module->FlushQueue();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tilo: queue file TILO_QUEUE.TXT: bytes " + std::to_string(r1.size()) + " to " +
                       std::to_string(r1.size() + 6) + " not readable (no message record begins there), set aside "
                       "in TILO_QUEUE.TXT.bad\n"),
              std::string::npos)
        << err;
    Module.reset();
    ::unlink("TILO_QUEUE.TXT.bad");
    ASSERT_EQ(::mkfifo("TILO_QUEUE.TXT", 0600), 0);
    Reports.clear();
    Make();
    Module->FlushQueue();
    struct stat st{};
    ASSERT_EQ(::lstat("TILO_QUEUE.TXT", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_FALSE(Reports.empty());
    EXPECT_EQ(Reports.front().rfind("queue file TILO_QUEUE.TXT not read: ", 0), 0u) << Reports.front();
    ::unlink("TILO_QUEUE.TXT");
}

// Thousands of waiting messages: a flush stores a slice and gives the event loop back;
// the loop stores the rest, each once, in order, and the file is rewritten only as half
// of what it holds is stored, not after each message.
TEST_F(DataModuleQueue, ALongQueueIsStoredInSlicesWithFewRewritesEachMessageOnce) {
    constexpr int N = 1000;
    std::string file;
    for (int i = 0; i < N; ++i) file += Record(Serial(i), "ALPHA " + std::to_string(i), i);
    WriteFile("TILO_QUEUE.TXT", file);
    Make();
    int rewrites = 0, stored = 0;
    Module->OnFlushStep = [&](const char* Step) { (std::string(Step) == "rewritten" ? rewrites : stored) += 1; };
    Module->FlushQueue();
    // One slice: the caller (the start, the feed's opening behind it) has its turn.
    EXPECT_GT(Module->QueuedCount(), 0);
    EXPECT_LT(Module->QueuedCount(), N);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Module->QueuedCount() == 0; }, 25000)) << Module->QueuedCount();
    EXPECT_EQ(stored, N);
    // Halving: log2(1000) + 1 rewrites at most, the last one the removal.
    EXPECT_LE(rewrites, 11);
    EXPECT_FALSE(Exists("TILO_QUEUE.TXT"));
    const std::map<std::string, int> serials = Serials();
    EXPECT_EQ(serials.size(), size_t(N));
    for (const auto& [serial, n] : serials) EXPECT_EQ(n, 1) << serial;
}

// Killed halfway through a long queue (between rewrites, so the file still holds
// messages the log has), the next start stores each message exactly once.
TEST_F(DataModuleQueue, AKillHalfwayThroughALongQueueLeavesEachMessageStoredOnce) {
    constexpr int N = 300;
    std::string file;
    for (int i = 0; i < N; ++i) file += Record(Serial(i), "ALPHA " + std::to_string(i), i);
    for (const int killAt : {N / 2 + 7, N - 1}) {
        SCOPED_TRACE(killAt);
        Make();
        classlib::TDataSet& l = *Module->LogTable;
        while (!l.IsEmpty()) l.Delete();
        Module.reset();
        WriteFile("TILO_QUEUE.TXT", file);
        ASSERT_NO_FATAL_FAILURE(KillThenRestart([&] {
            int stored = 0;
            Module->OnFlushStep = [&](const char* Step) {
                if (std::string(Step) == "stored" && ++stored == killAt) ::raise(SIGKILL);
            };
            while (Module->QueuedCount() > 0 || stored == 0) {
                Module->FlushQueue();
                QCoreApplication::processEvents();
            }
        }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return Module->QueuedCount() == 0; }, 25000));
        const std::map<std::string, int> serials = Serials();
        EXPECT_EQ(serials.size(), size_t(N));
        for (const auto& [serial, n] : serials) EXPECT_EQ(n, 1) << serial;
        int found = 0;
        for (const std::string& r : Reports) found += r.find("is in the log already") != std::string::npos;
        EXPECT_GT(found, 0) << "the kill came right after a rewrite: nothing to find";
        Module.reset();
    }
}

// The log takes nothing (a full disk) and the queue file cannot be written (a folder in
// its place): the failing store never says the messages wait in the file; a stop tries
// once more and then says their number, and writes each whole to standard error as a
// queue record, which stored later (pasted into a queue file) gives the message back.
TEST_F(DataModuleQueue, AStopWhereNeitherTheLogNorTheQueueFileTakesAMessageSaysAndWritesEachOut) {
    ASSERT_EQ(::mkdir("TILO_QUEUE.TXT", 0700), 0);
    Make();
    bool full = true;
    orq::SetFileFaultHook([&](orq::TORQFileCall Call, const std::string& File) {
        return full && Call == orq::TORQFileCall::Write && File.find("TILO_DB.ORQ") != std::string::npos ? ENOSPC : 0;
    });
    testing::internal::CaptureStderr();
    Module->AddLogRecord('S', "A", 46000, "01", One, 518, 1);
    Module->AddLogRecord('S', "A", 46001, "02", Two, 518, 1);
    EXPECT_EQ(Module->UnkeptCount(), 2);
    const int32_t lost = Module->KeepAtStop();
    const std::string err = testing::internal::GetCapturedStderr();
    orq::SetFileFaultHook(nullptr);
    EXPECT_EQ(lost, 2);
    EXPECT_EQ(err.find("they wait in TILO_QUEUE.TXT"), std::string::npos) << err;
    EXPECT_NE(err.find("takes no messages now, and TILO_QUEUE.TXT cannot be written either"), std::string::npos)
        << err;
    const std::string head = "tilo: 2 messages could be neither stored in " + tilo::ApplicationFolder() +
                             "TILO_DB.ORQ nor written to " + tilo::ApplicationFolder() +
                             "TILO_QUEUE.TXT at the stop; they follow whole, as records of the queue file:\n";
    const size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    const size_t end = err.find("tilo: end of the 2 messages not kept\n", at);
    ASSERT_NE(end, std::string::npos) << err;
    const std::string records = err.substr(at + head.size(), end - at - head.size());
    EXPECT_NE(records.find(One), std::string::npos);
    EXPECT_NE(records.find(Two), std::string::npos);
    int said = 0;
    for (const std::string& r : Reports)
        said += r == "2 messages could be neither stored in TILO_DB.ORQ nor written to TILO_QUEUE.TXT at the stop: "
                     "they are lost to the log; their texts went to standard error";
    EXPECT_EQ(said, 1) << testing::PrintToString(Reports);
    Module.reset();

    // What standard error kept, as the queue file of the next start: both stored once.
    ASSERT_EQ(::rmdir("TILO_QUEUE.TXT"), 0);
    WriteFile("TILO_QUEUE.TXT", records);
    Make();
    Module->FlushQueue();
    EXPECT_EQ(Serials(), (std::map<std::string, int>{{"01", 1}, {"02", 1}}));
    EXPECT_EQ(TextOf("02"), Two);
}

// Space back before the stop: the stop's try stores what waited in memory; nothing is
// said lost.
TEST_F(DataModuleQueue, AStopAfterTheFaultClearedStoresWhatWaitedInMemory) {
    ASSERT_EQ(::mkdir("TILO_QUEUE.TXT", 0700), 0);
    Make();
    bool full = true;
    orq::SetFileFaultHook([&](orq::TORQFileCall Call, const std::string& File) {
        return full && Call == orq::TORQFileCall::Write && File.find("TILO_DB.ORQ") != std::string::npos ? ENOSPC : 0;
    });
    Module->AddLogRecord('S', "A", 46000, "01", One, 518, 1);
    Module->AddLogRecord('S', "A", 46001, "02", Two, 518, 1);
    full = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Module->KeepAtStop(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    orq::SetFileFaultHook(nullptr);
    EXPECT_EQ(err.find("could be neither stored"), std::string::npos) << err;
    EXPECT_EQ(Serials(), (std::map<std::string, int>{{"01", 1}, {"02", 1}}));
    EXPECT_EQ(Module->QueuedCount(), 0);
    ::rmdir("TILO_QUEUE.TXT");
}

}  // namespace
