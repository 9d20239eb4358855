// TCfgFile's matching and placement rules as one table of (file before, operation,
// value read or file after), its messages and its replace-by-rename save; then the
// settings key table: defaults, rejected values with their messages, the writers' key
// order and the numbered lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "QtTestApp.h"
#include "app/CfgFiles.h"
#include "app/Settings.h"

using namespace tilo;

namespace {

// Binary mode keeps every byte as given, so a CR LF text reaches the disk unchanged. The temporary
// stream truncates any earlier file and is closed at the end of the statement, so the bytes are on
// disk before the next read.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file in binary, so CR LF endings survive and a saved file can be compared byte
// for byte.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Puts a CR before each LF: "A\nB\n" becomes "A\r\nB\r\n". A text that already holds "\r\n" would
// come out as "\r\r\n", so the expected files in the table are written with bare LF only.
std::string Crlf(std::string_view lines) {
    std::string out;
    for (char c : lines) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

TEST(CfgFile, MatchingAndPlacementRules) {
    using Op = std::function<std::string(TCfgFile&)>;
    // A case may set both read and after. The write-replaces case checks the value read back from
    // memory and then the saved file.
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        Op op;               // a read returns the value; a write returns ""
        const char* read;    // expected value, or nullptr for a write
        const char* after;   // expected file (lines ending "\n" here, CR LF on disk), or nullptr
    };
    // The default is 1200, so a result of 1200 shows that the key was not found or its value was
    // not an integer.
    const auto freq = [](TCfgFile& f) { return std::to_string(f.ReadInteger("SETTINGS", "FREQ", 1200)); };
    const Case cases[] = {
        {"blanks around the equals sign", "[SETTINGS]\nFREQ = 1000\n", freq, "1000", nullptr},
        {"two lines of one key: the later is read", "[SETTINGS]\nFREQ=1000\nFREQ=1100\n", freq, "1100", nullptr},
        {"section and key in any case", "[settings]\nfreq=900\n", freq, "900", nullptr},
        {"lines read with CR LF", "[SETTINGS]\r\nFREQ=1000\r\n", freq, "1000", nullptr},
        {"a key of another section", "[OPTIONS]\nFREQ=5\n[SETTINGS]\nX=1\n", freq, "1200", nullptr},
        {"the section ends at the next line that begins with [", "[SETTINGS]\n[comment\nFREQ=5\n", freq, "1200",
         nullptr},
        {"not an integer", "[SETTINGS]\nFREQ=12a\n", freq, "1200", nullptr},
        {"missing file", nullptr, freq, "1200", nullptr},
        {"value keeps inner and trailing blanks", "[OPTIONS]\nRX_LAT =  52.5 N \n",
         [](TCfgFile& f) { return f.ReadString("OPTIONS", "RX_LAT", "0"); }, "52.5 N ", nullptr},
        {"a longer key is another key", "[OPTIONS]\nMINLEN_ON=Y\n",
         [](TCfgFile& f) { return f.ReadString("OPTIONS", "MINLEN", "none"); }, "none", nullptr},
        {"MINLEN written after MINLEN_ON", "[OPTIONS]\nMINLEN_ON=Y\nMINLEN=5\n",
         [](TCfgFile& f) { f.WriteInteger("OPTIONS", "MINLEN", 7); return ""; }, nullptr,
         "[OPTIONS]\nMINLEN_ON=Y\nMINLEN=7\n"},
        {"new key before the following section", "[OPTIONS]\nA=1\n[SETTINGS]\nFREQ=1\n",
         [](TCfgFile& f) { f.WriteString("OPTIONS", "B", "2"); return ""; }, nullptr,
         "[OPTIONS]\nA=1\nB=2\n[SETTINGS]\nFREQ=1\n"},
        {"new key before a following header that is the last line", "[OPTIONS]\nA=1\n[SETTINGS]\n",
         [](TCfgFile& f) { f.WriteString("OPTIONS", "B", "2"); return ""; }, nullptr,
         "[OPTIONS]\nA=1\nB=2\n[SETTINGS]\n"},
        {"new key in a section whose header is the last line", "[A]\nX=1\n[OPTIONS]\n",
         [](TCfgFile& f) { f.WriteString("OPTIONS", "B", "2"); return ""; }, nullptr, "[A]\nX=1\n[OPTIONS]\nB=2\n"},
        {"a write replaces the last matching line", "[SETTINGS]\nFREQ=1000\nFREQ = 1100\n",
         [](TCfgFile& f) { f.WriteInteger("SETTINGS", "FREQ", 1300); return std::to_string(f.ReadInteger("SETTINGS", "FREQ", 0)); },
         "1300", "[SETTINGS]\nFREQ=1000\nFREQ=1300\n"},
        {"WriteRaw upper-cases the key", "[OPTIONS]\nnavareas=1\n",
         [](TCfgFile& f) { f.WriteRaw("OPTIONS", "navAreas", "0"); return ""; }, nullptr, "[OPTIONS]\nNAVAREAS=0\n"},
        {"a key in a missing section keeps the caller's letter case", "; Tilo\n\n[A]\nX=1\n",
         [](TCfgFile& f) { f.WriteString("Options", "rx_lat", "5"); return ""; }, nullptr,
         "; Tilo\n\n[A]\nX=1\n[Options]\nRX_LAT=5\n"},
        {"a missing file gets the section", nullptr,
         [](TCfgFile& f) { f.WriteInteger("SETTINGS", "SAMPRATE", 12000); return ""; }, nullptr,
         "[SETTINGS]\nSAMPRATE=12000\n"},
        {"EraseSection of the last section leaves no header", "[A]\nX=1\n[B]\nY=2\n",
         [](TCfgFile& f) { f.EraseSection("b"); return ""; }, nullptr, "[A]\nX=1\n"},
        {"EraseSection of the first section", "[A]\nX=1\n\n[B]\nY=2\n",
         [](TCfgFile& f) { f.EraseSection("A"); return ""; }, nullptr, "[B]\nY=2\n"},
        {"EraseSection of a missing section", "[A]\nX=1\n",
         [](TCfgFile& f) { f.EraseSection("C"); return ""; }, nullptr, "[A]\nX=1\n"},
        {"sections and keys found", "[A]\n[B]\nX=1\nY=2\n[C]\n",
         [](TCfgFile& f) {
             int32_t first = -9, last = -9;
             std::string r;
             for (const char* s : {"A", "b", "C", "D"}) {
                 const bool found = f.FindSection(s, first, last);
                 r += std::string(s) + (found ? ":" + std::to_string(first) + "-" + std::to_string(last) : ":-") + " ";
             }
             return r + std::to_string(f.FindKey("B", "y")) + " " + std::to_string(f.FindKey("B", "Z")) + " " +
                    std::to_string(f.SectionExists("c"));
         },
         "A:1-0 b:2-3 C:5-4 D:- 3 -1 1", nullptr},
    };
    // Each case opens a fresh TCfgFile on the one path. Reads and writes act on the lines in
    // memory, and the file on disk changes only when the case gives an expected file and Save
    // runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tilo_test::TempFolder() + "/Tilo.ini";
        if (c.before) WriteFile(path, c.before);
        TCfgFile file(path);
        const std::string value = c.op(file);
        if (c.read) {
            EXPECT_EQ(value, c.read);
        }
        if (c.after) {
            // Save writes CR LF line endings, which is why the expected text goes through Crlf.
            file.Save();
            EXPECT_EQ(ReadFile(path), Crlf(c.after));
        }
    }
}

