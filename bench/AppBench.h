// The receiver benchmarks' shared set-up: the one application of the program (off
// screen unless a platform is named), a sound input that never delivers, and feed
// clients on loopback.
#pragma once

#include <QComboBox>
#include <QElapsedTimer>
#include <QObject>
#include <QTabWidget>
#include <QTimer>

#include "app/DBCtrls.h"
#include "app/DBGrids.h"
#include "app/DataModule.h"
#include "app/TiloApplication.h"
#include "app/U_Main.h"
#include "app/UCommon.h"
#include "classlib/DateUtils.h"
#include "engine/access/ORQMain.h"
#include "platform/AudioSource.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The program's application, made on the first call under the program's Name. It is
// never destroyed: as a static it would go after Qt's own statics that were made after
// it (the input devices a key event creates), and their teardown crashed the program
// once it had printed its figures.
inline tilo::TTiloApplication& BenchApp(const char* Name) {
    static int argc = 1;
    static std::string name = Name;
    static char* argv[] = {name.data(), nullptr};
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static tilo::TTiloApplication* app = new tilo::TTiloApplication(argc, argv);
    return *app;
}

// A new folder Name inside a fresh /tmp/tilo_bench_<Tag>_XXXXXX; the caller removes the
// fresh folder (TBenchHome does at its end).
inline std::filesystem::path FreshTmpFolder(const char* Tag, const char* Name) {
    std::string tmpl = std::string("/tmp/tilo_bench_") + Tag + "_XXXXXX";
    const char* d = ::mkdtemp(tmpl.data());
    if (d == nullptr) std::abort();
    const std::filesystem::path dir = std::filesystem::path(d) / Name;
    std::filesystem::create_directories(dir);
    return dir;
}

// Where the receiver benchmarks keep logs too costly to write every run:
// TILO_BENCH_CACHE, or /tmp/tilo_bench_cache.
inline std::filesystem::path ReceiverBenchCache() {
    const char* root = std::getenv("TILO_BENCH_CACHE");
    return std::filesystem::path(root && *root ? root : "/tmp/tilo_bench_cache");
}

// A record of the receiver's log as the benchmarks write it.
struct TLogRow {
    double Utc;
    int Freq, SigQual, NavArea, Dist;
    std::string Letter, Type, Number, Station, Text;
};

// Record I of a log of N over two years from 2024-01-01, evenly spaced, under Letter on
// Freq; types and numbers in turn; every tenth record UNID, the others Niton's in
// NAVAREAs 1 to 21 in turn; the text a gale warning with Extra before its end.
inline TLogRow GaleWarningRow(int I, int N, char Letter, int Freq, const char* Extra) {
    static const classlib::TDateTime base = classlib::EncodeDate(2024, 1, 1);
    TLogRow r;
    r.Utc = base + std::floor(I * (730.0 * 86400 / N)) / 86400;
    r.Freq = Freq;
    r.SigQual = I % 101;
    r.Letter = std::string(1, Letter);
    r.Type = std::string(1, "ABDE"[I % 4]);
    r.Number = std::to_string(10 + I % 90);
    const bool unid = I % 10 == 0;
    r.NavArea = unid ? 0 : 1 + I % 21;
    r.Station = unid ? "UNID" : "GBR12 NITON,G";
    r.Dist = unid ? 0 : I % 3000;
    r.Text = "ZCZC " + r.Letter + r.Type + r.Number + "\r\n" + std::to_string(I) +
             " UTC\r\nGALE WARNING DOVER THAMES WIGHT\r\nSOUTHWEST 6 TO GALE 8, OCCASIONALLY SEVERE GALE 9 LATER" +
             Extra + "\r\nNNNN";
    return r;
}

// Records [From, To) of the log, RowOf(i) each, written through a NAVTEXLOG table of
// its own (no identification) in the data module's database, Batch records a commit.
template <typename TRowOf>
void WriteReceiverLog(tilo::TDataModule1& M, int64_t From, int64_t To, int Batch, TRowOf RowOf) {
    orq::TORQTable t(nullptr);
    t.SetDatabaseName("NAVTEX");
    t.SetTableName("NAVTEXLOG");
    t.Open();
    for (int64_t i = From; i < To; ++i) {
        if ((i - From) % Batch == 0) M.ORQDB->StartTransaction();
        const auto r = RowOf(i);
        t.Append();
        t.FieldByName("UTCRECEIVED")->SetAsDateTime(r.Utc);
        t.FieldByName("FREQ")->SetAsInteger(r.Freq);
        t.FieldByName("SIGQUAL")->SetAsFloat(r.SigQual);
        t.FieldByName("IDLETTER")->SetAsString(r.Letter);
        t.FieldByName("MSGTYPE")->SetAsString(r.Type);
        t.FieldByName("MSGNUMBER")->SetAsString(r.Number);
        t.FieldByName("NAVAREA")->SetAsInteger(r.NavArea);
        t.FieldByName("STATION")->SetAsString(r.Station);
        t.FieldByName("MSGTEXT")->SetAsString(r.Text);
        t.FieldByName("DIST")->SetAsInteger(r.Dist);
        t.Post();
        if ((i - From) % Batch == Batch - 1 || i == To - 1) M.ORQDB->Commit(true);
    }
    t.Close();
}

