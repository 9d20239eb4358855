// TSettingsFile: every key of "Tilo.ini" with its type, its default and the handling of
// a value the receiver cannot use, shared by start-up (reads), shutdown (FREQ,
// SAMPRATE), the options save, the calibration save (CORFAC) and the NAVAREA
// preferences (NAVAREAS). Each writer writes its keys in its fixed order; the caller
// saves.
//
// Every value read is checked against what the receiver works with, not only against
// its type: a tuning the decoder cannot decode at the sample rate in force, a
// correction factor beyond the calibration's scale, a position off the globe are as
// unusable as a text that is no number. A stored value that is refused yields the
// default together with a message that names the key, the text found, what is allowed
// and what is used instead (after the receiver's own words for the keys that have
// them); the caller says it where the user looks. A missing key takes its default in
// silence.
//
// Numbered lists: DO_NOT_LOG is read from key "1" up to the first empty or missing
// value (its values are station lines, never empty). USER_INFO is read from key "0" up
// to the first missing key, because the options save writes every memo line, empty
// ones included: stopping at an empty value would drop the lines after it at the next
// start and the next save would erase them for good.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/CfgFiles.h"

namespace tilo {

// ApplicationFolder() + "Tilo.ini".
std::string SettingsPath();

// Makes sure the settings file at Path is one before anything reads it. A file that is
// not text of lines (a NUL or another control character than tab, CR and LF in it) is
// kept aside as Path + ".bad" (".bad.2", ... when that exists) and a fresh file with the
// defaults of the tuning is written in its place. Returns what was done, for the system
// log and standard error; empty when the file is text, missing or cannot be read (the
// settings read reports that one).
std::string SetAsideUnreadableSettings(const std::string& Path);

// What stands at Path in place of a settings file, when something does that no
// settings file can be: "a named pipe", "a folder", "a device", "a socket"; empty for a
// regular file or nothing at all. Path is looked at, never opened, so nothing waits.
std::string NotASettingsFile(const std::string& Path);

// The receiver's latitude within -90..90 (Limit 90), its longitude within -180..180
// (Limit 180); false for NaN too.
inline bool InDegreeRange(double Degrees, double Limit) { return Degrees >= -Limit && Degrees <= Limit; }

inline constexpr char DefaultNavAreas[] = "111111111111111111111";  // NAVAREA 1 .. 21 all shown

// A value as the receiver uses it; Message is empty unless the stored text was refused.
template <typename T>
struct TSettingRead {
    T Value;
    std::string Message;
};

// The correction factor's scale: the calibration's track bar, -2500 .. 2500 hundred-
// thousandths around 1.
inline constexpr double LowestCorFac = 0.975;
inline constexpr double HighestCorFac = 1.025;

// What the options save writes: the two position edits' texts, the minimum length and
// the two check boxes, the unchecked station lines and the personal-information memo.
struct TOptionsSettings {
    std::string RxLat = "0";
    std::string RxLon = "0";
    int32_t MinLen = 0;
    bool MinLenOn = false;
    bool ConfirmDelete = false;
    std::vector<std::string> DoNotLog;
    std::vector<std::string> UserInfo;
};

class TSettingsFile {
public:
    // Loads the file (ECfgFileError "TCfgFile - kan niet openen: " + path); with Load
    // false every key takes its default, as from a missing file.
    explicit TSettingsFile(std::string Path = SettingsPath(), bool Load = true);

    TSettingRead<double> RxLat() const;           // degrees, -90 .. 90; else 0
    TSettingRead<double> RxLon() const;           // degrees, -180 .. 180; else 0
    // Hz: a centre TuningRange(SampRate) holds (SampRate the rate the receiver runs
    // at); else DefaultCentre.
    TSettingRead<int32_t> Freq(int32_t SampRate) const;
    TSettingRead<double> CorFac() const;          // LowestCorFac .. HighestCorFac; else 1.0
    TSettingRead<bool> ConfirmDelete() const;     // trimmed "Y" on, "N" off; else off
    TSettingRead<int32_t> MinLen() const;         // characters, 0 or more; else 0
    TSettingRead<bool> MinLenOn() const;          // as ConfirmDelete
    TSettingRead<std::string> NavAreas() const;   // 21 characters; else DefaultNavAreas
    TSettingRead<int32_t> SampRate() const;       // 11025 or 12000; else 11025
    std::vector<std::string> DoNotLog() const;
    std::vector<std::string> UserInfo() const;
    // The lower pane's height in pixels as the user left it (SETTINGS, SPLITTER), 0 ..
    // 65535 (no window is higher); 0 when never set, and the layout's own then.
    TSettingRead<int32_t> PaneHeight() const;

    // RX_LAT, RX_LON, MINLEN, MINLEN_ON, CONFIRM_DELETE, DO_NOT_LOG, USER_INFO.
    void WriteOptions(const TOptionsSettings& Options);
    // FREQ, SAMPRATE.
    void WriteShutdown(int32_t Freq, int32_t SampRate);
    void WritePaneHeight(int32_t Pixels);
    void WriteCorFac(const std::string& Text);
    void WriteNavAreas(const std::string& Text);

    void Save() const { FFile.Save(); }
    TCfgFile& File() { return FFile; }
    const TCfgFile& File() const { return FFile; }

private:
    TCfgFile FFile;
};

}  // namespace tilo
