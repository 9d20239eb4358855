// The station file: the export against lines written by hand from its layout, export
// and import back, the version check, keyword lists kept or taken, short lines, a
// failing station, refused field texts, and the failure texts for files that cannot be
// read or written. The station table is an in-memory store that, like the data module's,
// refuses LAT and LON texts that are not numbers.
#include "app/StationFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "QtTestApp.h"
#include "classlib/SysUtils.h"

namespace {

using namespace tilo;

// Puts each given text into Fields from index 0 upward and leaves the later fields as a default
// record has them, so Station({"3", "518", "Z"}) fills only the first three; the short-line tests
// compare against records built this way.
TStationRecord Station(std::initializer_list<std::string> Fields) {
    TStationRecord s;
    std::size_t i = 0;
    for (const std::string& f : Fields) s.Fields[i++] = f;
    return s;
}

// A station with all 17 fields filled, its keyword field holding a comma but no '#'; NitonLine
// below is the line the export must write for it.
const TStationRecord Niton = Station({"1", "518", "E", "GBA", "NITON", "GB", "UNITED KINGDOM", "50.5", "-1.25",
                                      "00:40", "04:40", "08:40", "12:40", "16:40", "20:40", "A,B", "SOLENT"});
// Only the first ten fields are given and the seventh is empty, so its file line carries "##" for
// the gap and eight '#' after "01:20": one ending the time and seven ending the empty T2 to T6,
// IDTEXT and UNIQUEID.
const TStationRecord Corsen = Station({"2", "490", "A", "FFC", "CROSS CORSEN", "F", "", "48.5", "-5", "01:20"});

// One in-memory table serves both directions: the export reads it through NextStation, and the
// import locates, edits or appends through the store calls, with each edit held in a pending copy
// until PostStation or CancelStation.
class TMemoryStations : public TStationSource, public TStationStore {
public:
    std::vector<TStationRecord> Table;
    // Cancels counts CancelStation calls; Served counts ProcessMessages calls, which the import
    // tests expect once per appended station.
    int Cancels = 0, Served = 0;

