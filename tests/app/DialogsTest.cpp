// The engine's dialogs on Qt, offscreen: the wait window driven through the engine's
// interface with its show timer ticked by hand, the password dialog and the message
// boxes answered by a queued click, and grabs of both dialogs; then every box and
// question, the receiver's and the engine's, answered without a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "QtTestApp.h"
#include "app/ORQDlgWait.h"
#include "app/ModalBoxes.h"
#include "app/ORQPasswordDialog.h"
#include "app/Prompts.h"
#include "app/QtUserInterface.h"

using namespace tilo;

namespace {

// Runs Answer on the modal dialog once it is up (the caller's exec blocks until then).
void WhenModal(std::function<void(QWidget*)> Answer) {
    // A zero-delay single shot only runs once an event loop turns. The only loop that turns here
    // is the one the caller's exec starts, so the lambda runs with that dialog as the active modal
    // widget. A failed ASSERT returns from this lambda alone, before Answer is called.
    QTimer::singleShot(0, [Answer] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr);
        Answer(modal);
    });
}

// A visible main window, as the program has while an operation runs.
struct MainWindow {
    // Sized and shown so that tests can watch the wait window disable and minimise a real
    // top-level window and then restore it.
    QWidget w;
    MainWindow() {
        w.resize(300, 200);
        w.show();
        // Handles the show at once, so the window counts as visible and enabled before the test
        // starts.
        QCoreApplication::processEvents();
    }
};

}  // namespace