// A folder in the file's place makes the constructor throw. A missing file does not: it reads as
// empty, and the failure only comes at Save, when the folder to write into is missing.
TEST(CfgFile, ReportsFilesItCannotReadOrWrite) {
    const std::string dir = tilo_test::TempFolder();
    const std::string asFolder = dir + "/Tilo.ini";
    std::filesystem::create_directory(asFolder);
    try {
        TCfgFile file(asFolder);
        ADD_FAILURE() << "read a folder";
    } catch (const ECfgFileError& e) {
        // The message is compared exactly and must end with the path that failed.
        EXPECT_EQ(e.Message(), "TCfgFile - kan niet openen: " + asFolder);
    }

    const std::string noFolder = dir + "/missing/Tilo.ini";
    TCfgFile file(noFolder);
    file.WriteInteger("SETTINGS", "FREQ", 1000);
    try {
        file.Save();
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const ECfgFileError& e) {
        EXPECT_EQ(e.Message(), "TCfgFile - kan niet schrijven: " + noFolder);
    }

    // The rename over a folder fails after the temporary file was written: it is removed.
    const std::string later = dir + "/later.ini";
    TCfgFile blocked(later);
    blocked.WriteInteger("SETTINGS", "FREQ", 1000);
    // The folder is made after the constructor ran, so the constructor saw no file. Save then
    // fails at the rename onto the folder, not at the read.
    std::filesystem::create_directory(later);
    EXPECT_THROW(blocked.Save(), ECfgFileError);
    // The two entries are the Tilo.ini folder and the later.ini folder. Any temporary file left
    // behind by the failed rename would make the count three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
}