    // Source.
    bool NextStation(TStationRecord& S) override {
        // FNext only moves forward, so one object yields its table a single time; the second
        // export below assigns a fresh object to start again.
        if (FNext >= Table.size()) return false;
        S = Table[FNext++];
        return true;
    }
    // Store.
    bool LocateStation(const std::string& NavArea, const std::string& Freq, const std::string& IdLetter,
                       const std::string& CallSign) override {
        // The key is NAVAREA, frequency, id letter and call sign only, so a station whose location
        // changed is still found; the first match wins and FCurrent keeps its index for
        // EditStation.
        for (std::size_t i = 0; i < Table.size(); ++i) {
            const TStationRecord& s = Table[i];
            if (s[sfNavArea] == NavArea && s[sfFreq] == Freq && s[sfIdLetter] == IdLetter && s[sfCallSign] == CallSign) {
                FCurrent = i;
                return true;
            }
        }
        return false;
    }
    // Edits the last located station; after a failed LocateStation, FCurrent still holds the
    // previous match (0 at first).
    void EditStation() override { Begin(FCurrent); }
    // Starting at Table.size() is what PostStation reads as an append.
    void AppendStation() override { Begin(Table.size()); }
    void SetField(TStationField F, const std::string& Text) override {
        // Every field write must fall between a Begin and a Post or Cancel.
        EXPECT_TRUE(FPending);
        // As in the data module, a non-empty LAT or LON must convert as a whole: "abc" throws, and
        // so does "1.5x", because from_chars stops before its end; the exception text is the
        // reason the import reports.
        if ((F == sfLat || F == sfLon) && !Text.empty()) {
            double v = 0;
            const auto r = std::from_chars(Text.data(), Text.data() + Text.size(), v);
            if (r.ec != std::errc() || r.ptr != Text.data() + Text.size())
                throw classlib::EConvertError("'" + Text + "' is not a valid floating point value");
        }
        // Only the pending copy changes; Table stays as it was until PostStation.
        FRecord[F] = Text;
    }
    void PostStation() override {
        ASSERT_TRUE(FPending);
        // A target index equal to the table's size appends; any smaller one overwrites that
        // station.
        if (FAt == Table.size()) {
            Table.push_back(FRecord);
        } else {
            Table[FAt] = FRecord;
        }
        FPending = false;
    }
    // Dropping the pending copy leaves Table untouched, so a station that failed half-way leaves
    // no trace.
    void CancelStation() override {
        ++Cancels;
        FPending = false;
    }
    void ProcessMessages() override { ++Served; }
    // Lets a test check that no edit was left open after an import.
    bool Pending() const { return FPending; }

private:
    // Starts from a copy of the existing station, or from an empty record for an append; a Begin
    // while another edit is still open fails the test.
    void Begin(std::size_t At) {
        EXPECT_FALSE(FPending) << "a record is still being edited";
        FAt = At;
        FRecord = At < Table.size() ? Table[At] : TStationRecord{};
        FPending = true;
    }
    // FNext is the export cursor, FCurrent the last located station and FAt where the pending edit
    // will land.
    std::size_t FNext = 0, FCurrent = 0, FAt = 0;
    TStationRecord FRecord;
    bool FPending = false;
};

// Binary mode, so "\r\n" and lone '\r' are compared byte for byte.
std::string ReadBytes(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& Path, const std::string& Bytes) {
    std::ofstream(Path, std::ios::binary) << Bytes;
}

std::string FileIn(const std::string& Folder) { return Folder + "/" + StationFileName; }

// Each of the 17 fields is followed by '#', in record order.
const std::string NitonLine =
    "1#518#E#GBA#NITON#GB#UNITED KINGDOM#50.5#-1.25#00:40#04:40#08:40#12:40#16:40#20:40#A,B#SOLENT#";
const std::string CorsenLine = "2#490#A#FFC#CROSS CORSEN#F##48.5#-5#01:20########";

TEST(StationFile, ExportWritesTheVersionLineAndOneLineAStation) {
    const std::string name = FileIn(tilo_test::TempFolder());
    TMemoryStations db;
    db.Table = {Niton, Corsen};
    const TStationFileResult r = WriteStationFile(name, db);
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Text, "station data succesfully exported to: \r" + name);
    EXPECT_EQ(ReadBytes(name), "VERSION5\r\n" + NitonLine + "\r\n" + CorsenLine + "\r\n");
    // Nothing but the file itself is left in the folder.
    int entries = 0;
    // A count of one shows the export left no temporary file beside the station file.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(std::filesystem::path(name).parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(StationFile, ExportThenImportGivesEveryFieldBack) {
    const std::string name = FileIn(tilo_test::TempFolder());
    TMemoryStations from;
    // The third station has only three fields, so the round trip must also bring back its 14 empty
    // ones.
    from.Table = {Niton, Corsen, Station({"3", "518", "Z"})};
    ASSERT_TRUE(WriteStationFile(name, from).Ok);
    TMemoryStations to;
    const TStationFileResult r = ReadStationFile(name, to, false);
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Text, "station data succesfully imported from: \r" + name);
    ASSERT_EQ(to.Table.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(to.Table[i].Fields, from.Table[i].Fields) << i;
    EXPECT_EQ(to.Served, 3);  // after each appended station
}

TEST(StationFile, ImportOfAnExistingStationKeepsOrTakesItsKeywords) {
    TStationRecord mine = Niton;
    mine[sfLocation] = "OLD NAME";
    mine[sfIdText] = "MY,OWN";
    mine[sfUniqueId] = "LISTS";
    for (const bool importKeywords : {false, true}) {
        SCOPED_TRACE(importKeywords);
        TMemoryStations db;
        db.Table = {mine};
        ImportStationLine(NitonLine, db, importKeywords);
        // CorsenLine without its last two '#' ends after the fifth empty time field, so appending
        // "K1,K2#U1#" gives Corsen with keyword lists.
        ImportStationLine(CorsenLine.substr(0, CorsenLine.size() - 2) + "K1,K2#U1#", db, importKeywords);
        ASSERT_EQ(db.Table.size(), 2u);
        EXPECT_EQ(db.Table[0][sfLocation], "NITON");
        EXPECT_EQ(db.Table[0][sfT6], "20:40");
        EXPECT_EQ(db.Table[0][sfIdText], importKeywords ? "A,B" : "MY,OWN");
        EXPECT_EQ(db.Table[0][sfUniqueId], importKeywords ? "SOLENT" : "LISTS");
        // A new station takes the file's lists whatever the choice.
        EXPECT_EQ(db.Table[1][sfIdText], "K1,K2");
        EXPECT_EQ(db.Table[1][sfUniqueId], "U1");
        // Editing the existing station serves no events; only the Corsen append does.
        EXPECT_EQ(db.Served, 1);  // only the append serves events
    }
}

