// The seam's Qt side: Qt's own dialogs and message boxes as the program shows them, the filter
// form they get, and windows kept on the screen.
#include "Dialogs.h"
#include "FakeDialogs.h"
#include "PasswortDlg.h"
#include "TestFiles.h"
#include "UFStatus.h"
#include "UForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>
#include <sys/prctl.h>

using namespace quarvel;
using namespace quarvel::test;

class DialogsTest : public QObject {
  Q_OBJECT

private slots:
  // The window keeps its dialogs' folders in the user's settings; tests keep theirs apart.
  void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
  // The password dialog: masked fields; OK only for a password that is not empty and, for a
  // hide, typed the same twice; what it hands over is the password, and the fields are emptied.
  void passwordDialogOkOnlyWhenBothAgree() {
    TPasswortDlg hide(nullptr, true, QStringLiteral("Für ein Versteck."));
    QVERIFY(hide.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(hide.First()->echoMode(), QLineEdit::Password);
    QCOMPARE(hide.Second()->echoMode(), QLineEdit::Password);
    struct TRow {
      QString First, Second;
      bool Ok;
      QString Hint;
    };
    const QString differ = QStringLiteral("Die Passwörter stimmen nicht überein.");
    // Short or common: said, and still taken.
    const QString weak = QStringLiteral("Dieses Passwort ist kurz oder weit verbreitet und leicht zu erraten.");
    for (const TRow& row :
         {TRow{"", "", false, ""}, TRow{"geheim", "", false, ""}, TRow{"geheim", "geh", false, ""},
          TRow{"geheim", "geheiM", false, differ}, TRow{"geheim", "geheim", true, weak}, TRow{"", "x", false, differ},
          TRow{"Passwort", "Passwort", true, weak}, TRow{"Tor zum Garten 7", "Tor zum Garten 7", true, ""}}) {
      hide.First()->setText(row.First);
      hide.Second()->setText(row.Second);
      QCOMPARE(hide.OkButton()->isEnabled(), row.Ok);
      QCOMPARE(hide.Hint()->text(), row.Hint);
    }
    // The limit counts UTF-8 bytes: 512 umlauts are 1,024 bytes, one letter more is too many.
    const QString limit(512, QChar(0xE4));
    const QString tooLong = QStringLiteral("Das Passwort ist zu lang! Es darf höchstens 1024 Bytes haben.");
    for (const TRow& row : {TRow{limit, limit, true, ""}, TRow{limit + "a", limit + "a", false, tooLong}}) {
      hide.First()->setText(row.First);
      hide.Second()->setText(row.Second);
      QCOMPARE(hide.OkButton()->isEnabled(), row.Ok);
      QCOMPARE(hide.Hint()->text(), row.Hint);
    }
    // What it hands over is the password as the command line makes it: composed (NFC).
    hide.First()->setText(QStringLiteral("pa\u0308sswort"));
    hide.Second()->setText(QStringLiteral("pa\u0308sswort"));
    const auto secret = hide.TakePassword();
    QCOMPARE(std::string(reinterpret_cast<const char*>(secret->Data()), secret->Size()), std::string("pässwort"));
    QVERIFY(hide.First()->text().isEmpty() && hide.Second()->text().isEmpty());

    // The typed text is in Qt's memory, which cannot be wiped for sure: no core dump meanwhile.
    QCOMPARE(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);

    // "Passwort anzeigen" shows what was typed in both fields, and hides it again.
    hide.ShowBox()->setChecked(true);
    QCOMPARE(hide.First()->echoMode(), QLineEdit::Normal);
    QCOMPARE(hide.Second()->echoMode(), QLineEdit::Normal);
    hide.ShowBox()->setChecked(false);
    QCOMPARE(hide.Second()->echoMode(), QLineEdit::Password);
    QCOMPARE(hide.ShowBox()->text(), QStringLiteral("Passwort anzeigen"));

    TPasswortDlg extract(nullptr, false, QStringLiteral("Für ein Auslesen."));
    QCOMPARE(extract.Second(), nullptr);
    QVERIFY(!extract.OkButton()->isEnabled());
    extract.First()->setText(QStringLiteral("x"));
    QVERIFY(extract.OkButton()->isEnabled());
    QCOMPARE(extract.Hint()->text(), QString()); // an extraction takes the password it was given
    QCOMPARE(extract.About()->text(), QStringLiteral("Für ein Auslesen."));
    // The caption fits beside the title bar's buttons.
    extract.show();
    QVERIFY(QTest::qWaitForWindowExposed(&extract));
    QVERIFY(extract.width() >= extract.fontMetrics().horizontalAdvance(QStringLiteral("Passwort — Quarvel")));
  }

  // The dialog grows with what it says: the weak-password warning takes no room from the text
  // above the fields. "Passwort anzeigen" shows a password of 30 characters whole, nothing
  // scrolled out of its field.
  void passwordDialogGrowsAndShowsLongPasswords() {
    TPasswortDlg hide(nullptr, true,
                      QStringLiteral("Erste Zeile eines längeren Textes über dem Passwort.\nZweite Zeile.\nDritte "
                                     "Zeile, lang genug, dass sie im Dialog umbrochen werden muss, wie es Texte tun."));
    hide.show();
    QVERIFY(QTest::qWaitForWindowExposed(&hide));
    auto whole = [&hide] {
      for (QLabel* label : {hide.About(), hide.Hint()})
        if (label->height() < label->heightForWidth(label->width()))
          return false;
      return true;
    };
    QVERIFY(whole());
    hide.First()->setText(QStringLiteral("geheim"));
    hide.Second()->setText(QStringLiteral("geheim"));
    QVERIFY(!hide.Hint()->text().isEmpty());
    QTRY_VERIFY(whole());

    const QString password = QStringLiteral("Tor zum Garten 7 und Hof 12345");
    QCOMPARE(password.size(), 30);
    hide.ShowBox()->setChecked(true);
    for (QLineEdit* field : {hide.First(), hide.Second()}) {
      field->setText(password);
      field->setCursorPosition(static_cast<int>(password.size()));
      field->repaint();
      // Scrolled, the cursor at the end would stand left of where the whole text ends.
      QVERIFY(field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x() >=
              field->fontMetrics().horizontalAdvance(password));
    }
  }

  void qtFilterForm() {
    // The text the user reads, then the patterns Qt matches (the dialog hides the second part).
    QCOMPARE(QtFilter("Bitmap (*.bmp)|*.bmp"), QString("Bitmap (*.bmp) (*.bmp)"));
    QCOMPARE(QtFilter("Alle (*.*)|*.*"), QString("Alle (*.*) (*)"));
    QCOMPARE(QtFilter("Text|*.txt|Bilder|*.bmp;*.png"),
             QString("Text (*.txt) (*.txt);;Bilder (*.bmp *.png) (*.bmp *.png)"));
    QCOMPARE(QtFilter(""), QString());
  }

  // Qt's own dialogs, as the program shows them: above the Info window (which stays on top), the
  // stored filter text, every file under "Alle (*.*)" (also one without a dot), and the suffix
  // for a name typed without one.
  void realDialogsComeUpAboveEverythingAndShowEveryFile() {
    WriteFileBytes(Dir.File("README"), {1});
    WriteFileBytes(Dir.File("a.txt"), {1});
    TQtDialogs dialogs;
    TFileDialog state{"Alle (*.*)|*.*", Dir.File("a.txt"), "pdf", ""};
    bool inspected = false;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
      QCOMPARE(dialog->defaultSuffix(), QString("pdf"));
      QVERIFY(dialog->testOption(QFileDialog::HideNameFilterDetails));
      auto* model = dialog->findChild<QFileSystemModel*>();
      QVERIFY(model != nullptr);
      const QModelIndex readme = model->index(QString::fromStdString(Dir.File("README")));
      QTRY_VERIFY(readme.isValid() && (model->flags(readme) & Qt::ItemIsEnabled));
      inspected = true;
      dialog->reject();
    });
    QVERIFY(!dialogs.Open(nullptr, state));
    QVERIFY(inspected);

