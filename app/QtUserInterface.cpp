/*
 * Puts the engine's dialogs on Qt Widgets. Each question or box first asks AnsweredWithoutDisplay,
 * and only when that gives no answer is a modal box built by Box, which converts the 8-bit text
 * and sets the default button. The wait window wraps a TfrmWait held through a QPointer, so each
 * call checks that the form still exists, and the abort flag copied at StopWait outlives the form.
 * Exceptions go to OnException when it is set, else to a temporary headless interface.
 */
#include "app/QtUserInterface.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QProgressBar>

#include "app/ModalBoxes.h"
#include "app/ORQPasswordDialog.h"

namespace tilo {

namespace {

// The size is passed explicitly, so embedded NUL bytes are kept; Latin-1 maps each byte to one
// character.
QString Latin1(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<int>(s.size())); }

QMessageBox::StandardButton Box(QMessageBox::Icon Icon, const char* Caption, const std::string& Text,
                                QMessageBox::StandardButtons Buttons) {
    QMessageBox box(Icon, Caption, Latin1(Text), Buttons);
    // Enter answers what the box answers without a display.
    box.setDefaultButton(Buttons & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok);
    FitToScreen(box);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

TQtWaitWindow::TQtWaitWindow() : FForm(new TfrmWait) {}

// The QPointer is null once the form has freed itself after StopWait, and deleting a null pointer
// does nothing.
TQtWaitWindow::~TQtWaitWindow() { delete FForm.data(); }

void TQtWaitWindow::StartWait(const std::string& Message) {
    if (FForm) FForm->StartWait(Latin1(Message));
}

void TQtWaitWindow::SetPosition(int32_t Percent) {
    if (FForm) FForm->pb->setValue(Percent);
}

void TQtWaitWindow::MakeVisible() {
    if (FForm) FForm->show();
}

// Once the form is gone, the answer comes from the flag StopWait copied from it.
bool TQtWaitWindow::Aborted() const { return FForm ? FForm->Aborted() : FAborted; }

void TQtWaitWindow::StopWait() {
    if (!FForm) return;
    // The flag is read before StopWait, because the form may then free itself and the QPointer
    // turn null.
    FAborted = FForm->Aborted();
    FForm->StopWait();
}

bool TQtUserInterface::PasswordDialog(const std::string& Name, std::string& Password) {
    // Not OK, its default: with the edit left empty that would only ask again, for ever.
    if (AnsweredWithoutDisplay("Database authentication", "Password: " + Name, "Cancel")) return false;
    return ShowPasswordDialog(Password, Name);
}

bool TQtUserInterface::Confirm(const std::string& Text) {
    if (AnsweredWithoutDisplay("Confirm", Text, "Yes")) return true;
    return Box(QMessageBox::Question, "Confirm", Text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TQtUserInterface::ShowInformation(const std::string& Text) {
    if (AnsweredWithoutDisplay("Information", Text)) return;
    Box(QMessageBox::Information, "Information", Text, QMessageBox::Ok);
}

void TQtUserInterface::ShowWarning(const std::string& Text) {
    if (AnsweredWithoutDisplay("Warning", Text)) return;
    Box(QMessageBox::Warning, "Warning", Text, QMessageBox::Ok);
}

void TQtUserInterface::ShowError(const std::string& Text) {
    if (AnsweredWithoutDisplay("Error", Text)) return;
    Box(QMessageBox::Critical, "Error", Text, QMessageBox::Ok);
}

std::unique_ptr<orq::TORQWaitWindow> TQtUserInterface::CreateWaitWindow() {
    return std::make_unique<TQtWaitWindow>();
}

void TQtUserInterface::ProcessMessages() { QCoreApplication::processEvents(); }

void TQtUserInterface::HandleException(std::exception_ptr E) {
    if (OnException) {
        OnException(E);
    } else {
        // Without a handler, a temporary headless interface handles the exception in the engine's
        // default way.
        orq::TORQHeadlessUserInterface().HandleException(E);
    }
}

}  // namespace tilo