TEST(StationFile, ShortLinesLeaveTheMissingFieldsEmpty) {
    TMemoryStations db;
    TStationRecord old = Station({"4", "518", "B", "XYZ", "PLACE", "CC", "LAND", "10", "20", "01:00", "", "", "", "", "",
                                  "KW", "UID"});
    db.Table = {old};
    ImportStationLine("5#518#C#ABC#SHORT", db, true);  // new, no ending "#"
    // With importKeywords true, even the keyword fields are taken from the line, so they are
    // emptied as well.
    ImportStationLine("4#518#B#XYZ#", db, true);        // existing: every later field emptied
    ASSERT_EQ(db.Table.size(), 2u);
    EXPECT_EQ(db.Table[1].Fields, Station({"5", "518", "C", "ABC", "SHORT"}).Fields);
    EXPECT_EQ(db.Table[0].Fields, Station({"4", "518", "B", "XYZ"}).Fields);
}

// One bad line costs only itself, wherever it stands: every other line is imported and
// the bad one is named with its number, the reason and its text; a line taken with gaps
// is named too.
TEST(StationFile, EachBadLineIsLeftOutAndNamedAndEveryGoodLineIsImported) {
    const std::string name = FileIn(tilo_test::TempFolder());
    const std::string badLat = "6#518#D#BAD#NOWHERE#XX##abc#1#";
    // Two 17-field lines joined give 34 fields; the problem text shows the first 120 characters
    // followed by "...".
    const std::string runTogether = NitonLine + CorsenLine;  // a line end lost
    // Nine filled fields, six empty times, then K, U and "more", which makes 18.
    const std::string extraField = "7#518#F#EXTRA#PLACE#YY#LAND#1#1#######K#U#more#";
    struct TCase {
        const char* Name;
        std::vector<std::string> Lines;  // after VERSION5
        std::vector<std::string> Kept;   // call signs, in table order
        std::vector<std::string> Problems;
    };
    const std::vector<TCase> cases = {
        {"a value that does not convert, last",
         {NitonLine, CorsenLine, badLat},
         {"GBA", "FFC"},
         {"line 4 not imported ('abc' is not a valid floating point value): " + badLat}},
        {"the same first, before good lines",
         {badLat, NitonLine, CorsenLine},
         {"GBA", "FFC"},
         {"line 2 not imported ('abc' is not a valid floating point value): " + badLat}},
        {"two lines run together and a field too many, between good ones",
         {NitonLine, runTogether, extraField, CorsenLine},
         {"GBA", "FFC"},
         {"line 3 not imported (34 fields, 17 expected): " + runTogether.substr(0, 120) + "...",
          "line 4 not imported (18 fields, 17 expected): " + extraField}},
        {"a line cut short is taken with its gaps named",
         {"5#518#C#ABC#SHORT", NitonLine},
         {"ABC", "GBA"},
         {"line 2 has 5 of 17 fields, the rest left empty: 5#518#C#ABC#SHORT"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string bytes = "VERSION5\r\n";
        for (const std::string& l : c.Lines) bytes += l + "\r\n";
        WriteBytes(name, bytes);
        TMemoryStations db;
        const TStationFileResult r = ReadStationFile(name, db, false);
        // Ok stays true when single lines fail; they are reported only in Problems.
        EXPECT_TRUE(r.Ok);
        EXPECT_EQ(r.Text, "station data succesfully imported from: \r" + name);
        std::vector<std::string> kept;
        for (const TStationRecord& s : db.Table) kept.push_back(s[sfCallSign]);
        EXPECT_EQ(kept, c.Kept);
        EXPECT_EQ(r.Imported, int32_t(c.Kept.size()));
        EXPECT_EQ(r.Problems, c.Problems);
        // A station that failed half-way was cancelled, never left pending.
        EXPECT_FALSE(db.Pending());
    }
}

// A named pipe under the file's name is refused at once, never waited on.
TEST(StationFile, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
    const std::string name = FileIn(tilo_test::TempFolder());
    // A FIFO under the file's name; the read must return the EINVAL text rather than wait for a
    // writer.
    ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    TMemoryStations db;
    const TStationFileResult r = ReadStationFile(name, db, true);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Text, "error while opening file\rSystem reports: " + std::string(std::strerror(EINVAL)));
    EXPECT_TRUE(db.Table.empty());
}

TEST(StationFile, ImportRefusesAnotherVersionOrAMissingFileAndChangesNothing) {
    const std::string folder = tilo_test::TempFolder();
    const std::string name = FileIn(folder);
    const std::string incompatible =
        "Import file not compatible with this version of Tilo!\r You must upgrade to version 5.6 or higher.";
    // The first line must be exactly VERSION5: an older number, an empty file, a leading space and
    // a trailing space are all refused before any station is touched.
    for (const std::string& bytes : std::vector<std::string>{"VERSION4\r\n" + NitonLine + "\r\n", "", " VERSION5\r\n",
                                     "VERSION5 \r\n" + NitonLine + "\r\n"}) {
        WriteBytes(name, bytes);
        TMemoryStations db;
        db.Table = {Corsen};
        const TStationFileResult r = ReadStationFile(name, db, true);
        EXPECT_FALSE(r.Ok);
        EXPECT_EQ(r.Text, incompatible);
        ASSERT_EQ(db.Table.size(), 1u);
        EXPECT_EQ(db.Table[0].Fields, Corsen.Fields);
    }
    TMemoryStations db;
    const TStationFileResult r = ReadStationFile(folder + "/absent/" + StationFileName, db, true);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Text, "error while opening file\rSystem reports: No such file or directory");
}

