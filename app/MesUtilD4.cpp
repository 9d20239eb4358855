/*
 * Gathers the receiver's start-up and utility routines: finding and creating folders, pinning
 * number text to the C locale, a delay that keeps serving Qt events, and small string cutters. A
 * hidden event filter on the application object records a Quit event in a flag. Watcher builds
 * that filter lazily and rebuilds it for a new application object. FixFormatSettings and Delay
 * both call Watcher so the filter is in place before a Quit can arrive. Delay checks
 * ApplicationTerminating after each pass, and that check reads the flag, so a wait inside a
 * handler ends soon after quit is requested.
 */
#include "app/MesUtilD4.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>
#include <QPointer>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace tilo {

namespace {

// Watches the application object for a quit request. A quit leaves the event loop only
// when control returns to it, so a Delay running inside a handler must see the request
// itself to let the program end promptly.
class TQuitWatcher : public QObject {
public:
    // Parented to the application, so it is deleted along with it; the aboutToQuit handler clears
    // the flag that the Quit event set.
    explicit TQuitWatcher(QCoreApplication* App) : QObject(App) {
        App->installEventFilter(this);
        connect(App, &QCoreApplication::aboutToQuit, this, [this] { FQuitting = false; });
    }
    bool Quitting() const { return FQuitting; }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        // Returns false so the Quit event still reaches the application and ends its loop; the
        // filter only observes it.
        if (Watched == QCoreApplication::instance() && Event->type() == QEvent::Quit) FQuitting = true;
        return false;
    }

private:
    bool FQuitting = false;
};

TQuitWatcher* Watcher() {
    // QPointer becomes null when the watcher dies with its application, so a later application
    // gets a fresh watcher; a different parent also means a new application object.
    static QPointer<TQuitWatcher> watcher;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return nullptr;
    if (!watcher || watcher->parent() != app) watcher = new TQuitWatcher(app);
    return watcher;
}

}  // namespace

std::string ApplicationFolder() {
    std::string folder;
    if (const char* home = std::getenv("TILO_HOME"); home && *home) {
        folder = home;
    } else {
        std::error_code ec;
        // Example: an executable at /opt/tilo/bin/tilo gives /opt/tilo/bin/. If the link cannot be
        // read, the working folder is used, and if that fails too, the empty result becomes "/".
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        folder = ec ? std::filesystem::current_path(ec).string() : exe.parent_path().string();
    }
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

std::string MakeFolderPath(const std::string& Folder) {
    // Component by component from the top, so the failure names the component at fault:
    // a folder made in one call reports only its last one.
    std::string path = !Folder.empty() && Folder[0] == '/' ? "/" : "";
    // Example: "/srv//radio" starts with path "/" and at 1. It adds "srv", skips the empty piece
    // between the two slashes, then adds "radio" after a '/', so it probes "/srv" and then
    // "/srv/radio".
    for (std::size_t at = path.size(); at < Folder.size();) {
        std::size_t slash = Folder.find('/', at);
        if (slash == std::string::npos) slash = Folder.size();
        if (slash > at) {
            if (!path.empty() && path.back() != '/') path += '/';
            path.append(Folder, at, slash - at);
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return path + ": " + std::strerror(ENOTDIR);
            } else if (errno != ENOENT) {
                return path + ": " + std::strerror(errno);
            } else if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
                return "cannot create " + path + ": " + std::strerror(errno);
            }
        }
        at = slash + 1;
    }
    return {};
}

void MesUtilD4Start() {
    std::error_code ec;  // silent: start-up reports a missing LOG folder itself
    std::filesystem::create_directories(ApplicationFolder() + "LOG", ec);
}

void FixFormatSettings() {
    std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(QLocale::c());
    // Installs the quit filter now, so a Quit event sent before any Delay runs is still seen.
    Watcher();
}

bool ApplicationTerminating() {
    if (!QCoreApplication::instance() || QCoreApplication::closingDown()) return true;
    TQuitWatcher* w = Watcher();
    return w && w->Quitting();
}

void Delay(uint32_t Milliseconds) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(Milliseconds);
    Watcher();
    // The do-while means even a zero delay serves pending events once.
    do {
        if (QCoreApplication::instance()) QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until && !ApplicationTerminating());
}

void SplitToken(std::string& Text, char Separator, std::string& Token) {
    Token.clear();
    if (Text.empty()) return;
    const std::size_t at = Text.find(Separator);
    if (at == std::string::npos) {
        // A moved-from string holds unspecified contents, so it is cleared explicitly.
        Token = std::move(Text);
        Text.clear();
        return;
    }
    // Example: "a,b,c" with ',' gives Token "a" and leaves Text "b,c".
    Token = Text.substr(0, at);
    Text.erase(0, at + 1);
}

void DeleteChar(std::string& Text, char C) {
    const std::size_t at = Text.find(C);
    if (at != std::string::npos) Text.erase(at, 1);
}

int32_t CountChar(char C, std::string_view Text) {
    int32_t n = 0;
    // The comparison counts as 0 or 1.
    for (char c : Text) n += c == C;
    return n;
}

}  // namespace tilo
