// TGauge: a horizontal bar with its percentage, as the progress window shows it.
#pragma once

#include <QTimer>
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
  // 100 percent: the progress has reached a maximum above the minimum.
  bool Full() const { return FProgress == FMaxValue && FMaxValue > FMinValue; }
  // The smallest progress at which the percentage is above `percent`.
  long long ProgressForPercentAbove(int percent) const;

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
  bool Full() const { return FModel.Full(); }
  // Work that goes on without a count (a key derivation): a block that moves to and fro instead
  // of the bar and its percentage, until the next range is set.
  void SetBusy(bool busy);
  bool Busy() const { return FBusyTimer != nullptr && FBusyTimer->isActive(); }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  // Schedules a repaint only when the percentage changes (the bar's width follows it): a long
  // run steps the gauge a million times, and most steps change nothing that is drawn.
  void Changed();
  int BarWidth() const;

  TGaugeModel FModel;
  int FShownPercent = -1;
  // While the progress stays within [FSamePercentFrom, FSamePercentBelow) the percentage is
  // the shown one, and a step needs no arithmetic.
  long long FSamePercentFrom = 0;
  long long FSamePercentBelow = 0;
  QTimer* FBusyTimer = nullptr;
  int FBusyPhase = 0; // where the busy block is, in steps of its way there and back
};

} // namespace quarvel
