// The path dialog, the hidden wizard that asks its questions with it, and the Info window,
// each the real window; file dialogs and message boxes are answered by the test.
#include "BmpBuilder.h"
#include "FInfo.h"
#include "FakeDialogs.h"
#include "TestFiles.h"
#include "UFStatus.h"
#include "UForm.h"
#include "UPfadDlg.h"
#include "ui_FInfo.h"
#include "ui_UForm.h"
#include "ui_UPfadDlg.h"

#include <QDesktopServices>
#include <QStandardPaths>
#include <QtTest>

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Acts on the path dialog each time it is shown modally: the next scripted step runs inside
// the dialog's own event loop and must close it (or leave it open for the test to see).
class TDialogScript : public QObject {
public:
  // The filter sits on the dialog itself, so a showing started by the wizard is scripted just like
  // one started by a direct `ShowModal`.
  explicit TDialogScript(TPfadDlg& dialog) : FDialog(dialog) { dialog.installEventFilter(this); }
  // One step per showing, taken from the front. A test assigns the whole queue before it opens the
  // dialog, and `cleanup` fails if a step is left over.
  std::deque<std::function<void(TPfadDlg&)>> Steps;
  QStringList Captions; // window title at each showing

  // Only the Show event matters. The caption is recorded at that moment, before a step can change
  // anything, so `Captions` lists the questions in the order they were asked, including those
  // answered by the fallback.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      Captions << FDialog.windowTitle();
      // The zero timer puts the step off until the event loop runs again, which for a modal
      // showing is the dialog's own loop. Clicking a button right here would act on a dialog that
      // is still in the middle of being shown.
      QTimer::singleShot(0, this, [this] {
        // A question the script did not expect is cancelled. Otherwise the modal loop would wait
        // for input for ever; the surplus caption still shows up in `Captions`.
        if (Steps.empty()) {
          FDialog.Design().BtCancel->click();
          return;
        }
        // The step is copied because `pop_front` destroys the original, and it is removed before
        // it runs so that a further showing finds the next step at the front.
        auto step = Steps.front();
        Steps.pop_front();
        step(FDialog);
      });
    }
    // The event is only watched; returning true would keep it from the dialog.
    return false;
  }

private:
  TPfadDlg& FDialog;
};

// Takes the addresses that would have gone to the browser.
class TUrlCatcher : public QObject {
  Q_OBJECT
public:
  QList<QUrl> Urls;
public slots:
  // `setUrlHandler` finds this method by its name, so it has to stay a slot taking one QUrl, and
  // renaming it means changing the string "Take" in the tests as well.
  void Take(const QUrl& url) { Urls << url; }
};

void Ok(TPfadDlg& d) { d.Design().BtOK->click(); }
void Cancel(TPfadDlg& d) { d.Design().BtCancel->click(); }

} // namespace

// Each test runs between `init` and `cleanup` with fresh windows, fake dialogs and a temporary
// folder. Triggering `Neu1` or calling `ShowModal` returns only when the last modal question is
// over, so everything the run needs (script steps, dialog answers, files) is set up beforehand and
// the results are checked afterwards.
class WizardTest : public QObject {
  Q_OBJECT

private:
  // The later members lean on the earlier ones: both windows hold the fake dialogs by reference,
  // and the script holds the path dialog. Destruction in reverse order of declaration respects
  // this, and `cleanup` follows the same rule.
  std::unique_ptr<TTempDir> FDir;
  std::unique_ptr<TFakeDialogs> FDialogs;
  std::unique_ptr<TPfadDlg> FPfad;
  std::unique_ptr<TDialogScript> FScript;
  std::unique_ptr<TForm1> FForm;