// Checks the form's design on construction: no close or minimise button, the show timer set to 500
// ms but not yet running, and the window hidden.
TEST(WaitWindow, LooksAsDesigned) {
    TfrmWait f;
    EXPECT_EQ(f.windowTitle(), "Please Wait...");
    EXPECT_EQ(f.size(), QSize(312, 118));
    EXPECT_TRUE(f.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(f.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(f.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(f.cursor().shape(), Qt::WaitCursor);
    EXPECT_EQ(f.lMessage->text(), "Wait...");
    EXPECT_EQ(f.lMessage->height(), 49);
    EXPECT_TRUE(f.lMessage->wordWrap());
    EXPECT_EQ(f.btnCancel->text(), "Abort");
    EXPECT_TRUE(f.btnCancel->isDefault());
    EXPECT_EQ(f.btnBgMode->text(), "Background Mode");
    EXPECT_EQ(f.pb->minimum(), 0);
    EXPECT_EQ(f.pb->maximum(), 100);
    EXPECT_EQ(f.ShowTimer->interval(), 500);
    EXPECT_FALSE(f.ShowTimer->isActive());
    EXPECT_FALSE(f.isVisible());
}

TEST(WaitWindow, ShowsOnlyWhileTheOperationIsInItsFirstHalf) {
    MainWindow main;
    // Two positions on either side of the cut-off, each with a fresh wait window. 51 keeps the
    // window hidden when the timer fires and 50 shows it, so the cut-off lies between them.
    for (int percent : {51, 50}) {
        TQtWaitWindow wait;
        TfrmWait* f = wait.Form();
        // The position is set before StartWait, so the later SetPosition(percent) is what
        // ShowFormOnTimer sees.
        wait.SetPosition(0);
        wait.StartWait("Compacting Database...");
        EXPECT_EQ(f->lMessage->text(), "Compacting Database...");
        EXPECT_TRUE(f->ShowTimer->isActive());
        EXPECT_FALSE(f->isVisible());
        wait.SetPosition(percent);
        // Stands in for the 500 ms tick by calling the timer's slot directly. The timer stops
        // whether or not the window shows.
        f->ShowFormOnTimer();
        EXPECT_FALSE(f->ShowTimer->isActive());
        EXPECT_EQ(f->isVisible(), percent == 50) << percent;
        EXPECT_EQ(main.w.isEnabled(), percent != 50) << percent;  // the program is held while it shows
        // Whether or not the window was shown, StopWait re-enables the main window and hides the
        // form.
        wait.SetPosition(100);
        wait.StopWait();
        EXPECT_TRUE(main.w.isEnabled());
        EXPECT_FALSE(f->isVisible());
    }
}

TEST(WaitWindow, AbortMakesTheNextStepStop) {
    MainWindow main;
    TQtWaitWindow wait;
    wait.StartWait("Copy Table...");
    wait.SetPosition(10);
    wait.Form()->ShowFormOnTimer();
    ASSERT_TRUE(wait.Form()->isVisible());
    EXPECT_FALSE(wait.Aborted());
    // The click alone sets the flag; SetPosition(20) is the operation's next step, where the flag
    // is read.
    wait.Form()->btnCancel->click();
    wait.SetPosition(20);
    EXPECT_TRUE(wait.Aborted());
    EXPECT_TRUE(wait.Form()->isVisible());  // Abort only flags; the operation stops the window
    wait.StopWait();
    // StopWait does not clear the flag, so the caller can still tell after stopping that the run
    // was aborted.
    EXPECT_TRUE(wait.Aborted());
    // Delivers the deferred deletion queued when the window closed. Form() then returns nullptr,
    // so the wrapper must notice the form's destruction rather than keep a dangling pointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(wait.Form(), nullptr);  // the closed window freed itself
    EXPECT_TRUE(main.w.isEnabled());

    // Esc presses Abort, and a new start clears the flag.
    TQtWaitWindow again;
    again.StartWait("Import Table...");
    again.MakeVisible();
    // Sent straight to the form, with no event loop needed, to press the same Abort as the button.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(again.Form(), &esc);
    EXPECT_TRUE(again.Aborted());
    EXPECT_TRUE(again.Form()->isVisible());
    // StartWait on the same object resets Aborted, so one wait window can serve several operations
    // in turn.
    again.StartWait("Import Table...");
    EXPECT_FALSE(again.Aborted());
    again.StopWait();
}

TEST(WaitWindow, BackgroundModeMinimisesAndARestoreRearmsTheTimer) {
    MainWindow main;
    TQtWaitWindow wait;
    TfrmWait* f = wait.Form();
    wait.StartWait("Repairing Database...");
    wait.SetPosition(20);
    f->ShowFormOnTimer();
    ASSERT_TRUE(f->isVisible());
    EXPECT_FALSE(main.w.isEnabled());

    // Background mode hides the form, stops its timer, minimises the main window and re-enables
    // it, so the user can work while the operation runs.
    f->btnBgMode->click();
    EXPECT_FALSE(f->isVisible());
    EXPECT_TRUE(main.w.isMinimized());
    EXPECT_TRUE(main.w.isEnabled());
    EXPECT_FALSE(f->ShowTimer->isActive());

    // The main window's state change is delivered by processEvents, and that restore re-arms the
    // show timer with the message unchanged. The next tick shows the form again and disables the
    // main window.
    main.w.showNormal();
    QCoreApplication::processEvents();
    EXPECT_TRUE(f->ShowTimer->isActive());
    EXPECT_EQ(f->lMessage->text(), "Repairing Database...");
    f->ShowFormOnTimer();
    EXPECT_TRUE(f->isVisible());
    EXPECT_FALSE(main.w.isEnabled());

    // Sent to the background again, then stopped: the program comes back, enabled.
    f->btnBgMode->click();
    ASSERT_TRUE(main.w.isMinimized());
    // Stopping while the main window is minimised un-minimises it, so the program does not stay
    // hidden after the operation.
    wait.StopWait();
    EXPECT_FALSE(main.w.isMinimized());
    EXPECT_TRUE(main.w.isEnabled());
    EXPECT_FALSE(f->ShowTimer->isActive());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(wait.Form(), nullptr);
    // No visible top-level window may be left disabled once the wait is over.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible()) {
            EXPECT_TRUE(w->isEnabled()) << w->metaObject()->className();
        }
    }
}

TEST(WaitWindow, Grab) {
    TQtWaitWindow wait;
    wait.StartWait("Compacting Database...");
    wait.SetPosition(35);
    // MakeVisible shows the form at once, without the timer, so the grab contains it at 35
    // percent.
    wait.MakeVisible();
    tilo_test::SaveGrab(wait.Form()->grab().toImage(), "wait_window");
    wait.StopWait();
}

TEST(PasswordDialog, OkAnswersTheTypedTextAndCancelChangesNothing) {
    std::string password = "old";
    // Queued before the call below, because ShowPasswordDialog blocks in its own loop until OK or
    // Cancel is clicked.
    WhenModal([](QWidget* w) {
        auto* d = qobject_cast<TORQPassDialog*>(w);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->windowTitle(), "Database authentication");
        EXPECT_EQ(d->size(), QSize(216, 118));
        EXPECT_EQ(d->Label1->text(), "Password:");
        EXPECT_EQ(d->lbName->text(), "NAVTEX");
        EXPECT_EQ(d->lbName->width(), 193);
        EXPECT_TRUE(d->lbName->alignment() & Qt::AlignHCenter);
        EXPECT_EQ(d->Pass->text(), "");
        EXPECT_EQ(d->Pass->echoMode(), QLineEdit::Password);
        EXPECT_EQ(d->cbOk->text(), "OK");
        EXPECT_TRUE(d->cbOk->isDefault());
        EXPECT_EQ(d->cbCancel->text(), "Cancel");
        // The typed text holds a character outside ASCII. The expected result is the single byte
        // 0xE9, so the dialog hands back Latin-1 bytes, not UTF-8.
        d->Pass->setText(QString::fromLatin1("s\xe9same"));
        tilo_test::SaveGrab(d->grab().toImage(), "password_dialog");
        d->cbOk->click();
    });
    EXPECT_TRUE(ShowPasswordDialog(password, "NAVTEX"));
    EXPECT_EQ(password, "s\xe9same");

    WhenModal([](QWidget* w) {
        auto* d = qobject_cast<TORQPassDialog*>(w);
        ASSERT_NE(d, nullptr);
        d->Pass->setText("typed");
        d->cbCancel->click();
    });
    // Cancel returns false and leaves the previous password untouched, even though text was typed.
    // An empty name is accepted.
    EXPECT_FALSE(ShowPasswordDialog(password, ""));
    EXPECT_EQ(password, "s\xe9same");
}

