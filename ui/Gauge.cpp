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
  const double done = 100.0 * (static_cast<double>(FProgress) - FMinValue) /
                      (static_cast<double>(FMaxValue) - FMinValue);
  return static_cast<int>(done);
}

TGauge::TGauge(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void TGauge::SetMaxValue(int value) {
  FModel.SetMaxValue(value);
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
  return inner * PercentDone() / 100;
}

void TGauge::Changed() {
  if (PercentDone() != FDrawnPercent || BarWidth() != FDrawnBar)
    update();
}

void TGauge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect frame = rect().adjusted(0, 0, -1, -1);
  const QRect inner = rect().adjusted(1, 1, -1, -1);
  FDrawnPercent = PercentDone();
  FDrawnBar = BarWidth();
  const QColor bar = palette().color(QPalette::Highlight);

  painter.fillRect(inner, Qt::white);
  const QRect barRect(inner.left(), inner.top(), FDrawnBar, inner.height());
  painter.fillRect(barRect, bar);
  painter.setPen(Qt::black);
  painter.drawRect(frame);

  // The text is drawn twice, clipped: dark over the white background, in the bar's text
  // colour over the bar, so it reads well wherever the bar ends.
  const QString text = QString::number(FDrawnPercent) + QLatin1Char('%');
  painter.setFont(font());
  painter.save();
  painter.setClipRect(inner.adjusted(FDrawnBar, 0, 0, 0));
  painter.setPen(Qt::black);
  painter.drawText(inner, Qt::AlignCenter, text);
  painter.restore();
  painter.setClipRect(barRect);
  painter.setPen(palette().color(QPalette::HighlightedText));
  painter.drawText(inner, Qt::AlignCenter, text);
}

} // namespace quarvel
