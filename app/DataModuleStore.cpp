// The store of finished messages: identification before every post of the log table,
// the do-not-log list, and the queue that keeps each message until it is stored.
#include "app/DataModule.h"

#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "app/MesUtilD4.h"
#include "classlib/DB.h"
#include "classlib/NumConv.h"
#include "engine/access/ORQMain.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQFile.h"
#include "platform/FileReplace.h"

namespace tilo {

using classlib::TDataSet;
using classlib::TDateTime;

namespace {

std::string Text(const TDataSet& T, const char* Field) { return T.FieldByName(Field)->AsString(); }

std::string Serial(const TDataModule1::TQueuedMessage& M) { return std::string(1, M.IdLetter) + M.MsgType + M.MsgNumber; }

// "message " + IDLETTER + MSGTYPE + MSGNUMBER + "/" + NAVAREA + "/" + STATION of the
// record being posted.
std::string RecordHead(const TDataSet& L) {
    return "message " + Text(L, "IDLETTER") + Text(L, "MSGTYPE") + Text(L, "MSGNUMBER") + "/" + Text(L, "NAVAREA") +
           "/" + Text(L, "STATION");
}

// Sets a flag for a scope and puts its previous value back on every path.
class TFlagScope {
public:
    explicit TFlagScope(bool& Flag) : FFlag(Flag), FBefore(Flag) { FFlag = true; }
    ~TFlagScope() { FFlag = FBefore; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& FFlag;
    bool FBefore;
};

std::string SystemText(int Error) { return std::strerror(Error); }

bool ParseInt(const std::string& S, int64_t& V) {
    if (S.empty()) return false;
    size_t i = S[0] == '-' ? 1 : 0;
    if (i == S.size()) return false;
    for (size_t k = i; k < S.size(); ++k)
        if (S[k] < '0' || S[k] > '9') return false;
    return classlib::TryStrToInt64(S, V);
}

std::string Hex16(uint64_t V) {
    static const char Digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, V >>= 4) out[size_t(i)] = Digits[V & 15];
    return out;
}

// The queue file's records: "MSG2#" letter "#" subject "#" serial "#" time "#" frequency
// "#" quality "#" length "#" text hash (16 hexadecimal digits) "#" CR LF, the text, CR
// LF. Files of earlier runs hold "MSG#" records without the hash; their identity is
// taken from the text itself. The letter is one character; the fields after the serial
// hold no "#", so they are split from the end.
//
// A file damaged by hand or by a cut keeps what can be read: a record begins with "MSG2#"
// or "MSG#" at the start of a line, and whatever lies between whole records is a bad
// part. A record whose length field or line ends were changed (an editor that saved it
// with LF ends) is still whole when its text, as it stands or with CR LF ends put back,
// matches its hash.
struct TQueueHeader {
    bool WithHash = false;
    std::string Hash;
    int64_t Length = -1;  // -1: not readable
    size_t TextAt = 0;
};

bool IsRecordStart(const std::string& Data, size_t Pos) {
    return (Pos == 0 || Data[Pos - 1] == '\n') &&
           (Data.compare(Pos, 5, "MSG2#") == 0 || Data.compare(Pos, 4, "MSG#") == 0);
}

// The first record start after From, or the end of Data.
size_t NextRecordStart(const std::string& Data, size_t From) {
    for (size_t at = Data.find("\nMSG", From == 0 ? 0 : From - 1); at != std::string::npos;
         at = Data.find("\nMSG", at + 1))
        if (at + 1 >= From && IsRecordStart(Data, at + 1)) return at + 1;
    return Data.size();
}

bool ParseQueueHeader(const std::string& Data, size_t Pos, TDataModule1::TQueuedMessage& M, TQueueHeader& H,
                      std::string& Why) {
    const size_t lf = Data.find('\n', Pos);
    if (lf == std::string::npos) {
        Why = "header line cut short";
        return false;
    }
    H.TextAt = lf + 1;
    const size_t eol = lf > Pos && Data[lf - 1] == '\r' ? lf - 1 : lf;
    H.WithHash = Data.compare(Pos, 5, "MSG2#") == 0;
    const size_t letter = Pos + (H.WithHash ? 5 : 4);
    if (eol < letter + 2 || Data[letter + 1] != '#') {
        Why = "no identification letter";
        return false;
    }
    M.IdLetter = Data[letter];
    std::string rest = Data.substr(letter + 2, eol - letter - 2);
    if (rest.empty() || rest.back() != '#') {
        Why = "header not ended by '#'";
        return false;
    }
    rest.pop_back();
    if (H.WithHash) {
        const size_t at = rest.rfind('#');
        if (at == std::string::npos || rest.size() - at - 1 != 16) {
            Why = "text hash missing";
            return false;
        }
        H.Hash = rest.substr(at + 1);
        rest.resize(at);
    }
    std::string tail[4];  // length, quality, frequency, time
    for (std::string& t : tail) {
        const size_t hash = rest.rfind('#');
        if (hash == std::string::npos) {
            Why = "header fields missing";
            return false;
        }
        t = rest.substr(hash + 1);
        rest.resize(hash);
    }
    const size_t hash = rest.find('#');
    if (hash == std::string::npos) {
        Why = "serial missing";
        return false;
    }
    M.MsgType = rest.substr(0, hash);
    M.MsgNumber = rest.substr(hash + 1);
    int64_t quality = 0, freq = 0;
    if (!ParseInt(tail[1], quality) || !ParseInt(tail[2], freq) || !classlib::TryStrToDateTime(tail[3], M.UtcTime) ||
        quality < INT32_MIN || quality > INT32_MAX || freq < INT32_MIN || freq > INT32_MAX) {
        Why = "header values not readable";
        return false;
    }
    M.SigQual = static_cast<int32_t>(quality);
    M.Freq = static_cast<int32_t>(freq);
    if (!ParseInt(tail[0], H.Length) || H.Length < 0) H.Length = -1;
    return true;
}

// The text of the record at Pos whose header H is read, as its length field says;
// End := the byte after the record.
bool ExactText(const std::string& Data, const TQueueHeader& H, std::string& Text, size_t& End) {
    if (H.Length < 0 || static_cast<uint64_t>(H.Length) > Data.size() - H.TextAt) return false;
    const size_t stop = H.TextAt + static_cast<size_t>(H.Length);
    if (Data.compare(stop, 2, "\r\n") != 0) return false;
    Text = Data.substr(H.TextAt, static_cast<size_t>(H.Length));
    if (H.WithHash && Hex16(TDataModule1::TextHash(Text)) != H.Hash) return false;
    End = stop + 2;
    return true;
}

// The text of a record whose length field or line ends do not hold, read up to Next:
// accepted only where its hash (or, without one, its length) proves it whole.
bool LooseText(const std::string& Data, const TQueueHeader& H, size_t Next, std::string& Text) {
    if (Next < H.TextAt) return false;
    std::string body = Data.substr(H.TextAt, Next - H.TextAt);
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
        body.resize(body.size() - 2);
    else if (!body.empty() && body.back() == '\n')
        body.pop_back();
    std::vector<std::string> candidates = {body};
    if (body.find('\r') == std::string::npos && body.find('\n') != std::string::npos) {
        std::string crlf;
        for (const char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        candidates.push_back(crlf);
    }
    for (const std::string& c : candidates) {
        const bool whole = H.WithHash ? Hex16(TDataModule1::TextHash(c)) == H.Hash
                                      : H.Length == static_cast<int64_t>(c.size());
        if (whole) {
            Text = c;
            return true;
        }
    }
    return false;
}

struct TBadPart {
    size_t From, To;
    std::string Why;
};

bool Blank(const std::string& Data, size_t From, size_t To) {
    for (size_t i = From; i < To; ++i)
        if (Data[i] != '\r' && Data[i] != '\n' && Data[i] != ' ' && Data[i] != '\t') return false;
    return true;
}

// The whole records of Data in order, the bad parts between them, and the records read
// only by their hash (Loose: their byte offsets).
void ParseQueueFile(const std::string& Data, std::vector<TDataModule1::TQueuedMessage>& Read,
                    std::vector<TBadPart>& Bad, std::vector<size_t>& Loose) {
    auto bad = [&](size_t From, size_t To, const std::string& Why) {
        if (From >= To || Blank(Data, From, To)) return;
        if (!Bad.empty() && Bad.back().To == From && Bad.back().Why == Why)
            Bad.back().To = To;
        else
            Bad.push_back({From, To, Why});
    };
    size_t pos = 0;
    while (pos < Data.size()) {
        if (!IsRecordStart(Data, pos)) {
            const size_t next = NextRecordStart(Data, pos);
            bad(pos, next, "no message record begins there");
            pos = next;
            continue;
        }
        const size_t next = NextRecordStart(Data, pos + 1);
        TDataModule1::TQueuedMessage m;
        TQueueHeader h;
        std::string why;
        if (!ParseQueueHeader(Data, pos, m, h, why)) {
            bad(pos, next, why);
            pos = next;
            continue;
        }
        size_t end = 0;
        if (ExactText(Data, h, m.MsgText, end)) {
            m.InFile = true;
            Read.push_back(std::move(m));
            pos = end;
            continue;
        }
        if (LooseText(Data, h, next, m.MsgText)) {
            m.InFile = true;
            Read.push_back(std::move(m));
            Loose.push_back(pos);
            pos = next;
            continue;
        }
        bad(pos, next, h.WithHash ? "text cut short or not matching its hash" : "text cut short");
        pos = next;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------
// The store

std::string TDataModule1::CauseOf(const std::exception& E) {
    // The numbers of a text (a position, a count, a page) vary from one try to the next;
    // the code and the words say what went wrong.
    std::string words;
    for (const char c : std::string(E.what())) {
        if (c >= '0' && c <= '9') {
            if (words.empty() || words.back() != '#') words += '#';
        } else {
            words += c;
        }
    }
    const auto* engine = dynamic_cast<const orq::EORQException*>(&E);
    return (engine ? std::to_string(engine->NativeError()) + " " : std::string()) + words;
}

bool TDataModule1::CanStoreNow() const {
    return !FStoring && !BulkWorkRunning() && LogTable != nullptr && LogTable->Active() && StationTable->Active() &&
           LogTable->State() == classlib::dsBrowse;
}

void TDataModule1::AddLogRecord(char IdLetter, const std::string& MsgType, classlib::TDateTime UtcTime,
                                const std::string& MsgNumber, const std::string& MsgText, int32_t Freq,
                                int32_t SigQual) {
    TQueuedMessage m;
    m.IdLetter = IdLetter;
    m.MsgType = MsgType;
    m.UtcTime = UtcTime;
    m.MsgNumber = MsgNumber;
    m.MsgText = MsgText;
    m.Freq = Freq;
    m.SigQual = SigQual;
    // A message's lines begin with the reception date-time and "> ": the time of its
    // first line is the reception time.
    if (MsgText.size() > 20) {
        TDateTime t = 0;
        if (classlib::TryStrToDateTime(MsgText.substr(0, MsgText.find('>')), t))
            m.UtcTime = t;
        else
            Report("message " + Serial(m) + ": reception time not readable, stored with the decoder's time");
    }
    if (!FQueueFileRead) ReadQueueFile();
    if (!FQueue.empty() || !CanStoreNow()) {
        Enqueue(m);
        FlushQueue();
        return;
    }
    if (!StoreMessage(m)) {
        Enqueue(m);
        SayStoreFailure();
    }
}

TDateTime TDataModule1::FirstFreeMillisecond(TDateTime Time) {
    int64_t ms = std::llround(Time * classlib::MSecsPerDay);
    if (!FTimeTable->Active()) FTimeTable->Open();
    while (FTimeTable->FindKey({classlib::Variant::FromDate(static_cast<double>(ms) / classlib::MSecsPerDay)})) ++ms;
    return static_cast<double>(ms) / classlib::MSecsPerDay;
}

bool TDataModule1::StoreMessage(TQueuedMessage& M) {
    TFlagScope storing(FStoring);
    TDataSet& L = *LogTable;
    int32_t recNo = -1;
    try {
        recNo = L.RecNo();
        const TDateTime time = FirstFreeMillisecond(M.UtcTime);
        TFlagScope fresh(FStoringNew);
        FNewText = &M.MsgText;
        FIdentReports.clear();
        L.Append();
        L.FieldByName("UTCRECEIVED")->SetAsDateTime(time);
        L.FieldByName("SIGQUAL")->SetAsFloat(M.SigQual);
        L.FieldByName("FREQ")->SetAsInteger(M.Freq);
        L.FieldByName("IDLETTER")->SetAsString(std::string(1, M.IdLetter));
        L.FieldByName("MSGTYPE")->SetAsString(M.MsgType);
        L.FieldByName("MSGNUMBER")->SetAsString(M.MsgNumber);
        L.FieldByName("STATION")->SetAsString("UNID");
        L.FieldByName("NAVAREA")->SetAsString("0");
        L.FieldByName("MSGTEXT")->SetAsString(M.MsgText);
        L.Post();
        FNewText = nullptr;
    } catch (const std::exception& e) {
        FNewText = nullptr;
        FIdentReports.clear();
        const std::string error = e.what();
        // The insert is undone; a dataset the failure left in another state is opened
        // afresh.
        try {
            if (L.State() == classlib::dsInsert || L.State() == classlib::dsEdit) L.Cancel();
        } catch (...) {
        }
        if (L.State() != classlib::dsBrowse) {
            try {
                L.Close();
                L.Open();
            } catch (...) {
            }
        }
        const std::string cause = CauseOf(e);
        if (M.ReportedError != cause) {
            M.ReportedError = cause;
            Report("message " + Serial(M) + " NOT stored, kept for retry: " + error);
        }
        // Standard error says it once the queue file was tried (SayStoreFailure).
        FLastStoreCause = cause;
        FLastStoreError = error;
        return false;
    }
    if (!FStoreFailure.empty()) {
        FStoreFailure.clear();
        std::fprintf(stderr, "tilo: database file %s%s takes messages again\n", ApplicationFolder().c_str(),
                     LogDatabaseFile);
        std::fflush(stderr);
    }
    std::vector<std::string> reports;
    reports.swap(FIdentReports);
    for (const std::string& r : reports) Report(r);
    try {
        if (recNo > 0) L.SetRecNo(recNo);
    } catch (...) {
        // The message is stored; only the grid's position is lost.
    }
    return true;
}

// ---------------------------------------------------------------------------------
// Identification

void TDataModule1::DsLogUpdateData(classlib::TPersistent* /*Sender*/) {
    TDataSet& L = *LogTable;
    // An edited record's text is read once for the identification, and written again as
    // the last change before the post, so the post stores that text whatever was read.
    std::string text;
    bool rewrite = false;
    if (FNewText == nullptr) {
        try {
            text = Text(L, "MSGTEXT");
            rewrite = true;
        } catch (...) {
        }
    }
    const std::string* before = FEditText;
    FEditText = rewrite ? &text : nullptr;
    StationTable->DisableControls();
    try {
        if (!IdentifyByUniqueId()) IdentifyByIdLetter();
    } catch (...) {
        FEditText = before;
        StationTable->EnableControls();
        throw;
    }
    FEditText = before;
    StationTable->EnableControls();
    if (rewrite && (L.State() == classlib::dsEdit || L.State() == classlib::dsInsert))
        L.FieldByName("MSGTEXT")->SetAsString(text);
}

// A new message's identification is reported once its post is through: a post that
// fails and is retried reports nothing twice and nothing it did not do.
void TDataModule1::IdentReport(const std::string& Text) {
    if (FNewText != nullptr)
        FIdentReports.push_back(Text);
    else
        Report(Text);
}

// The text of the record being posted. A new message's is the one it brought, with no
// read of the memo being filled.
std::string TDataModule1::MessageText() const {
    if (FNewText != nullptr) return *FNewText;
    if (FEditText != nullptr) return *FEditText;
    return Text(*LogTable, "MSGTEXT");
}

bool TDataModule1::ExclusionListHolds(const std::string& Line) const {
    return FExclusionList.Text().find(Line) != std::string::npos;
}

void TDataModule1::IdentifyEnd(const char* StoredTag) {
    TDataSet& L = *LogTable;
    const std::string line = Text(L, "FREQ") + " " + Text(L, "NAVAREA") + Text(L, "IDLETTER") + " " + Text(L, "STATION");
    const std::string head = RecordHead(L);
    if (!ExclusionListHolds(line)) {
        IdentReport(head + " STORED " + StoredTag);
        return;
    }
    if (L.State() == classlib::dsInsert) {
        IdentReport(head + " on exclusion list, DELETED");
        L.Delete();  // an insert is cancelled: nothing is stored
    } else {
        // Only new messages are dropped; an operator's edit is kept.
        IdentReport(head + " on exclusion list, edited record kept");
    }
}

bool TDataModule1::IdentifyByUniqueId() {
    TDataSet& L = *LogTable;
    try {
        std::string navArea, letter, station;
        int32_t dist = -1;
        FindStationByUniqueId(MessageText(), navArea, letter, L.FieldByName("FREQ")->AsInteger(), dist, station);
        if (station == "UNID") return false;
        L.FieldByName("STATION")->SetAsString(station);
        L.FieldByName("IDLETTER")->SetAsString(letter);
        L.FieldByName("NAVAREA")->SetAsString(navArea);
        L.FieldByName("DIST")->SetAsInteger(dist);
    } catch (...) {
        return false;
    }
    IdentifyEnd("(UID)");
    return true;
}

void TDataModule1::IdentifyByIdLetter() {
    TDataSet& L = *LogTable;
    try {
        const std::string letter = Text(L, "IDLETTER");
        if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') {
            L.FieldByName("STATION")->SetAsString("UNID");
            L.FieldByName("NAVAREA")->SetAsInteger(0);
            L.FieldByName("DIST")->SetAsInteger(0);
            IdentReport(" no valid ID-char for " + letter + Text(L, "MSGTYPE") + Text(L, "MSGNUMBER") + "/" +
                   Text(L, "NAVAREA") + ", message stored. (GID)");
            return;
        }
        const int32_t freq = L.FieldByName("FREQ")->AsInteger();
        std::string station;
        int32_t dist = 0;
        if (L.FieldByName("NAVAREA")->AsInteger() != 0) {
            int32_t bearing = 0;
            FindStationsByArea(Text(L, "NAVAREA"), letter, freq, dist, bearing, station);
        } else {
            std::string navArea;
            FindStationByIdText(letter[0], MessageText(), freq, station, dist, navArea);
            L.FieldByName("NAVAREA")->SetAsString(navArea);
        }
        if (station != "UNID") {
            L.FieldByName("STATION")->SetAsString(station);
            L.FieldByName("DIST")->SetAsInteger(dist);
            if (FOnStationText) FOnStationText(station);
            IdentifyEnd("(GID)");
        } else {
            L.FieldByName("STATION")->SetAsString("UNID");
            L.FieldByName("DIST")->SetAsInteger(0);
            IdentReport("message " + letter + Text(L, "MSGTYPE") + Text(L, "MSGNUMBER") + "/" + Text(L, "STATION") +
                   " stored, station could not be identified. (GID)");
        }
    } catch (...) {
        // The record is posted as far as it was filled.
    }
}

// ---------------------------------------------------------------------------------
// Bulk work and the queue

void TDataModule1::BeginBulkWork(const std::string& Name) { FBulkWork.push_back(Name); }

void TDataModule1::EndBulkWork() {
    if (FBulkWork.empty()) return;
    FBulkWork.pop_back();
    if (FBulkWork.empty()) FlushQueue();
}

void TDataModule1::Enqueue(const TQueuedMessage& Message) {
    if (!FQueueFileRead) ReadQueueFile();
    FQueue.push_back(Message);
    FQueue.back().InFile = false;
    WriteQueueFile();
    UpdateRetryTimer();
}

uint64_t TDataModule1::TextHash(const std::string& Text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : Text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

bool TDataModule1::AlreadyStored(const TQueuedMessage& M) {
    if (!FTimeTable->Active()) FTimeTable->Open();
    const uint64_t hash = TextHash(M.MsgText);
    for (int64_t ms = std::llround(M.UtcTime * classlib::MSecsPerDay);
         FTimeTable->FindKey({classlib::Variant::FromDate(static_cast<double>(ms) / classlib::MSecsPerDay)}); ++ms) {
        const TDataSet& t = *FTimeTable;
        if (Text(t, "MSGTYPE") == M.MsgType && Text(t, "MSGNUMBER") == M.MsgNumber &&
            TextHash(Text(t, "MSGTEXT")) == hash)
            return true;
    }
    return false;
}

void TDataModule1::FlushQueue() {
    if (FFlushing || FStoring) return;
    TFlagScope flushing(FFlushing);
    if (!FQueueFileRead) ReadQueueFile();
    // A long queue goes in slices, the event loop between them: the feed, the decoder
    // and a stop do not wait for it.
    const bool sliced = FFlushTimer && QCoreApplication::instance() != nullptr;
    const auto began = std::chrono::steady_clock::now();
    int32_t inSlice = 0;
    bool failed = false;
    while (!FQueue.empty() && CanStoreNow()) {
        if (sliced && inSlice >= FlushSliceMin &&
            std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(FlushSliceMs)) {
            ScheduleFlush();
            break;
        }
        TQueuedMessage& m = FQueue.front();
        bool stored = false;
        try {
            stored = AlreadyStored(m);
        } catch (...) {
            // Not known to be there: the store below decides, as it did before.
        }
        if (stored) {
            Report("message " + Serial(m) + " of " + classlib::FormatDateTime("yyyy-mm-dd hh:nn:ss", m.UtcTime) +
                   " is in the log already, not stored again");
        } else if (!StoreMessage(m)) {
            failed = true;
            break;
        }
        ++inSlice;
        if (OnFlushStep) OnFlushStep("stored");
        if (m.InFile) ++FStoredSinceRewrite;
        FQueue.pop_front();
        // The file still holds what was stored: a kill now leaves it to be found in the
        // log at the next flush. It is rewritten once half of what it holds is stored,
        // so that the bytes written over a whole queue stay within twice its file.
        if (FQueue.empty() || (FStoredSinceRewrite > 0 && FStoredSinceRewrite * 2 >= FFileRecords)) {
            if (WriteQueueFile() && OnFlushStep) OnFlushStep("rewritten");
        }
    }
    if (failed) {
        if (UnkeptCount() > 0) WriteQueueFile();
        SayStoreFailure();
    }
    UpdateRetryTimer();
}

void TDataModule1::ScheduleFlush() {
    if (FFlushTimer && !FFlushTimer->isActive()) FFlushTimer->start();
}

int32_t TDataModule1::UnkeptCount() const {
    int32_t n = 0;
    for (const TQueuedMessage& m : FQueue) n += !m.InFile;
    return n;
}

// Standard error, where a receiver run as a service is watched, hears of failing stores
// once per cause, not once per message or per retry, and hears where the messages wait:
// in the queue file only when the file holds them.
void TDataModule1::SayStoreFailure() {
    if (FLastStoreCause.empty()) return;
    const bool inFile = UnkeptCount() == 0;
    const std::string key = FLastStoreCause + (inFile ? std::string() : "\n" + FQueueWriteFailure);
    const std::string error = ReadableText(FLastStoreError);
    FLastStoreCause.clear();
    FLastStoreError.clear();
    if (FStoreFailure == key) return;
    FStoreFailure = key;
    const std::string file = ApplicationFolder() + LogDatabaseFile;
    if (inFile)
        std::fprintf(stderr, "tilo: database file %s takes no messages now, they wait in %s: %s\n", file.c_str(),
                     QueueFileName, error.c_str());
    else
        std::fprintf(stderr,
                     "tilo: database file %s takes no messages now, and %s cannot be written either: they are kept "
                     "in memory only: %s\n",
                     file.c_str(), QueueFileName, error.c_str());
    std::fflush(stderr);
}

int32_t TDataModule1::KeepAtStop() {
    if (!FQueueFileRead) ReadQueueFile();
    if (UnkeptCount() == 0) return 0;
    // Once more: what the file lacks is stored where the log takes it (order in the log
    // is the reception time's), then the file is written.
    // (Not from inside a flush, a stop served by an event loop it runs: that holds the
    // queue's first message.)
    if (!FFlushing && !FStoring) {
        std::deque<TQueuedMessage> kept;
        for (TQueuedMessage& m : FQueue) {
            if (!m.InFile && CanStoreNow()) {
                bool stored = false;
                try {
                    stored = AlreadyStored(m);
                } catch (...) {
                }
                if (stored || StoreMessage(m)) continue;
            }
            kept.push_back(std::move(m));
        }
        FQueue.swap(kept);
    }
    FLastStoreCause.clear();
    FLastStoreError.clear();
    if (UnkeptCount() > 0 || FStoredSinceRewrite > 0) WriteQueueFile();
    const int32_t lost = UnkeptCount();
    if (lost == 0) {
        UpdateRetryTimer();
        return 0;
    }
    const std::string file = ApplicationFolder() + LogDatabaseFile;
    Report(std::to_string(lost) + " messages could be neither stored in " + LogDatabaseFile + " nor written to " +
           QueueFileName + " at the stop: they are lost to the log; their texts went to standard error");
    std::fprintf(stderr,
                 "tilo: %d messages could be neither stored in %s nor written to %s%s at the stop; they follow "
                 "whole, as records of the queue file:\n",
                 lost, file.c_str(), ApplicationFolder().c_str(), QueueFileName);
    for (const TQueuedMessage& m : FQueue)
        if (!m.InFile) std::fputs(QueueRecord(m).c_str(), stderr);
    std::fprintf(stderr, "tilo: end of the %d messages not kept\n", lost);
    std::fflush(stderr);
    return lost;
}

void TDataModule1::UpdateRetryTimer() {
    if (!FRetryTimer) return;
    if (FQueue.empty()) {
        FRetryTimer->stop();
    } else if (!FRetryTimer->isActive() && QCoreApplication::instance() != nullptr) {
        FRetryTimer->start();
    }
}

std::string TDataModule1::QueueRecord(const TQueuedMessage& M) {
    return "MSG2#" + std::string(1, M.IdLetter) + "#" + M.MsgType + "#" + M.MsgNumber + "#" +
           classlib::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", M.UtcTime) + "#" + std::to_string(M.Freq) + "#" +
           std::to_string(M.SigQual) + "#" + std::to_string(M.MsgText.size()) + "#" + Hex16(TextHash(M.MsgText)) +
           "#\r\n" + M.MsgText + "\r\n";
}

bool TDataModule1::WriteQueueFile() {
    if (FQueue.empty()) {
        if (::unlink(QueueFileName) != 0 && errno != ENOENT) {
            // It holds only messages stored since: the next flush finds them in the log.
            Report(std::string("queue file ") + QueueFileName + " not deleted: " + SystemText(errno));
            return false;
        }
    } else {
        std::string data;
        for (const TQueuedMessage& m : FQueue) data += QueueRecord(m);
        // Replaced whole: after a crash the file is the old queue or the new one.
        if (const int error = ReplaceWholeFile(QueueFileName, data, 0644)) {
            const std::string cause = SystemText(error);
            if (FQueueWriteFailure != cause) {
                FQueueWriteFailure = cause;
                const std::string unkept = std::to_string(UnkeptCount());
                Report(std::string("queue file ") + QueueFileName + " not written: " + cause + "; " + unkept +
                       " messages are kept in memory only");
                std::fprintf(stderr, "tilo: queue file %s%s not written: %s; %s messages are kept in memory only\n",
                             ApplicationFolder().c_str(), QueueFileName, cause.c_str(), unkept.c_str());
                std::fflush(stderr);
            }
            return false;
        }
    }
    if (!FQueueWriteFailure.empty()) {
        FQueueWriteFailure.clear();
        Report(std::string("queue file ") + QueueFileName + " written again");
        std::fprintf(stderr, "tilo: queue file %s%s written again: %zu messages wait there\n",
                     ApplicationFolder().c_str(), QueueFileName, FQueue.size());
        std::fflush(stderr);
    }
    for (TQueuedMessage& m : FQueue) m.InFile = true;
    FFileRecords = static_cast<int32_t>(FQueue.size());
    FStoredSinceRewrite = 0;
    return true;
}

// The bad parts' bytes, in order, under the first free name of "TILO_QUEUE.TXT.bad",
// ".bad.2", ...: kept for the operator to look at, never deleted.
int TDataModule1::SetAsideQueueBytes(const std::string& Bytes, std::string& Where) {
    Where = std::string(QueueFileName) + ".bad";
    for (int n = 2; ::access(Where.c_str(), F_OK) == 0; ++n) Where = std::string(QueueFileName) + ".bad." + std::to_string(n);
    return ReplaceWholeFile(Where, Bytes, 0644);
}

void TDataModule1::ReadQueueFile() {
    FQueueFileRead = true;
    std::string data;
    {
        // Only a regular file, never through a link, never waiting on a pipe.
        const int fd = orq::TORQFile::OpenRegular(QueueFileName, O_RDONLY);
        if (fd < 0) {
            if (errno != ENOENT)
                Report(std::string("queue file ") + QueueFileName + " not read: " + SystemText(errno), true);
            return;
        }
        const int64_t size = orq::TORQFile::Size(fd);
        const std::vector<uint8_t> bytes = orq::TORQFile::ReadWhole(fd, size < 0 ? 0 : size);
        orq::TORQFile::Close(fd);
        data.assign(bytes.begin(), bytes.end());
    }
    std::vector<TQueuedMessage> read;
    std::vector<TBadPart> bad;
    std::vector<size_t> loose;
    ParseQueueFile(data, read, bad, loose);
    auto say = [this](const std::string& Text) {
        Report(Text, true);
        std::fprintf(stderr, "tilo: %s\n", Text.c_str());
    };
    for (const size_t at : loose)
        say(std::string("queue file ") + QueueFileName + ": the record at byte " + std::to_string(at) +
            " has a length field or line ends that do not hold; its text matches its hash and is kept");
    bool rewrite = false;
    if (!bad.empty()) {
        std::string bytes;
        for (const TBadPart& b : bad) bytes += data.substr(b.From, b.To - b.From);
        std::string where;
        const int setAsideError = SetAsideQueueBytes(bytes, where);
        const bool setAside = setAsideError == 0;
        rewrite = setAside;
        for (const TBadPart& b : bad)
            say(std::string("queue file ") + QueueFileName + ": bytes " + std::to_string(b.From) + " to " +
                std::to_string(b.To - 1) + " not readable (" + b.Why + ")" +
                (setAside ? ", set aside in " + where : std::string()));
        if (!setAside) {
            // The file is kept whole under that name instead, its records written anew.
            // (A folder where neither can be done takes no new queue file either.)
            const bool renamed = ::rename(QueueFileName, where.c_str()) == 0;
            if (renamed) {
                rewrite = true;
                for (TQueuedMessage& m : read) m.InFile = false;
            }
            if (renamed)
                say(std::string("queue file ") + QueueFileName + ": the unreadable bytes could not be written apart (" +
                    SystemText(setAsideError) + "): the whole file is renamed " + where);
            else
                say(std::string("queue file ") + QueueFileName + ": the unreadable bytes could not be set aside (" +
                    SystemText(setAsideError) + "); the file is left as it is");
        }
        std::fflush(stderr);
    }
    FQueue.insert(FQueue.begin(), read.begin(), read.end());
    FFileRecords = static_cast<int32_t>(read.size());
    // The file without its bad parts: set aside once, never again at the next start.
    if (rewrite) WriteQueueFile();
    if (read.empty()) return;
    Report(std::to_string(read.size()) + " messages waiting in " + QueueFileName + " from an earlier run", true);
}

}  // namespace tilo
