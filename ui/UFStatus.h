// TFormStatus: the small progress window that follows a long engine run.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

namespace Ui {
class TFormStatus;
}

class QPushButton;

namespace quarvel {

class IDialogs;
class TGauge;

class TFormStatus : public QDialog {
  Q_OBJECT
public:
  // `dialogs` asks whether a run is to be stopped (none: Escape leaves a run alone).
  explicit TFormStatus(IDialogs* dialogs = nullptr, QWidget* parent = nullptr);
  ~TFormStatus() override;

  // The number of steps that makes 100 percent; the gauge starts again at 0. Does not show
  // the window.
  void SetRange(int max);
  // One step further; at 100 percent the gauge goes back to 0 and the window hides itself.
  void StepProgress();
  // Work without a count goes on (a key derivation): the gauge shows it until the next range.
  void SetBusy();

  // While a run lasts, the window stays: Escape and the title bar's close button do not close
  // it. A run that `stop` can stop (an addition to the design) gets "Abbrechen" below the gauge,
  // the window growing by its row; Escape and the close button then ask whether to stop it.
  // `stop` is called on the window's thread and only asks the run to stop; `answered` once the
  // question is answered, either way.
  void StartRun(std::function<void()> stop, std::function<void()> answered = nullptr);
  void EndRun();
  bool Running() const { return FRunning; }
  // Whether the question to stop the run is open.
  bool Asking() const { return FAsking; }

  TGauge* Gauge() const;
  QPushButton* StopButton() const { return FStopButton; }

  // Escape and the title bar's close button come here.
  void reject() override;

private:
  void Stop();
  void FitToContent();

  std::unique_ptr<Ui::TFormStatus> ui;
  IDialogs* FDialogs;
  QPushButton* FStopButton = nullptr;
  std::function<void()> FStop, FAnswered;
  bool FRunning = false;
  bool FAsking = false;
};

} // namespace quarvel