TEST(QtUserInterface, ServesTheEnginesDialogs) {
    TQtUserInterface ui;
    // SetUserInterface returns the interface it replaces, which the end of the test puts back.
    orq::TORQUserInterface* before = orq::SetUserInterface(&ui);

    WhenModal([](QWidget* w) {
        auto* d = qobject_cast<TORQPassDialog*>(w);
        ASSERT_NE(d, nullptr);
        d->Pass->setText("secret");
        d->cbOk->click();
    });
    std::string password;
    EXPECT_TRUE(orq::UserInterface().PasswordDialog("", password));
    EXPECT_EQ(password, "secret");

    const std::string question = "Database file was not correctly closed last time. Do you want to repair it?";
    for (QMessageBox::StandardButton answer : {QMessageBox::Yes, QMessageBox::No}) {
        WhenModal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), "Confirm");
            EXPECT_EQ(box->text().toStdString(), question);
            box->button(answer)->click();
        });
        // Confirm returns true only when Yes is clicked; No gives false.
        EXPECT_EQ(orq::UserInterface().Confirm(question), answer == QMessageBox::Yes);
    }

    // Member pointers let one loop drive all three plain boxes, each expected to show its own
    // caption and a single Ok button.
    struct Box { void (orq::TORQUserInterface::*show)(const std::string&); const char* caption; } boxes[] = {
        {&orq::TORQUserInterface::ShowInformation, "Information"},
        {&orq::TORQUserInterface::ShowWarning, "Warning"},
        {&orq::TORQUserInterface::ShowError, "Error"},
    };
    for (const Box& b : boxes) {
        WhenModal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), b.caption);
            EXPECT_EQ(box->text(), "text");
            box->button(QMessageBox::Ok)->click();
        });
        (orq::UserInterface().*b.show)("text");
    }

    auto wait = orq::UserInterface().CreateWaitWindow();
    // The engine's factory hands out the Qt wait window through its owning pointer.
    ASSERT_NE(dynamic_cast<TQtWaitWindow*>(wait.get()), nullptr);

    std::string seen;
    ui.OnException = [&](std::exception_ptr e) { seen = orq::ExceptionText(e); };
    // HandleException passes the pointer to OnException. ExceptionText yields the runtime_error's
    // message, here "table locked".
    orq::UserInterface().HandleException(std::make_exception_ptr(std::runtime_error("table locked")));
    EXPECT_EQ(seen, "table locked");

    int ran = 0;
    QTimer::singleShot(0, [&] { ++ran; });
    // ProcessMessages runs pending events, so the queued single shot fires exactly once.
    orq::UserInterface().ProcessMessages();
    EXPECT_EQ(ran, 1);
    orq::SetUserInterface(before);
}

