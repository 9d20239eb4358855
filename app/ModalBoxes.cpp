#include "app/ModalBoxes.h"

#include <QGuiApplication>

#include <cstdio>
#include <utility>

namespace tilo {

namespace {

TBoxDisplay GDisplay = TBoxDisplay::FromPlatform;
TBoxLog GLog;

}  // namespace

bool BoxesCanBeSeen() {
    switch (GDisplay) {
        case TBoxDisplay::Shown: return true;
        case TBoxDisplay::NotShown: return false;
        case TBoxDisplay::FromPlatform: break;
    }
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

TBoxDisplay SetBoxDisplay(TBoxDisplay Display) { return std::exchange(GDisplay, Display); }

TBoxLog SetBoxLog(TBoxLog Log) { return std::exchange(GLog, std::move(Log)); }

std::string OneLine(const std::string& Text) {
    std::string line;
    bool broken = false;  // after a line break, whose blanks go with it
    for (const char c : Text) {
        if (c == '\r' || c == '\n') {
            if (!line.empty() && line.back() != ' ') line += ' ';
            broken = true;
        } else if (!(broken && c == ' ')) {
            line += c;
            broken = false;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

bool AnsweredWithoutDisplay(const std::string& Caption, const std::string& Text, const std::string& Answer) {
    if (BoxesCanBeSeen()) return false;
    std::string line = Caption.empty() ? OneLine(Text) : Caption + ": " + OneLine(Text);
    if (!Answer.empty()) line += " -> " + Answer + " (no display: the default answer)";
    std::fprintf(stderr, "tilo: %s\n", line.c_str());
    std::fflush(stderr);
    // The log is the program's; a failure there must not turn a box into an exception.
    try {
        if (GLog) GLog(line);
    } catch (...) {
    }
    return true;
}

}  // namespace tilo
