/*
 * Keeps an INI-style settings file as a vector of lines that every read and write searches
 * directly. The constructor reads the whole file with a non-blocking open and splits it on LF,
 * dropping a trailing CR and keeping a leading byte-order mark aside. FindSection locates a
 * section's line range; FindKey, ReadString and WriteRaw search that range for a key line; Save
 * joins the lines with CR LF and hands the text to ReplaceWholeFile.
 */
#include "app/CfgFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/MesUtilD4.h"
#include "classlib/NumConv.h"
#include "platform/FileReplace.h"

namespace tilo {

namespace {

// Only ASCII a..z are changed; bytes of 0x80 and above pass through as they are.
std::string Upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
}

// "[" + Name + "]", built by appending (GCC 12 warns falsely on "[" + std::string).
std::string Header(std::string_view Name) {
    std::string h;
    h.reserve(Name.size() + 2);
    h += '[';
    h += Name;
    h += ']';
    return h;
}

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// KeyEq is already upper-cased and ends in "="; the line is compared only after DeleteChar's blank
// removal and upper-casing.
bool LineMatchesKey(const std::string& Line, const std::string& KeyEq) {
    std::string l = Line;
    DeleteChar(l, ' ');
    return Upper(l).starts_with(KeyEq);
}

}  // namespace

TCfgFile::TCfgFile(std::string Path, bool Load) : FPath(std::move(Path)) {
    if (!Load) return;
    std::error_code ec;
    if (!std::filesystem::exists(FPath, ec)) return;
    std::string all;
    // Not waiting for a writer: a named pipe under the name opens at once and is refused.
    const int fd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // A failed open, a failed fstat or anything other than a regular file leaves ok false, so the
    // read loop is skipped and the constructor raises.
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read cut short by a signal is retried; any other negative result ends the loop as a
        // failure, and 0 marks the end of the file as success.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        all.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    if (!ok) throw ECfgFileError("TCfgFile - kan niet openen: " + FPath);
    std::size_t pos = 0;
    if (all.starts_with(ByteOrderMark)) {
        FByteOrderMark = true;
        pos = ByteOrderMark.size();
    }
    // "a\r\nb" gives "a" and "b"; a final "\n" adds no empty line, because pos then equals the
    // size; an empty file gives no lines.
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string::npos) end = all.size();
        std::size_t stop = end;
        if (stop > pos && all[stop - 1] == '\r') --stop;
        Lines.emplace_back(all, pos, stop - pos);
        pos = end + 1;
    }
}

void TCfgFile::Save() const {
    // Every line, the last included, is ended with CR LF.
    std::string text(FByteOrderMark ? ByteOrderMark : std::string_view());
    for (const std::string& line : Lines) {
        text += line;
        text += "\r\n";
    }
    if (ReplaceWholeFile(FPath, text) != 0) throw ECfgFileError("TCfgFile - kan niet schrijven: " + FPath);
}

bool TCfgFile::FindSection(std::string_view Section, int32_t& First, int32_t& Last) const {
    const std::string header = Header(Upper(Section));
    const int32_t n = static_cast<int32_t>(Lines.size());
    for (int32_t i = 0; i < n; ++i) {
        // The whole line is compared, so a header with blanks around it or trailing text is not a
        // header.
        if (Upper(Lines[i]) != header) continue;
        First = i + 1;
        Last = First;
        while (Last < n && !Lines[Last].starts_with('[')) ++Last;
        --Last;
        return true;
    }
    return false;
}

bool TCfgFile::SectionExists(std::string_view Section) const {
    int32_t first, last;
    return FindSection(Section, first, last);
}

int32_t TCfgFile::FindKey(std::string_view Section, std::string_view Key) const {
    int32_t first, last;
    if (!FindSection(Section, first, last)) return -1;
    const std::string keyEq = Upper(Key) + "=";
    // Searched from the end so that the last match is returned, the same line ReadString ends up
    // reading.
    for (int32_t i = last; i >= first; --i) {
        if (LineMatchesKey(Lines[i], keyEq)) return i;
    }
    return -1;
}

void TCfgFile::WriteRaw(std::string_view Section, std::string_view Key, std::string_view Value) {
    const std::string line = Upper(Key) + "=" + std::string(Value);
    int32_t first, last;
    if (!FindSection(Section, first, last)) {
        Lines.push_back(Header(Section));
        Lines.push_back(line);
        return;
    }
    if (const int32_t at = FindKey(Section, Key); at >= 0) {
        Lines[at] = line;
    } else if (last == static_cast<int32_t>(Lines.size()) - 1) {
        Lines.push_back(line);
    } else {
        Lines.insert(Lines.begin() + last + 1, line);
    }
}

std::string TCfgFile::ReadString(std::string_view Section, std::string_view Key, std::string_view Default) const {
    std::string value(Default);
    int32_t first, last;
    if (!FindSection(Section, first, last)) return value;
    const std::string keyEq = Upper(Key) + "=";
    for (int32_t i = first; i <= last; ++i) {
        if (!LineMatchesKey(Lines[i], keyEq)) continue;
        const std::string& l = Lines[i];
        // A matching line is known to contain "=", so find never returns npos here.
        std::size_t v = l.find('=') + 1;
        while (v < l.size() && static_cast<unsigned char>(l[v]) <= ' ') ++v;
        // The loop does not stop at a match, so a later matching line overwrites the value.
        value = l.substr(v);
    }
    return value;
}

int32_t TCfgFile::ReadInteger(std::string_view Section, std::string_view Key, int32_t Default) const {
    int32_t v;
    return classlib::TryStrToInt(ReadString(Section, Key, ""), v) ? v : Default;
}

void TCfgFile::WriteString(std::string_view Section, std::string_view Key, std::string_view Value) {
    WriteRaw(Section, Key, Value);
}

void TCfgFile::WriteInteger(std::string_view Section, std::string_view Key, int32_t Value) {
    WriteString(Section, Key, classlib::IntToStr(Value));
}

void TCfgFile::EraseSection(std::string_view Section) {
    int32_t first, last;
    if (!FindSection(Section, first, last)) return;
    // first - 1 is the header line, so the header is removed together with the section's lines.
    Lines.erase(Lines.begin() + (first - 1), Lines.begin() + (last + 1));
}

}  // namespace tilo