TEST(CfgFile, SaveReplacesTheFileInsteadOfRewritingIt) {
    const std::string dir = tilo_test::TempFolder();
    const std::string path = dir + "/Tilo.ini";
    WriteFile(path, "[SETTINGS]\r\nFREQ=1000\r\n");
    // A hard link gives the file a second name for the same data. A write through the first name
    // that rewrote the data in place would show under both names; a new file renamed over Tilo.ini
    // leaves old.ini holding the old text.
    std::filesystem::create_hard_link(path, dir + "/old.ini");
    TCfgFile file(path);
    file.WriteInteger("SETTINGS", "FREQ", 1100);
    file.Save();
    // A write in place would have changed the old file's other name too.
    EXPECT_EQ(ReadFile(dir + "/old.ini"), "[SETTINGS]\r\nFREQ=1000\r\n");
    EXPECT_EQ(ReadFile(path), "[SETTINGS]\r\nFREQ=1100\r\n");
    // Tilo.ini and old.ini are the only entries, so no temporary file is left after a successful
    // save.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
}

TEST(Settings, EveryKeyTakesItsDefaultFromAnEmptyFile) {
    const std::string path = tilo_test::TempFolder() + "/Tilo.ini";
    WriteFile(path, "");
    const TSettingsFile s(path);
    EXPECT_EQ(s.RxLat().Value, 0.0);
    EXPECT_EQ(s.RxLon().Value, 0.0);
    // The FREQ range depends on the sample rate, so Freq takes the rate it is checked against.
    EXPECT_EQ(s.Freq(11025).Value, 1200);
    EXPECT_EQ(s.CorFac().Value, 1.0);
    EXPECT_FALSE(s.ConfirmDelete().Value);
    EXPECT_EQ(s.MinLen().Value, 0);
    EXPECT_FALSE(s.MinLenOn().Value);
    EXPECT_EQ(s.NavAreas().Value, "111111111111111111111");
    EXPECT_EQ(s.SampRate().Value, 11025);
    EXPECT_EQ(s.PaneHeight().Value, 0);
    // A missing key is no refused value: nothing is said.
    for (const std::string& m : {s.RxLat().Message, s.RxLon().Message, s.Freq(11025).Message, s.CorFac().Message,
                                 s.ConfirmDelete().Message, s.MinLen().Message, s.MinLenOn().Message,
                                 s.NavAreas().Message, s.SampRate().Message, s.PaneHeight().Message})
        EXPECT_EQ(m, "");
    EXPECT_TRUE(s.DoNotLog().empty());
    EXPECT_TRUE(s.UserInfo().empty());
}

