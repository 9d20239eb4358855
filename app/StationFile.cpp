// The station file's writer and reader. The export is built whole in memory, checked,
// and replaces the target whole (FileReplace.h), so that a failure at any step leaves
// the previous file whole. The import reads the whole file before it changes anything.
#include "app/StationFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/MesUtilD4.h"
#include "app/UCommon.h"
#include "platform/FileReplace.h"

namespace tilo {

namespace {

// A bare CR separates a message's headline from its detail in every result text built here.
const std::string CR = "\r";

std::string SaveFailure(const std::string& Reason) {
    return "error while saving export file" + CR + "System reports: " + Reason;
}

std::string StationLineForMessage(const TStationRecord& S) {
    std::string line = FormatStationLine(S[sfFreq], S[sfNavArea], S[sfIdLetter], S[sfCallSign], S[sfLocation],
                                         S[sfCountryCode]);
    // The field that stopped the export may hold a line break, so breaks become spaces and the
    // station stays on one line of the message.
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    return line;
}

// The fields of a file line: each ends in "#", and text after the last "#" is one more.
std::size_t FieldCount(const std::string& Line) {
    std::size_t n = 0;
    for (const char c : Line) n += c == '#';
    // For example, "A#B#" has 2 fields, "A#B" has 1 + 1 = 2, and an empty line counts as 1.
    return n + (Line.empty() || Line.back() != '#' ? 1 : 0);
}

// A line or a reason as a report shows it: on one line, cut when long.
std::string Shown(const std::string& Text) {
    constexpr std::size_t Longest = 120;
    // With Longest 120, a 200-character line shows its first 120 characters and "...". Tabs and
    // other control characters become spaces, so each Problems entry stays on one line.
    std::string s = Text.size() > Longest ? Text.substr(0, Longest) + "..." : Text;
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return s;
}

}  // namespace

std::string FormatStationFileLine(const TStationRecord& Station) {
    std::string line;
    // Every field, the last one included, is followed by '#', so 17 fields give 17 '#'. Nothing is
    // escaped; WriteStationFile refuses such fields before it calls this.
    for (const std::string& field : Station.Fields) line += field + "#";
    return line;
}

TStationFileResult WriteStationFile(const std::string& FileName, TStationSource& Source) {
    // The whole file builds up in this string, so nothing touches the disk until every station has
    // passed the checks below.
    std::string text = std::string(StationFileVersion) + "\r\n";
    TStationRecord station;
    while (Source.NextStation(station)) {
        for (int32_t f = 0; f < StationFieldCount; ++f) {
            const std::string& value = station.Fields[f];
            // '#' is tested first, so a field holding both '#' and a line break is reported as
            // holding '#'. The first bad field ends the export before ReplaceWholeFile runs, which
            // leaves the old file as it was.
            const char* what = value.find('#') != std::string::npos ? "holds '#'"
                               : value.find_first_of("\r\n") != std::string::npos ? "holds a line break"
                                                                                   : nullptr;
            if (what) {
                return {false, SaveFailure("station " + StationLineForMessage(station) + ": field " +
                                           StationFieldNames[f] + " " + what)};
            }
        }
        text += FormatStationFileLine(station) + "\r\n";
    }

    // A nonzero return is an error code, and it is turned into the reason text.
    if (const int error = ReplaceWholeFile(FileName, text)) return {false, SaveFailure(std::strerror(error))};
    return {true, "station data succesfully exported to: " + CR + FileName};
}

void ImportStationLine(const std::string& Line, TStationStore& Store, bool ImportKeywords) {
    std::string rest = Line;
    TStationRecord s;
    // Each of the 17 fields, in file order, takes its token from the front of rest.
    for (std::string& field : s.Fields) SplitToken(rest, '#', field);
    const bool found = Store.LocateStation(s[sfNavArea], s[sfFreq], s[sfIdLetter], s[sfCallSign]);
    if (found) {
        Store.EditStation();
    } else {
        Store.AppendStation();
    }
    try {
        // A located station already matches on NAVAREA, FREQ, IDLETTER and CALLSIGN, so setting
        // starts at LOCATION. Without ImportKeywords it keeps its own IDTEXT and UNIQUEID.
        const int32_t first = found ? sfLocation : sfNavArea;
        for (int32_t f = first; f < StationFieldCount; ++f) {
            if (found && !ImportKeywords && (f == sfIdText || f == sfUniqueId)) continue;
            Store.SetField(TStationField(f), s.Fields[f]);
        }
        Store.PostStation();
    } catch (...) {
        // A half-set record must not wait in the table for the next post.
        Store.CancelStation();
        // Rethrown so that ReadStationFile names this line in Problems.
        throw;
    }
    if (!found) Store.ProcessMessages();
}

TStationFileResult ReadStationFile(const std::string& FileName, TStationStore& Store, bool ImportKeywords) {
    const auto openFailure = [](int Err) {
        return TStationFileResult{false, "error while opening file" + CR + "System reports: " + std::strerror(Err)};
    };
    // O_NONBLOCK lets a named pipe open without waiting for a writer, and the fstat check below
    // then refuses it.
    const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return openFailure(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A folder reports EISDIR. Anything else that is not a regular file, and a failed fstat
        // (st stays zeroed), reports EINVAL.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return openFailure(err);
    }
    std::string text;
    char buffer[65536];
    // The whole file is read before the store is touched, so a read error imports nothing. A read
    // interrupted by a signal is retried.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return openFailure(err);
        }
        if (n == 0) break;
        text.append(buffer, std::size_t(n));
    }
    ::close(fd);

    // Lines end in CR LF, LF or CR, as a text list reads them.
    std::vector<std::string> lines;
    // For example, "A\r\nB\rC\n" gives "A", "B", "C". A final line end adds no empty line, while
    // "\n\r" counts as two line ends with an empty line between them.
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
        if (text[end] == '\r' && at < text.size() && text[at] == '\n') ++at;
    }

    // An empty file has no lines and gets the same refusal. The comparison is exact, so "VERSION5
    // " with a trailing space is refused.
    if (lines.empty() || lines[0] != StationFileVersion) {
        return {false, "Import file not compatible with this version of Tilo!" + CR +
                           " You must upgrade to version 5.6 or higher."};
    }
    TStationFileResult result(true, "station data succesfully imported from: " + CR + FileName);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const std::string where = "line " + std::to_string(i + 1);
        const std::size_t fields = FieldCount(line);
        // A line with too many fields never reaches the store. One with too few is imported and
        // reported afterwards.
        if (fields > StationFieldCount) {
            result.Problems.push_back(where + " not imported (" + std::to_string(fields) + " fields, " +
                                      std::to_string(int32_t(StationFieldCount)) + " expected): " + Shown(line));
            continue;
        }
        try {
            ImportStationLine(line, Store, ImportKeywords);
        } catch (const std::exception& e) {
            result.Problems.push_back(where + " not imported (" + Shown(e.what()) + "): " + Shown(line));
            continue;
        } catch (...) {
            result.Problems.push_back(where + " not imported: " + Shown(line));
            continue;
        }
        // Lines with missing fields count as imported too.
        ++result.Imported;
        if (fields < StationFieldCount)
            result.Problems.push_back(where + " has " + std::to_string(fields) + " of " +
                                      std::to_string(int32_t(StationFieldCount)) + " fields, the rest left empty: " +
                                      Shown(line));
    }
    return result;
}

}  // namespace tilo