  std::string File(const std::string& name) const { return FDir->File(name); }
  // Browses to `path` in the path dialog, then presses "OK".
  std::function<void(TPfadDlg&)> BrowseOk(const std::string& path) {
    // The path is captured by value because the step runs long after `BrowseOk` has returned. The
    // answer must be queued before the click, which opens the file dialog and asks for it at once.
    return [this, path](TPfadDlg& d) {
      FDialogs->Answer(path);
      d.Design().BtDurchsuchen->click();
      d.Design().BtOK->click();
    };
  }
  QString Panel(int index) const { return FForm->Panel(0, index)->text(); }

private slots:
  // The window keeps its dialogs' folders in the user's settings; tests keep theirs apart.
  void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
  void init() {
    FDir = std::make_unique<TTempDir>();
    FDialogs = std::make_unique<TFakeDialogs>();
    FForm = std::make_unique<TForm1>(*FDialogs);
    FForm->show();
    FPfad = std::make_unique<TPfadDlg>(*FDialogs);
    // The wizard is not handed a dialog; it reaches this one through the global pointer, so the
    // pointer must be set before a test triggers `Neu1`.
    PfadDlg = FPfad.get();
    FScript = std::make_unique<TDialogScript>(*FPfad);
  }
  void cleanup() {
    // Leftover steps or answers mean that fewer questions were asked than the test planned, which
    // its own comparisons might not notice.
    QCOMPARE(FScript->Steps.size(), std::size_t{0});
    QCOMPARE(FDialogs->Answers.size(), std::size_t{0});
    // The global pointer goes first so that it never points to a destroyed dialog. Then users go
    // before what they use: the script before the path dialog, and both windows before the fake
    // dialogs.
    PfadDlg = nullptr;
    FForm.reset();
    FScript.reset();
    FPfad.reset();
    FDialogs.reset();
    FDir.reset();
  }

  void pathDialogReturnsTheLastBrowsedPath() {
    TPfadDlg& d = *FPfad;
    QCOMPARE(d.windowTitle(), QString("Öffnen Dialog"));
    d.SetFilter("Alle (*.*)|*.*");
    d.Prepare("Frage?", "Titel");
    // "OK" with nothing browsed yet still counts as OK, and the path is simply empty.
    FScript->Steps = {Ok};
    QCOMPARE(d.ShowModal(), TPfadDlg::mrOk);
    QCOMPARE(d.GetPath(), std::string());

    FScript->Steps = {BrowseOk("/x/erste.txt")};
    QCOMPARE(d.ShowModal(), TPfadDlg::mrOk);
    QCOMPARE(d.GetPath(), std::string("/x/erste.txt"));
    QCOMPARE(FDialogs->Filters.back(), std::string("Alle (*.*)|*.*"));

    // Prepare empties the field, not the answer; a cancelled browse and typed text change nothing.
    d.Prepare("Noch eine Frage?", "Zweiter Titel");
    QVERIFY(d.Design().EdPfad->text().isEmpty());
    QCOMPARE(d.Design().LbHinweis->text(), QString("Noch eine Frage?"));
    QCOMPARE(d.windowTitle(), QString("Zweiter Titel"));
    // An empty optional stands for a cancelled file dialog. The typed text lands in the field, but
    // `GetPath` afterwards still gives the path browsed in the previous showing.
    FScript->Steps = {[this](TPfadDlg& dlg) {
      FDialogs->Answer(std::nullopt);
      dlg.Design().BtDurchsuchen->click();
      QVERIFY(dlg.Design().EdPfad->text().isEmpty());
      QTest::keyClicks(dlg.Design().EdPfad, "/getippt/datei.txt");
      dlg.Design().BtOK->click();
    }};
    QCOMPARE(d.ShowModal(), TPfadDlg::mrOk);
    QCOMPARE(d.GetPath(), std::string("/x/erste.txt"));
  }

  void pathDialogClosesOnlyByItsButtonsOrCloseBox() {
    TPfadDlg& d = *FPfad;
    d.Prepare("Frage?", "Titel");
    bool stillOpen = false;
    // Escape, Return and Enter are sent to the dialog, the focused button and the edit field in
    // turn. The visibility is noted in between and checked only after the loop has ended, as the
    // final click on Cancel closes the dialog in any case.
    FScript->Steps = {[&](TPfadDlg& dlg) {
      QTest::keyClick(&dlg, Qt::Key_Escape);
      QTest::keyClick(&dlg, Qt::Key_Return);
      dlg.Design().BtOK->setFocus();
      QTest::keyClick(dlg.Design().BtOK, Qt::Key_Return);
      QTest::keyClick(dlg.Design().BtOK, Qt::Key_Enter);
      QTest::keyClick(dlg.Design().EdPfad, Qt::Key_Return);
      stillOpen = dlg.isVisible();
      dlg.Design().BtCancel->click();
    }};
    QCOMPARE(d.ShowModal(), TPfadDlg::mrCancel);
    QVERIFY(stillOpen);
    FScript->Steps = {[](TPfadDlg& dlg) { dlg.close(); }};
    QCOMPARE(d.ShowModal(), TPfadDlg::mrCancel);
    // QDialog lets Return press a default or auto-default button, so both properties must be off
    // on both buttons for the keys above to do nothing.
    QVERIFY(!d.Design().BtOK->isDefault() && !d.Design().BtOK->autoDefault());
    QVERIFY(!d.Design().BtCancel->isDefault() && !d.Design().BtCancel->autoDefault());
  }

