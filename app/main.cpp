// The receiver program. Entry in this order: into the application folder (made when
// missing), the units' start and the engine's, the single-instance lock, the
// application object, the prompt and dialog services, the main window, the message
// store and the about box; then the loop; then the reverse. The lock is released last,
// after the databases are closed and the engine stopped, so that a quick restart never
// meets files still held by this run.
//
// SIGTERM, SIGINT and SIGHUP and a logout from the desktop run the shutdown steps once,
// without the question: a receiver stopped from a terminal or a service manager still
// saves its tuning. Without any display (no DISPLAY, no WAYLAND_DISPLAY, no
// QT_QPA_PLATFORM) the program runs on the offscreen platform and says so, and Qt's own
// remarks go to the system log. A display that is named but cannot be reached (an X
// server gone or one that never answers, a compositor that is not there) does the same:
// Qt is given offscreen as the last platform to try, where it would otherwise abort the
// start, and the program says which display it could not reach. Without a display no
// box or question waits: each takes its default answer, said on standard error and in the system log (ModalBoxes.h). A
// start that cannot use its folder or lock says why on standard error, and in a box
// where there is a display; so does a start on a folder another receiver holds (the
// folder lock, beside the per-user one), which then ends as a second start does.
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThread>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/DataModule.h"
#include "app/MesUtilD4.h"
#include "app/ModalBoxes.h"
#include "app/Prompts.h"
#include "app/QtUserInterface.h"
#include "app/TiloApplication.h"
#include "app/U_Main.h"
#include "app/uAbout.h"
#include "engine/access/ORQMain.h"
#include "platform/SingleInstance.h"

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const int saved = errno;
    const char c = 's';
    (void)!::write(SignalPipe[1], &c, 1);
    errno = saved;
}

bool Unset(const char* Name) {
    const char* v = std::getenv(Name);
    return !v || !*v;
}

// Standard error's line of a failure that ends the program.
void Fail(const std::string& Text) { std::fprintf(stderr, "tilo: %s\n", Text.c_str()); }

bool NoDisplay() { return Unset("DISPLAY") && Unset("WAYLAND_DISPLAY") && Unset("QT_QPA_PLATFORM"); }

// The entries of a QT_QPA_PLATFORM list ("wayland;xcb", "xcb:option"), in order, and
// the platform an entry names.
std::vector<std::string> PlatformEntries(const std::string& List) {
    std::vector<std::string> entries;
    for (std::size_t b = 0, e; b <= List.size(); b = e + 1) {
        e = List.find(';', b);
        if (e == std::string::npos) e = List.size();
        if (e > b) entries.push_back(List.substr(b, e - b));
    }
    return entries;
}

std::string PlatformOf(const std::string& Entry) { return Entry.substr(0, Entry.find(':')); }

bool Headless(const std::string& Entry) {
    const std::string platform = PlatformOf(Entry);
    return platform == "offscreen" || platform == "minimal";
}

// The platforms Qt is to try, in order, with offscreen last where no platform without a
// display is named already: the one asked for, else Qt's own choice (Wayland first where
// a Wayland display or session is named, then X).
std::string PlatformsToTry() {
    std::string list;
    if (!Unset("QT_QPA_PLATFORM")) {
        list = std::getenv("QT_QPA_PLATFORM");
    } else {
        const char* session = std::getenv("XDG_SESSION_TYPE");
        list = !Unset("WAYLAND_DISPLAY") || (session && std::strcmp(session, "wayland") == 0) ? "wayland;xcb" : "xcb";
    }
    for (const std::string& entry : PlatformEntries(list))
        if (Headless(entry)) return list;
    return list + ";offscreen";
}

