// The calibration and options pages and the display switches: the sound card's clock
// correction and sample rate, the audio-input button, the options save, the spectrum's
// axis and source buttons and the page change.
//
// Each settings writer opens "Tilo.ini" afresh and saves once. The sample-rate change
// waits twice with the event loop running; a close request served meanwhile has freed
// capture, and the handler ends after that wait without touching it.
#include "app/FrameText.h"
#include "app/StationListBox.h"
#include "app/U_Main.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QStringList>
#include <QTabWidget>
#include <QTextBlock>

#include <cmath>

#include "app/AtlasLink.h"
#include "app/AudioPump.h"
#include "app/DBCtrls.h"
#include "app/MesUtilD4.h"
#include "app/Prompts.h"
#include "app/Settings.h"
#include "app/ChSpectrum.h"
#include "app/UCommon.h"
#include "app/components/AnalogGauge.h"
#include "classlib/NumConv.h"
#include "decoder/UCommon.h"
#include "decoder/UWavein4.h"
#include "decoder/uModem.h"
#include "platform/MixerLaunch.h"

namespace tilo {

namespace {


}  // namespace

// Builds the calibration page: the correction group and the enable box on the left, the bit-phase
// gauge and the audio-input button on the right. Every control of the group starts disabled and
// waits for cbEnableCalib.
void TfrmMain::BuildCalibrationPage() {
    auto* l = new QHBoxLayout(tsCalibration);
    auto* left = new QVBoxLayout;
    cbEnableCalib = new QCheckBox("Enable Sound Card Calibration", tsCalibration);
    cbEnableCalib->setObjectName("cbEnableCalib");
    connect(cbEnableCalib, &QCheckBox::clicked, this, [this] { cbEnableCalibClick(); });
    gbCalib = new QGroupBox(tsCalibration);
    gbCalib->setObjectName("gbCalib");
    auto* g = new QVBoxLayout(gbCalib);
    Label1 = new QLabel("CORRECTION FACTOR", gbCalib);
    lbCorFac = new QLabel("1.0000", gbCalib);
    lbCorFac->setObjectName("lbCorFac");
    tbCorFac = new QSlider(Qt::Horizontal, gbCalib);
    tbCorFac->setObjectName("tbCorFac");
    // tbCorFacChange reads the factor as value / 100000 + 1, so this range spans 0.975 to 1.025,
    // and each tick of 100 is a step of 0.001.
    tbCorFac->setRange(-2500, 2500);
    tbCorFac->setTickInterval(100);
    tbCorFac->setTickPosition(QSlider::TicksBelow);
    connect(tbCorFac, &QSlider::valueChanged, this, [this] { tbCorFacChange(); });
    btnSaveCorFac = new QPushButton("SAVE", gbCalib);
    btnSaveCorFac->setObjectName("btnSaveCorFac");
    connect(btnSaveCorFac, &QPushButton::clicked, this, [this] { btnSaveCorFacClick(); });
    Memo1 = new QPlainTextEdit(gbCalib);
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    Memo1->setFixedHeight(60);
    Memo1->setPlainText("Tune a steady NAVTEX signal and move the correction factor until the BIT PHASE "
                        "needle stands still in the green band. SAVE keeps the factor.");
    // Item 0 is 11025 and item 1 is 12000. btnSampRateClick relies on this order when it puts the
    // choice back after the device refuses a rate.
    rgSampRate = new TRadioGroup("SOUND CARD SAMPLE RATE", {"11025", "12000"}, gbCalib);
    rgSampRate->setObjectName("rgSampRate");
    rgSampRate->SetItemIndex(0);
    rgSampRate->OnClick = [this] { rgSampRateClick(); };
    Memo2 = new QPlainTextEdit(gbCalib);
    Memo2->setObjectName("Memo2");
    Memo2->setReadOnly(true);
    Memo2->setFixedHeight(60);
    Memo2->setPlainText("Some sound cards run 11025 samples per second badly: try 12000 when the "
                        "correction factor cannot be found.");
    btnSampRate = new QPushButton("CHANGE", gbCalib);
    btnSampRate->setObjectName("btnSampRate");
    // Stays off until a rate is picked in rgSampRate (rgSampRateClick).
    btnSampRate->setEnabled(false);
    connect(btnSampRate, &QPushButton::clicked, this, [this] { btnSampRateClick(); });
    auto* row = new QHBoxLayout;
    row->addWidget(Label1);
    row->addWidget(lbCorFac);
    row->addWidget(btnSaveCorFac);
    g->addLayout(row);
    g->addWidget(tbCorFac);
    g->addWidget(Memo1);
    auto* rate = new QHBoxLayout;
    rate->addWidget(rgSampRate);
    rate->addWidget(btnSampRate);
    g->addLayout(rate);
    g->addWidget(Memo2);
    left->addWidget(cbEnableCalib);
    left->addWidget(gbCalib, 1);
    agPLL = new TAnalogGauge(tsCalibration);
    agPLL->setObjectName("agPLL");
    // Position 55 sits in the middle of the 50 to 60 indicator band. cbEnableCalibClick puts the
    // needle back here when calibration is switched off.
    agPLL->SetScale(110);
    agPLL->SetIndMinimum(50);
    agPLL->SetIndMaximum(60);
    agPLL->SetCaption("    BIT   PHASE");
    agPLL->SetPosition(55);
    agPLL->setFixedSize(225, 180);
    sbAudio = new QPushButton("AUDIO INPUT", tsCalibration);
    sbAudio->setObjectName("sbAudio");
    connect(sbAudio, &QPushButton::clicked, this, [this] { sbAudioClick(); });
    auto* right = new QVBoxLayout;
    right->addWidget(agPLL);
    right->addWidget(sbAudio);
    right->addStretch(1);
    l->addLayout(left, 1);
    l->addLayout(right);
    // btnSampRate is in this list but not in cbEnableCalibClick's list, because checking the box
    // must not enable CHANGE before a rate is picked.
    for (QWidget* w : std::initializer_list<QWidget*>{gbCalib, lbCorFac, btnSaveCorFac, tbCorFac, Memo1, Label1,
                                                      rgSampRate, Memo2, btnSampRate})
        w->setEnabled(false);
}

// Builds the options page: the receiver position with the save button beside it, the
// fragment-length limit, delete confirmation, the station list with its check-all buttons, and the
// personal-information memo.
void TfrmMain::BuildOptionsPage() {
    auto* l = new QVBoxLayout(tsOptions);
    auto* row = new QHBoxLayout;
    edtRXLat = new QLineEdit("0.0", tsOptions);
    edtRXLat->setObjectName("edtRXLat");
    edtRXLon = new QLineEdit("0.0", tsOptions);
    edtRXLon->setObjectName("edtRXLon");
    row->addWidget(new QLabel("RX Latitude:", tsOptions));
    row->addWidget(edtRXLat);
    row->addWidget(new QLabel("RX Longitude:", tsOptions));
    row->addWidget(edtRXLon);
    // The save at the top, in view however low the page is: the station list below
    // takes what height there is.
    btnSaveOptions = new QPushButton("CONFIRM && SAVE ALL OPTIONS", tsOptions);
    btnSaveOptions->setObjectName("btnSaveOptions");
    connect(btnSaveOptions, &QPushButton::clicked, this, [this] { btnSaveOptionsClick(); });
    row->addSpacing(24);
    row->addWidget(btnSaveOptions);
    row->addStretch(1);
    l->addLayout(row);
    // As wide as a position in degrees with its decimals, not the page.
    for (QLineEdit* e : {edtRXLat, edtRXLon}) FitEditToText(*e, "-000.0000000");
    auto* len = new QHBoxLayout;
    cbMinUNIDLenBox = new QCheckBox("Do not log message fragments containing less than  ", tsOptions);
    cbMinUNIDLenBox->setObjectName("cbMinUNIDLen");
    edtMinUNIDLen = new QLineEdit("0", tsOptions);
    edtMinUNIDLen->setObjectName("edtMinUNIDLen");
    // Wide enough for six digits.
    FitEditToText(*edtMinUNIDLen, "000000");
    len->addWidget(cbMinUNIDLenBox);
    len->addWidget(edtMinUNIDLen);
    len->addWidget(new QLabel("characters", tsOptions));
    len->addStretch(1);
    l->addLayout(len);
    cbConfirmDelete = new QCheckBox("Confirmation popup  on DB record deletion", tsOptions);
    cbConfirmDelete->setObjectName("cbConfirmDelete");
    l->addWidget(cbConfirmDelete);
    l->addWidget(new QLabel("UNCHECK to exclude a station from logging", tsOptions));
    cbAllStations = new TStationListBox(tsOptions);
    cbAllStations->setObjectName("cbAllStations");
    // Whole rows: eight at least, the page scrolls for them.
    cbAllStations->setMinimumHeight(8 * cbAllStations->fontMetrics().height() * 3 / 2 + 2 * cbAllStations->frameWidth());
    l->addWidget(cbAllStations, 1);
    auto* checks = new QHBoxLayout;
    SpeedButton4 = new QPushButton("CHECK ALL", tsOptions);
    SpeedButton5 = new QPushButton("UNCHECK ALL", tsOptions);
    connect(SpeedButton4, &QPushButton::clicked, this, [this] { SpeedButton4Click(); });
    connect(SpeedButton5, &QPushButton::clicked, this, [this] { SpeedButton5Click(); });
    checks->addWidget(SpeedButton4);
    checks->addWidget(SpeedButton5);
    checks->addStretch(1);
    l->addLayout(checks);
    l->addWidget(new QLabel("Personal information (reports):", tsOptions));
    mePersonalInfo = new QPlainTextEdit(tsOptions);
    mePersonalInfo->setObjectName("mePersonalInfo");
    l->addWidget(mePersonalInfo);
    // The tab-change hook is set up here, so it exists only after the options page is built.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this] { PageControl1Change(); });
}

// ---- calibration ----

void TfrmMain::cbEnableCalibClick() {
    // Enables or disables the calibration controls together with the box. Switching off also
    // clears any phase that is pending for the gauge and parks the needle.
    const bool on = cbEnableCalib->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{gbCalib, lbCorFac, btnSaveCorFac, tbCorFac, Memo1, Label1,
                                                      rgSampRate, Memo2})
        w->setEnabled(on);
    btnSampRate->setEnabled(false);  // only after a rate is picked
    if (!on) {
        FGaugeWaiting[3] = {};  // a phase still waiting for its frame is not shown
        agPLL->SetPosition(55);
    }
}

