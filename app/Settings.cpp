/*
 * Reads and writes the receiver's Tilo.ini through TCfgFile. Each reader returns a TSettingRead
 * holding a value and a message. A missing key gives the default with an empty message. Text that
 * fails to parse or falls outside its range gives the default with a Refusal line naming the key,
 * the text found, what is allowed and what is used instead. Lists are stored as numbered keys and
 * read back until a key is missing or, for DoNotLog, empty. SetAsideUnreadableSettings can rename
 * a file holding control bytes and write a fresh one in its place.
 */
#include "app/Settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "app/MesUtilD4.h"
#include "classlib/NumConv.h"
#include "decoder/UCommon.h"

namespace tilo {

namespace {

constexpr char SOptions[] = "OPTIONS";
constexpr char SSettings[] = "SETTINGS";
constexpr char SDoNotLog[] = "DO_NOT_LOG";
constexpr char SUserInfo[] = "USER_INFO";

// Strips every byte at or below space, so tabs and line ends go too; an all-blank string gives an
// empty one.
std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// The text stored for Key, leading blanks removed; false when the section holds no such
// key (the default is then taken in silence).
bool Stored(const TCfgFile& F, const char* Section, const char* Key, std::string& Text) {
    // A key that is present with an empty value still counts as stored, and is then refused by the
    // parse.
    if (F.FindKey(Section, Key) < 0) return false;
    Text = F.ReadString(Section, Key, "");
    return true;
}

// What a refused value says: the receiver's own words for the key (Head; a general
// line when it has none), then the key with the text found, what is allowed and what is
// used instead. A long text is cut: a damaged file may hold anything on the line.
std::string Refusal(const std::string& Head, const char* Key, const std::string& Found, const std::string& Allowed,
                    const std::string& Used) {
    constexpr std::size_t Longest = 40;
    std::string shown = Trim(Found);
    // Example: a 50-character text shows its first 40 characters followed by "...".
    if (shown.size() > Longest) shown = shown.substr(0, Longest) + "...";
    const std::string detail = std::string(Key) + "=" + shown + " (allowed: " + Allowed + "); " + Used + " used";
    return Head.empty() ? "Illegal value in Tilo.ini: " + detail : Head + " " + detail;
}

std::string RangeText(double Low, double High) {
    return classlib::FloatToStr(Low) + " to " + classlib::FloatToStr(High);
}

// Both bounds are inclusive: with -90 to 90, 90 passes, while 90.5 gives the default and a
// refusal.
TSettingRead<double> ReadReal(const TCfgFile& F, const char* Section, const char* Key, double Default, double Low,
                              double High, const std::string& Head, const std::string& Used) {
    std::string text;
    if (!Stored(F, Section, Key, text)) return {Default, ""};
    double v;
    // NaN fails both comparisons.
    if (classlib::TryStrToFloat(text, v) && v >= Low && v <= High) return {v, ""};
    return {Default, Refusal(Head, Key, text, RangeText(Low, High), Used)};
}

TSettingRead<int32_t> ReadWhole(const TCfgFile& F, const char* Section, const char* Key, int32_t Default,
                                int32_t Low, int32_t High, const std::string& Allowed) {
    std::string text;
    if (!Stored(F, Section, Key, text)) return {Default, ""};
    int32_t v;
    if (classlib::TryStrToInt(text, v) && v >= Low && v <= High) return {v, ""};
    // The default is shown in the refusal as the value used.
    return {Default, Refusal("", Key, text, Allowed, classlib::IntToStr(Default))};
}

// A switch of the options page: "Y" on, "N" off (trimmed); missing, off.
TSettingRead<bool> ReadSwitch(const TCfgFile& F, const char* Key) {
    std::string text;
    if (!Stored(F, SOptions, Key, text)) return {false, ""};
    const std::string t = Trim(text);
    // The match is case-sensitive: "y" is refused and read as off.
    if (t == "Y" || t == "N") return {t == "Y", ""};
    return {false, Refusal("", Key, text, "Y or N", "N")};
}

// The section is erased first, so entries of a longer earlier list do not linger under higher
// keys. Example: FirstKey 1 with three items writes keys 1, 2 and 3.
void WriteList(TCfgFile& F, const char* Section, int32_t FirstKey, const std::vector<std::string>& Items) {
    F.EraseSection(Section);
    for (std::size_t i = 0; i < Items.size(); ++i) {
        F.WriteString(Section, classlib::IntToStr(FirstKey + static_cast<int64_t>(i)), Items[i]);
    }
}

}  // namespace

std::string SetAsideUnreadableSettings(const std::string& Path) {
    // Missing, not a file or not readable: left where it is; the settings read reports
    // what it cannot read and the defaults run, as always.
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::ifstream in(Path, std::ios::binary);
    if (!in) return {};
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    std::string why;
    // The scan stops at the first control byte other than tab, CR and LF, or at DEL; bytes from
    // 0x80 up pass.
    for (std::size_t i = 0; why.empty() && i < data.size(); ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F)
            why = "control character " + std::to_string(c) + " at byte " + std::to_string(i);
    }
    if (why.empty()) return {};
    std::string bad = Path + ".bad";
    // Takes the first free name: Path.bad, then Path.bad.2, Path.bad.3, and so on.
    for (int n = 2; ::access(bad.c_str(), F_OK) == 0; ++n) bad = Path + ".bad." + std::to_string(n);
    std::string text = Path + " cannot be read as a settings file (" + why + ")";
    if (::rename(Path.c_str(), bad.c_str()) != 0)
        return text + "; not kept aside: " + std::strerror(errno) + "; defaults used";
    text += ": kept as " + bad;
    try {
        // The fresh file holds only the shutdown settings at their defaults; an exception while
        // writing it is reported in the text instead.
        TSettingsFile fresh(Path);
        fresh.WriteShutdown(DefaultCentre, 11025);
        fresh.Save();
        text += ", a fresh one written";
    } catch (const std::exception& e) {
        text += ", no fresh one written: " + std::string(e.what());
    }
    return text;
}

