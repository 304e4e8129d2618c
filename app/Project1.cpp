// The program start: the application with its title and German texts, then the main window.
#include "Dialogs.h"
#include "FileStream.h"
#include "UForm.h"
#include "UPfadDlg.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <clocale>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  quarvel::IgnoreFileSizeSignal();
  QApplication::setApplicationName(QStringLiteral("Quarvel"));
  QApplication::setApplicationDisplayName(QStringLiteral("Quarvel"));

  // Qt's own dialogs speak German too ("Öffnen", "Abbrechen").
  QTranslator qtTexts;
  if (qtTexts.load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"), QStringLiteral("_"),
                   QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(&qtTexts);

  // Every window shows the program's icon.
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/icons/quarvel-%1.png").arg(size), QSize(size, size));
  QApplication::setWindowIcon(icon);
  QGuiApplication::setDesktopFileName(QStringLiteral("quarvel"));

  quarvel::TQtDialogs dialogs;
  quarvel::TForm1 form(dialogs);
  quarvel::TPfadDlg pathDialog(dialogs);
  quarvel::PfadDlg = &pathDialog;
  form.show();
  const int result = QApplication::exec();
  quarvel::PfadDlg = nullptr;
  return result;
}