TEST(StationFile, ImportSkipsBlankLinesAndReadsAnyLineEnd) {
    const std::string name = FileIn(tilo_test::TempFolder());
    // A lone '\n', "\r\n" and a lone '\r' each end a line; empty and blank-only lines are skipped.
    WriteBytes(name, "VERSION5\n" + NitonLine + "\r\n\r\n   \n" + CorsenLine + "\r" + "3#518#Z#" + "\r\n\r\n");
    TMemoryStations db;
    ASSERT_TRUE(ReadStationFile(name, db, true).Ok);
    ASSERT_EQ(db.Table.size(), 3u);
    EXPECT_EQ(db.Table[0].Fields, Niton.Fields);
    EXPECT_EQ(db.Table[1].Fields, Corsen.Fields);
    EXPECT_EQ(db.Table[2].Fields, Station({"3", "518", "Z"}).Fields);
}

TEST(StationFile, ExportRefusesFieldsTheFileCannotCarryAndKeepsThePreviousFile) {
    const std::string folder = tilo_test::TempFolder();
    const std::string name = FileIn(folder);
    WriteBytes(name, "previous\r\n");
    struct TCase {
        TStationField Field;
        std::string Value, Reason;
    };
    // A '#' or a line break in any field would split its line on import, so the export refuses the
    // whole file.
    const std::vector<TCase> cases = {
        {sfIdText, "A#B", "field IDTEXT holds '#'"},
        {sfLocation, "NI#TON", "field LOCATION holds '#'"},
        {sfCountry, "UNITED\r\nKINGDOM", "field COUNTRY holds a line break"},
        {sfUniqueId, "X\nY", "field UNIQUEID holds a line break"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Reason);
        TMemoryStations db;
        TStationRecord bad = Niton;
        bad[c.Field] = c.Value;
        // Corsen is valid and comes first, so the refusal comes after a good station was already
        // handled, yet the previous file must stay byte for byte.
        db.Table = {Corsen, bad};
        const TStationFileResult r = WriteStationFile(name, db);
        EXPECT_FALSE(r.Ok);
        // The station is named as frequency, NAVAREA with id letter, call sign, then location and
        // country, e.g. "518 1E GBA NITON,GB".
        const std::string location = c.Field == sfLocation ? c.Value : "NITON";
        EXPECT_EQ(r.Text, "error while saving export file\rSystem reports: station 518 1E GBA " + location + ",GB: " +
                              c.Reason);
        EXPECT_EQ(ReadBytes(name), "previous\r\n");
    }
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(StationFile, ExportIntoAFolderThatCannotTakeItReportsTheSystemsReason) {
    const std::string folder = tilo_test::TempFolder();
    TMemoryStations db;
    db.Table = {Niton};
    TStationFileResult r = WriteStationFile(folder + "/absent/" + StationFileName, db);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Text, "error while saving export file\rSystem reports: No such file or directory");
    // A folder standing where the file should be: the rename fails, the temporary goes.
    std::filesystem::create_directory(FileIn(folder));
    // A non-empty folder under the final name makes the closing rename fail; only the prefix is
    // checked because the reason comes from the system.
    std::filesystem::create_directory(FileIn(folder) + "/inside");
    // A fresh object restarts the NextStation cursor, which the first export may have moved.
    db = TMemoryStations();
    db.Table = {Niton};
    r = WriteStationFile(FileIn(folder), db);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Text.rfind("error while saving export file\rSystem reports: ", 0), 0u) << r.Text;
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
    // One entry, the folder in the file's place, shows the temporary was removed after the failed
    // rename.
    EXPECT_EQ(entries, 1);
}

}  // namespace