std::string SettingsPath() { return ApplicationFolder() + "Tilo.ini"; }

std::string NotASettingsFile(const std::string& Path) {
    struct stat st {};
    // Empty when the path is missing or is a regular file; any kind not named below is reported as
    // a device.
    if (::stat(Path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    if (S_ISFIFO(st.st_mode)) return "a named pipe";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "a device";
}

TSettingsFile::TSettingsFile(std::string Path, bool Load) : FFile(std::move(Path), Load) {}

TSettingRead<double> TSettingsFile::RxLat() const {
    return ReadReal(FFile, SOptions, "RX_LAT", 0, -90, 90, "iilegal value for RX_LAT in tilo.ini, RX_LAT set to 0!", "0");
}

TSettingRead<double> TSettingsFile::RxLon() const {
    return ReadReal(FFile, SOptions, "RX_LON", 0, -180, 180, "iilegal value for RX_LON in tilo.ini, RX_LON set to 0!",
                    "0");
}

TSettingRead<int32_t> TSettingsFile::Freq(int32_t SampRate) const {
    // The allowed range of FREQ depends on the sample rate through TuningRange.
    const TTuningRange r = TuningRange(SampRate);
    return ReadWhole(FFile, SSettings, "FREQ", DefaultCentre, r.Low, r.High,
                     classlib::IntToStr(r.Low) + " to " + classlib::IntToStr(r.High) + " Hz at " +
                         classlib::IntToStr(SampRate) + " samples per second");
}

TSettingRead<double> TSettingsFile::CorFac() const {
    return ReadReal(FFile, SOptions, "CORFAC", 1.0, LowestCorFac, HighestCorFac,
                    "Illegal value for CorFac in Tilo.ini, default 1.000 set!", "1.0000");
}

TSettingRead<bool> TSettingsFile::ConfirmDelete() const { return ReadSwitch(FFile, "CONFIRM_DELETE"); }

TSettingRead<int32_t> TSettingsFile::MinLen() const {
    return ReadWhole(FFile, SOptions, "MINLEN", 0, 0, std::numeric_limits<int32_t>::max(), "0 or more characters");
}

TSettingRead<bool> TSettingsFile::MinLenOn() const { return ReadSwitch(FFile, "MINLEN_ON"); }

TSettingRead<std::string> TSettingsFile::NavAreas() const {
    std::string text;
    if (!Stored(FFile, SOptions, "NAVAREAS", text)) return {DefaultNavAreas, ""};
    // Only the length is checked, so any 21 characters pass.
    if (text.size() == 21) return {text, ""};
    return {DefaultNavAreas,
            Refusal("", "NAVAREAS", text, "21 characters, one for each NAVAREA", std::string(DefaultNavAreas))};
}

TSettingRead<int32_t> TSettingsFile::SampRate() const {
    std::string text;
    if (!Stored(FFile, SSettings, "SAMPRATE", text)) return {11025, ""};
    int32_t rate;
    // Any number other than the two rates is refused.
    if (classlib::TryStrToInt(text, rate) && (rate == 11025 || rate == 12000)) return {rate, ""};
    return {11025, Refusal("SAMPLE RATE AS FOUND IN TILO.INI NOT ALLOWED, USING DEFAULTS!", "SAMPRATE", text,
                           "11025 or 12000", "11025")};
}

std::vector<std::string> TSettingsFile::DoNotLog() const {
    std::vector<std::string> items;
    // Numbering starts at 1 and stops at the first missing or empty value, so an empty item, or a
    // gap, ends the list on reading.
    for (int32_t key = 1;; ++key) {
        std::string v = FFile.ReadString(SDoNotLog, classlib::IntToStr(key), "");
        if (v.empty()) return items;
        items.push_back(std::move(v));
    }
}

std::vector<std::string> TSettingsFile::UserInfo() const {
    std::vector<std::string> items;
    // Numbering starts at 0 and stops only at a missing key, so empty lines are kept, unlike in
    // DoNotLog.
    for (int32_t key = 0;; ++key) {
        const std::string k = classlib::IntToStr(key);
        if (FFile.FindKey(SUserInfo, k) < 0) return items;
        items.push_back(FFile.ReadString(SUserInfo, k, ""));
    }
}

void TSettingsFile::WriteOptions(const TOptionsSettings& Options) {
    // The coordinates are stored as the text given, not reformatted as numbers.
    FFile.WriteString(SOptions, "RX_LAT", Options.RxLat);
    FFile.WriteString(SOptions, "RX_LON", Options.RxLon);
    FFile.WriteInteger(SOptions, "MINLEN", Options.MinLen);
    FFile.WriteString(SOptions, "MINLEN_ON", Options.MinLenOn ? "Y" : "N");
    FFile.WriteString(SOptions, "CONFIRM_DELETE", Options.ConfirmDelete ? "Y" : "N");
    WriteList(FFile, SDoNotLog, 1, Options.DoNotLog);
    WriteList(FFile, SUserInfo, 0, Options.UserInfo);
}

void TSettingsFile::WriteShutdown(int32_t Freq, int32_t SampRate) {
    FFile.WriteInteger(SSettings, "FREQ", Freq);
    FFile.WriteInteger(SSettings, "SAMPRATE", SampRate);
}

TSettingRead<int32_t> TSettingsFile::PaneHeight() const {
    // 65535: the highest a window can be under X.
    return ReadWhole(FFile, SSettings, "SPLITTER", 0, 0, 65535, "0 to 65535 pixels");
}

void TSettingsFile::WritePaneHeight(int32_t Pixels) { FFile.WriteInteger(SSettings, "SPLITTER", Pixels); }

void TSettingsFile::WriteCorFac(const std::string& Text) { FFile.WriteString(SOptions, "CORFAC", Text); }

void TSettingsFile::WriteNavAreas(const std::string& Text) { FFile.WriteString(SOptions, "NAVAREAS", Text); }

}  // namespace tilo