// Whether the X server DISPLAY names took the connection and gave no answer within Limit.
// Qt's X platform waits for that answer for ever, so such a server would hold the start
// for good; one that refuses or is not there Qt gets past by itself. The probe is the
// X library's own connect, on a thread of its own that is left behind when it does not
// come back. Without the library (no X platform either) there is nothing to wait for.
bool XServerSilent(std::chrono::milliseconds Limit) {
    void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    using TConnect = void* (*)(const char* Display, int* Screen);
    using TDisconnect = void (*)(void* Connection);
    const auto connect = reinterpret_cast<TConnect>(::dlsym(lib, "xcb_connect"));
    const auto disconnect = reinterpret_cast<TDisconnect>(::dlsym(lib, "xcb_disconnect"));
    if (!connect || !disconnect) return false;
    auto answer = std::make_shared<std::promise<void*>>();
    std::future<void*> answered = answer->get_future();
    std::thread([answer, connect] { answer->set_value(connect(nullptr, nullptr)); }).detach();
    if (answered.wait_for(Limit) == std::future_status::timeout) return true;
    disconnect(answered.get());  // also a connection that failed
    return false;
}

// Sets QT_QPA_PLATFORM to the platforms Qt is to try and returns them: offscreen alone
// without a display; else PlatformsToTry, less X where its server takes the connection
// and stays silent.
std::vector<std::string> SettlePlatforms(bool NoDisplay) {
    if (NoDisplay) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return {"offscreen"};
    }
    const std::vector<std::string> asked = PlatformEntries(PlatformsToTry());
    const bool xFirst = !asked.empty() && PlatformOf(asked.front()) == "xcb" && !Unset("DISPLAY");
    const bool xSilent = xFirst && XServerSilent(std::chrono::seconds(5));
    std::string list;
    for (const std::string& entry : asked)
        if (!(xSilent && PlatformOf(entry) == "xcb")) list += (list.empty() ? "" : ";") + entry;
    ::setenv("QT_QPA_PLATFORM", list.c_str(), 1);
    return asked;
}

// The line for a start that fell back to offscreen: the displays named and the
// platforms tried before offscreen.
std::string UnreachableLine(const std::vector<std::string>& Tried) {
    std::string named, platforms;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (!Unset(name)) named += std::string(named.empty() ? "" : ", ") + name + "=" + std::getenv(name);
    for (std::size_t i = 0; i < Tried.size() && !Headless(Tried[i]); ++i)
        platforms += (i ? ", " : "") + PlatformOf(Tried[i]);
    return "the display cannot be reached (" + (named.empty() ? "no DISPLAY or WAYLAND_DISPLAY" : named) +
           "; tried " + platforms + "): running on the offscreen platform";
}

// A failure before the window that ends the start: its line, and under a display the
// same text in a box, as a store that cannot be opened gets, so that a start from a
// desktop menu does not vanish without a word.
int FailAtStart(int& Argc, char** Argv, const std::string& Text, int Status = 1) {
    Fail(Text);
    std::fflush(stderr);
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (NoDisplay() || (platform && std::strcmp(platform, "offscreen") == 0)) return Status;
    tilo::TTiloApplication app(Argc, Argv);
    if (tilo::BoxesCanBeSeen()) tilo::TQtUserInterface().ShowError(Text);
    return Status;
}

// Without a display the window system's remarks (the offscreen platform has no window
// manager to pass size hints to, a display that could not be reached was tried first)
// are no news to anyone: they go to the system log, where a window exists, and standard
// error keeps the program's own lines. Errors stay there. The remarks made before the
// window exists wait for it; where the display was reached after all they go to
// standard error as Qt would have written them, and Qt writes the rest itself.
tilo::TfrmMain* QtMessageLog = nullptr;
std::mutex EarlyQtRemarksLock;
std::vector<std::string> EarlyQtRemarks;

void QtMessagesToSystemLog(QtMsgType Type, const QMessageLogContext&, const QString& Text) {
    if (Type == QtCriticalMsg || Type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", Text.toLocal8Bit().constData());
        if (Type == QtFatalMsg) std::abort();
        return;
    }
    if (!QtMessageLog) {
        const std::lock_guard<std::mutex> hold(EarlyQtRemarksLock);
        if (EarlyQtRemarks.size() < 100) EarlyQtRemarks.push_back(Text.toStdString());
        return;
    }
    static bool inside = false;  // a remark raised while the log line is added
    // The log is a widget: only the user-interface thread writes it.
    if (inside || QThread::currentThread() != QtMessageLog->thread()) return;
    inside = true;
    QtMessageLog->SysLog("Qt: " + Text.toStdString());
    inside = false;
}

