// TFormStatus: the small progress window that follows a long engine run.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TFormStatus;
}

namespace quarvel {

class TGauge;

class TFormStatus : public QDialog {
  Q_OBJECT
public:
  explicit TFormStatus(QWidget* parent = nullptr);
  ~TFormStatus() override;

  // The number of steps that makes 100 percent; the gauge starts again at 0. Does not show
  // the window.
  void SetRange(int max);
  // One step further; at 100 percent the gauge goes back to 0 and the window hides itself.
  void StepProgress();

  TGauge* Gauge() const;

private:
  std::unique_ptr<Ui::TFormStatus> ui;
};

} // namespace quarvel
