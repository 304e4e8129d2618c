#include "Dialogs.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace quarvel {

QString QtFilter(const std::string& filter) {
  const QStringList parts = QString::fromUtf8(filter).split(QLatin1Char('|'));
  QStringList entries;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& description = parts[i];
    const QString pattern = QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' '));
    entries << (description.contains(QLatin1Char('(') + pattern + QLatin1Char(')'))
                    ? description
                    : description + QStringLiteral(" (") + pattern + QLatin1Char(')'));
  }
  return entries.join(QStringLiteral(";;"));
}

namespace {

std::optional<std::string> Run(QWidget* parent, TFileDialog& state, QFileDialog::AcceptMode mode) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(mode);
  dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  const QString filter = QtFilter(state.Filter);
  if (!filter.isEmpty())
    dialog.setNameFilter(filter);
  if (!state.FileName.empty())
    dialog.selectFile(QFile::decodeName(QByteArray::fromStdString(state.FileName)));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return std::nullopt;
  state.FileName = QFile::encodeName(dialog.selectedFiles().constFirst()).toStdString();
  return state.FileName;
}

} // namespace

std::optional<std::string> TQtDialogs::Open(QWidget* parent, TFileDialog& dialog) {
  return Run(parent, dialog, QFileDialog::AcceptOpen);
}

std::optional<std::string> TQtDialogs::Save(QWidget* parent, TFileDialog& dialog) {
  return Run(parent, dialog, QFileDialog::AcceptSave);
}

void TQtDialogs::ErrorMessage(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Fehler"), text, QMessageBox::Ok, parent);
  box.exec();
}

void TQtDialogs::ShowMessage(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(), text, QMessageBox::Ok, parent);
  box.exec();
}

void TQtDialogs::ShowException(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), text, QMessageBox::Ok, parent);
  box.exec();
}

} // namespace quarvel
