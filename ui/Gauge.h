// TGauge: a horizontal bar with its percentage, as the progress window shows it.
#pragma once

#include <QWidget>

namespace quarvel {

// The gauge's numbers: MinValue <= Progress <= MaxValue at all times.
class TGaugeModel {
public:
  int MinValue() const { return FMinValue; }
  int MaxValue() const { return FMaxValue; }
  int Progress() const { return FProgress; }

  // A maximum below the minimum is refused (EInvalidArgument) and changes nothing; a smaller
  // maximum pulls the progress down with it.
  void SetMaxValue(int value);
  // Clamped into [MinValue, MaxValue].
  void SetProgress(int value);
  void AddProgress(int value);

  // Whole percent, truncated toward zero: 199 of 200 is 99.
  int PercentDone() const;

private:
  int FMinValue = 0;
  int FMaxValue = 100;
  int FProgress = 0;
};

class TGauge : public QWidget {
  Q_OBJECT
public:
  explicit TGauge(QWidget* parent = nullptr);

  const TGaugeModel& Model() const { return FModel; }
  void SetMaxValue(int value);
  void SetProgress(int value);
  void AddProgress(int value);
  int PercentDone() const { return FModel.PercentDone(); }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  // Schedules a repaint only when what is drawn changes: a long run steps the gauge a million
  // times, and most steps move neither the bar by a pixel nor the percentage.
  void Changed();
  int BarWidth() const;

  TGaugeModel FModel;
  int FDrawnPercent = -1;
  int FDrawnBar = -1;
};

} // namespace quarvel
