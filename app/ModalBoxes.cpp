#include "app/ModalBoxes.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QStringList>

#include <algorithm>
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

namespace tilo {

void FitToScreen(QMessageBox& Box) {
    const QScreen* screen = Box.screen() != nullptr ? Box.screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    // Room for the window's frame, the title bar, the icon's margins and the buttons.
    const int limit = screen->availableGeometry().height() - 80;
    const QFontMetrics metrics(Box.font());
    const int maxLines = std::max(3, (limit - 160) / std::max(1, metrics.lineSpacing()));
    // A box's label wraps at about 500 pixels: the lines a text line takes there.
    constexpr int wrap = 500;
    auto shown = [&](const QString& Line) { return 1 + metrics.horizontalAdvance(Line) / wrap; };
    const QString text = Box.text();
    const QStringList lines = text.split('\n');
    int all = 0;
    for (const QString& l : lines) all += shown(l);
    if (all <= maxLines && Box.sizeHint().height() <= limit) return;
    // The head that fits, a line cut where it would not, then where the rest is.
    QStringList head;
    int used = 0;
    for (const QString& l : lines) {
        const int room = maxLines - 3 - used;
        if (room <= 0) break;
        if (shown(l) <= room) {
            head << l;
            used += shown(l);
            continue;
        }
        head << metrics.elidedText(l, Qt::ElideRight, room * wrap - metrics.averageCharWidth() * 2);
        break;
    }
    Box.setText(head.join('\n') + "\n...\n(the whole text: Show Details...)");
    Box.setDetailedText(text);
}

}  // namespace tilo
