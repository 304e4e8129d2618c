#include "Gauge.h"

#include "Errors.h"

#include <QPainter>
#include <algorithm>
#include <climits>

namespace quarvel {

void TGaugeModel::SetMaxValue(int value) {
  if (value == FMaxValue)
    return;
  if (value < FMinValue)
    throw EInvalidArgument(FMinValue + 1, INT_MAX);
  FMaxValue = value;
  FProgress = std::min(FProgress, FMaxValue);
}

void TGaugeModel::SetProgress(int value) { FProgress = std::clamp(value, FMinValue, FMaxValue); }

void TGaugeModel::AddProgress(int value) {
  const long long sum = static_cast<long long>(FProgress) + value;
  SetProgress(static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX)));
}

int TGaugeModel::PercentDone() const {
  if (FMaxValue == FMinValue)
    return 0;
  const double done =
      100.0 * (static_cast<double>(FProgress) - FMinValue) / (static_cast<double>(FMaxValue) - FMinValue);
  return static_cast<int>(done);
}

long long TGaugeModel::ProgressForPercentAbove(int percent) const {
  // percentage > percent  <=>  100 * (p - min) >= (percent + 1) * range
  const long long range = static_cast<long long>(FMaxValue) - FMinValue;
  if (range <= 0)
    return static_cast<long long>(INT_MAX) + 1;
  const long long need = (static_cast<long long>(percent) + 1) * range;
  return FMinValue + (need + 99) / 100;
}

TGauge::TGauge(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  Changed();
}

namespace {

// The busy block: a fifth of the bar, moving one of kBusySteps steps every kBusyIntervalMs.
constexpr int kBusySteps = 50;
constexpr int kBusyIntervalMs = 40;

} // namespace

void TGauge::SetBusy(bool busy) {
  if (busy == Busy())
    return;
  if (FBusyTimer == nullptr) {
    FBusyTimer = new QTimer(this);
    FBusyTimer->setInterval(kBusyIntervalMs);
    connect(FBusyTimer, &QTimer::timeout, this, [this] {
      FBusyPhase = (FBusyPhase + 1) % (2 * kBusySteps);
      update();
    });
  }
  FBusyPhase = 0;
  if (busy)
    FBusyTimer->start();
  else
    FBusyTimer->stop();
  update();
}

void TGauge::SetMaxValue(int value) {
  SetBusy(false);
  FModel.SetMaxValue(value);
  FSamePercentFrom = FSamePercentBelow = 0; // the thresholds belong to the old range
  Changed();
}

void TGauge::SetProgress(int value) {
  FModel.SetProgress(value);
  Changed();
}

void TGauge::AddProgress(int value) {
  FModel.AddProgress(value);
  Changed();
}

int TGauge::BarWidth() const {
  const int inner = std::max(0, width() - 2);
  return inner * FShownPercent / 100;
}

void TGauge::Changed() {
  const long long progress = FModel.Progress();
  if (progress >= FSamePercentFrom && progress < FSamePercentBelow)
    return;
  const int percent = FModel.PercentDone();
  FSamePercentFrom = percent == 0 ? FModel.MinValue() : FModel.ProgressForPercentAbove(percent - 1);
  FSamePercentBelow = FModel.ProgressForPercentAbove(percent);
  if (percent != FShownPercent) {
    FShownPercent = percent;
    update();
  }
}

void TGauge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect frame = rect().adjusted(0, 0, -1, -1);
  const QRect inner = rect().adjusted(1, 1, -1, -1);
  const int barWidth = BarWidth();
  const QColor bar = palette().color(QPalette::Highlight);

  painter.fillRect(inner, Qt::white);
  if (Busy()) {
    const int block = inner.width() / 5;
    const int step = FBusyPhase < kBusySteps ? FBusyPhase : 2 * kBusySteps - FBusyPhase;
    painter.fillRect(
        QRect(inner.left() + (inner.width() - block) * step / kBusySteps, inner.top(), block, inner.height()), bar);
    painter.setPen(Qt::black);
    painter.drawRect(frame);
    return;
  }
  const QRect barRect(inner.left(), inner.top(), barWidth, inner.height());
  painter.fillRect(barRect, bar);
  painter.setPen(Qt::black);
  painter.drawRect(frame);

  // The text is drawn twice, clipped: dark over the white background, in the bar's text
  // colour over the bar, so it reads well wherever the bar ends.
  const QString text = QString::number(FShownPercent) + QLatin1Char('%');
  painter.setFont(font());
  painter.save();
  painter.setClipRect(inner.adjusted(barWidth, 0, 0, 0));
  painter.setPen(Qt::black);
  painter.drawText(inner, Qt::AlignCenter, text);
  painter.restore();
  painter.setClipRect(barRect);
  painter.setPen(palette().color(QPalette::HighlightedText));
  painter.drawText(inner, Qt::AlignCenter, text);
}

} // namespace quarvel
