// The data module's components, the provisioning of a fresh install, the station
// look-ups and the keyword lists. The store is DataModuleStore.cpp, the log filters and
// deletions DataModuleLog.cpp.
#include "app/DataModule.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>

#include "app/MesUtilD4.h"
#include "app/ModalBoxes.h"
#include "app/StationFile.h"
#include "app/UCommon.h"
#include "classlib/DB.h"
#include "classlib/DBDefs.h"
#include "classlib/NumConv.h"
#include "engine/access/ORQLocalSession.h"
#include "engine/access/ORQMain.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQCommitJournal.h"

namespace tilo {

// Global pointer to the live module. The constructor sets it first, and the destructor or a failed
// construction clears it only while it still points at that instance.
TDataModule1* DataModule1 = nullptr;
// When empty, DataFile looks for the default data next to the running executable instead.
std::string TDataModule1::DefaultDataFolder;

using classlib::TDataSet;
using classlib::TField;

// ---------------------------------------------------------------------------------
// Reports

TDataModuleReportHook& TDataModuleReportHook::operator=(TDataModuleTextEvent Event) {
    // Stores the event. If it is callable, the texts held so far are delivered in the order they
    // arrived. Swapping them into a local first empties FHeld, so each held text is delivered once
    // even if the event is later replaced.
    FEvent = std::move(Event);
    if (FEvent) {
        std::vector<std::string> held;
        held.swap(FHeld);
        for (const std::string& text : held) FEvent(text);
    }
    return *this;
}

// With an event set, the text goes straight to it. Without one, only a text marked Held is kept
// for the next assignment; any other text is dropped.
void TDataModuleReportHook::operator()(const std::string& Text, bool Held) {
    if (FEvent)
        FEvent(Text);
    else if (Held)
        FHeld.push_back(Text);
}

namespace {

// ---------------------------------------------------------------------------------
// The schema

struct TFieldShape {
    // One column of a table definition: its name, the engine's data type and its size, with 0 for
    // types that take no length.
    const char* Name;
    uint8_t Type;
    int32_t Size;
};

// Replaces the table's field definitions with Fields, keeping the given order.
void AddFields(orq::TORQTable& Table, std::initializer_list<TFieldShape> Fields) {
    Table.AdvFieldDefs().Clear();
    for (const TFieldShape& f : Fields) {
        orq::TORQAdvFieldDef* d = Table.AdvFieldDefs().Add();
        d->Name = f.Name;
        d->DataType = f.Type;
        d->Size = f.Size;
    }
}

// Clear defaults to true, so the first index replaces any earlier ones; later calls pass false to
// append. Sizes gives the indexed length of each field, separated by semicolons as in "0;40".
void AddIndex(orq::TORQTable& Table, const char* Name, const char* Fields, classlib::TIndexOptions Options,
              const char* Sizes, bool Clear = true) {
    if (Clear) Table.AdvIndexDefs().Clear();
    orq::TORQAdvIndexDef* i = Table.AdvIndexDefs().Add();
    i->Name = Name;
    i->Fields = Fields;
    i->Options = Options;
    i->MaxIndexedSizes = Sizes;
}

// The log is keyed by UTCRECEIVED through a primary unique index. Every entry of LogViewIndexes is
// appended after it as a plain index, so a freshly created log already carries the view indexes
// that AddLogViewIndexes adds to older files.
void DefineLogTable(orq::TORQTable& T) {
    using namespace orq;
    AddFields(T, {{"UTCRECEIVED", aftDateTime, 0}, {"FREQ", aftInteger, 0}, {"SIGQUAL", aftDouble, 0},
                  {"IDLETTER", aftVarChar, 1}, {"MSGTYPE", aftVarChar, 1}, {"MSGNUMBER", aftVarChar, 4},
                  {"NAVAREA", aftSmallInt, 0}, {"STATION", aftVarChar, 75}, {"MSGTEXT", aftMemo, 0},
                  {"DIST", aftInteger, 0}});
    AddIndex(T, "IDX_DT", "UTCRECEIVED", classlib::ixPrimary | classlib::ixUnique, "");
    for (const TDataModule1::TLogViewIndex& v : TDataModule1::LogViewIndexes)
        AddIndex(T, v.Name, v.Fields, 0, "", false);
}

// Station rows are stored under NAVAREA and LOCATION for browsing, and the look-ups below mostly
// walk them record by record.
void DefineStationTable(orq::TORQTable& T) {
    using namespace orq;
    AddFields(T, {{"NAVAREA", aftSmallInt, 0},   {"FREQ", aftDouble, 0},       {"IDLETTER", aftChar, 1},
                  {"CALLSIGN", aftVarChar, 8},   {"LOCATION", aftVarChar, 40}, {"COUNTRY", aftVarChar, 25},
                  {"COUNTRYCODE", aftVarChar, 10}, {"LAT", aftDouble, 0},      {"LON", aftDouble, 0},
                  {"T1", aftVarChar, 10},        {"T2", aftVarChar, 10},       {"T3", aftVarChar, 10},
                  {"T4", aftVarChar, 10},        {"T5", aftVarChar, 10},       {"T6", aftVarChar, 10},
                  {"IDTEXT", aftVarChar, 300},   {"UNIQUEID", aftVarChar, 300}});
    // Not unique: a station on both frequencies has the same NAVAREA and LOCATION.
    AddIndex(T, "IDX_NAVLOC", "NAVAREA;LOCATION", 0, "0;40");
}

void DefineWordTable(orq::TORQTable& T) {
    // A single 40-character column, matching the longest word IsLexiconWord accepts.
    AddFields(T, {{"WORDS", orq::aftVarChar, 40}});
    // Primary and unique, so the lexicon holds each word once; FillWords drops repeats before they
    // reach this index.
    AddIndex(T, "IDX_WORDS", "WORDS", classlib::ixPrimary | classlib::ixUnique, "40");
}

// Shared by the module's two databases and the temporary ones of provisioning: one connection,
// neither exclusive nor multi-user, in the session "Default".
void SetDatabaseSettings(orq::TORQDatabase& Db, const std::string& DatabaseName, const std::string& FileName) {
    Db.SetDatabaseName(DatabaseName);
    Db.SetDatabaseFileName(FileName);
    Db.Exclusive = false;
    Db.MultiUser = false;
    Db.MaxConnections = 1;
    Db.SetSessionName("Default");
}

// Any successful stat counts, so a directory of that name also reads as present.
bool FileExists(const std::string& Name) {
    struct stat st {};
    return ::stat(Name.c_str(), &st) == 0;
}

// Folder of the running executable, read from the /proc/self/exe link. For example
// "/opt/x/bin/tilo" gives "/opt/x/bin". A failed read or a path without a slash gives ".".
std::string ProgramFolder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    // readlink does not terminate the text, so the string is built from the returned length.
    std::string p(path, static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// Full path of a default data file, e.g. folder "/data" and Name "w.txt" give "/data/w.txt".
std::string DataFile(const char* Name) {
    const std::string folder =
        TDataModule1::DefaultDataFolder.empty() ? ProgramFolder() : TDataModule1::DefaultDataFolder;
    return folder + "/" + Name;
}

std::string ErrorText(const std::exception& E) { return E.what(); }

// The import's view of a newly created station table: its stations are all the
// import's own, so a located one is remembered by bookmark.
class TNewStationStore : public TStationStore {
public:
    // The store keeps a reference to Table, so the table must outlive it and be open while it is
    // used.
    explicit TNewStationStore(orq::TORQTable& Table) : FTable(Table) {}
    bool LocateStation(const std::string& NavArea, const std::string& Freq, const std::string& IdLetter,
                       const std::string& CallSign) override {
        // The four values joined with '#', e.g. "1", "518", "A" and "" give "1#518#A#". The key is
        // kept so that PostStation can file the posted record under it.
        FKey = NavArea + "#" + Freq + "#" + IdLetter + "#" + CallSign;
        const auto at = FMarks.find(FKey);
        if (at == FMarks.end()) return false;
        // A key seen before was posted by this import, so its bookmark moves straight to that
        // record without a search.
        FTable.GotoBookmark(at->second);
        return true;
    }
    void EditStation() override {
        FTable.Edit();
        FAppending = false;
    }
    void AppendStation() override {
        FTable.Append();
        FAppending = true;
    }
    // An empty text leaves the field null rather than storing an empty string.
    void SetField(TStationField Field, const std::string& Text) override {
        TField* f = FTable.FieldByName(StationFieldNames[Field]);
        if (Text.empty())
            f->Clear();
        else
            f->SetAsString(Text);
    }
    // Files the bookmark under the key of the most recent LocateStation, so a later line with the
    // same key edits this record. Only posts that follow AppendStation raise Added.
    void PostStation() override {
        FTable.Post();
        FMarks[FKey] = FTable.GetBookmark();
        if (FAppending) ++Added;
    }
    void CancelStation() override { FTable.Cancel(); }
    int32_t Added = 0;  // stations appended and posted

private:
    orq::TORQTable& FTable;
    bool FAppending = false;
    std::string FKey;
    std::map<std::string, classlib::TBookmark> FMarks;
};

// Accepts 1 to 40 ASCII capital letters and nothing else. For example "NAVTEX" passes, while
// "Navtex", "A-B" and a 41-letter word fail.
bool IsLexiconWord(const std::string& W) {
    if (W.empty() || W.size() > 40) return false;
    for (char c : W)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

// A report that standard error gets too: what a first start could not take from its
// default data is not left to a log no one reads on a service.
void Say(const std::function<void(const std::string&)>& Report, const std::string& Text) {
    // The text goes to Report and, flushed at once, to standard error with a "tilo: " prefix.
    Report(Text);
    std::fprintf(stderr, "tilo: %s\n", Text.c_str());
    std::fflush(stderr);
}

// Fills a newly created table from its default data file: every good line is taken, each
// line left out or taken with gaps is named, then one line for the whole.
void FillStations(orq::TORQDatabase& Db, orq::TORQTable& T, const std::function<void(const std::string&)>& Report) {
    // A missing file is only reported. Otherwise the whole import runs in one transaction, so an
    // exception rolls back every station and leaves the table empty.
    const std::string file = DataFile(StationFileName);
    if (!FileExists(file)) {
        Say(Report, "default station file " + file + " not found, table STATIONS left empty");
        return;
    }
    // The table is opened before the transaction starts and closed on each path out, so the fill
    // holds no cursor afterwards.
    T.Open();
    TNewStationStore store(T);
    Db.StartTransaction();
    TStationFileResult r;
    try {
        r = ReadStationFile(file, store, true);
        Db.Commit(true);
    } catch (const std::exception& e) {
        Db.Rollback();
        T.Close();
        Say(Report, "default station file " + file + " not imported, table STATIONS left empty: " + ErrorText(e));
        return;
    }
    T.Close();
    // A result that is not Ok is reported on a single line through OneLine.
    if (!r.Ok) {
        Say(Report, "default station file " + file + " not imported, table STATIONS left empty: " + OneLine(r.Text));
        return;
    }
    // Each problem line is named on its own first. The summary after it goes to standard error too
    // only when there were problems; with the numbers, 2 problems give "...; 2 lines of it named
    // above".
    for (const std::string& problem : r.Problems) Say(Report, "default station file " + file + ": " + problem);
    const std::string text = "imported " + std::to_string(store.Added) + " stations from " + file + " into STATIONS";
    if (r.Problems.empty())
        Report(text);
    else
        Say(Report, text + "; " + std::to_string(r.Problems.size()) + (r.Problems.size() == 1 ? " line" : " lines") +
                        " of it named above");
}

// Unlike FillStations, the reports here go only through Report, not to standard error.
void FillWords(orq::TORQDatabase& Db, orq::TORQTable& T, const std::function<void(const std::string&)>& Report) {
    const std::string file = DataFile(TDataModule1::LexiconFileName);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        Report("default lexicon " + file + " not found, table DBWORD left empty");
        return;
    }
    T.Open();
    int32_t words = 0, skipped = 0;
    std::set<std::string> seen;
    Db.StartTransaction();
    try {
        std::string line;
        TField* f = T.FieldByName("WORDS");
        // Each line loses trailing CRs and spaces, so "NAVTEX \r" is taken as "NAVTEX". Blank
        // lines are passed over uncounted.
        while (std::getline(in, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (line.empty()) continue;
            // A line that fails IsLexiconWord, or that repeats an earlier word, counts as skipped.
            // Lowercase "navtex" is skipped rather than converted.
            if (!IsLexiconWord(line) || !seen.insert(line).second) {
                ++skipped;
                continue;
            }
            T.Append();
            f->SetAsString(line);
            T.Post();
            ++words;
        }
        // All words commit together; any exception rolls them all back and the table stays empty.
        Db.Commit(true);
    } catch (const std::exception& e) {
        Db.Rollback();
        T.Close();
        Report("default lexicon " + file + " not imported, table DBWORD left empty: " + ErrorText(e));
        return;
    }
    T.Close();
    Report("imported " + std::to_string(words) + " words from " + file + " into DBWORD" +
           (skipped ? ", " + std::to_string(skipped) + " lines skipped" : std::string()));
}

// Joins with Separator between items, e.g. {"A","B"} with ", " gives "A, B"; no items give "".
std::string Join(const std::vector<std::string>& Items, const char* Separator) {
    std::string s;
    for (size_t i = 0; i < Items.size(); ++i) s += (i ? Separator : "") + Items[i];
    return s;
}

// The view indexes a log table of an older file lacks, added once: each costs one pass
// over the log (about 1.7 s a million records) and then a key more per store.
void AddLogViewIndexes(orq::TORQDatabase& Db, const std::string& DatabaseName,
                       const std::function<void(const std::string&)>& Report) {
    // A table component of its own reads the index definitions from the file. Each missing view
    // index is then added on its own, so one that fails is reported and the rest are still tried.
    orq::TORQTable t(nullptr);
    t.SetDatabaseName(DatabaseName);
    t.SetTableName("NAVTEXLOG");
    t.IndexDefs().Update();
    std::vector<const TDataModule1::TLogViewIndex*> missing;
    for (const TDataModule1::TLogViewIndex& v : TDataModule1::LogViewIndexes)
        if (t.IndexDefs().IndexOf(v.Name) < 0) missing.push_back(&v);
    if (missing.empty()) return;
    std::vector<std::string> added;
    for (const TDataModule1::TLogViewIndex* v : missing) {
        try {
            t.AddIndex(v->Name, v->Fields, 0);
            added.push_back(v->Name);
        } catch (const std::exception& e) {
            // The filters work without it, scanning the log as before.
            Report("cannot add index " + std::string(v->Name) + " to NAVTEXLOG in " + Db.DatabaseFileName() + ": " +
                   ErrorText(e));
        }
    }
    if (!added.empty())
        Report("indexed NAVTEXLOG in " + Db.DatabaseFileName() + " for the log filters: " + Join(added, ", "));
}

// Case-insensitive membership test, through SameText.
bool Contains(const std::vector<std::string>& Names, const std::string& Name) {
    for (const std::string& n : Names)
        if (classlib::SameText(n, Name)) return true;
    return false;
}

// Disables the station table's controls and, unless told otherwise, remembers its
// current record; the end puts both back on every path.
class TStationWalk {
public:
    // A constructor that throws runs no destructor, so controls are enabled again here before the
    // exception is passed on.
    explicit TStationWalk(TDataSet& Table) : FTable(Table) {
        FTable.DisableControls();
        try {
            FMark = FTable.GetBookmark();
        } catch (...) {
            FTable.EnableControls();
            throw;
        }
    }
    // Each step has its own try, so a failure there still lets EnableControls run and no exception
    // leaves the destructor.
    ~TStationWalk() {
        try {
            if (FFilterOff) FTable.SetFiltered(false);
        } catch (...) {
        }
        try {
            // Goes back only to a non-empty bookmark the engine still accepts on an open table.
            if (!FMark.empty() && FTable.Active() && FTable.BookmarkValid(FMark)) FTable.GotoBookmark(FMark);
        } catch (...) {
            // The record may be gone; the walk's own result stands.
        }
        FTable.EnableControls();
    }
    TStationWalk(const TStationWalk&) = delete;
    TStationWalk& operator=(const TStationWalk&) = delete;
    // Filters the table by Filter for the walk; filtering goes off at its end.
    void Filter(const std::string& Filter) {
        FFilterOff = true;
        FTable.SetFiltered(false);
        FTable.SetFilterText(Filter);
        FTable.SetFiltered(true);
    }

private:
    TDataSet& FTable;
    classlib::TBookmark FMark;
    bool FFilterOff = false;
};

std::string Text(const TDataSet& Table, const char* Field) { return Table.FieldByName(Field)->AsString(); }

// The distance to the station the table stands on; -1 when it cannot be computed.
int32_t StationDistance(const TDataSet& T) {
    try {
        return GreatCircleDistance(DegToRad(RxLat), DegToRad(RxLon), DegToRad(T.FieldByName("LAT")->AsFloat()),
                                   DegToRad(T.FieldByName("LON")->AsFloat()));
    } catch (...) {
        return -1;
    }
}

// FREQ is stored as a double and compared as a rounded integer, e.g. 490.4 becomes 490. A null
// FREQ reads as 0.
int32_t StationFreq(const TDataSet& T) {
    const TField* f = T.FieldByName("FREQ");
    return f->IsNull() ? 0 : static_cast<int32_t>(std::nearbyint(f->AsFloat()));
}

}  // namespace

// Formats "CALLSIGN LOCATION,COUNTRYCODE". An empty call sign leaves a leading space, e.g. "" "X"
// "Y" gives " X,Y"; GetStationPosition matches against this exact form.
std::string StationText(classlib::TDataSet& Stations) {
    return Text(Stations, "CALLSIGN") + " " + Text(Stations, "LOCATION") + "," + Text(Stations, "COUNTRYCODE");
}

// ---------------------------------------------------------------------------------
// Creation

TDataModule1::TDataModule1(classlib::TComponent* AOwner) : classlib::TComponent(AOwner) {
    SetName("DataModule1");
    // Published before anything is created, so code reached during creation can find the module.
    DataModule1 = this;
    ProcessMessages = [] {
        if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
    };
    // What the storage finds at an open (a journal set aside, a file that needs repair)
    // goes to the system log with the module's other reports, held until the log is there.
    orq::SetStorageNoticeHook([this](const std::string& Text) { Report(Text, true); });
    // Provision checks and prepares both files with temporary connections before the components
    // connect to them. The open reports come last, once both are connected.
    try {
        Provision();
        BeginLoading();
        CreateComponents();
        DataModuleCreate();
        EndLoading();
        ReportOpen(*ORQDB, true);
        ReportOpen(*LEXDB, false);
    } catch (...) {
        orq::SetStorageNoticeHook(nullptr);
        if (::tilo::DSStations == DSStations) ::tilo::DSStations = nullptr;
        if (DataModule1 == this) DataModule1 = nullptr;
        // Names the first database that did not connect, the log before the lexicon. When both are
        // connected it stays empty, so OpenFailureText gives the reason without a file.
        FailedFile() = !ORQDB || !ORQDB->Connected() ? LogDatabaseFile
                       : !LEXDB || !LEXDB->Connected() ? LexiconDatabaseFile
                                                      : "";
        throw;
    }
}

std::string& TDataModule1::FailedFile() {
    // A function-local static, so the name outlives the failed object and OpenFailureText can read
    // it after the constructor has thrown.
    static std::string file;
    return file;
}

// Every byte outside 0x20 to 0x7E becomes '?'. For example a line break, or each of the two bytes
// of "é" in UTF-8, turns into '?'.
std::string TDataModule1::ReadableText(const std::string& Text) {
    std::string readable;
    for (const char c : Text) {
        const auto u = static_cast<unsigned char>(c);
        readable += u >= 0x20 && u < 0x7F ? c : '?';
    }
    return readable;
}

std::string TDataModule1::OpenFailureText(const std::exception& E) {
    std::string reason;
    // The engine error with native code 10470 gets a fixed sentence; any other exception gives its
    // own readable text.
    const auto* engine = dynamic_cast<const orq::EORQException*>(&E);
    if (engine && engine->NativeError() == 10470) {
        reason = "it is not a database file: it does not begin with the database signature - Native error: 10470";
    } else {
        reason = ReadableText(E.what());
    }
    const std::string& file = FailedFile();
    // With a failed file recorded, the reason is prefixed by ApplicationFolder() and the file name
    // as they stand.
    return file.empty() ? reason : "database file " + ApplicationFolder() + file + ": " + reason;
}

TDataModule1::~TDataModule1() {
    // The hook is cleared first, so notices raised while the tables close do not reach this
    // object.
    orq::SetStorageNoticeHook(nullptr);
    // Timers go before the tables close, so no flush can start on a closing table.
    FRetryTimer.reset();
    FFlushTimer.reset();
    if (::tilo::DSStations == DSStations) ::tilo::DSStations = nullptr;
    if (DataModule1 == this) DataModule1 = nullptr;
    // The queue file stays: what it holds is stored by the next FlushQueue.
    for (orq::TORQTable* t : {FTimeTable.get(), LogTable, StationTable, WordTable}) {
        if (t == nullptr) continue;
        try {
            t->Close();
        } catch (...) {
        }
    }
    // FTimeTable has no owner component, so the unique_ptr is what frees it; the other tables
    // belong to this component.
    FTimeTable.reset();
}

void TDataModule1::DataModuleCreate() { FExclusionList.Clear(); }

void TDataModule1::CreateComponents() {
    // Each database is connected before any table naming it by DatabaseName is created.
    ORQDB = new orq::TORQDatabase(this);
    ORQDB->SetName("ORQDB");
    SetDatabaseSettings(*ORQDB, "NAVTEX", LogDatabaseFile);
    ORQDB->SetConnected(true);
    LEXDB = new orq::TORQDatabase(this);
    LEXDB->SetName("LEXDB");
    SetDatabaseSettings(*LEXDB, "LEX", LexiconDatabaseFile);
    LEXDB->SetConnected(true);

    LogTable = new orq::TORQTable(this);
    LogTable->SetName("LogTable");
    LogTable->SetDatabaseName("NAVTEX");
    LogTable->SetTableName("NAVTEXLOG");
    LogTable->SetIndexName("IDX_DT");
    // Only the log table keeps its definitions with the component; STATIONS and DBWORD get none
    // here.
    LogTable->StoreDefs = true;
    DefineLogTable(*LogTable);
    StationTable = new orq::TORQTable(this);
    StationTable->SetName("StationTable");
    StationTable->SetDatabaseName("NAVTEX");
    StationTable->SetTableName("STATIONS");
    StationTable->SetIndexName("IDX_NAVLOC");
    StationTable->AutoCalcFields = false;
    WordTable = new orq::TORQTable(this);
    WordTable->SetName("WordTable");
    WordTable->SetDatabaseName("LEX");
    WordTable->SetTableName("DBWORD");
    WordTable->SetIndexName("IDX_WORDS");

    DsLog = new classlib::TDataSource(this);
    DsLog->SetName("DsLog");
    DsLog->SetDataSet(LogTable);
    DsLog->OnUpdateData = [this](classlib::TPersistent* Sender) { DsLogUpdateData(Sender); };
    DSStations = new classlib::TDataSource(this);
    DSStations->SetName("DSStations");
    DSStations->SetDataSet(StationTable);
    DSStations->AutoEdit = false;
    DSWords = new classlib::TDataSource(this);
    DSWords->SetName("DSWords");
    DSWords->SetDataSet(WordTable);
    ::tilo::DSStations = DSStations;

    // The queue is stored once the log table can take it again.
    auto settled = [this](TDataSet*) {
        // The flags keep this from re-entering a store or flush already under way. FlushQueue's
        // own posts fire AfterPost again and land here.
        if (!FStoring && !FFlushing && !FQueue.empty()) FlushQueue();
    };
    LogTable->AfterOpen = settled;
    LogTable->AfterPost = settled;
    LogTable->AfterCancel = settled;
    StationTable->AfterOpen = settled;
    // The time look-up's cursor holds the file only while the log table is open: a
    // compaction or repair needs the file free.
    LogTable->AfterClose = [this](TDataSet*) {
        try {
            if (FTimeTable) FTimeTable->Close();
        } catch (...) {
        }
    };

    // A cursor of its own on the same table and index, with no owner, so time look-ups do not move
    // LogTable's current record.
    FTimeTable = std::make_unique<orq::TORQTable>(nullptr);
    FTimeTable->SetDatabaseName("NAVTEX");
    FTimeTable->SetTableName("NAVTEXLOG");
    FTimeTable->SetIndexName("IDX_DT");

    FRetryTimer = std::make_unique<QTimer>();
    // Repeats every QueueRetryInterval once started; it is not started here.
    FRetryTimer->setInterval(QueueRetryInterval);
    QObject::connect(FRetryTimer.get(), &QTimer::timeout, [this] {
        if (!FStoring && !FFlushing) FlushQueue();
    });
    FFlushTimer = std::make_unique<QTimer>();
    // Fires once, FlushSliceGapMs after it is started, to let the next slice of the queue run
    // under the same guard as the retry timer.
    FFlushTimer->setSingleShot(true);
    FFlushTimer->setInterval(FlushSliceGapMs);
    QObject::connect(FFlushTimer.get(), &QTimer::timeout, [this] {
        if (!FStoring && !FFlushing) FlushQueue();
    });
}

// ---------------------------------------------------------------------------------
// Provisioning

void TDataModule1::Provision() {
    // The log is prepared before the lexicon; a failure in one does not stop the other.
    ProvisionDatabase("NAVTEX", LogDatabaseFile, true);
    ProvisionDatabase("LEX", LexiconDatabaseFile, false);
}

void TDataModule1::ReportOpen(orq::TORQDatabase& Db, bool IsLog) {
    const std::string& file = Db.DatabaseFileName();
    // The repair text is turned into one line: CRs are dropped and each LF becomes "; ". For
    // example "A\r\nB\r\n" becomes "A; B". An empty text is reported as every table copied whole.
    if (Db.RepairRanAtOpen) {
        // One line of the repair's text, its line breaks as "; ".
        std::string text;
        for (char c : Db.RepairTextAtOpen) {
            if (c == '\r') continue;
            if (c == '\n')
                text += "; ";
            else
                text += c;
        }
        while (text.size() >= 2 && text.compare(text.size() - 2, 2, "; ") == 0) text.resize(text.size() - 2);
        Report("repair of database file " + file + (text.empty() ? ": every table copied whole" : ": " + text), true);
    }
    // A file that still needs repair is open read-only. Only for the log does the report add that
    // messages are held in the queue.
    if (Db.Connected() && Db.Handle() != nullptr && Db.Handle()->NeedsRepair != 0)
        Report("database file " + file + " needs repair and is open for reading only" +
                   (IsLog ? std::string(": messages wait in the queue until it is repaired") : std::string()),
               true);
}

void TDataModule1::ProvisionDatabase(const std::string& DatabaseName, const std::string& FileName, bool IsLog) {
    // Every report of provisioning is marked Held, since no report event is assigned this early.
    auto report = [this](const std::string& Text) { Report(Text, true); };
    const std::vector<std::string> wanted =
        IsLog ? std::vector<std::string>{"NAVTEXLOG", "STATIONS"} : std::vector<std::string>{"DBWORD"};
    orq::TORQDatabase db(nullptr);
    SetDatabaseSettings(db, DatabaseName, FileName);
    db.SilentMode = true;
    // Fresh means no file of this name yet; only then is one created.
    const bool fresh = !FileExists(FileName);
    std::vector<std::string> present;
    try {
        if (fresh) db.CreateDatabase();
        db.Open();
        // A file needing repair gets no missing tables and no fill, since its repair may restore
        // them.
        if (db.Handle()->NeedsRepair != 0) {
            // A table missing from a damaged file may be what its repair brings back: no
            // empty one in its place. The component's open offers the repair.
            report("database file " + FileName + " needs repair: its tables are checked once it is repaired");
            db.Close();
            return;
        }
        db.GetTableNames(present);
    } catch (const std::exception& e) {
        // An existing file that does not open is left as it is: the component's own open
        // reports it.
        if (fresh) report("cannot create database file " + FileName + ": " + ErrorText(e));
        return;
    }
    // A file that holds tables but none of ours is a database of another kind under our
    // name (a copy of the other file, say): it is never given our tables. It stays as it
    // is and is said, also on standard error; the log's messages wait in the queue, as
    // for a file that cannot be written.
    if (!fresh && !present.empty() &&
        std::none_of(wanted.begin(), wanted.end(), [&](const std::string& n) { return Contains(present, n); })) {
        const std::string text = "database file " + ApplicationFolder() + FileName + " is not " +
                                 (IsLog ? "a message log" : "a lexicon") + ": it holds " + Join(present, ", ") +
                                 " and lacks " + Join(wanted, " and ") + "; it is left as it is" +
                                 (IsLog ? ", and messages wait in the queue" : "");
        report(text);
        std::fprintf(stderr, "tilo: %s\n", text.c_str());
        std::fflush(stderr);
        try {
            db.Close();
        } catch (...) {
        }
        return;
    }
    // Created tables stay alive in this vector until the fill below has used them.
    std::vector<std::unique_ptr<orq::TORQTable>> created;
    std::vector<std::string> names;
    for (const std::string& name : wanted) {
        if (Contains(present, name)) continue;
        auto t = std::make_unique<orq::TORQTable>(nullptr);
        t->SetDatabaseName(DatabaseName);
        t->SetTableName(name);
        if (name == "NAVTEXLOG")
            DefineLogTable(*t);
        else if (name == "STATIONS")
            DefineStationTable(*t);
        else
            DefineWordTable(*t);
        try {
            t->CreateTable();
        } catch (const std::exception& e) {
            report("cannot create table " + name + " in " + FileName + ": " + ErrorText(e));
            continue;
        }
        // An existing file reports each table it gained; a fresh file gets one line listing all of
        // them.
        if (!fresh) report("created missing table " + name + " in " + FileName);
        names.push_back(name);
        created.push_back(std::move(t));
    }
    if (fresh) report("created database file " + FileName + " with tables " + Join(names, ", "));
    // Only a log table that existed before can lack view indexes: one created now got them from
    // DefineLogTable.
    if (IsLog && Contains(present, "NAVTEXLOG")) {
        try {
            AddLogViewIndexes(db, DatabaseName, report);
        } catch (const std::exception& e) {
            report("cannot read the indexes of NAVTEXLOG in " + FileName + ": " + ErrorText(e));
        }
    }
    // Only a table created now is filled: an existing one is never refilled.
    for (auto& t : created) {
        try {
            if (t->TableName() == "STATIONS") FillStations(db, *t, report);
            if (t->TableName() == "DBWORD") FillWords(db, *t, report);
        } catch (const std::exception& e) {
            report("table " + t->TableName() + " in " + FileName + " not filled: " + ErrorText(e));
        }
    }
    try {
        db.Close();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------
// Station look-ups

void TDataModule1::DoProcessMessages() {
    if (ProcessMessages) ProcessMessages();
}

// Station stays "UNID" when nothing matches. Dist and Bearing are written only on a match, and
// with several matches they belong to the last one while the names are joined with '/'.
void TDataModule1::FindStationsByArea(const std::string& NavArea, const std::string& IdLetter, int32_t Freq,
                                      int32_t& Dist, int32_t& Bearing, std::string& Station) {
    Station = "UNID";
    TDataSet& t = *StationTable;
    if (!t.Active()) return;
    std::vector<std::string> found;
    TStationWalk walk(t);
    // The area is filtered by the engine; frequency and identity letter are compared per record,
    // since FREQ is a double rounded by StationFreq.
    walk.Filter("NAVAREA = " + QuotedText(NavArea));
    for (t.First(); !t.Eof(); t.Next()) {
        if (StationFreq(t) != Freq || Text(t, "IDLETTER") != IdLetter) continue;
        found.push_back(StationText(t));
        Dist = StationDistance(t);
        // The bearing is truncated to whole degrees.
        Bearing = static_cast<int32_t>(GreatCircleBearing(DegToRad(RxLat), DegToRad(RxLon),
                                                          DegToRad(t.FieldByName("LAT")->AsFloat()),
                                                          DegToRad(t.FieldByName("LON")->AsFloat())));
    }
    if (!found.empty()) Station = Join(found, "/");
}

// The whole table is walked without a filter. The first station on Freq whose UNIQUEID holds any
// keyword found in MsgText wins. NavArea and IdLetter change only on a match; Dist reads -1
// otherwise.
void TDataModule1::FindStationByUniqueId(const std::string& MsgText, std::string& NavArea, std::string& IdLetter,
                                         int32_t Freq, int32_t& Dist, std::string& Station) {
    Station = "UNID";
    Dist = -1;
    TDataSet& t = *StationTable;
    if (!t.Active()) return;
    TStationWalk walk(t);
    for (t.First(); !t.Eof(); t.Next()) {
        if (StationFreq(t) != Freq || !KeywordsInText(Text(t, "UNIQUEID"), MsgText)) continue;
        NavArea = Text(t, "NAVAREA");
        IdLetter = Text(t, "IDLETTER");
        Station = StationText(t);
        Dist = StationDistance(t);
        return;
    }
}

// The first station with the letter and frequency whose IDTEXT has a keyword in MsgText wins. With
// none found, NavArea is "0" and Dist keeps what the caller passed.
void TDataModule1::FindStationByIdText(char IdLetter, const std::string& MsgText, int32_t Freq,
                                       std::string& Station, int32_t& Dist, std::string& NavArea) {
    Station = "UNID";
    NavArea = "0";
    TDataSet& t = *StationTable;
    if (!t.Active()) return;
    TStationWalk walk(t);
    walk.Filter("IDLETTER = " + QuotedText(std::string(1, IdLetter)));
    for (t.First(); !t.Eof(); t.Next()) {
        if (StationFreq(t) != Freq || !KeywordsInText(Text(t, "IDTEXT"), MsgText)) continue;
        NavArea = Text(t, "NAVAREA");
        Station = StationText(t);
        Dist = StationDistance(t);
        return;
    }
}

// Keywords is a comma-separated list; an empty piece is passed over and each other piece is a
// plain, case-sensitive substring test. For example "ABC,,XYZ" matches any text containing "XYZ",
// while an empty list matches nothing.
bool TDataModule1::KeywordsInText(const std::string& Keywords, const std::string& Text) {
    size_t start = 0;
    // The condition allows start to equal the size, so the last piece, after the final comma, is
    // also tested.
    while (start <= Keywords.size()) {
        size_t comma = Keywords.find(',', start);
        if (comma == std::string::npos) comma = Keywords.size();
        if (comma > start && Text.find(std::string_view(Keywords).substr(start, comma - start)) != std::string::npos)
            return true;
        start = comma + 1;
    }
    return false;
}

// Lat and Lon stay 0 when the table is closed or no station matches.
void TDataModule1::GetStationPosition(const std::string& Text, double& Lat, double& Lon) {
    Lat = 0;
    Lon = 0;
    TDataSet& t = *StationTable;
    if (!t.Active()) return;
    // The whole station text as the store wrote it: the call sign alone is empty for most
    // stations and would find the first station without one.
    const auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string wanted = upper(Text);
    TStationWalk walk(t);
    for (t.First(); !t.Eof(); t.Next()) {
        // Compared with case ignored, against the full text StationText builds.
        if (upper(StationText(t)) != wanted) continue;
        Lat = t.FieldByName("LAT")->AsFloat();
        Lon = t.FieldByName("LON")->AsFloat();
        return;
    }
}

// ---------------------------------------------------------------------------------
// Keyword lists

bool TDataModule1::FindStationByKey(const std::string& Freq, const std::string& NavArea,
                                    const std::string& IdLetter, const std::string& CallSign) {
    TDataSet& t = *StationTable;
    for (t.First(); !t.Eof(); t.Next())
        if (Text(t, "FREQ") == Freq && Text(t, "NAVAREA") == NavArea && Text(t, "IDLETTER") == IdLetter &&
            Text(t, "CALLSIGN") == CallSign)
            return true;
    return false;
}

void TDataModule1::GetKeywords(const char* Field, const std::string& Freq, const std::string& IdLetter,
                               const std::string& NavArea, const std::string& CallSign, classlib::TStrings& List) {
    // Cleared first, so a closed table or an unknown station leaves the list empty.
    List.Clear();
    TDataSet& t = *StationTable;
    if (!t.Active()) return;
    TStationWalk walk(t);
    if (!FindStationByKey(Freq, NavArea, IdLetter, CallSign)) return;
    const std::string text = Text(t, Field);
    size_t start = 0;
    // Splits on commas, keeping empty inner pieces but not an empty piece after a final comma. For
    // example "A,,B" gives "A", "", "B", while "A," gives just "A".
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        List.Add(text.substr(start, comma - start));
        start = comma + 1;
    }
}

// The parameter order here is Freq, NavArea, IdLetter, unlike GetKeywords; the Set... wrappers
// pass along this order.
void TDataModule1::SetKeywords(const char* Field, const std::string& Freq, const std::string& NavArea,
                               const std::string& IdLetter, const std::string& CallSign,
                               const std::string& Keywords) {
    TDataSet& t = *StationTable;
    if (!t.Active()) return;
    TStationWalk walk(t);
    if (!FindStationByKey(Freq, NavArea, IdLetter, CallSign)) return;
    t.Edit();
    try {
        // Cut to 300 bytes, the size of the IDTEXT and UNIQUEID columns.
        t.FieldByName(Field)->SetAsString(Keywords.substr(0, 300));
        t.Post();
    } catch (...) {
        // The edit is cancelled before the exception passes on, so the table does not stay in edit
        // state.
        t.Cancel();
        throw;
    }
}

void TDataModule1::GetIdKeywords(const std::string& Freq, const std::string& IdLetter, const std::string& NavArea,
                                 const std::string& CallSign, classlib::TStrings& List) {
    GetKeywords("IDTEXT", Freq, IdLetter, NavArea, CallSign, List);
}

void TDataModule1::GetUniqueKeywords(const std::string& Freq, const std::string& IdLetter,
                                     const std::string& NavArea, const std::string& CallSign,
                                     classlib::TStrings& List) {
    GetKeywords("UNIQUEID", Freq, IdLetter, NavArea, CallSign, List);
}

void TDataModule1::SetIdKeywords(const std::string& Freq, const std::string& NavArea, const std::string& IdLetter,
                                 const std::string& CallSign, const std::string& Keywords) {
    SetKeywords("IDTEXT", Freq, NavArea, IdLetter, CallSign, Keywords);
}

void TDataModule1::SetUniqueKeywords(const std::string& Freq, const std::string& NavArea,
                                     const std::string& IdLetter, const std::string& CallSign,
                                     const std::string& Keywords) {
    SetKeywords("UNIQUEID", Freq, NavArea, IdLetter, CallSign, Keywords);
}

// Joins with commas and no spaces, e.g. {"A","B"} gives "A,B"; an empty list gives "".
void TDataModule1::JoinKeywords(const classlib::TStrings& List, std::string& Text) {
    Text.clear();
    for (int i = 0; i < List.Count(); ++i) Text += List[i] + ",";
    if (!Text.empty()) Text.pop_back();
}

bool TDataModule1::LocateStation(const std::string& Freq, const std::string& IdLetter, const std::string& NavArea,
                                 const std::string& CallSign) {
    TDataSet& t = *StationTable;
    if (!t.Active()) return false;
    int32_t area = 0;
    double freq = 0;
    // Unparsable area or frequency returns false without a search.
    if (!classlib::TryStrToInt(NavArea, area) || !classlib::TryStrToFloat(Freq, freq)) return false;
    // A variant array with bounds 0 to 3, one element for each of the four key fields, in the same
    // order.
    classlib::Variant key = classlib::Variant::CreateArray({{0, 3}}, classlib::varVariant);
    key.PutElement({0}, classlib::Variant::FromInteger(area));
    key.PutElement({1}, classlib::Variant::FromDouble(freq));
    key.PutElement({2}, classlib::Variant::FromString(IdLetter));
    key.PutElement({3}, classlib::Variant::FromString(CallSign));
    t.DisableControls();
    bool found = false;
    try {
        // Unlike the walks above, there is no TStationWalk here, so on success the table stays on
        // the located station. Controls are enabled again on every path.
        found = t.Locate("NAVAREA;FREQ;IDLETTER;CALLSIGN", key, 0);
    } catch (...) {
        t.EnableControls();
        throw;
    }
    t.EnableControls();
    return found;
}

void TDataModule1::FormatStationLine(const std::string& Freq, const std::string& NavArea,
                                     const std::string& IdLetter, const std::string& CallSign,
                                     const std::string& Location, const std::string& CountryCode,
                                     std::string& Line) {
    // The text comes entirely from the namespace-level FormatStationLine.
    Line = ::tilo::FormatStationLine(Freq, NavArea, IdLetter, CallSign, Location, CountryCode);
}

// The list is rebuilt from the unchecked items only, so a checked item is never on it. Texts pass
// through Latin-1, where Qt turns characters outside that set into '?'.
void TDataModule1::LoadExclusionList(QListWidget& List) {
    FExclusionList.BeginUpdate();
    FExclusionList.Clear();
    for (int i = 0; i < List.count(); ++i) {
        const QListWidgetItem* item = List.item(i);
        if (item->checkState() == Qt::Unchecked) FExclusionList.Add(item->text().toLatin1().toStdString());
    }
    FExclusionList.EndUpdate();
}

}  // namespace tilo