// The same key table is read once with every value in range and once with every value out of
// range. Each refused value yields its default and a message naming the key, the value found, the
// allowed range and the value used.
TEST(Settings, StoredValuesAndRejectedOnesWithTheirMessages) {
    const std::string path = tilo_test::TempFolder() + "/Tilo.ini";
    WriteFile(path,
              "[OPTIONS]\nRX_LAT=52.25\nRX_LON=-4.5\nCORFAC=1.00012\nCONFIRM_DELETE= Y \nMINLEN=40\nMINLEN_ON=N\n"
              "NAVAREAS=101010101010101010101\n[SETTINGS]\nFREQ=1000\nSAMPRATE=12000\nSPLITTER=300\n");
    const TSettingsFile good(path);
    EXPECT_EQ(good.RxLat().Value, 52.25);
    EXPECT_EQ(good.RxLon().Value, -4.5);
    EXPECT_EQ(good.CorFac().Value, 1.00012);
    // ReadString keeps trailing blanks, so it is the settings layer that trims " Y " to Y before
    // checking it.
    EXPECT_TRUE(good.ConfirmDelete().Value);  // trimmed
    EXPECT_EQ(good.MinLen().Value, 40);
    EXPECT_FALSE(good.MinLenOn().Value);
    EXPECT_EQ(good.NavAreas().Value, "101010101010101010101");
    EXPECT_EQ(good.Freq(12000).Value, 1000);
    EXPECT_EQ(good.SampRate().Value, 12000);
    // PaneHeight is stored under the key SPLITTER.
    EXPECT_EQ(good.PaneHeight().Value, 300);
    for (const std::string& m : {good.RxLat().Message, good.RxLon().Message, good.Freq(12000).Message,
                                 good.CorFac().Message, good.ConfirmDelete().Message, good.MinLen().Message,
                                 good.MinLenOn().Message, good.NavAreas().Message, good.SampRate().Message,
                                 good.PaneHeight().Message})
        EXPECT_EQ(m, "");

    // Each value breaks one rule: a decimal comma, text where a number belongs, a lower-case y,
    // NAVAREAS one character short of 21, an empty FREQ, and a SPLITTER one above 65535.
    WriteFile(path,
              "[OPTIONS]\nRX_LAT=1,5\nRX_LON=x\nCORFAC=abc\nCONFIRM_DELETE=YES\nMINLEN=ten\nMINLEN_ON=y\n"
              "NAVAREAS=11111111111111111111\n[SETTINGS]\nFREQ=\nSAMPRATE=11024\nSPLITTER=65536\n");
    const TSettingsFile bad(path);
    struct Refused {
        const std::string Message;
        const char* Want;
    };
    // The expected messages are matched character for character, spelling and letter case
    // included. Any edit to the message text has to be made in both places.
    const Refused refused[] = {
        {bad.RxLat().Message, "iilegal value for RX_LAT in tilo.ini, RX_LAT set to 0! RX_LAT=1,5 (allowed: -90 to 90); 0 used"},
        {bad.RxLon().Message, "iilegal value for RX_LON in tilo.ini, RX_LON set to 0! RX_LON=x (allowed: -180 to 180); 0 used"},
        {bad.CorFac().Message,
         "Illegal value for CorFac in Tilo.ini, default 1.000 set! CORFAC=abc (allowed: 0.975 to 1.025); 1.0000 used"},
        {bad.ConfirmDelete().Message, "Illegal value in Tilo.ini: CONFIRM_DELETE=YES (allowed: Y or N); N used"},
        {bad.MinLen().Message, "Illegal value in Tilo.ini: MINLEN=ten (allowed: 0 or more characters); 0 used"},
        {bad.MinLenOn().Message, "Illegal value in Tilo.ini: MINLEN_ON=y (allowed: Y or N); N used"},
        {bad.NavAreas().Message,
         "Illegal value in Tilo.ini: NAVAREAS=11111111111111111111 (allowed: 21 characters, one for each NAVAREA); "
         "111111111111111111111 used"},
        {bad.Freq(11025).Message,
         "Illegal value in Tilo.ini: FREQ= (allowed: 251 to 2505 Hz at 11025 samples per second); 1200 used"},
        {bad.SampRate().Message,
         "SAMPLE RATE AS FOUND IN TILO.INI NOT ALLOWED, USING DEFAULTS! SAMPRATE=11024 (allowed: 11025 or 12000); "
         "11025 used"},
        {bad.PaneHeight().Message, "Illegal value in Tilo.ini: SPLITTER=65536 (allowed: 0 to 65535 pixels); 0 used"},
    };
    // Every message must be what its row gives, and the checks below show that each refused value
    // falls back to its default.
    for (const Refused& r : refused) EXPECT_EQ(r.Message, r.Want);
    EXPECT_EQ(bad.RxLat().Value, 0.0);
    EXPECT_EQ(bad.RxLon().Value, 0.0);
    EXPECT_EQ(bad.CorFac().Value, 1.0);
    EXPECT_FALSE(bad.ConfirmDelete().Value);
    EXPECT_EQ(bad.MinLen().Value, 0);
    EXPECT_FALSE(bad.MinLenOn().Value);
    EXPECT_EQ(bad.NavAreas().Value, "111111111111111111111");
    EXPECT_EQ(bad.Freq(11025).Value, 1200);
    EXPECT_EQ(bad.SampRate().Value, 11025);
    EXPECT_EQ(bad.PaneHeight().Value, 0);

    // The edges of each range are in it; a hair beyond is out; not a number is never in.
    struct Edge {
        const char* Ini;
        bool Kept;
    };
    // Each edge file sets a single key. FREQ=99999999999 lies beyond a 32-bit integer and must be
    // refused rather than wrap into the range. "FREQ = 1000" checks that blanks around the equals
    // sign still count as a valid value.
    const Edge edges[] = {
        {"[OPTIONS]\nRX_LAT=90\n", true},          {"[OPTIONS]\nRX_LAT=-90.01\n", false},
        {"[OPTIONS]\nRX_LAT=nan\n", false},        {"[OPTIONS]\nRX_LON=-180\n", true},
        {"[OPTIONS]\nRX_LON=180.5\n", false},      {"[OPTIONS]\nRX_LON=inf\n", false},
        {"[OPTIONS]\nCORFAC=0.975\n", true},       {"[OPTIONS]\nCORFAC=1.025\n", true},
        {"[OPTIONS]\nCORFAC=1.0251\n", false},     {"[OPTIONS]\nCORFAC=0\n", false},
        {"[OPTIONS]\nMINLEN=0\n", true},           {"[OPTIONS]\nMINLEN=-1\n", false},
        {"[SETTINGS]\nFREQ=251\n", true},          {"[SETTINGS]\nFREQ=250\n", false},
        {"[SETTINGS]\nFREQ=2505\n", true},         {"[SETTINGS]\nFREQ=2506\n", false},
        {"[SETTINGS]\nFREQ = 1000\n", true},       {"[SETTINGS]\nFREQ=99999999999\n", false},
        {"[SETTINGS]\nSPLITTER=0\n", true},        {"[SETTINGS]\nSPLITTER=65535\n", true},
        {"[SETTINGS]\nSAMPRATE=abc\n", false},
    };
    for (const Edge& e : edges) {
        WriteFile(path, e.Ini);
        const TSettingsFile s(path);
        // The joined messages are empty only when every one of these keys was accepted.
        // ConfirmDelete, MinLenOn and NavAreas are left out because no edge file sets them.
        const std::string said = s.RxLat().Message + s.RxLon().Message + s.CorFac().Message + s.MinLen().Message +
                                 s.Freq(11025).Message + s.PaneHeight().Message + s.SampRate().Message;
        EXPECT_EQ(said.empty(), e.Kept) << e.Ini << said;
    }
    // At 12000 samples per second the spectrum reaches 3000 Hz: 2749 is a tuning there.
    WriteFile(path, "[SETTINGS]\nFREQ=2749\n");
    // At 12000 samples per second FREQ=2749 is kept. At 11025 the same value is above 2505, so the
    // default 1200 is used.
    EXPECT_EQ(TSettingsFile(path).Freq(12000).Value, 2749);
    EXPECT_EQ(TSettingsFile(path).Freq(11025).Value, 1200);
}

