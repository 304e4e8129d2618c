#include "UFStatus.h"

#include "Dialogs.h"
#include "FormTexts.h"
#include "Gauge.h"
#include "ui_UFStatus.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace quarvel {

namespace {

// The designed size, which the gauge keeps; "Abbrechen" adds a row below it.
constexpr int kWidth = 409;
constexpr int kGaugeHeight = 29;
constexpr int kButtonMargin = 4;

} // namespace

TFormStatus::TFormStatus(IDialogs* dialogs, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TFormStatus>()), FDialogs(dialogs) {
  ui->setupUi(this);
  // Slightly see-through, so the main window stays visible beneath it.
  setWindowOpacity(200.0 / 255.0);
  ui->Gauge1->setFixedHeight(kGaugeHeight);
  // The addition: a row with "Abbrechen" at its right end, shown only while a run can be stopped.
  FStopButton = new QPushButton(QString::fromUtf8(formtexts::kStopButton), this);
  FStopButton->setObjectName(QStringLiteral("BtAbbrechen"));
  FStopButton->setAutoDefault(false);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(kButtonMargin, kButtonMargin, kButtonMargin, kButtonMargin);
  row->addStretch();
  row->addWidget(FStopButton);
  static_cast<QVBoxLayout*>(layout())->addLayout(row);
  FStopButton->hide();
  connect(FStopButton, &QPushButton::clicked, this, [this] { Stop(); });
  FitToContent();
  move(487, 306);
  KeepOnScreen(*this);
}

TFormStatus::~TFormStatus() = default;

TGauge* TFormStatus::Gauge() const { return ui->Gauge1; }

void TFormStatus::FitToContent() {
  const int extra = FStopButton->isVisibleTo(this) ? FStopButton->sizeHint().height() + 2 * kButtonMargin : 0;
  setFixedSize(kWidth, kGaugeHeight + extra);
}

void TFormStatus::SetRange(int max) {
  ui->Gauge1->SetMaxValue(max);
  ui->Gauge1->SetProgress(0);
}

void TFormStatus::StepProgress() {
  ui->Gauge1->AddProgress(1);
  if (ui->Gauge1->Full()) { // the percentage is exactly 100
    ui->Gauge1->SetProgress(0);
    hide();
  }
}

void TFormStatus::SetBusy() { ui->Gauge1->SetBusy(true); }

void TFormStatus::StartRun(std::function<void()> stop, std::function<void()> answered) {
  FRunning = true;
  FStop = std::move(stop);
  FAnswered = std::move(answered);
  FStopButton->setVisible(static_cast<bool>(FStop));
  FStopButton->setEnabled(true);
  FitToContent();
}

void TFormStatus::EndRun() {
  FRunning = false;
  FStop = nullptr;
  FAnswered = nullptr;
  ui->Gauge1->SetBusy(false);
  FStopButton->hide();
  FitToContent();
}

void TFormStatus::Stop() {
  if (!FStop)
    return;
  // Asked once; the run ends at its next step.
  FStopButton->setEnabled(false);
  FStop();
}

void TFormStatus::reject() {
  if (!FRunning) {
    QDialog::reject();
    return;
  }
  if (!FStop || !FStopButton->isEnabled() || FDialogs == nullptr || FAsking)
    return;
  FAsking = true;
  const bool stop = FDialogs->Question(this, QString::fromUtf8(formtexts::kStopQuestion));
  FAsking = false;
  if (stop)
    Stop();
  // What the run handed over meanwhile; it may have ended the run (a later EndRun).
  if (const std::function<void()> answered = FAnswered)
    answered();
}

} // namespace quarvel
