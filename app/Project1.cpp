// The program start: the application with its title and German texts, then the main window.
#include "Dialogs.h"
#include "UForm.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <clocale>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QStringLiteral("Quarvel"));
  QApplication::setApplicationDisplayName(QStringLiteral("Quarvel"));

  // Qt's own dialogs speak German too ("Öffnen", "Abbrechen").
  QTranslator qtTexts;
  if (qtTexts.load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"), QStringLiteral("_"),
                   QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(&qtTexts);

  quarvel::TQtDialogs dialogs;
  quarvel::TForm1 form(dialogs);
  form.show();
  return QApplication::exec();
}
