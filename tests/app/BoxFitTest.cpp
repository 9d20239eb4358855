// A box whose text is taller than the screen keeps its buttons on the screen: a repair's
// report of many lines, or one long line, shows its head and the whole text in the box's
// details, and Return still closes it with its default answer. A short text is shown as
// it is.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <functional>
#include <string>

#include "QtTestApp.h"
#include "app/ModalBoxes.h"
#include "app/Prompts.h"
#include "app/QtUserInterface.h"

using namespace tilo;

namespace {

struct TSeen {
    bool Shown = false;
    int Height = 0, Limit = 0;
    std::string Text, Details;
};

// When the box is up: what it shows and how tall it is, then Return.
void ReadAndReturn(TSeen& Seen) {
    QTimer::singleShot(0, [&Seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        Seen.Shown = true;
        Seen.Height = box->sizeHint().height();
        Seen.Limit = box->screen()->availableGeometry().height();
        Seen.Text = box->text().toStdString();
        Seen.Details = box->detailedText().toStdString();
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(box, &enter);
    });
}

TEST(BoxFit, ATextTallerThanTheScreenShowsItsHeadAndTheWholeInTheDetailsAndReturnCloses) {
    const TBoxDisplay before = SetBoxDisplay(TBoxDisplay::Shown);
    std::string lines;  // a repair's report: a line per record page it could not copy
    for (int i = 1; i <= 300; ++i)
        lines += "Table 'NAVTEXLOG': record page " + std::to_string(1000 + i) + " cannot be read, its records lost\n";
    std::string oneLine;  // the same joined with "; ", as the system log has it
    for (int i = 1; i <= 300; ++i) oneLine += "record page " + std::to_string(1000 + i) + " cannot be read; ";
    const std::string shortText = "Table 'STATIONS': 110 of 110 records copied";

    TQtUserInterface ui;
    TQtPrompts prompts;
    struct TCase {
        const char* Name;
        std::string Text;
        std::function<void(const std::string&)> Show;
        bool Cut;
    };
    const TCase cases[] = {
        {"engine's warning, many lines", lines, [&](const std::string& T) { ui.ShowWarning(T); }, true},
        {"receiver's box, one long line", oneLine, [&](const std::string& T) { prompts.ShowMessage(T); }, true},
        {"receiver's question, many lines", lines,
         [&](const std::string& T) { EXPECT_EQ(prompts.MessageDlg(T, mtWarning, mbYes | mbCancel), mrYes); }, true},
        {"a short text", shortText, [&](const std::string& T) { ui.ShowWarning(T); }, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSeen seen;
        ReadAndReturn(seen);
        c.Show(c.Text);  // returns once Return closed it
        ASSERT_TRUE(seen.Shown);
        EXPECT_LE(seen.Height, seen.Limit);
        if (c.Cut) {
            EXPECT_EQ(seen.Details, c.Text);
            EXPECT_LT(seen.Text.size(), c.Text.size());
            EXPECT_EQ(c.Text.rfind(seen.Text.substr(0, 40), 0), 0u) << seen.Text;  // its head
        } else {
            EXPECT_EQ(seen.Text, c.Text);
            EXPECT_EQ(seen.Details, "");
        }
    }
    SetBoxDisplay(before);
}

}  // namespace
