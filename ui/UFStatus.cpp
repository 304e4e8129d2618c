#include "UFStatus.h"

#include "Dialogs.h"
#include "Gauge.h"
#include "ui_UFStatus.h"

namespace quarvel {

TFormStatus::TFormStatus(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TFormStatus>()) {
  ui->setupUi(this);
  // Slightly see-through, so the main window stays visible beneath it.
  setWindowOpacity(200.0 / 255.0);
  setFixedSize(409, 29);
  move(487, 306);
  KeepOnScreen(*this);
}

TFormStatus::~TFormStatus() = default;

TGauge* TFormStatus::Gauge() const { return ui->Gauge1; }

void TFormStatus::SetRange(int max) {
  ui->Gauge1->SetMaxValue(max);
  ui->Gauge1->SetProgress(0);
}

void TFormStatus::StepProgress() {
  ui->Gauge1->AddProgress(1);
  if (ui->Gauge1->Full()) { // the percentage is exactly 100
    ui->Gauge1->SetProgress(0);
    close();
  }
}

} // namespace quarvel