  void wizardCancelledAtTheFirstQuestionChangesNothing() {
    FScript->Steps = {Cancel};
    FForm->Design().Neu1->trigger();
    QCOMPARE(FScript->Captions, QStringList{"Auswahl der Datei"});
    QVERIFY(!FForm->Data().Chosen);
    QVERIFY(Panel(1).isEmpty() && Panel(3).isEmpty() && Panel(5).isEmpty());
    // No message and no file dialog came up: cancelling is silent.
    QCOMPARE(FDialogs->Shown(), 0);
    // The second question was prepared all the same.
    QCOMPARE(FPfad->windowTitle(), QString("Auswahl des Bildes"));
  }

  void wizardAsksAgainAfterARefusedPictureAndHides() {
    const auto payload = RandomBytes(120, 4);
    WriteFileBytes(File("geheim.txt"), payload);
    TBmpLayout good;
    good.Width = 40;
    good.Height = 30;
    WriteFileBytes(File("bild.bmp"), BuildBmp(good));
    auto pal = BuildBmp(good);
    // Byte 28 is the low byte of the bits per pixel: 14 bytes of file header plus offset 14 in the
    // info header. The picture now claims 8 bits, below the 24 the program asks for, while the
    // rest of the file is unchanged.
    pal[28] = 8;
    WriteFileBytes(File("pal.bmp"), pal);

    // Five showings and three refusals. The first "OK" without a browse hands geheim.txt in as the
    // picture, because the dialog keeps its last path, and gives the file type error. pal.bmp then
    // gives the depth error twice, once browsed and once through the kept path. Only bild.bmp ends
    // the loop.
    FScript->Steps = {BrowseOk(File("geheim.txt")),
                      Ok, // "OK" before any browse: the file of the first question again
                      BrowseOk(File("pal.bmp")),
                      Ok, // the same refused picture again
                      [this](TPfadDlg& d) {
                        // Answers are used up in order: the browse takes the first, and the save
                        // dialog, which opens after this last question, takes the second. Both are
                        // queued inside the step because the test gets no other turn before the
                        // run ends.
                        FDialogs->Answer(File("bild.bmp"));
                        d.Design().BtDurchsuchen->click();
                        FDialogs->Answer(File("traeger.bmp")); // the save dialog of the finished run
                        d.Design().BtOK->click();
                      }};
    FForm->Design().Neu1->trigger();

    QCOMPARE(FScript->Captions, (QStringList{"Auswahl der Datei", "Auswahl des Bildes", "Auswahl des Bildes",
                                             "Auswahl des Bildes", "Auswahl des Bildes"}));
    const QString depth = "Das geladene Bitmap hat eine zu geringe Farbdichte, um Informationen in ihm zu speichern. "
                          "Benutzen Sie ein Bitmap mit mindestens 24 Bit Farbtiefe pro Pixel!";
    QCOMPARE(
        FDialogs->Errors,
        (QStringList{
            "Die Datei muss ein Bitmap-Bild (*.bmp), ein PNG-Bild (*.png) oder ein JPEG-Bild (*.jpg, *.jpeg) sein!",
            depth, depth}));
    QCOMPARE(Panel(1), QString("120"));
    QCOMPARE(Panel(3), QString::number(BuildBmp(good).size()));
    // The number in this panel is not compared, only that it reads as an unsigned integer.
    bool digits = false;
    Panel(5).toUInt(&digits);
    QVERIFY(digits);
    QCOMPARE(FForm->Design().EdDateiPfad->text(), QString::fromStdString(File("geheim.txt")));
    QCOMPARE(FForm->Design().EdBildPfad->text(), QString::fromStdString(File("bild.bmp")));
    QVERIFY(FForm->Design().BtBildDurchsuchen->isEnabled() && FForm->Design().BtDateiDurchsuchen->isEnabled());
    QVERIFY(!FForm->StatusForm().isVisible());
    // It saved the carrier as page 1's hides do, and says so there.
    QCOMPARE(FForm->Design().StatusBarDzuBMeldung->toolTip(),
             QString::fromStdString("Gespeichert: " + File("traeger.bmp")));

    // The saved carrier gives the file back.
    KManage engine;
    TBitmap carrier;
    carrier.LoadFromFile(File("traeger.bmp"));
    // The target is named without an extension, yet the result is read from zurueck.txt: the
    // extension of the hidden file comes back out of the carrier.
    engine.ExtractFile(File("zurueck"), carrier);
    QCOMPARE(ReadFileBytes(File("zurueck.txt")), payload);
  }