void TfrmMain::tbCorFacChange() {
    // Slider 150 gives 150 / 100000 + 1 = 1.0015, shown as that number, and the modem runs at
    // 100.15 baud.
    const double factor = tbCorFac->value() / 100000.0 + 1;
    lbCorFac->setText(Q8(classlib::FloatToStr(factor)));
    // Without a modem the factor is only shown; the next sample-rate change applies it through
    // tbCorFacChange.
    if (FModem) FModem->SetBaud(100 * factor);
}

void TfrmMain::btnSaveCorFacClick() {
    // What is saved is the label's text, the same string the slider last wrote into it.
    TSettingsFile ini(SettingsPath());
    ini.WriteCorFac(S8(lbCorFac->text()));
    ini.Save();
}

void TfrmMain::rgSampRateClick() { btnSampRate->setEnabled(true); }

namespace {

// The outcome of one attempt at a rate. Done means capture opened and started. Refused means the
// device failed Open or Start. Closed means shutdown ran during a wait, so nothing may touch
// capture any more.
enum class TRateStep { Done, Refused, Closed };

}  // namespace

// CHANGE is disabled first, so clicks during the event-loop waits cannot start a second change. It
// is enabled again only after an attempt finishes.
void TfrmMain::btnSampRateClick() {
    btnSampRate->setEnabled(false);
    const std::string item = rgSampRate->ItemText();
    SysLog("Changing Sample rate to: " + item);
    // With no capture or no modem, nothing is stopped, and the button stays disabled until another
    // rate is picked.
    if (!FWaveIn || !FModem) return;
    const int32_t previous = SampleRate;
    int32_t rate = previous;
    classlib::TryStrToInt(item, rate);
    FWaveIn->Stop();
    Delay(500);
    // Delay runs the event loop, so a close served meanwhile may have freed capture; every wait is
    // followed by this check.
    if (FShutdownDone || !FWaveIn) return;

    // Steps 3 to 5 at one rate; the spectrum axis follows it (a quarter of the rate). A
    // tuning the new rate cannot hold (2700 Hz from 12000 down to 11025) goes to the
    // default tuning rather than stay where nothing is decoded, and that is said.
    std::string retuned;
    // Runs one attempt at Rate: set the rate, open the device, reset the baud, wait, start, then
    // reapply the correction factor. It then checks whether the current tuning still fits the new
    // rate.
    auto runAt = [this, &retuned](int32_t Rate) {
        SetSampleRate(Rate);
        bool ok = FWaveIn->Open(-1, Rate);
        FModem->SetBaud(100);
        Delay(500);
        if (FShutdownDone || !FWaveIn) return TRateStep::Closed;
        // Start runs only if Open succeeded.
        ok = ok && FWaveIn->Start();
        FAudioWindow->Rearm();
        tbCorFacChange();
        // The tuning is taken as the middle of the AFC band. For example, 2600 and 2800 Hz give
        // 2700 Hz.
        const int32_t tuned = (Decoder.FAfcLow + Decoder.FAfcHigh) / 2;
        if (TuningRange(Rate).Holds(tuned)) {
            FModem->SetFreq(FModem->FCenter, FModem->Shift);
        } else {
            const TTuningRange range = TuningRange(Rate);
            retuned = "The tuning of " + std::to_string(tuned) + " Hz is beyond " + std::to_string(range.Low) +
                      " to " + std::to_string(range.High) + " Hz at " + std::to_string(Rate) +
                      " samples per second: tuned to " + std::to_string(DefaultCentre) + " Hz.";
            SysLog(retuned);
            FModem->SetFreq(DefaultCentre, FModem->Shift);
            Decoder.SetAfcBand(DefaultCentre);
        }
        // A quarter of the rate, rounded: 11025 gives 2756.25, so 2756; 12000 gives 3000.
        ChSpectrum->SetAxisMaximum(std::nearbyint(Rate / 4.0));
        return ok ? TRateStep::Done : TRateStep::Refused;
    };
    TRateStep step = runAt(rate);
    // After shutdown nothing else runs, not even the message.
    if (step == TRateStep::Closed) return;
    if (step == TRateStep::Done) {
        btnSampRate->setEnabled(true);
        Prompts().ShowMessage("Sample rate was changed.\rCalibration must be checked again now!" +
                              (retuned.empty() ? "" : "\r" + retuned));
        return;
    }
    // A rate the device refuses: capture goes back to the rate it ran at.
    const std::string reason = FWaveIn->LastMessage();
    FWaveIn->Stop();
    step = runAt(previous);
    if (step == TRateStep::Closed) return;
    // The radio choice goes back to the rate that was running: 12000 selects item 1, and any other
    // rate selects item 0.
    rgSampRate->SetItemIndex(previous == 12000 ? 1 : 0);
    btnSampRate->setEnabled(true);
    Prompts().ShowMessage("Sample rate was NOT changed: " + reason + (retuned.empty() ? "" : "\r" + retuned));
}