// Without a display no dialog is shown: the receiver's boxes and the engine's each take
// the answer their default button gives (the password prompt Cancel: nobody could type
// one), and the question with its answer goes to standard error and to the box log.
TEST(NoDisplay, EveryBoxAndQuestionTakesItsDefaultAndIsWrittenNotShown) {
    // Both setters return the previous setting, which the end of the test restores.
    const TBoxDisplay displayBefore = SetBoxDisplay(TBoxDisplay::NotShown);
    std::vector<std::string> logged;
    const TBoxLog logBefore = SetBoxLog([&](const std::string& Line) { logged.push_back(Line); });
    // A dialog that shows anyway is closed again, so that the test fails instead of waiting.
    int shown = 0;
    // The guard only fires when an event loop turns: either a modal exec that should not happen,
    // or the processEvents at the end.
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            ++shown;
            modal->close();
        }
    });
    guard.start(50);
    TQtPrompts prompts;
    TQtUserInterface ui;
    // Everything written to standard error until GetCapturedStderr is kept for comparison.
    testing::internal::CaptureStderr();

    EXPECT_EQ(ui.Confirm("Database file was not correctly closed last time. Do you want to repair it?"), true);
    // The line break "\r\n" becomes a single space in the logged line, as the expected "copied
    // second line" shows.
    ui.ShowWarning("Table 'STATIONS': 110 of 110 records copied\r\nsecond line");
    ui.ShowInformation("old format");
    ui.ShowError("cannot open");
    std::string password = "kept";
    EXPECT_FALSE(ui.PasswordDialog("", password));
    EXPECT_EQ(password, "kept");
    // Without a display the answer is Yes or OK when the buttons include one, and otherwise
    // Cancel: No|Cancel gives Cancel, not No.
    EXPECT_EQ(prompts.MessageDlg("Quit Tilo ?", mtConfirmation, mbYes | mbCancel), mrYes);
    EXPECT_EQ(prompts.MessageDlg("Delete record?", mtConfirmation, mbOKCancel), mrOk);
    EXPECT_EQ(prompts.MessageDlg("Sure?", mtWarning, mbYesNo), mrYes);
    EXPECT_EQ(prompts.MessageDlg("Neither", mtWarning, mbNo | mbCancel), mrCancel);
    // A lone "\r" is also written as a space.
    prompts.ShowMessage("SEVERE DATABASEPROBLEM DETECTED\rCANNOT OPEN TILO_DB.ORQ!!");
    std::string name = "NDB20260316 102030.TXT";
    // InputQuery keeps the given value and returns true, like OK. The value is logged after the
    // prompt.
    EXPECT_TRUE(prompts.InputQuery("SAVE LOG", "enter filename", name));
    EXPECT_EQ(name, "NDB20260316 102030.TXT");

    const std::string err = testing::internal::GetCapturedStderr();
    // Only boxes that ask something get this suffix; the plain Warning, Information, Error and
    // ShowMessage lines carry none.
    const char* const d = " -> %s (no display: the default answer)";
    auto answered = [d](const std::string& Box, const char* Answer) {
        // The longest result, " -> Cancel (no display: the default answer)", is 43 characters,
        // well within the 80-byte buffer.
        char tail[80];
        std::snprintf(tail, sizeof tail, d, Answer);
        return Box + tail;
    };
    const std::vector<std::string> want = {
        answered("Confirm: Database file was not correctly closed last time. Do you want to repair it?", "Yes"),
        "Warning: Table 'STATIONS': 110 of 110 records copied second line",
        "Information: old format",
        "Error: cannot open",
        answered("Database authentication: Password:", "Cancel"),
        answered("Confirm: Quit Tilo ?", "Yes"),
        answered("Confirm: Delete record?", "OK"),
        answered("Warning: Sure?", "Yes"),
        answered("Warning: Neither", "Cancel"),
        "SEVERE DATABASEPROBLEM DETECTED CANNOT OPEN TILO_DB.ORQ!!",
        answered("SAVE LOG: enter filename NDB20260316 102030.TXT", "OK"),
    };
    EXPECT_EQ(logged, want);
    std::string lines;
    // Standard error gets the same lines in the same order, each prefixed "tilo: " and ended by a
    // newline.
    for (const std::string& l : want) lines += "tilo: " + l + "\n";
    EXPECT_EQ(err, lines);
    // Gives the guard one last chance to fire. A count of zero means no modal dialog ever
    // appeared.
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, 0);
    SetBoxLog(logBefore);
    SetBoxDisplay(displayBefore);
}

// Under a display Enter takes the same default the boxes take without one.
TEST(NoDisplay, UnderADisplayEnterGivesTheSameDefault) {
    // With a display, Return presses the box's default button. Yes|Cancel gives Yes and OKCancel
    // gives OK, matching the answers taken without a display.
    TQtPrompts prompts;
    for (const auto& [buttons, expected] : {std::pair{TMsgDlgButtons(mbYes | mbCancel), mrYes},
                                             std::pair{TMsgDlgButtons(mbOKCancel), mrOk}}) {
        WhenModal([](QWidget* w) {
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(w, &enter);
        });
        EXPECT_EQ(prompts.MessageDlg("Question", mtConfirmation, buttons), expected);
    }
    TQtUserInterface ui;
    WhenModal([](QWidget* w) {
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(w, &enter);
    });
    // Confirm's default is Yes here as well, matching the true it returns without a display.
    EXPECT_TRUE(ui.Confirm("Database file was not correctly closed last time. Do you want to repair it?"));
}