std::vector<std::string> TakeEarlyQtRemarks() {
    const std::lock_guard<std::mutex> hold(EarlyQtRemarksLock);
    return std::exchange(EarlyQtRemarks, {});
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tilo;
    // Which platforms Qt may try is settled before anything makes an application object,
    // so that not even the box of a failed start can abort on a display that is gone.
    const bool noDisplay = NoDisplay();
    const std::vector<std::string> tried = SettlePlatforms(noDisplay);
    const std::string folder = ApplicationFolder();
    if (const std::string why = MakeFolderPath(folder); !why.empty())
        return FailAtStart(argc, argv, "cannot use the application folder " + folder + ": " + why);
    if (::chdir(folder.c_str()) != 0)
        return FailAtStart(argc, argv, "cannot use the application folder " + folder + ": " + std::strerror(errno));
    // The databases, the queue and the settings are all written here: a folder that
    // refuses a new file is named with the system's reason before anything fails on it.
    {
        char probe[] = ".tilo-write-probe-XXXXXX";
        const int fd = ::mkstemp(probe);
        if (fd < 0) return FailAtStart(argc, argv, "Cannot write in folder " + folder + ": " + std::strerror(errno));
        ::close(fd);
        ::unlink(probe);
    }
    MesUtilD4Start();
    orq::StartEngine();

    TSingleInstance instance;
    switch (instance.Acquire()) {
        case TSingleInstance::Acquired: break;
        case TSingleInstance::Held:
            if (::isatty(STDERR_FILENO)) std::fputc('\a', stderr);
            std::fputs("Tilo is already running.\n", stderr);
            orq::StopEngine();
            return 0;
        case TSingleInstance::Refused:
            orq::StopEngine();
            return FailAtStart(argc, argv, instance.Error());
    }
    // One receiver per application folder, whatever its runtime folder or user: two on
    // one log and one queue file would each rewrite the queue from their own memory.
    TSingleInstance folderLock(FolderLockName, folder);
    switch (folderLock.Acquire()) {
        case TSingleInstance::Acquired: break;
        case TSingleInstance::Held: {
            orq::StopEngine();
            instance.Release();
            std::string name = folder;
            if (name.size() > 1 && name.back() == '/') name.pop_back();
            return FailAtStart(argc, argv,
                               "the application folder " + name + " is in use by another receiver: Tilo is already "
                               "running there, this start ends",
                               0);
        }
        case TSingleInstance::Refused:
            orq::StopEngine();
            instance.Release();
            return FailAtStart(argc, argv, folderLock.Error());
    }

    std::string offscreenLine;
    if (noDisplay) {
        offscreenLine = "no display found (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset): running on the "
                        "offscreen platform";
        std::fprintf(stderr, "tilo: %s\n", offscreenLine.c_str());
    }
    qInstallMessageHandler(QtMessagesToSystemLog);

    int status = 0;
    {
        TTiloApplication app(argc, argv);
        if (!noDisplay && QGuiApplication::platformName() == "offscreen" && !tried.empty() && !Headless(tried.front())) {
            offscreenLine = UnreachableLine(tried);
            std::fprintf(stderr, "tilo: %s\n", offscreenLine.c_str());
        } else if (!noDisplay) {
            // A display, as asked: Qt's remarks are its own business again.
            qInstallMessageHandler(nullptr);
            for (const std::string& remark : TakeEarlyQtRemarks()) std::fprintf(stderr, "%s\n", remark.c_str());
        }
        std::fflush(stderr);
        FixFormatSettings();
        TQtPrompts prompts;
        TPrompts* previousPrompts = SetPrompts(&prompts);
        TQtUserInterface ui;
        orq::TORQUserInterface* previousUi = orq::SetUserInterface(&ui);
        {
            auto frmMain = std::make_unique<TfrmMain>();
            ui.OnException = [main = frmMain.get()](std::exception_ptr E) {
                try {
                    std::rethrow_exception(E);
                } catch (const std::exception& e) {
                    main->AppEvntException("TfrmMain", &e);
                } catch (...) {
                    main->AppEvntException("TfrmMain", nullptr);
                }
            };
            if (!offscreenLine.empty()) frmMain->SysLog(offscreenLine);
            QtMessageLog = frmMain.get();
            for (const std::string& remark : TakeEarlyQtRemarks()) frmMain->SysLog("Qt: " + remark);
            // A box nobody could answer is answered by its default, said here and on
            // standard error: from the repair question before the store opens on.
            SetBoxLog([main = frmMain.get()](const std::string& Line) { main->SysLog(Line); });
            // The message store: provisioning, then both databases open. A failure ends
            // the program with its message; the box is left out where no one could see
            // it and it would hold the program for ever.
            std::unique_ptr<TDataModule1> dataModule;
            try {
                dataModule = std::make_unique<TDataModule1>();
            } catch (const std::exception& e) {
                const std::string text = "cannot open the message store: " + TDataModule1::OpenFailureText(e);
                Fail(text);
                if (BoxesCanBeSeen()) ui.ShowError(text);
                status = 1;
            } catch (...) {
                Fail("cannot open the message store");
                if (BoxesCanBeSeen()) ui.ShowError("cannot open the message store");
                status = 1;
            }
            if (dataModule) {
                frmMain->DataModule1 = dataModule.get();
                auto frmAbout = std::make_unique<TFrmAbout>(frmMain.get());
                frmMain->FrmAbout = frmAbout.get();

                // The signals reach the loop through a pipe; a handler itself does nothing else.
                std::unique_ptr<QSocketNotifier> signalNotifier;
                if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
                    signalNotifier = std::make_unique<QSocketNotifier>(SignalPipe[0], QSocketNotifier::Read);
                    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [main = frmMain.get()] {
                        char buf[16];
                        while (::read(SignalPipe[0], buf, sizeof buf) > 0) {
                        }
                        main->FormCloseQuery(false);
                        QCoreApplication::quit();
                    });
                    struct sigaction sa{};
                    sa.sa_handler = OnSignal;
                    sigemptyset(&sa.sa_mask);
                    sa.sa_flags = SA_RESTART;
                    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
                }
                // A logout: the session manager asks the program to save, then ends it.
                QObject::connect(&app, &QGuiApplication::commitDataRequest,
                                 [main = frmMain.get()](QSessionManager&) { main->FormCloseQuery(false); });
                QObject::connect(&app, &QCoreApplication::aboutToQuit,
                                 [main = frmMain.get()] { main->FormCloseQuery(false); });

                if (QScreen* screen = QGuiApplication::primaryScreen())
                    frmMain->FitToScreen(screen->availableGeometry());
                frmMain->show();
                status = app.exec();
                // Received messages lost at the stop: not a clean end.
                if (status == 0 && frmMain->MessagesLostAtStop() > 0) status = 1;

                for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
                signalNotifier.reset();
                frmMain->FrmAbout = nullptr;
                frmAbout.reset();
                ui.OnException = nullptr;
                // The store reports to the window: it goes quiet before the window goes,
                // and goes after it, as the grids hold its data sources.
                dataModule->FOnMessage = nullptr;
                dataModule->FOnStationText = nullptr;
                frmMain->DataModule1 = nullptr;
                QtMessageLog = nullptr;
                SetBoxLog(nullptr);
                frmMain.reset();
                dataModule.reset();
            }
            ui.OnException = nullptr;
            QtMessageLog = nullptr;
            SetBoxLog(nullptr);
        }
        orq::SetUserInterface(previousUi);
        SetPrompts(previousPrompts);
    }
    for (int& fd : SignalPipe)
        if (fd >= 0) ::close(fd);
    orq::StopEngine();
    folderLock.Release();
    instance.Release();
    return status;
}