// ---- audio input ----

void TfrmMain::sbAudioClick() {
    // Every Linux desktop counts as a current system: its own mixer opens.
    const std::optional<TMixerCommand> mixer = FindMixer();
    // When no mixer is found, the click only writes to the log.
    if (!mixer) {
        SysLog("AUDIO INPUT: no mixer program found");
        return;
    }
    // An installed StartProgram hook takes precedence over starting a process directly.
    if (StartProgram) {
        StartProgram(mixer->Program, mixer->Arguments);
        return;
    }
    QStringList args;
    for (const std::string& a : mixer->Arguments) args << QString::fromStdString(a);
    // The mixer runs as a detached process, independent of this window.
    QProcess::startDetached(QString::fromStdString(mixer->Program), args);
}

// ---- options ----

void TfrmMain::btnSaveOptionsClick() {
    // All three values are checked before any state or file changes, so a rejected save leaves
    // everything as it was.
    double lat = 0, lon = 0;
    // The bound is 90 for latitude and 180 for longitude.
    if (!classlib::TryStrToFloat(S8(edtRXLat->text()), lat) || !InDegreeRange(lat, 90)) {
        Prompts().ShowMessage("Illegal value for RX latitude\rsave aborted!");
        return;
    }
    if (!classlib::TryStrToFloat(S8(edtRXLon->text()), lon) || !InDegreeRange(lon, 180)) {
        Prompts().ShowMessage("Illegal value for RX longitude\rsave aborted!");
        return;
    }
    // Checked with the position, before anything changes.
    int32_t minLen = 0;
    // Zero is accepted; text that is not a number, or a negative number, aborts the save.
    if (!classlib::TryStrToInt(S8(edtMinUNIDLen->text()), minLen) || minLen < 0) {
        Prompts().ShowMessage("Illegal value for minimum fragment length\rsave aborted!");
        return;
    }
    TSettingsFile ini(SettingsPath());
    RxLat = lat;
    RxLon = lon;
    FMinUnidLenValue = minLen;
    TOptionsSettings o;
    // The position is saved as typed in the edits, not as the parsed numbers.
    o.RxLat = S8(edtRXLat->text());
    o.RxLon = S8(edtRXLon->text());
    o.MinLen = minLen;
    o.MinLenOn = cbMinUNIDLenBox->isChecked();
    o.ConfirmDelete = cbConfirmDelete->isChecked();
    DBNavigator1->ConfirmDelete = o.ConfirmDelete;
    // Every station whose box is not fully checked goes into the do-not-log list.
    for (int i = 0; i < cbAllStations->count(); ++i)
        if (cbAllStations->item(i)->checkState() != Qt::Checked) o.DoNotLog.push_back(S8(cbAllStations->item(i)->text()));
    DataModuleLoadExclusionList();
    // A QTextDocument always has at least one block, so without this check an empty memo would be
    // saved as one empty line.
    if (!mePersonalInfo->document()->isEmpty())
        for (QTextBlock b = mePersonalInfo->document()->begin(); b.isValid(); b = b.next())
            o.UserInfo.push_back(S8(b.text()));
    ini.WriteOptions(o);
    ini.Save();
    // Runs on every successful save, even when the position did not change.
    ReceiverPositionChanged();
}