// Dir as the current folder and the program's home while this lives, with the engine
// started, no default data folder and the receiver at 50 N 0 E; Dir's parent folder is
// removed at the end.
struct TBenchHome {
    std::filesystem::path Dir;
    TBenchHome(std::filesystem::path Home, const char* Program) : Dir(std::move(Home)) {
        BenchApp(Program);
        if (::chdir(Dir.c_str()) != 0) std::abort();
        ::setenv("TILO_HOME", Dir.c_str(), 1);
        orq::StartEngine();
        tilo::TDataModule1::DefaultDataFolder = (Dir / "no-default-data").string();
        tilo::RxLat = 50;
        tilo::RxLon = 0;
    }
    ~TBenchHome() {
        tilo::TDataModule1::DefaultDataFolder.clear();
        orq::StopEngine();
        ::unsetenv("TILO_HOME");
        if (::chdir("/") != 0) std::abort();
        std::filesystem::remove_all(Dir.parent_path());
    }
    TBenchHome(const TBenchHome&) = delete;
    TBenchHome& operator=(const TBenchHome&) = delete;
};

// The main window on the data module M as the benchmarks drive it: the log's NAVAREA box
// holding "*", "UNID" and 1 to 21 (the statistics' box 1 to 21 too when Statistics),
// shown at 1100 x 1000 on the "Messages" page, the timer that opens the database stopped.
inline std::unique_ptr<tilo::TfrmMain> MessagesWindow(tilo::TDataModule1& M, bool Statistics = false) {
    auto w = std::make_unique<tilo::TfrmMain>();
    w->DataModule1 = &M;
    w->cbNav->clear();
    w->cbNav->addItems({"*", "UNID"});
    if (Statistics) w->cbNavStat->clear();
    for (int n = 1; n <= 21; ++n) {
        w->cbNav->addItem(QString::number(n));
        if (Statistics) w->cbNavStat->addItem(QString::number(n));
    }
    w->resize(1100, 1000);
    w->show();
    w->TimOpenDB->stop();
    w->PageControl1->setCurrentWidget(w->tsMessages);
    return w;
}

// The log open on its newest message in W's grid, memo and navigator, the grid painted.
inline void ShowNewestMessage(tilo::TfrmMain& W, tilo::TDataModule1& M) {
    M.LogTable->Open();
    M.LogTable->Last();
    W.DBLogGridView->SetDataSource(M.DsLog);
    W.DBMemo1->SetDataSource(M.DsLog);
    W.DBNavigator1->SetDataSource(M.DsLog);
    W.DBLogGridView->repaint();
}

// A sound input that never delivers: Devices devices, all under one name.
class TSilentSource : public tilo::TAudioSource {
public:
    TSilentSource(int32_t Devices, std::string Name) : FDevices(Devices), FName(std::move(Name)) {}
    int32_t DeviceCount() override { return FDevices; }
    tilo::TAudioError QueryFormat(int32_t) override { return {}; }
    tilo::TAudioError Open(int32_t, int32_t) override { return {}; }
    tilo::TAudioError Start() override { return {}; }
    tilo::TAudioError Reset() override { return {}; }
    tilo::TAudioError Close() override { return {}; }
    std::vector<pollfd> PollDescriptors() override { return {}; }
    int64_t Read(int16_t*, std::size_t, tilo::TAudioError&) override { return 0; }
    std::string Name() const override { return FName; }

private:
    int32_t FDevices;
    std::string FName;
};

// A non-blocking client of a loopback port.
inline int Connect(uint16_t Port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Reads all a client has been sent so far; the count of bytes.
inline std::size_t Drain(int Fd) {
    char buf[65536];
    std::size_t total = 0;
    ssize_t n;
    while ((n = ::recv(Fd, buf, sizeof buf, 0)) > 0) total += std::size_t(n);
    return total;
}

// The longest gap between the event loop's turns: Longest[0] of the gaps that held no
// compaction, Longest[1] of those that held some of it (Compacting, set by the caller
// while it compacts, and Touched, set when it starts or ends).
struct TStallMeter {
    bool Compacting = false;
    bool Touched = false;
    qint64 Longest[2] = {0, 0};
    QElapsedTimer Since;
    QTimer Turn;
    TStallMeter() {
        Turn.setInterval(0);
        QObject::connect(&Turn, &QTimer::timeout, [this] {
            const qint64 gap = Since.restart();
            const int p = Touched || Compacting ? 1 : 0;
            Longest[p] = std::max(Longest[p], gap);
            Touched = false;
        });
        Since.start();
        Turn.start();
    }
};
