// A first start whose default station file is damaged: the station table keeps every
// good line of it, and each line left out, a garbage or missing file, is said both in
// the reports (the system log) and on standard error, where a receiver run as a service
// is watched. The file is the default list of 110 stations, damaged in each case's way.
#include "DataModuleKit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MainTestKit.h"

using namespace tilo_test;

namespace {

// Standard error of this process into a file while it lives; Take gives what was written.
class TStandardError {
public:
    explicit TStandardError(const std::string& File) : FFile(File) {
        std::fflush(stderr);
        FSaved = ::dup(2);
        const int fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~TStandardError() { Restore(); }
    std::string Take() {
        Restore();
        return ReadAll(FFile);
    }

private:
    void Restore() {
        if (FSaved < 0) return;
        std::fflush(stderr);
        ::dup2(FSaved, 2);
        ::close(FSaved);
        FSaved = -1;
    }
    std::string FFile;
    int FSaved = -1;
};

std::vector<std::string> DefaultLines() {
    std::ifstream in(std::string(TILO_SOURCE_DIR) + "/data/TILO_STATIONS.TXT", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& Lines) {
    std::string s;
    for (const std::string& l : Lines) s += l + "\r\n";
    return s;
}

class DamagedStationFile : public DataModuleFixture {};

}  // namespace

TEST_F(DamagedStationFile, AFirstStartKeepsEveryGoodLineAndSaysEachBadOneAndABadFileOnStandardError) {
    const std::vector<std::string> good = DefaultLines();
    ASSERT_EQ(good.size(), 111u);  // VERSION5 and 110 stations
    const std::string bad = "6#518#D#BAD#NOWHERE#XX##abc#1#";
    std::vector<std::string> badLast = good, badInside = good, runTogether = good, wrongVersion = good;
    badLast.push_back(bad);
    badInside.insert(badInside.begin() + 50, "hand typed, not a station");
    runTogether[10] += runTogether[11];
    runTogether.erase(runTogether.begin() + 11);
    wrongVersion[0] = "VERSION4";
    std::string garbage(3000, '\0');
    uint32_t x = 7;
    for (char& c : garbage) x = x * 1103515245u + 12345u, c = char(x >> 16);

    struct TCase {
        const char* Name;
        const char* Bytes;  // nullptr: no file
        std::string Contents;
        int32_t Stations;
        std::vector<std::string> Said;  // on standard error, after "tilo: ", in order
    };
    const std::string defaults = Folder + "/defaults";
    const std::string file = defaults + "/TILO_STATIONS.TXT";
    const std::string incompatible = "not imported, table STATIONS left empty: Import file not compatible with this "
                                     "version of Tilo! You must upgrade to version 5.6 or higher.";
    const TCase cases[] = {
        {"one bad line after 110 good ones", "", Joined(badLast), 110,
         {"default station file " + file + ": line 112 not imported (", "): " + bad,
          "imported 110 stations from " + file + " into STATIONS; 1 line of it named above"}},
        {"a line typed by hand among them", "", Joined(badInside), 110,
         {"default station file " + file + ": line 51 not imported (", "): hand typed, not a station",
          "imported 110 stations from " + file + " into STATIONS; 1 line of it named above"}},
        {"two lines run together", "", Joined(runTogether), 108,
         {"default station file " + file + ": line 11 not imported (34 fields, 17 expected): ",
          "imported 108 stations from " + file + " into STATIONS; 1 line of it named above"}},
        {"garbage", "", garbage, 0, {"default station file " + file + " " + incompatible}},
        {"a bad first line", "", Joined(wrongVersion), 0, {"default station file " + file + " " + incompatible}},
        {"missing", nullptr, "", 0, {"default station file " + file + " not found, table STATIONS left empty"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(defaults);
        std::filesystem::create_directory(defaults);
        for (const char* f : {"TILO_DB.ORQ", "LEX.ORQ"}) std::filesystem::remove(f);
        if (c.Bytes) WriteFile(file, c.Contents);
        tilo::TDataModule1::DefaultDataFolder = defaults;
        Reports.clear();
        std::string err;
        {
            TStandardError capture(Folder + "/err.log");
            Make();
            err = capture.Take();
        }
        EXPECT_EQ(Module->StationTable->RecordCount(), c.Stations);
        std::size_t at = 0;
        for (const std::string& part : c.Said) {
            const std::size_t found = err.find(part, at);
            EXPECT_NE(found, std::string::npos) << "not on standard error: " << part << "\n" << err;
            if (found == std::string::npos) break;
            at = found + part.size();
            // The same line in the reports, the system log's.
            const std::size_t begin = err.rfind("tilo: ", found);
            ASSERT_NE(begin, std::string::npos);
            const std::string line = err.substr(begin + 6, err.find('\n', found) - begin - 6);
            EXPECT_NE(std::find(Reports.begin(), Reports.end(), line), Reports.end()) << line;
        }
        Module.reset();
    }
}