// The file starts with old DO_NOT_LOG and USER_INFO lists. The expected file shows that
// WriteOptions replaces both lists whole (2=older and 0=gone are gone) while they keep their
// place. OPTIONS, a missing section, comes first in the expected file, with CORFAC and NAVAREAS
// added after the option keys, and SETTINGS follows the lists.
TEST(Settings, WritersKeepTheirKeyOrderAndListsRoundTrip) {
    const std::string path = tilo_test::TempFolder() + "/Tilo.ini";
    WriteFile(path, "[DO_NOT_LOG]\n1=old\n2=older\n[USER_INFO]\n0=gone\n");
    TSettingsFile s(path);
    TOptionsSettings o;
    o.RxLat = "52.25";
    o.RxLon = "-4.5";
    o.MinLen = 40;
    o.MinLenOn = true;
    o.ConfirmDelete = false;
    // DO_NOT_LOG is numbered from 1 and USER_INFO from 0, as both the expected file and the reads
    // below show.
    o.DoNotLog = {"518 1A NIT,NOR"};
    o.UserInfo = {"J. Smith", "", "Receiver: R-1000"};
    s.WriteOptions(o);
    // WriteShutdown writes the tuning and the sample rate as FREQ and SAMPRATE in SETTINGS.
    s.WriteShutdown(1210, 12000);
    s.WriteCorFac("1.00012");
    s.WriteNavAreas("000000000000000000001");
    s.Save();
    EXPECT_EQ(ReadFile(path), Crlf("[OPTIONS]\nRX_LAT=52.25\nRX_LON=-4.5\nMINLEN=40\nMINLEN_ON=Y\nCONFIRM_DELETE=N\n"
                                   "CORFAC=1.00012\nNAVAREAS=000000000000000000001\n"
                                   "[DO_NOT_LOG]\n1=518 1A NIT,NOR\n[USER_INFO]\n0=J. Smith\n1=\n2=Receiver: R-1000\n"
                                   "[SETTINGS]\nFREQ=1210\nSAMPRATE=12000\n"));
    const TSettingsFile back(path);
    EXPECT_EQ(back.DoNotLog(), o.DoNotLog);
    // An empty memo line in the middle keeps the lines after it.
    EXPECT_EQ(back.UserInfo(), o.UserInfo);
}

// DO_NOT_LOG stops at the empty 3=, so D under key 4 is never read. USER_INFO goes on past empty
// values but stops at the missing key 1, so c under key 2 is lost.
TEST(Settings, DoNotLogStopsAtTheFirstEmptyOrMissingKey) {
    const std::string path = tilo_test::TempFolder() + "/Tilo.ini";
    WriteFile(path, "[DO_NOT_LOG]\n1=A\n2=B\n3=\n4=D\n[USER_INFO]\n0=a\n2=c\n");
    const TSettingsFile s(path);
    EXPECT_EQ(s.DoNotLog(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(s.UserInfo(), (std::vector<std::string>{"a"}));
}
