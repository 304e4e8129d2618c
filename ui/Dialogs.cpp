/*
 * Puts Qt's file dialogs and message boxes behind the `IDialogs` interface and keeps windows
 * within their screen. Opening and saving share one routine that fills a QFileDialog from the
 * caller's `TFileDialog` and writes the chosen name back into it, so the next use starts from
 * there. The messages and the question go through one box helper, and both routes raise their
 * window above the Info window. File names cross this border as bytes in the file-name encoding,
 * all other text as UTF-8 or QString.
 */
#include "Dialogs.h"

#include "FormTexts.h"
#include "PasswortDlg.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QStringList>
#include <QVariant>
#include <algorithm>

namespace quarvel {

QString QtFilter(const std::string& filter) {
  const QStringList parts = QString::fromUtf8(filter).split(QLatin1Char('|'));
  QStringList entries;
  // Parts are taken in pairs, and a last part without a partner is dropped. An empty filter splits
  // into one empty part, so it yields no entries and an empty result.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& description = parts[i];
    const QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    const QString pattern = patterns.join(QLatin1Char(' '));
    QStringList matched;
    for (const QString& one : patterns)
      matched << (one == QStringLiteral("*.*") ? QStringLiteral("*") : one);
    // The pattern is added to a description that lacks it: "Bild|*.bmp;*.png" becomes "Bild (*.bmp
    // *.png) (*.bmp *.png)", while "Alle (*.*)|*.*" becomes "Alle (*.*) (*)".
    const QString shown = description.contains(QLatin1Char('(') + pattern + QLatin1Char(')'))
                              ? description
                              : description + QStringLiteral(" (") + pattern + QLatin1Char(')');
    entries << shown + QStringLiteral(" (") + matched.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return entries.join(QStringLiteral(";;"));
}

namespace {

void MoveOnScreen(QWidget& window) {
  const QRect frame = window.frameGeometry();
  // A window whose centre lies on no screen is measured against the primary one.
  QScreen* screen = QGuiApplication::screenAt(frame.center());
  if (screen == nullptr)
    screen = QGuiApplication::primaryScreen();
  if (screen == nullptr)
    return;
  const QRect area = screen->availableGeometry();
  if (area.contains(frame))
    return;
  // Whatever part does not fit goes; a window larger than the area keeps its top left corner in it.
  const int x = std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
  // `bottom()` is the last row inside the area, hence the + 1: with rows 0 to 999, a frame 300
  // high at 900 moves to 700. The `max` keeps the upper bound from falling below the lower one,
  // which `std::clamp` does not allow.
  const int y = std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
  window.move(x, y);
}

// Repeats the check whenever the window is shown: only then does it know its frame's size.
class TOnScreenKeeper : public QObject {
public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show)
      MoveOnScreen(*static_cast<QWidget*>(watched));
    return false;
  }
};

} // namespace

void KeepOnScreen(QWidget& window) {
  MoveOnScreen(window);
  static const char* const kKept = "quarvelKeptOnScreen";
  // The property marks a window that already has its filter, so repeated calls do not stack them.
  // The window is the filter's parent and deletes it.
  if (!window.property(kKept).toBool()) {
    window.installEventFilter(new TOnScreenKeeper(&window));
    window.setProperty(kKept, true);
  }
}

namespace {

// Every dialog and message box comes up above the Info window, which stays on top of the others.
void AboveEverything(QWidget& dialog) { dialog.setWindowFlag(Qt::WindowStaysOnTopHint); }

std::optional<std::string> Run(QWidget* parent, TFileDialog& state, QFileDialog::AcceptMode mode) {
  QFileDialog dialog(parent);
  AboveEverything(dialog);
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setDefaultSuffix(QString::fromUtf8(state.DefaultExt));
  dialog.setAcceptMode(mode);
  dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  const QString filter = QtFilter(state.Filter);
  if (!filter.isEmpty())
    dialog.setNameFilter(filter);
  // The folder is set before the name, so that a name without a folder is proposed in it.
  if (!state.Folder.empty())
    dialog.setDirectory(QFile::decodeName(QByteArray::fromStdString(state.Folder)));
  if (!state.FileName.empty())
    dialog.selectFile(QFile::decodeName(QByteArray::fromStdString(state.FileName)));
  // On cancel `state` stays untouched, and the name chosen last time remains the proposal.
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

namespace {

int ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text,
            QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, caption, text, buttons, parent);
  AboveEverything(box);
  return box.exec();
}

} // namespace

void TQtDialogs::ErrorMessage(QWidget* parent, const QString& text) {
  ShowBox(parent, QMessageBox::Critical, QString::fromUtf8(formtexts::kErrorCaption), text, QMessageBox::Ok);
}

void TQtDialogs::ShowMessage(QWidget* parent, const QString& text) {
  ShowBox(parent, QMessageBox::NoIcon, QApplication::applicationDisplayName(), text, QMessageBox::Ok);
}

void TQtDialogs::ShowException(QWidget* parent, const QString& text) {
  ShowBox(parent, QMessageBox::Critical, QApplication::applicationDisplayName(), text, QMessageBox::Ok);
}

// Escape counts as "No", the box's only button with a rejecting role, so leaving the question
// unanswered gives false.
bool TQtDialogs::Question(QWidget* parent, const QString& text) {
  return ShowBox(parent, QMessageBox::Question, QApplication::applicationDisplayName(), text,
                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

std::shared_ptr<const protect::TSecret> TQtDialogs::Password(QWidget* parent, bool twice, const QString& about) {
  TPasswortDlg dialog(parent, twice, about);
  if (dialog.exec() != QDialog::Accepted)
    return nullptr;
  // The password is taken out before the dialog, a local object, is destroyed on return.
  return dialog.TakePassword();
}

} // namespace quarvel
