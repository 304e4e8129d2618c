// The password dialog of protected hiding: one masked field, or two that must agree when a file
// is hidden. OK stays disabled until the password is not empty, not too long (and both fields
// agree). While the dialog is open, the process writes no core dump: the typed text is in Qt's
// memory, where it cannot be wiped for sure.
#pragma once

#include "CoreDumps.h"
#include "Protected.h"

#include <QDialog>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quarvel {

class TPasswortDlg : public QDialog {
public:
  // `twice`: asked for a hide, with a second field to catch a typing error; `about`: what the
  // dialog says above its fields (what the password is for).
  TPasswortDlg(QWidget* parent, bool twice, const QString& about);
  ~TPasswortDlg() override;

  // The typed password as a secret; the fields are emptied.
  std::shared_ptr<const protect::TSecret> TakePassword();

  QLineEdit* First() const { return FFirst; }
  QLineEdit* Second() const { return FSecond; }
  QPushButton* OkButton() const { return FOk; }
  QLabel* About() const { return FAbout; }
  QLabel* Hint() const { return FHint; }
  QCheckBox* ShowBox() const { return FShow; }

private:
  void Judge();
  void Clear();

  QLineEdit* FFirst = nullptr;
  QLineEdit* FSecond = nullptr;
  QPushButton* FOk = nullptr;
  QCheckBox* FShow = nullptr;
  QLabel* FAbout = nullptr;
  QLabel* FHint = nullptr;
  TNoCoreDumps FNoDumps;
};

} // namespace quarvel