  void wizardCancelledAtTheSecondQuestionKeepsTheFile() {
    WriteFileBytes(File("geheim.txt"), RandomBytes(77, 4));
    FScript->Steps = {BrowseOk(File("geheim.txt")), Cancel};
    FForm->Design().Neu1->trigger();
    QVERIFY(FForm->Data().Chosen);
    QCOMPARE(FForm->Data().Path, File("geheim.txt"));
    QCOMPARE(FForm->Data().Size, std::int64_t{77});
    QCOMPARE(Panel(1), QString("77"));
    // The file is already loaded and its size shown, but the path field is filled only in a run
    // that also gets its picture.
    QVERIFY(FForm->Design().EdDateiPfad->text().isEmpty());
    QVERIFY(!FForm->Picture().Loaded);
  }

  void wizardWithAFileThatCannotBeOpened() {
    // The file is never created, so opening it fails after the first question. The error ends the
    // run, which is why just one caption is recorded below.
    FScript->Steps = {BrowseOk(File("fehlt.txt"))};
    FForm->Design().Neu1->trigger();
    QCOMPARE(FDialogs->Exceptions,
             QStringList{QString::fromStdString("Datei " + File("fehlt.txt") +
                                                " kann nicht geöffnet werden. Datei oder Verzeichnis nicht gefunden")});
    QVERIFY(!FForm->Data().Chosen);
    QCOMPARE(FScript->Captions.size(), 1);
  }

  void infoWindowTexts() {
    TFormularInfo& info = FForm->InfoForm();
    // Host and author come from the build's configuration, so the expected texts are put together
    // from the settings instead of being written out.
    const QString host = info.Settings().HomepageHost();
    QVERIFY(!host.isEmpty());
    QCOMPARE(info.Design().LName->text(), QString("Quarvel"));
    QCOMPARE(info.Design().LVersion->text(), QString("Version: 0.9.5"));
    const QString request =
        "Dir gefällt das Programm? Dann spende doch eine Kleinigkeit! Ich freue mich über jeden Betrag :-)";
    QCOMPARE(info.Design().Label1->text(), request + " " + host + "!");
    QCOMPARE(info.Design().LInfo->text(),
             "Quelle: " + host +
                 "\nMit diesem Programm können Sie eine beliebige Datei in einem Bitmap Bild speichern und diese aus "
                 "dem Bild auch wieder auslesen.\nGeschrieben von " +
                 info.Settings().Author);
    info.AddDonationTarget("x.org");
    QCOMPARE(info.Design().Label1->text(), request + " " + host + "! x.org!");
    QCOMPARE(info.windowTitle(), QString("Info"));
    QVERIFY(info.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!info.Design().ImPic->pixmap().isNull());
    QCOMPARE(info.Design().Button1->iconSize(), QSize(110, 53));
  }

  void infoWindowOverTheMiddleOfTheMainWindow() {
    // The odd sizes make the rounding count: 601 / 2 gives 300. Window and box are halved
    // separately, and the window's code has to round the same way to match.
    FForm->setGeometry(101, 77, 601, 455);
    TFormularInfo& info = FForm->InfoForm();
    FForm->Design().Info1->trigger();
    QVERIFY(info.isVisible());
    const QRect main = FForm->frameGeometry();
    const QRect box = info.frameGeometry();
    QCOMPARE(box.left(), main.left() + main.width() / 2 - box.width() / 2);
    QCOMPARE(box.top(), main.top() + main.height() / 2 - box.height() / 2);
    info.Design().BtClose->click();
    QVERIFY(!info.isVisible());
    QVERIFY(FForm->isVisible());
    // Escape closes it too.
    FForm->Design().Info1->trigger();
    // The Escape shortcut belongs to the window and fires only while that window is active, so the
    // key must wait for the activation.
    QVERIFY(QTest::qWaitForWindowActive(&info));
    QTest::keyClick(&info, Qt::Key_Escape);
    QVERIFY(!info.isVisible());
  }

