/*
 * Provides the message-box and input services behind Prompts(). A headless set answers without
 * asking anyone. A Qt set shows real boxes, or, when no display exists, hands the text to
 * AnsweredWithoutDisplay and returns the answer Enter would give. The installed set is a
 * process-wide atomic pointer that is not owned; Prompts() falls back to a function-local headless
 * instance while nothing is installed. Helpers map dialog types to an icon and caption, choose the
 * Enter answer from the button flags, and name answers for the log line.
 */
#include "app/Prompts.h"

#include <QInputDialog>
#include <QMessageBox>

#include <atomic>

#include "app/ModalBoxes.h"

namespace tilo {

namespace {

QString Latin1(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

THeadlessPrompts& HeadlessDefault() {
    static THeadlessPrompts instance;
    return instance;
}

// Not owned: an installed object must outlive every call made through Prompts().
std::atomic<TPrompts*> GInstalled{nullptr};

struct TBoxKind {
    QMessageBox::Icon Icon;
    const char* Caption;
};

// mtCustom and any value not listed get no icon and the caption "Tilo".
TBoxKind KindOf(TMsgDlgType Type) {
    switch (Type) {
        case mtWarning: return {QMessageBox::Warning, "Warning"};
        case mtError: return {QMessageBox::Critical, "Error"};
        case mtInformation: return {QMessageBox::Information, "Information"};
        case mtConfirmation: return {QMessageBox::Question, "Confirm"};
        case mtCustom: break;
    }
    return {QMessageBox::NoIcon, "Tilo"};
}

// The button a box takes on Enter: OK, else Yes, else what closing it answers.
TModalResult DefaultResult(TMsgDlgButtons Buttons) {
    if (Buttons & mbOK) return mrOk;
    if (Buttons & mbYes) return mrYes;
    // Examples: Yes|No gives Yes; No alone gives No; No|Cancel, Cancel alone, or no buttons at all
    // give Cancel.
    return (Buttons & mbCancel) || !(Buttons & mbNo) ? mrCancel : mrNo;
}

const char* ResultName(TModalResult Result) {
    switch (Result) {
        case mrOk: return "OK";
        case mrYes: return "Yes";
        case mrNo: return "No";
        default: return "Cancel";
    }
}

// One button only: a box, not a question; it has nothing to answer.
bool IsQuestion(TMsgDlgButtons Buttons) { return (Buttons & (Buttons - 1)) != 0; }

}  // namespace

// Picks the refusing answer first (Cancel, then No, then OK), so Yes|No yields No here, while
// TQtPrompts without a display yields Yes.
TModalResult THeadlessPrompts::MessageDlg(const std::string&, TMsgDlgType, TMsgDlgButtons Buttons) {
    if (Buttons & mbCancel) return mrCancel;
    if (Buttons & mbNo) return mrNo;
    return mrOk;
}

void THeadlessPrompts::ShowMessage(const std::string&) {}

// Reports a cancelled query and leaves Value as it was.
bool THeadlessPrompts::InputQuery(const std::string&, const std::string&, std::string&) { return false; }

TModalResult TQtPrompts::MessageDlg(const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons) {
    const TBoxKind kind = KindOf(Type);
    const TModalResult byDefault = DefaultResult(Buttons);
    // Only a question logs an answer name; a single-button box logs its text alone.
    if (AnsweredWithoutDisplay(kind.Caption, Text, IsQuestion(Buttons) ? ResultName(byDefault) : ""))
        return byDefault;
    QMessageBox::StandardButtons buttons;
    if (Buttons & mbYes) buttons |= QMessageBox::Yes;
    if (Buttons & mbNo) buttons |= QMessageBox::No;
    if (Buttons & mbOK) buttons |= QMessageBox::Ok;
    if (Buttons & mbCancel) buttons |= QMessageBox::Cancel;
    // With no flags at all, the box still gets an OK button to close it with.
    if (buttons == QMessageBox::NoButton) buttons = QMessageBox::Ok;
    QMessageBox box(kind.Icon, kind.Caption, Latin1(Text), buttons);
    // Enter answers what the box answers without a display.
    switch (byDefault) {
        // Defaults of No or Cancel leave Qt's own choice of default button.
        case mrOk: box.setDefaultButton(QMessageBox::Ok); break;
        case mrYes: box.setDefaultButton(QMessageBox::Yes); break;
        default: break;
    }
    // Esc and the close button answer Cancel, or No where there is no Cancel.
    if (Buttons & mbCancel)
        box.setEscapeButton(QMessageBox::Cancel);
    else if (Buttons & mbNo)
        box.setEscapeButton(QMessageBox::No);
    // Must come after the buttons are set, because the fit measures the box's full size hint.
    FitToScreen(box);
    switch (box.exec()) {
        case QMessageBox::Yes: return mrYes;
        case QMessageBox::No: return mrNo;
        case QMessageBox::Ok: return mrOk;
        case QMessageBox::Cancel: return mrCancel;
        // Any other result takes the same fallback as DefaultResult's last rule.
        default: return (Buttons & mbCancel) || !(Buttons & mbNo) ? mrCancel : mrNo;
    }
}

void TQtPrompts::ShowMessage(const std::string& Text) {
    if (AnsweredWithoutDisplay("", Text)) return;
    QMessageBox box(QMessageBox::NoIcon, "Tilo", Latin1(Text), QMessageBox::Ok);
    FitToScreen(box);
    box.exec();
}

bool TQtPrompts::InputQuery(const std::string& Caption, const std::string& Prompt, std::string& Value) {
    // OK, with the text proposed.
    if (AnsweredWithoutDisplay(Caption, Prompt + " " + Value, "OK")) return true;
    QInputDialog dialog;
    dialog.setWindowTitle(Latin1(Caption));
    dialog.setLabelText(Latin1(Prompt));
    dialog.setTextValue(Latin1(Value));
    // A rejected dialog returns false before Value is touched.
    if (dialog.exec() != QDialog::Accepted) return false;
    // Characters outside Latin-1 do not survive this conversion.
    Value = dialog.textValue().toLatin1().toStdString();
    return true;
}

TPrompts& Prompts() {
    TPrompts* p = GInstalled.load();
    return p ? *p : HeadlessDefault();
}

TPrompts* SetPrompts(TPrompts* P) {
    TPrompts* before = GInstalled.exchange(P);
    // Never null: when nothing was installed before, it returns the headless default, so
    // reinstalling the returned pointer keeps the same behaviour.
    return before ? before : &HeadlessDefault();
}

}  // namespace tilo