    bool boxInspected = false;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box != nullptr);
      QVERIFY(box->windowFlags() & Qt::WindowStaysOnTopHint);
      boxInspected = true;
      box->button(QMessageBox::No)->click();
    });
    QVERIFY(!dialogs.Question(nullptr, QStringLiteral("?")));
    QVERIFY(boxInspected);
  }

  // A designed position that does not fit the screen is moved into it; one that fits stays.
  void windowsStayOnTheScreen() {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget fits;
    fits.setGeometry(area.left() + 10, area.top() + 10, 100, 80);
    KeepOnScreen(fits);
    QCOMPARE(fits.pos(), QPoint(area.left() + 10, area.top() + 10));
    QWidget outside;
    outside.setGeometry(area.right() - 50, area.bottom() - 20, 300, 200);
    KeepOnScreen(outside);
    QVERIFY(area.contains(outside.frameGeometry()));
    QWidget huge;
    huge.setGeometry(area.left() + 5, area.top() + 5, area.width() * 2, area.height() * 2);
    KeepOnScreen(huge);
    QCOMPARE(huge.pos(), area.topLeft());
    // The main window and its progress window, at their designed places.
    TFakeDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(area.contains(form.frameGeometry()));
    QVERIFY(area.contains(form.StatusForm().frameGeometry()));
  }

private:
  TTempDir Dir;
};

QTEST_MAIN(DialogsTest)
#include "DialogsTest.moc"