  void addressesOpenOrTheFailureIsShown() {
    TFormularInfo& info = FForm->InfoForm();
    // Letters and digits stay, a space becomes "+", and every other UTF-8 byte becomes "%" with
    // two hex digits: "." gives %2E, and "ü", two bytes long, gives %C3%BC.
    QCOMPARE(FormEncode("Bitte spendet etwas. Ich freue mich über jeden Betrag!"),
             QString("Bitte+spendet+etwas%2E+Ich+freue+mich+%C3%BCber+jeden+Betrag%21"));
    QCOMPARE(DonationAddress("https://pay.example.org/webscr", "a@b.org", "x y"),
             QString("https://pay.example.org/webscr?cmd=_donations&business=a%40b%2Eorg&lc=DE&item_name=x+y"
                     "&currency_code=EUR"));
    QVERIFY(info.Settings().DonationUrl.contains("item_name=Bitte+spendet+etwas%2E+Ich+freue+mich+%C3%BCber"));

    // Without anything that opens web addresses (the offscreen platform has nothing), each
    // click says so once.
    info.Design().Button1->click();
    QTest::mouseClick(info.Design().ImPic, Qt::LeftButton);
    QCOMPARE(FDialogs->Messages, (QStringList{"Internetseite konnte nicht geöffnet werden!",
                                              "Internetseite konnte nicht geöffnet werden!"}));

    // With a handler for web addresses, the two addresses reach it and nothing is shown.
    TUrlCatcher catcher;
    // The handler is registered for the https scheme alone, so this part relies on both configured
    // addresses being https.
    QDesktopServices::setUrlHandler("https", &catcher, "Take");
    info.Design().Button1->click();
    QTest::mouseClick(info.Design().ImPic, Qt::LeftButton);
    // The registration holds for the whole process, so it is taken back before the comparisons,
    // which leave the function early when they fail.
    QDesktopServices::unsetUrlHandler("https");
    QCOMPARE(catcher.Urls, (QList<QUrl>{QUrl(info.Settings().DonationUrl), QUrl(info.Settings().HomepageUrl)}));
    // Still the two messages from the clicks made without a handler.
    QCOMPARE(FDialogs->Messages.size(), 2);
  }

  // The donation button and the logo have names for screen readers and work from the keyboard.
  void infoPicturesHaveNamesAndTakeTheKeyboard() {
    TFormularInfo& info = FForm->InfoForm();
    QCOMPARE(info.Design().Button1->accessibleName(), QStringLiteral("Spenden"));
    QCOMPARE(info.Design().ImPic->accessibleName(), QStringLiteral("Quarvel-Logo: öffnet die Internetseite"));
    for (QWidget* w : {static_cast<QWidget*>(info.Design().Button1), static_cast<QWidget*>(info.Design().ImPic)})
      QVERIFY(w->focusPolicy() & Qt::TabFocus);
    TUrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "Take");
    // The logo is a label that turns Return and Space into a click by itself, while the button
    // gets Space from Qt. Hence two homepage addresses and then the donation address.
    QTest::keyClick(info.Design().ImPic, Qt::Key_Return);
    QTest::keyClick(info.Design().ImPic, Qt::Key_Space);
    QTest::keyClick(info.Design().Button1, Qt::Key_Space);
    QDesktopServices::unsetUrlHandler("https");
    QCOMPARE(catcher.Urls, (QList<QUrl>{QUrl(info.Settings().HomepageUrl), QUrl(info.Settings().HomepageUrl),
                                        QUrl(info.Settings().DonationUrl)}));
  }
};

// Widgets need a QApplication, which this macro creates. The moc output is included below because
// the Q_OBJECT classes are defined in this source file.
QTEST_MAIN(WizardTest)
#include "WizardTest.moc"
