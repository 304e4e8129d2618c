// TPfadDlg: a small modal dialog that asks for one file: a question, a browse button, the
// chosen path, "Abbrechen" and "OK". One instance lives for the whole program (PfadDlg).
#pragma once

#include "Dialogs.h"

#include <QDialog>
#include <memory>
#include <string>

namespace Ui {
class TPfadDlg;
}

namespace quarvel {

class TPfadDlg : public QDialog {
  Q_OBJECT
public:
  // Modal results of ShowModal.
  static constexpr int mrOk = 1;
  static constexpr int mrCancel = 2;

  explicit TPfadDlg(IDialogs& dialogs, QWidget* parent = nullptr);
  ~TPfadDlg() override;

  // The path last chosen with "Durchsuchen" (empty before the first); the field's text,
  // which the user may have typed over, is never read.
  std::string GetPath() const { return FPath; }
  // The file-type filter of the browse dialog, as "Bitmap (*.bmp)|*.bmp".
  void SetFilter(const std::string& filter) { ODDatei.Filter = filter; }
  // The question and the window title; empties the field but keeps the last chosen path.
  void Prepare(const QString& hint, const QString& caption);
  // mrOk after "OK", mrCancel after "Abbrechen" or the close box.
  int ShowModal();

  void BtDurchsuchenClick();
  void BtCancelClick();
  void BtOKClick();

  Ui::TPfadDlg& Design() const { return *ui; }

protected:
  // Neither button is the default or the cancel button: Enter and Escape close nothing.
  void keyPressEvent(QKeyEvent* event) override;

private:
  void FitQuestion();

  std::unique_ptr<Ui::TPfadDlg> ui;
  IDialogs& FDialogs;
  TFileDialog ODDatei;
  std::string FPath;
  int FDesignLabelHeight = 0;
};

// The application's one path dialog, created hidden right after the main window.
extern TPfadDlg* PfadDlg;

} // namespace quarvel