// Redraws everything that depends on the receiver position: sun and schedule timers, bearings when
// shown, the chosen station's ephemeris, the statistics title, and the map.
void TfrmMain::ReceiverPositionChanged() {
    SunTimerTimer();
    SchedTimerTimer();
    if (cbShowBearing->isChecked()) BuildScheduleGrid(true);
    if (FEphemerisStation.Chosen) DrawEphemeris();
    ShowStatisticsTitle();
    // FAtlas may still be empty here, before CONNECT has succeeded.
    AtlasReceiver(FAtlas.get(), RxLat, RxLon);
    // The paths start at the receiver: the report shown is drawn again from the new place.
    if (FMapReportDay) MapReport(*FMapReportDay);
}

// Checks every station, so none is excluded at the next save.
void TfrmMain::SpeedButton4Click() {
    for (int i = 0; i < cbAllStations->count(); ++i) cbAllStations->item(i)->setCheckState(Qt::Checked);
}

// Unchecks every station; the next save puts each one on the do-not-log list.
void TfrmMain::SpeedButton5Click() {
    for (int i = 0; i < cbAllStations->count(); ++i) cbAllStations->item(i)->setCheckState(Qt::Unchecked);
}

// ---- display switches and pages ----

// The two buttons are one group that allows all up: pressing one releases the other,
// in its state as well as its look.
void TfrmMain::rgLinLogClick() {
    // LOG and RAW cannot both be down. Pressing LOG releases RAW, restoring both its checked state
    // and its caption.
    if (sbLinLog->isChecked() && sbFilRaw->isChecked()) {
        sbFilRaw->setChecked(false);
        sbFilRaw->setText("FIL");
    }
    ChSpectrum->SetLogarithmic(sbLinLog->isChecked());
    sbLinLog->setText(sbLinLog->isChecked() ? "LOG" : "LIN");
}

// setChecked does not emit clicked, so when RAW releases LOG, the spectrum is switched back to
// linear here rather than in rgLinLogClick.
void TfrmMain::sbFilRawClick() {
    if (sbFilRaw->isChecked() && sbLinLog->isChecked()) {
        sbLinLog->setChecked(false);
        sbLinLog->setText("LIN");
        ChSpectrum->SetLogarithmic(false);
    }
    sbFilRaw->setText(sbFilRaw->isChecked() ? "RAW" : "FIL");
}

// Gives the schedule grid focus when its page is shown.
void TfrmMain::PageControl1Change() {
    if (PageControl1->currentWidget() == tsSchedule) sgSched->setFocus();
    // Changing to any page other than index 4 puts rgScopeSel back on its first item.
    if (PageControl1->currentIndex() != 4) rgScopeSel->SetItemIndex(0);
}

}  // namespace tilo
