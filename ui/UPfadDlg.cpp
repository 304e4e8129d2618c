#include "UPfadDlg.h"

#include "ui_UPfadDlg.h"

#include <QFile>
#include <QKeyEvent>

namespace quarvel {

TPfadDlg* PfadDlg = nullptr;

TPfadDlg::TPfadDlg(IDialogs& dialogs, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TPfadDlg>()), FDialogs(dialogs) {
  ui->setupUi(this);
  move(574, 463);
  KeepOnScreen(*this);
  // Above the Info window, which stays on top of the others, like every dialog of the program.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  FDesignLabelHeight = ui->LbHinweis->height();
  connect(ui->BtDurchsuchen, &QPushButton::clicked, this, &TPfadDlg::BtDurchsuchenClick);
  connect(ui->BtCancel, &QPushButton::clicked, this, &TPfadDlg::BtCancelClick);
  connect(ui->BtOK, &QPushButton::clicked, this, &TPfadDlg::BtOKClick);
}

TPfadDlg::~TPfadDlg() = default;

void TPfadDlg::Prepare(const QString& hint, const QString& caption) {
  ui->LbHinweis->setText(hint);
  setWindowTitle(caption);
  ui->EdPfad->clear();
  FitQuestion();
}

void TPfadDlg::FitQuestion() {
  // A long question in the desktop's font may need a third line: the label grows and the
  // controls below it move down by as much.
  QLabel* label = ui->LbHinweis;
  const int needed = std::max(FDesignLabelHeight, label->heightForWidth(label->width()));
  const int delta = needed - label->height();
  if (delta == 0)
    return;
  label->resize(label->width(), needed);
  for (QWidget* below : {static_cast<QWidget*>(ui->BtDurchsuchen), static_cast<QWidget*>(ui->EdPfad),
                         static_cast<QWidget*>(ui->BtCancel), static_cast<QWidget*>(ui->BtOK)})
    below->move(below->x(), below->y() + delta);
  resize(width(), height() + delta);
}

int TPfadDlg::ShowModal() { return exec() == QDialog::Accepted ? mrOk : mrCancel; }

void TPfadDlg::BtDurchsuchenClick() {
  const auto name = FDialogs.Open(this, ODDatei);
  if (!name)
    return;
  ui->EdPfad->setText(QFile::decodeName(QByteArray::fromStdString(*name)));
  FPath = *name;
  ui->BtOK->setEnabled(true);
}

void TPfadDlg::BtCancelClick() { reject(); }

void TPfadDlg::BtOKClick() { accept(); }

void TPfadDlg::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
  case Qt::Key_Escape:
  case Qt::Key_Enter:
  case Qt::Key_Return: event->accept(); return;
  default: QDialog::keyPressEvent(event);
  }
}

} // namespace quarvel
