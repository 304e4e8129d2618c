// The real main window driven through its handlers; only the dialogs and message boxes are
// answered by the test.
#include "BmpBuilder.h"
#include "Dialogs.h"
#include "ElidedLabel.h"
#include "Errors.h"
#include "Exif.h"
#include "FakeDialogs.h"
#include "Gauge.h"
#include "Image.h"
#include "JpegFiles.h"
#include "Png.h"
#include "TestFiles.h"
#include "UFStatus.h"
#include "UForm.h"
#include "ui_UForm.h"

#include <QAction>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusTipEvent>
#include <QUrl>
#include <QtTest>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace quarvel;
using namespace quarvel::test;

namespace {

// An entry's caption as it is shown, and the letter that Alt takes to it ("" for none).
QString Caption(const QAction* action) { return QString(action->text()).remove(QLatin1Char('&')); }
QString Mnemonic(const QAction* action) {
  const QString text = action->text();
  const qsizetype at = text.indexOf(QLatin1Char('&'));
  return at < 0 || at + 1 >= text.size() ? QString() : text.mid(at + 1, 1).toUpper();
}

void SavePicture(const std::string& path, int width, int height, int bits, std::uint32_t seed) {
  TBmpLayout layout;
  layout.Width = width;
  layout.Height = height;
  layout.Bits = bits;
  layout.Seed = seed;
  WriteFileBytes(path, BuildBmp(layout));
}

std::vector<std::uint8_t> Bytes(const TBitmap& b) { return {b.FileData(), b.FileData() + b.FileSize()}; }

std::string FixturePath(const std::string& name) { return std::string(QUARVEL_FIXTURES_DIR) + "/" + name; }

} // namespace

class FormTest : public QObject {
  Q_OBJECT

private:
  std::unique_ptr<TTempDir> FDir;
  std::unique_ptr<TFakeDialogs> FDialogs;
  std::unique_ptr<QSettings> FSettings;
  std::unique_ptr<TForm1> FForm;

  std::string File(const std::string& name) const { return FDir->File(name); }
  QString PanelText(int page, int index) const { return FForm->Panel(page, index)->text(); }
  Ui::TForm1& Ui() const { return FForm->Design(); }

  void ChoosePicture(const std::string& path) {
    FDialogs->Answer(path);
    Ui().BtBildDurchsuchen->click();
  }
  void ChooseData(const std::string& path) {
    FDialogs->Answer(path);
    Ui().BtDateiDurchsuchen->click();
  }
  void ChooseCarrier(const std::string& path) {
    FDialogs->Answer(path);
    Ui().BtBinklDDurchsuchen->click();
  }
  // Hides data.txt in a picture and saves the carrier as carrier.bmp.
  void MakeCarrier(const std::vector<std::uint8_t>& payload) {
    SavePicture(File("pic.bmp"), 40, 30, 24, 1);
    WriteFileBytes(File("data.txt"), payload);
    ChoosePicture(File("pic.bmp"));
    ChooseData(File("data.txt"));
    FDialogs->Answer(File("carrier.bmp"));
    Ui().DateiBild1->trigger();
    QVERIFY(FileExists(File("carrier.bmp")));
  }

  // "Datei -> Bild" with a password mode checked: the password is asked twice, the carrier is
  // saved as carrier.bmp, and nothing is said.
  void HideWithPassword(const std::string& password) {
    FDialogs->Passwords = {password};
    FDialogs->Answer(File("carrier.bmp"));
    Ui().DateiBild1->trigger();
    QVERIFY(FileExists(File("carrier.bmp")));
    QCOMPARE(FDialogs->PasswordsAskedTwice, std::vector<bool>{true});
    QCOMPARE(FDialogs->Shown(), 0);
  }

  // The room after a page's status panels, where the file its last run wrote is named.
  TElidedLabel* Saved(int page) const { return page == 0 ? Ui().StatusBarDzuBMeldung : Ui().StatusBarBzuDMeldung; }

  // Page `page`'s status bar names `path` as saved: across the whole bar until `nextChoice` on
  // the page gives the panels back; whole in the tool tip; in the room after the panels shortened
  // in the middle, start and end kept, where it is too narrow for it, and shown anew as the
  // window grows and shrinks. However long the path, the window needs no more width than before.
  void ExpectSaved(int page, const std::string& path, const std::function<void()>& nextChoice) {
    TElidedLabel* label = Saved(page);
    const QString full = QStringLiteral("Gespeichert: ") + QString::fromStdString(path);
    QCOMPARE(label->toolTip(), full);
    QVERIFY(!FForm->Panel(page, 0)->isVisible());
    QVERIFY(label->width() >= 500);
    nextChoice();
    QVERIFY(FForm->Panel(page, 0)->isVisible());
    QCOMPARE(label->toolTip(), full);
    QVERIFY(FForm->minimumSizeHint().width() <= 544);
    QCOMPARE(FForm->width(), 544);
    // The window's width besides the room, and the room the whole text needs (its glyphs' advances
    // in fractions of a pixel, summed, then rounded up).
    const int others = FForm->width() - label->width();
    const int needed = static_cast<int>(std::ceil(QFontMetricsF(label->font()).horizontalAdvance(full))) +
                       2 * label->margin() + label->width() - label->contentsRect().width();
    for (const int room : {needed / 2, needed, 0}) {
      const int width = std::max(544, others + room);
      FForm->resize(width, FForm->height());
      QTRY_COMPARE(label->width(), width - others);
      const QString shown = label->text();
      QVERIFY2(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width() - 2 * label->margin(),
               qPrintable(shown));
      if (room == needed) {
        QCOMPARE(shown, full);
        continue;
      }
      // "…" for what is left out; at half the room both ends are still there.
      const qsizetype gap = shown.indexOf(QChar(0x2026));
      QVERIFY2(gap >= 0 && full.startsWith(shown.left(gap)) && full.endsWith(shown.mid(gap + 1)), qPrintable(shown));
      if (room > 0)
        QVERIFY2(gap > 0 && gap < shown.size() - 1, qPrintable(shown));
    }
  }

  // Drops the files on the middle of `over`, as a drag from a file manager ends.
  void Drop(const std::vector<std::string>& paths, QWidget* over) {
    QMimeData data;
    QList<QUrl> urls;
    for (const auto& path : paths)
      urls << QUrl::fromLocalFile(QString::fromStdString(path));
    data.setUrls(urls);
    const QPoint at = over->mapTo(FForm.get(), over->rect().center());
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(FForm.get(), &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(FForm.get(), &drop);
  }

  // Calls `act` on the window's thread once the progress window shows work without a count: the
  // key derivation of a keyed hide, which takes about a second.
  void WhenBusy(const std::function<void()>& act) {
    auto* poll = new QTimer(FForm.get());
    connect(poll, &QTimer::timeout, FForm.get(), [this, poll, act] {
      if (!FForm->StatusForm().isVisible() || !FForm->StatusForm().Gauge()->Busy())
        return;
      poll->stop();
      poll->deleteLater();
      act();
    });
    poll->start(1);
  }

  // Page 1 with a picture of 100 x 100 pixels, a file of 2000 bytes and the keyed mode.
  void PrepareKeyedHide() {
    FForm->KeyedAction()->setChecked(true);
    SavePicture(File("pic.bmp"), 100, 100, 24, 3);
    WriteFileBytes(File("bericht.pdf"), RandomBytes(2000, 7));
    ChoosePicture(File("pic.bmp"));
    ChooseData(File("bericht.pdf"));
  }

private slots:
  // The window keeps its dialogs' folders in the user's settings; tests keep theirs apart.
  void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
  void init() {
    FDir = std::make_unique<TTempDir>();
    FDialogs = std::make_unique<TFakeDialogs>();
    // The window's remembered folders go to a settings file of the test's own.
    FSettings = std::make_unique<QSettings>(QString::fromStdString(FDir->File("quarvel.conf")), QSettings::IniFormat);
    FForm = std::make_unique<TForm1>(*FDialogs, nullptr, FSettings.get());
    FForm->show();
  }
  void cleanup() {
    QCOMPARE(FDialogs->Answers.size(), std::size_t{0});
    FForm.reset();
    FSettings.reset();
    FDialogs.reset();
    FDir.reset();
  }

  void menusFollowThePage() {
    // The password modes say how page 1 hides: on page 2 they are disabled.
    auto entries = [this] {
      return QList<bool>{Ui().Bildffnen1->isEnabled(),          Ui().Dateiffnen1->isEnabled(),
                         Ui().Dateispeichernnach1->isEnabled(), Ui().DateiBild1->isEnabled(),
                         Ui().BildDatei1->isEnabled(),          FForm->ProtectAction()->isEnabled(),
                         FForm->KeyedAction()->isEnabled()};
    };
    const QList<bool> page1{true, true, false, true, false, true, true};
    const QList<bool> page2{false, false, true, false, true, false, false};
    QCOMPARE(entries(), page1);
    QVERIFY(!Ui().Neu1->isVisible());
    Ui().PageControl1->setCurrentIndex(1);
    QCOMPARE(entries(), page2);
    Ui().PageControl1->setCurrentIndex(0);
    QCOMPARE(entries(), page1);
    // (Qt reports every invisible action as disabled, so "Neu" is not asked here.)
    QVERIFY(Ui().Beenden1->isEnabled() && Ui().Info1->isEnabled());
    for (int page = 0; page < 2; ++page)
      for (const int panel : {1, 3, 5, 6})
        QVERIFY(PanelText(page, panel).isEmpty());
    QCOMPARE(FForm->minimumSize(), QSize(544, 300));
  }

  // Without a mouse: every menu and entry has a letter of its own (Alt and the letter), its
  // caption as designed around it; F10 opens the menu bar; the path fields take the focus and
  // stay read-only.
  void everyActionHasAKeyAndTheCaptionsStay() {
    const std::vector<std::pair<QMenu*, QStringList>> menus{
        {Ui().Datei1, {"Bild öffnen", "Datei öffnen", "Datei speichern nach", "Beenden"}},
        {Ui().Aktion1,
         {"Datei -> Bild", "Bild -> Datei", "Mit Passwort schützen", "Unauffällig verstecken",
          "Mit Passwort öffnen..."}}};
    QStringList bar, barKeys;
    for (QAction* action : FForm->menuBar()->actions()) {
      bar << Caption(action);
      barKeys << Mnemonic(action);
    }
    QCOMPARE(bar, (QStringList{"Datei", "Aktion", "Info"}));
    QCOMPARE(barKeys, (QStringList{"D", "A", "I"}));
    for (const auto& [menu, captions] : menus) {
      QStringList shown, keys;
      for (QAction* action : menu->actions())
        if (!action->isSeparator() && action->isVisible()) {
          shown << Caption(action);
          keys << Mnemonic(action);
        }
      QCOMPARE(shown, captions);
      QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), keys.size()); // one letter each
      QVERIFY(!keys.contains(QString()));
      for (QAction* action : menu->actions())
        QVERIFY(action->shortcut().isEmpty());
    }
    FForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
    QTest::keyClick(FForm.get(), Qt::Key_F10);
    QCOMPARE(FForm->menuBar()->activeAction(), Ui().Datei1->menuAction());
    QTest::keyClick(Ui().Datei1, Qt::Key_Escape);
    for (QLineEdit* field : {Ui().EdBildPfad, Ui().EdDateiPfad, Ui().EdBinklDPfad, Ui().EdSDPfad}) {
      QCOMPARE(field->focusPolicy(), Qt::StrongFocus);
      QVERIFY(field->isReadOnly());
    }
  }

  // A hide and an extraction with the keyboard alone: Alt and a menu's letter, then an entry's
  // letter; the dialogs are answered as a user types a name and presses Return.
  void hideAndExtractWithTheKeyboardAlone() {
    SavePicture(File("pic.bmp"), 40, 30, 24, 1);
    const auto payload = RandomBytes(100, 11);
    WriteFileBytes(File("data.txt"), payload);
    QVERIFY(QTest::qWaitForWindowActive(FForm.get()));
    auto choose = [this](Qt::Key menu, Qt::Key entry) {
      // The window the keys go to is the active one, as it is for a user who types (the
      // offscreen platform leaves a closed menu active).
      QApplication::setActiveWindow(FForm.get());
      QTest::keyClick(FForm.get(), menu, Qt::AltModifier);
      QWidget* popup = QApplication::activePopupWidget();
      QVERIFY(popup != nullptr);
      QTest::keyClick(popup, entry);
      // A user's next key comes later: what this one started has settled by then.
      QTest::qWait(50);
    };
    FDialogs->Answer(File("pic.bmp"));
    choose(Qt::Key_D, Qt::Key_B); // Datei / Bild öffnen
    FDialogs->Answer(File("data.txt"));
    choose(Qt::Key_D, Qt::Key_D); // Datei / Datei öffnen
    FDialogs->Answer(File("traeger.bmp"));
    choose(Qt::Key_A, Qt::Key_D); // Aktion / Datei -> Bild
    QVERIFY(FileExists(File("traeger.bmp")));
    // Ctrl+Tab to page 2, typed wherever the run left the focus.
    QApplication::setActiveWindow(FForm.get());
    QTest::keyClick(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : FForm.get(), Qt::Key_Tab,
                    Qt::ControlModifier);
    QCOMPARE(Ui().PageControl1->currentIndex(), 1);
    FDialogs->Answer(File("traeger.bmp"));
    QApplication::setActiveWindow(FForm.get());
    // Tab takes the focus to "Durchsuchen" ...
    for (int i = 0; i < 30 && QApplication::focusWidget() != Ui().BtBinklDDurchsuchen; ++i)
      QTest::keyClick(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : FForm.get(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), Ui().BtBinklDDurchsuchen);
    QTest::keyClick(Ui().BtBinklDDurchsuchen, Qt::Key_Space); // ... and Space presses it
    QVERIFY(FForm->Carrier().Loaded);
    FDialogs->Answer(File("zurueck"));
    choose(Qt::Key_A, Qt::Key_B); // Aktion / Bild -> Datei
    QCOMPARE(ReadFileBytes(File("zurueck.txt")), payload);
    QCOMPARE(FDialogs->Shown(), 0);
  }

  // Ctrl+Tab turns to the next page and Ctrl+Shift+Tab to the one before, wherever the focus is
  // in the window: on the window itself (at the start, after a run), on the page control, or on
  // a page; once for each key.
  void ctrlTabTurnsThePagesFromAnywhere_data() {
    QTest::addColumn<QString>("focus"); // the object name of the widget with the focus
    QTest::newRow("the window") << "Form1";
    QTest::newRow("the page control's tabs") << "qt_tabwidget_tabbar";
    QTest::newRow("a path field on the page") << "EdBildPfad";
  }
  void ctrlTabTurnsThePagesFromAnywhere() {
    QFETCH(QString, focus);
    QVERIFY(QTest::qWaitForWindowActive(FForm.get()));
    QWidget* holder = FForm->objectName() == focus ? FForm.get() : FForm->findChild<QWidget*>(focus);
    QVERIFY(holder != nullptr);
    holder->setFocus();
    QCOMPARE(QApplication::focusWidget(), holder);
    QList<int> pages;
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Tab, Qt::ControlModifier},
        {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier},
        {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier}};
    for (const auto& [key, modifiers] : keys) {
      QTest::keyClick(QApplication::focusWidget(), key, modifiers);
      pages << Ui().PageControl1->currentIndex();
    }
    QCOMPARE(pages, (QList<int>{1, 0, 1}));
    // The entries of the page's menus follow the page, as for a click on a tab.
    QVERIFY(Ui().BildDatei1->isEnabled() && !Ui().DateiBild1->isEnabled());
  }

  // Each row chooses what it names first (empty: nothing), then a file that is refused; what was
  // chosen before stays chosen and shown, with its size in the status bar.
  void refusedInputsChangeNothing_data() {
    QTest::addColumn<QString>("firstData");
    QTest::addColumn<QString>("firstPicture");
    QTest::addColumn<bool>("refusedIsData");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("dataSize");
    QTest::addColumn<QString>("pictureSize");
    const QString tooFewBits = "Das geladene Bitmap hat eine zu geringe Farbdichte, um Informationen in ihm zu "
                               "speichern. Benutzen Sie ein Bitmap mit mindestens 24 Bit Farbtiefe pro Pixel!";
    QTest::newRow("picture not named .bmp")
        << "small.txt"
        << "ok.bmp" << false << "pic.gif"
        << "Die Datei muss ein Bitmap-Bild (*.bmp), ein PNG-Bild (*.png) oder ein JPEG-Bild (*.jpg, *.jpeg) sein!"
        << "100"
        << "1254";
    QTest::newRow("picture of 8 bits") << "small.txt"
                                       << "ok.bmp" << false << "pal.bmp" << tooFewBits << "100"
                                       << "1254";
    // 374 bytes are less than 8.2 times 200.
    QTest::newRow("picture too small for the file")
        << "big.txt"
        << "" << false << "tiny.bmp"
        << "Das Bild ist zu klein für die geladene Datei! Das Bild muss mindestens 8,2 mal größer als die Datei sein."
        << "200"
        << "";
    // 200 bytes need 1640, more than the 1254 of the picture.
    QTest::newRow("file too large for the picture")
        << ""
        << "ok.bmp" << true << "big.txt"
        << "Die Datei ist zu Groß für das geladene Bild! Die Datei darf maximal Bildgröße geteilt durch 8,2 groß sein."
        << ""
        << "1254";
  }
  void refusedInputsChangeNothing() {
    QFETCH(QString, firstData);
    QFETCH(QString, firstPicture);
    QFETCH(bool, refusedIsData);
    QFETCH(QString, refused);
    QFETCH(QString, message);
    QFETCH(QString, dataSize);
    QFETCH(QString, pictureSize);
    SavePicture(File("ok.bmp"), 20, 20, 24, 1);   // 1254 bytes
    SavePicture(File("tiny.bmp"), 10, 10, 24, 1); // 374 bytes
    WriteFileBytes(File("small.txt"), RandomBytes(100, 1));
    WriteFileBytes(File("big.txt"), RandomBytes(200, 1));
    auto bytes = ReadFileBytes(File("ok.bmp"));
    WriteFileBytes(File("pic.gif"), bytes);
    bytes[28] = 8;
    WriteFileBytes(File("pal.bmp"), bytes);
    auto path = [&](const QString& name) { return name.isEmpty() ? std::string() : File(name.toStdString()); };

    if (!firstData.isEmpty())
      ChooseData(path(firstData));
    if (!firstPicture.isEmpty())
      ChoosePicture(path(firstPicture));
    QCOMPARE(FDialogs->Shown(), 0);
    if (refusedIsData)
      ChooseData(path(refused));
    else
      ChoosePicture(path(refused));

    QCOMPARE(FDialogs->Errors, QStringList{message});
    QCOMPARE(FDialogs->Shown(), 1);
    QCOMPARE(FForm->Picture().Loaded, !firstPicture.isEmpty());
    QCOMPARE(FForm->Picture().Path, path(firstPicture));
    QCOMPARE(Ui().EdBildPfad->text(), QString::fromStdString(path(firstPicture)));
    QCOMPARE(PanelText(0, 3), pictureSize);
    QCOMPARE(FForm->Data().Chosen, !firstData.isEmpty());
    QCOMPARE(FForm->Data().Path, path(firstData));
    QCOMPARE(Ui().EdDateiPfad->text(), QString::fromStdString(path(firstData)));
    QCOMPARE(PanelText(0, 1), dataSize);
  }

  void ratioBoundaries() {
    WriteFileBytes(File("f100.bin"), RandomBytes(100, 1));
    ChooseData(File("f100.bin"));
    std::int64_t size = 0;
    auto header = BuildBmp(TBmpLayout{});
    header.resize(820);
    WriteFileBytes(File("p820.bmp"), header);
    header.resize(819);
    WriteFileBytes(File("p819.bmp"), header);
    QVERIFY(FForm->CheckInput(File("p820.bmp"), false, size));
    QCOMPARE(size, std::int64_t{820});
    QVERIFY(!FForm->CheckInput(File("p819.bmp"), false, size));
    QCOMPARE(FDialogs->Errors.size(), 1);
    // A file that vanished is the platform's open error, for the error display.
    QVERIFY_THROWS_EXCEPTION(EFOpenError, FForm->CheckInput(File("gone.BMP"), false, size));
    FDialogs->Errors.clear();
    // A file to hide named .bmp is only weighed by its size.
    WriteFileBytes(File("data.bmp"), RandomBytes(10, 1));
    QVERIFY(FForm->CheckInput(File("data.bmp"), true, size));
    QCOMPARE(size, std::int64_t{10});
  }

  void elapsedTicksWrapsAround() {
    QCOMPARE(TForm1::ElapsedTicks(1000, 1500), 500u);
    QCOMPARE(TForm1::ElapsedTicks(4294967296u - 296u, 200), 496u);
    QCOMPARE(TForm1::ElapsedTicks(77, 77), 0u);
  }

  void hideAndReadBack() {
    const auto payload = RandomBytes(250, 5);
    MakeCarrier(payload);
    QVERIFY(FDialogs->Shown() == 0);
    QCOMPARE(FDialogs->Filters.back(), std::string("Bitmap (*.bmp)|*.bmp"));
    bool digits = false;
    PanelText(0, 5).toUInt(&digits);
    QVERIFY2(digits, qPrintable(PanelText(0, 5)));
    QCOMPARE(PanelText(0, 1), QString("250"));
    QVERIFY(!FForm->StatusForm().isVisible());
    QCOMPARE(FForm->StatusForm().Gauge()->Model().Progress(), 0);
    // The window holds and shows the result; the chosen file is still described as chosen.
    QCOMPARE(Bytes(FForm->Picture().Bitmap), ReadFileBytes(File("carrier.bmp")));
    QCOMPARE(FForm->Picture().Path, File("pic.bmp"));

    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));
    QCOMPARE(PanelText(1, 1), QString("txt"));
    QCOMPARE(PanelText(1, 3), QString("250"));
    // Reading a header is no run: its end shows no duration (and, after a hide, no save dialog).
    QVERIFY(PanelText(1, 5).isEmpty());
    QVERIFY(FForm->Carrier().Loaded);
    QCOMPARE(Ui().EdBinklDPfad->text(), QString::fromStdString(File("carrier.bmp")));
    FDialogs->Answer(File("back"));
    Ui().BildDatei1->trigger();
    QCOMPARE(ReadFileBytes(File("back.txt")), payload);
    QCOMPARE(Ui().EdSDPfad->text(), QString::fromStdString(File("back")));
    PanelText(1, 5).toUInt(&digits);
    QVERIFY2(digits, qPrintable(PanelText(1, 5)));
    QVERIFY(!FForm->StatusForm().isVisible());
    QVERIFY(!FForm->Busy() && FForm->isEnabled());
    QCOMPARE(FDialogs->Shown(), 0);

    // A target chosen in advance is used without asking.
    FDialogs->Answer(File("ahead.dat"));
    Ui().BtSDDurchsuchen->click();
    Ui().BildDatei1->trigger();
    QCOMPARE(ReadFileBytes(File("ahead.dat.txt")), payload);
  }

  void busyWhileTheEngineRuns() {
    SavePicture(File("pic.bmp"), 40, 30, 32, 1);
    WriteFileBytes(File("data.txt"), RandomBytes(300, 1));
    ChoosePicture(File("pic.bmp"));
    ChooseData(File("data.txt"));
    bool checked = false;
    // The engine runs on a thread of its own: meanwhile the window's events are handled, and its
    // notifications (here the finish, which asks for a name) come on the window's thread.
    bool eventsHandled = false;
    QTimer::singleShot(0, [&] { eventsHandled = true; });
    FDialogs->Answers.push_back([&]() -> std::optional<std::string> {
      checked = FForm->Busy() && !FForm->isEnabled() && !Ui().BtBildDurchsuchen->isEnabled() &&
                !Ui().BtDateiDurchsuchen->isEnabled() && eventsHandled &&
                QThread::currentThread() == QCoreApplication::instance()->thread();
      return std::nullopt; // cancelled: the result stays in the window only
    });
    Ui().DateiBild1->trigger();
    QVERIFY(checked);
    QVERIFY(!FForm->Busy() && FForm->isEnabled() && Ui().BtBildDurchsuchen->isEnabled() &&
            Ui().BtDateiDurchsuchen->isEnabled());
    // Nothing written but the window's settings (its remembered folders).
    QCOMPARE(FDir->List(), (std::vector<std::string>{"data.txt", "pic.bmp", "quarvel.conf"}));
    QVERIFY(Bytes(FForm->Picture().Bitmap) != ReadFileBytes(File("pic.bmp")));
  }

  void pictureWithoutHiddenFileIsNotShown() {
    SavePicture(File("plain.bmp"), 50, 50, 24, 3);
    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("plain.bmp"));
    QCOMPARE(FDialogs->Messages, QStringList{"In diesem Bitmap scheint keine Datei gespeichert zu sein!"});
    QVERIFY(!FForm->Carrier().Loaded);
    QVERIFY(Ui().EdBinklDPfad->text().isEmpty());
    QVERIFY(!Ui().ImBinklD->HasPicture());
    Ui().BildDatei1->trigger(); // nothing to read: no dialog, no message
    QCOMPARE(FDialogs->Shown(), 1);
    // A PNG is no bitmap, and is not called one.
    WriteFileBytes(File("plain.png"), ReadFileBytes(FixturePath("chunks-rgb.png")));
    ChooseCarrier(File("plain.png"));
    QCOMPARE(FDialogs->Messages.back(), QString("In diesem Bild scheint keine Datei gespeichert zu sein!"));
    QVERIFY(!FForm->Carrier().Loaded);
  }

  void refusedPictureAfterAnAcceptedOneKeepsTheShownOne() {
    const auto payload = RandomBytes(40, 2);
    MakeCarrier(payload);
    SavePicture(File("plain.bmp"), 50, 50, 24, 3);
    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));
    ChooseCarrier(File("plain.bmp"));
    QCOMPARE(FDialogs->Messages.size(), 1);
    QCOMPARE(FForm->Carrier().Path, File("carrier.bmp"));
    QCOMPARE(Ui().EdBinklDPfad->text(), QString::fromStdString(File("carrier.bmp")));
    QCOMPARE(PanelText(1, 3), QString("40"));
    FDialogs->Answer(File("out"));
    Ui().BildDatei1->trigger();
    QCOMPARE(ReadFileBytes(File("out.txt")), payload);
  }

  void headerOfPadCharactersOnlyIsRefused() {
    // A picture whose low bits are all 1 reads as pad-free 0xFF bytes; all 0 as NUL bytes:
    // neither has a number for its size. Pad characters only are '/' = 00101111.
    TBitmap picture(3, 15, TPixelFormat::pf24bit);
    for (int p = 0; p < 45; p += 3) {
      // bits 0,0,1 / 0,1,1 / 1,1 into the three pixels of each carrier byte
      picture.SetPixel(p / 15, p % 15, 0x010000);
      picture.SetPixel((p + 1) / 15, (p + 1) % 15, 0x010100);
      picture.SetPixel((p + 2) / 15, (p + 2) % 15, 0x000101);
    }
    picture.SaveToFile(File("pads.bmp"));
    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("pads.bmp"));
    QCOMPARE(FDialogs->Messages, QStringList{"In diesem Bitmap scheint keine Datei gespeichert zu sein!"});
    QVERIFY(!FForm->Carrier().Loaded);
    QVERIFY(PanelText(1, 5).isEmpty());
  }

  void pictureTheReaderRefusesChangesNothing() {
    SavePicture(File("ok.bmp"), 20, 20, 24, 1);
    ChoosePicture(File("ok.bmp"));
    auto broken = ReadFileBytes(File("ok.bmp"));
    broken.resize(200); // header says 24 bits, the rows are missing
    WriteFileBytes(File("broken.bmp"), broken);
    ChoosePicture(File("broken.bmp"));
    QCOMPARE(FDialogs->Exceptions, QStringList{"Bitmap ist ungültig"});
    QCOMPARE(FForm->Picture().Path, File("ok.bmp"));
    QCOMPARE(PanelText(0, 3), QString("1254"));
    QCOMPARE(FForm->Picture().Bitmap.Width(), 20);
  }

  void engineErrorIsShownAndTheWindowStaysUsable() {
    SavePicture(File("pic.bmp"), 40, 30, 24, 1);
    WriteFileBytes(File("data.txt"), RandomBytes(100, 1));
    ChoosePicture(File("pic.bmp"));
    ChooseData(File("data.txt"));
    unlink(File("data.txt").c_str());
    Ui().DateiBild1->trigger(); // no save dialog: nothing was hidden
    QCOMPARE(FDialogs->Exceptions,
             QStringList{QString::fromStdString("Datei " + File("data.txt") +
                                                " kann nicht geöffnet werden. Datei oder Verzeichnis nicht gefunden")});
    QVERIFY(!FForm->StatusForm().isVisible());
    QVERIFY(!FForm->Busy() && FForm->isEnabled() && Ui().BtBildDurchsuchen->isEnabled());
    QCOMPARE(Bytes(FForm->Picture().Bitmap), ReadFileBytes(File("pic.bmp")));

    // The extraction's errors end the same way.
    const auto payload = RandomBytes(30, 1);
    WriteFileBytes(File("data.txt"), payload);
    FDialogs->Answer(File("carrier.bmp"));
    Ui().DateiBild1->trigger();
    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));
    FDialogs->Answer(File("no/such/folder/out"));
    Ui().BildDatei1->trigger();
    QCOMPARE(FDialogs->Exceptions.size(), 2);
    QVERIFY(FDialogs->Exceptions.last().startsWith("Datei \""));
    QVERIFY(!FForm->StatusForm().isVisible());
    QVERIFY(FForm->isEnabled());
  }

  void savingFailsWithTheCreateError() {
    SavePicture(File("pic.bmp"), 40, 30, 24, 1);
    WriteFileBytes(File("data.txt"), RandomBytes(100, 1));
    ChoosePicture(File("pic.bmp"));
    ChooseData(File("data.txt"));
    FDialogs->Answer(File("missing/out.bmp"));
    Ui().DateiBild1->trigger();
    QCOMPARE(FDialogs->Exceptions, QStringList{QString::fromStdString(
                                       "Datei \"" + File("missing/out.bmp") +
                                       "\" kann nicht erstellt werden. Datei oder Verzeichnis nicht gefunden")});
    QVERIFY(Bytes(FForm->Picture().Bitmap) != ReadFileBytes(File("pic.bmp"))); // the result stays
    QVERIFY(FForm->isEnabled());
  }

  void progressWindow() {
    TFormStatus status;
    status.SetRange(14);
    status.show();
    QList<int> percents;
    for (int i = 0; i < 13; ++i) {
      status.StepProgress();
      percents << status.Gauge()->PercentDone();
    }
    QCOMPARE(percents, (QList<int>{7, 14, 21, 28, 35, 42, 50, 57, 64, 71, 78, 85, 92}));
    QVERIFY(status.isVisible());
    status.StepProgress();
    QVERIFY(!status.isVisible());
    QCOMPARE(status.Gauge()->Model().Progress(), 0);

    status.SetRange(200);
    status.show();
    for (int i = 0; i < 199; ++i)
      status.StepProgress();
    QCOMPARE(status.Gauge()->PercentDone(), 99);
    status.StepProgress();
    QVERIFY(!status.isVisible());
    status.StepProgress(); // hidden: counts on from 0
    QCOMPARE(status.Gauge()->Model().Progress(), 1);

    try {
      status.SetRange(-1);
      QFAIL("a negative range was taken");
    } catch (const EInvalidArgument& error) {
      QCOMPARE(QString::fromUtf8(error.what()), QString("Wert muss zwischen 1 und 2147483647 liegen"));
    }
    QCOMPARE(status.Gauge()->Model().MaxValue(), 200);

    status.SetRange(0);
    status.show();
    for (int i = 0; i < 5; ++i)
      status.StepProgress();
    QCOMPARE(status.Gauge()->PercentDone(), 0);
    QVERIFY(status.isVisible());
    QCOMPARE(status.windowTitle(), QString("Status"));
    QCOMPARE(status.size(), QSize(409, 29));
    QCOMPARE(qRound(status.windowOpacity() * 255), 200);
  }

  // While a run lasts, neither Escape nor the title bar's close button closes the progress
  // window: both ask whether to stop the run, and "Nein" lets it go on to its end. The gauge
  // keeps its designed size, "Abbrechen" below it.
  void progressWindowStaysWhileARunLasts() {
    PrepareKeyedHide();
    FDialogs->Passwords = {std::string("geheim")};
    bool checked = false;
    WhenBusy([&] {
      TFormStatus& status = FForm->StatusForm();
      QTest::keyClick(&status, Qt::Key_Escape);
      QVERIFY(status.isVisible());
      status.close();
      QVERIFY(status.isVisible());
      QCOMPARE(status.Gauge()->size(), QSize(409, 29));
      QCOMPARE(status.width(), 409);
      QVERIFY(status.StopButton()->isVisible() && status.StopButton()->isEnabled());
      QVERIFY(status.StopButton()->geometry().top() >= 29);
      checked = true;
    });
    FDialogs->Answer(File("carrier.bmp"));
    Ui().DateiBild1->trigger();
    QVERIFY(checked);
    const QString question = QStringLiteral("Soll der laufende Vorgang abgebrochen werden? Es wird dann nichts "
                                            "gespeichert.");
    QCOMPARE(FDialogs->Questions, (QStringList{question, question}));
    QVERIFY(FileExists(File("carrier.bmp")));
    QVERIFY(!FForm->StatusForm().isVisible() && !FForm->StatusForm().StopButton()->isVisible());
    QCOMPARE(FForm->StatusForm().size(), QSize(409, 29));
    QCOMPARE(FDialogs->Shown(), 0);
  }

  // While a hide runs, the window is disabled as a whole: a click, a menu entry, a key or a
  // drop starts nothing (no dialog is asked for). The save dialog opens once the run has ended,
  // the window still busy.
  void windowTakesNoInputWhileWorkRuns() {
    PrepareKeyedHide();
    FDialogs->Passwords = {std::string("geheim")};
    bool ignored = false;
    WhenBusy([&] {
      QVERIFY(!FForm->isEnabled());
      QTest::mouseClick(Ui().BtBildDurchsuchen, Qt::LeftButton);
      QTest::keyClick(FForm.get(), Qt::Key_Tab, Qt::ControlModifier);
      Ui().Bildffnen1->trigger();
      Ui().DateiBild1->trigger();
      Drop({File("pic.bmp")}, Ui().GroupBildPfad);
      QCOMPARE(Ui().PageControl1->currentIndex(), 0);
      ignored = true;
    });
    bool afterTheRun = false;
    FDialogs->Answers.push_back([&]() -> std::optional<std::string> {
      afterTheRun = !FForm->StatusForm().Running() && FForm->Busy() && !FForm->isEnabled();
      return File("carrier.bmp");
    });
    Ui().DateiBild1->trigger();
    QVERIFY(ignored && afterTheRun);
    QVERIFY(FileExists(File("carrier.bmp")));
    QCOMPARE(FDialogs->Shown(), 0);
    QVERIFY(!FForm->Busy() && FForm->isEnabled());
  }

  // "Abbrechen", or Escape answered with "Ja", stops a keyed hide at its next step: no save
  // dialog, no message, nothing written, and the window as before the run: the next hide works.
  void stoppedRunLeavesNothingAndTheWindowAsBefore_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("Abbrechen") << false;
    QTest::newRow("Escape, then Ja") << true;
  }
  void stoppedRunLeavesNothingAndTheWindowAsBefore() {
    QFETCH(bool, escape);
    PrepareKeyedHide();
    const std::vector<std::string> before = FDir->List();
    FDialogs->Passwords = {std::string("geheim")};
    WhenBusy([&] {
      if (escape) {
        FDialogs->Replies.push_back(true);
        QTest::keyClick(&FForm->StatusForm(), Qt::Key_Escape);
      } else {
        FForm->StatusForm().StopButton()->click();
      }
    });
    Ui().DateiBild1->trigger();
    QCOMPARE(FDialogs->Shown(), 0);
    QCOMPARE(FDir->List(), before);
    QVERIFY(!FForm->Busy() && FForm->isEnabled() && Ui().BtBildDurchsuchen->isEnabled());
    QVERIFY(!FForm->StatusForm().isVisible() && !FForm->StatusForm().Gauge()->Busy());
    QCOMPARE(FForm->Picture().Path, File("pic.bmp"));
    QCOMPARE(PanelText(0, 6), QStringLiteral("59 % belegt"));

    FDialogs->Passwords = {std::string("geheim")};
    FDialogs->Answer(File("carrier.bmp"));
    Ui().DateiBild1->trigger();
    QVERIFY(FileExists(File("carrier.bmp")));
    QCOMPARE(FDialogs->Shown(), 0);
  }

  // Page 2 judges its picture only as a picture: page 1's rule of 8.2, which weighs page 1's
  // picture against the file to hide, does not refuse it, however large that file is.
  void pageTwoTakesAPictureWhateverFilePageOneChose_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Durchsuchen") << "browse";
    QTest::newRow("Mit Passwort öffnen...") << "password";
    QTest::newRow("dropped") << "drop";
  }
  void pageTwoTakesAPictureWhateverFilePageOneChose() {
    QFETCH(QString, how);
    SavePicture(File("pic.bmp"), 40, 30, 24, 1); // 3654 bytes, less than 8.2 times 1000
    WriteFileBytes(File("data.txt"), RandomBytes(100, 4));
    TLoadedPicture picture = TLoadedPicture::Load(File("pic.bmp"));
    KManage engine;
    picture.SaveCarrier(File("carrier.bmp"), engine.Hide(File("data.txt"), picture.TakePixels()));
    WriteFileBytes(File("gross.bin"), RandomBytes(1000, 5));
    ChooseData(File("gross.bin"));
    Ui().PageControl1->setCurrentIndex(1);
    if (how == "browse") {
      ChooseCarrier(File("carrier.bmp"));
    } else if (how == "password") {
      FDialogs->Answer(File("carrier.bmp"));
      FForm->OpenWithPasswordAction()->trigger();
    } else {
      Drop({File("carrier.bmp")}, Ui().ImBinklD);
    }
    QCOMPARE(FDialogs->Errors, QStringList{});
    QVERIFY(FForm->Carrier().Loaded);
    QCOMPARE(Ui().EdBinklDPfad->text(), QString::fromStdString(File("carrier.bmp")));
    QCOMPARE(FForm->Data().Path, File("gross.bin"));
  }

  void previewIsCentredAndNeverEnlarged() {
    TImage image;
    image.resize(100, 100);
    image.SetPicture(TBitmap(10, 20, TPixelFormat::pf24bit));
    QCOMPARE(image.DrawnRect(), QRect(45, 40, 10, 20));
    image.SetPicture(TBitmap(400, 200, TPixelFormat::pf24bit));
    QCOMPARE(image.DrawnRect(), QRect(0, 25, 100, 50));
    QVERIFY(!BitmapToImage(TBitmap(9000, 30, TPixelFormat::pf24bit), 4096).isNull());
    QVERIFY(BitmapToImage(TBitmap(9000, 30, TPixelFormat::pf24bit), 4096).width() <= 4096);
  }

  // The carrier's save dialog adds ".bmp" to a name without extension; the extraction's dialogs
  // add the hidden type; a file under the name the engine really writes is replaced only after
  // a question.
  void savedNamesAreTheOnesAskedAbout() {
    const auto payload = RandomBytes(100, 7);
    FDialogs->Answer(File("vorab"));
    Ui().BtSDDurchsuchen->click(); // before any carrier: nothing to add yet
    MakeCarrier(payload);
    QCOMPARE(FDialogs->DefaultExts, (std::vector<std::string>{"", "", "", "bmp"}));
    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));

    // The target chosen in advance becomes vorab.txt, which exists: asked, and "Nein" keeps it.
    const std::vector<std::uint8_t> old = RandomBytes(20, 8);
    WriteFileBytes(File("vorab.txt"), old);
    Ui().BildDatei1->trigger();
    QCOMPARE(FDialogs->Questions, QStringList{QString("Die Datei \"%1\" gibt es schon. Soll sie ersetzt werden?")
                                                  .arg(QString::fromStdString(File("vorab.txt")))});
    QCOMPARE(ReadFileBytes(File("vorab.txt")), old);
    QVERIFY(!FForm->StatusForm().isVisible() && FForm->isEnabled());
    FDialogs->Replies.push_back(true);
    Ui().BildDatei1->trigger();
    QCOMPARE(ReadFileBytes(File("vorab.txt")), payload);

    // Chosen again with the carrier known: the dialog adds the hidden type itself.
    FDialogs->Answer(File("neu.txt"));
    Ui().BtSDDurchsuchen->click();
    QCOMPARE(FDialogs->DefaultExts.back(), std::string("txt"));
    Ui().BildDatei1->trigger();
    QCOMPARE(ReadFileBytes(File("neu.txt")), payload);
    QCOMPARE(FDialogs->Questions.size(), 2);
  }

  // Protected hiding through the menu entry: the password is asked (twice for the hide), the
  // carrier holds a container, page 2 says so, and a wrong password is said and asked again.
  void protectedRoundTripAsksAgainAfterAWrongPassword() {
    FForm->ProtectAction()->setChecked(true);
    QCOMPARE(Caption(FForm->ProtectAction()), QStringLiteral("Mit Passwort schützen"));
    // 5000 bytes of text in a picture of 30,054 bytes: beyond the 8.2 ratio and beyond the 3319
    // bytes the picture holds, but protected it is compressed, so it fits.
    std::vector<std::uint8_t> text;
    for (int i = 0; text.size() < 5000; ++i)
      for (const char c : "Zeile " + std::to_string(i % 50) + " einer Notiz.\n")
        text.push_back(static_cast<std::uint8_t>(c));
    text.resize(5000);
    SavePicture(File("pic.bmp"), 100, 100, 24, 3);
    WriteFileBytes(File("notizen.txt"), text);
    ChoosePicture(File("pic.bmp"));
    ChooseData(File("notizen.txt"));
    QCOMPARE(FDialogs->Errors, QStringList{});
    HideWithPassword("geheim");
    if (QTest::currentTestFailed())
      return;
    QCOMPARE(
        FDialogs->PasswordAbouts,
        QStringList{QStringLiteral("Die Datei wird komprimiert und mit diesem Passwort verschlüsselt versteckt. Ein "
                                   "vergessenes Passwort lässt sich nicht wiederherstellen.")});

    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));
    QCOMPARE(PanelText(1, 1), QStringLiteral("qvx"));
    QCOMPARE(PanelText(1, 6), QStringLiteral("geschützt"));
    FDialogs->Passwords = {std::string("falsch"), std::string("geheim")};
    FDialogs->Answer(File("zurueck"));
    Ui().BildDatei1->trigger();
    QCOMPARE(FDialogs->Errors,
             QStringList{QStringLiteral("Das Passwort ist falsch oder die versteckte Datei ist beschädigt.")});
    QCOMPARE(FDialogs->PasswordsAskedTwice, (std::vector<bool>{true, false, false}));
    QCOMPARE(ReadFileBytes(File("zurueck.txt")), text);
    QCOMPARE(FDialogs->DefaultExts.back(), std::string()); // the type is known only once it is open
    // Once open, the status bar says what the file really is.
    QCOMPARE(PanelText(1, 1), QStringLiteral("txt"));
    QCOMPARE(PanelText(1, 3), QStringLiteral("5000"));
    QVERIFY(!FForm->Busy());

    // Cancelled at the password: nothing written, nothing said.
    FDialogs->Passwords = {std::nullopt};
    FDialogs->Answer(File("nochmal"));
    Ui().BildDatei1->trigger();
    QVERIFY(!FileExists(File("nochmal.txt")));
    QCOMPARE(FDialogs->Errors.size(), 1);
  }

  // Keyed hiding through its menu entry, one of the two password modes: the password is asked
  // twice, page 2 finds nothing in the carrier, "Mit Passwort öffnen..." takes it all the same,
  // and the password extracts the file under its own extension; a wrong one is said and asked
  // again.
  void keyedRoundTripThroughOpenWithPassword() {
    QCOMPARE(Caption(FForm->KeyedAction()), QStringLiteral("Unauffällig verstecken"));
    FForm->ProtectAction()->setChecked(true);
    FForm->KeyedAction()->setChecked(true);
    QVERIFY(!FForm->ProtectAction()->isChecked());
    // 100 x 100 pixels: 29 tiles of 1024 samples, one for the salt, 720 samples of header, so
    // 3494 bytes of sealed stream: 24 + 16 + 17 bytes of it go to sealing.
    SavePicture(File("pic.bmp"), 100, 100, 24, 3);
    ChoosePicture(File("pic.bmp"));
    QCOMPARE(PanelText(0, 6), QStringLiteral("3437 B unauffällig"));
    const auto payload = RandomBytes(2000, 7);
    WriteFileBytes(File("bericht.pdf"), payload);
    ChooseData(File("bericht.pdf"));
    QCOMPARE(PanelText(0, 6), QStringLiteral("59 % belegt")); // 2000 of 3439 with a three-letter extension
    // The keyed hide's dialog says what the mode does, and how much the picture holds that way:
    // the figure of page 1's panel.
    const QString capacity =
        QRegularExpression(QStringLiteral("(\\d+) Bytes")).match(FForm->Panel(0, 6)->toolTip()).captured(1);
    QVERIFY(!capacity.isEmpty());
    HideWithPassword("geheim");
    if (QTest::currentTestFailed())
      return;
    QCOMPARE(
        FDialogs->PasswordAbouts,
        QStringList{QStringLiteral("Die Datei wird verschlüsselt und unauffällig versteckt.\n"
                                   "Ohne das Passwort scheint das Bild keine Datei zu enthalten, auch für Quarvel: "
                                   "Wiederfinden lässt sie sich nur mit \"Aktion\" / \"Mit Passwort öffnen...\".\n"
                                   "Ein JPEG-Bild bleibt ein JPEG-Bild.\n"
                                   "So fasst dieses Bild %1 Bytes (ohne Komprimierung).\n"
                                   "Ein vergessenes Passwort lässt sich nicht wiederherstellen.")
                        .arg(capacity)});

    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));
    QCOMPARE(FDialogs->Messages,
             QStringList{QStringLiteral("In diesem Bitmap scheint keine Datei gespeichert zu sein!")});
    QVERIFY(!FForm->Carrier().Loaded);
    FDialogs->Answer(File("carrier.bmp"));
    FForm->OpenWithPasswordAction()->trigger();
    QVERIFY(FForm->Carrier().Loaded);
    QCOMPARE(PanelText(1, 6), QStringLiteral("mit Passwort"));
    FDialogs->Passwords = {std::string("falsch"), std::string("geheim")};
    FDialogs->Answer(File("zurueck"));
    Ui().BildDatei1->trigger();
    QCOMPARE(FDialogs->Errors, QStringList{QStringLiteral("Mit diesem Passwort ist in dem Bild keine Datei zu finden: "
                                                          "Das Passwort ist falsch, oder das Bild trägt keine "
                                                          "versteckte Datei.")});
    QCOMPARE(ReadFileBytes(File("zurueck.pdf")), payload);
    QCOMPARE(FDialogs->PasswordAbouts.mid(1),
             QStringList(2, QStringLiteral("Die versteckte Datei ist mit einem Passwort "
                                           "geschützt.")));
    QCOMPARE(PanelText(1, 1), QStringLiteral("pdf"));
    QCOMPARE(PanelText(1, 3), QStringLiteral("2000"));
    QVERIFY(!FForm->Busy());
  }

  // A keyed file that does not fit, as what it compresses to was measured, is refused before the
  // password is asked, with the capacity the panel's tool tip gives for its extension.
  void keyedFileThatDoesNotFitIsRefusedBeforeThePassword() {
    FForm->KeyedAction()->setChecked(true);
    SavePicture(File("pic.bmp"), 100, 100, 24, 3);
    ChoosePicture(File("pic.bmp"));
    WriteFileBytes(File("zufall.bin"), RandomBytes(4000, 8));
    ChooseData(File("zufall.bin"));
    QTRY_COMPARE(PanelText(0, 6), QStringLiteral("zu groß"));
    QVERIFY(FForm->Panel(0, 6)->toolTip().startsWith(
        QStringLiteral("Das Bild fasst unauffällig 3439 Bytes (ohne Komprimierung, Dateiendung mit 3 Zeichen).")));
    FDialogs->Passwords = {std::string("geheim")};
    Ui().DateiBild1->trigger();
    QVERIFY(FDialogs->PasswordsAskedTwice.empty());
    QCOMPARE(FDialogs->Errors,
             QStringList{QStringLiteral("Das Bild ist zu klein, um die Datei unauffällig zu verstecken! Sie braucht "
                                        "auch komprimiert 4000 Bytes, das Bild fasst unauffällig höchstens 3439 "
                                        "Bytes.")});
    QVERIFY(!FileExists(File("carrier.bmp")));
  }

  // The entry unchecked, a protected carrier read back by the window still needs its password;
  // a plain hide with the entry unchecked asks for none.
  void plainHidesAskForNoPassword() {
    MakeCarrier(RandomBytes(100, 4));
    QVERIFY(FDialogs->PasswordsAskedTwice.empty());
    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));
    QCOMPARE(PanelText(1, 6), QString());
  }

  // The last status panel of page 1 says how much the picture holds, and once a file is chosen
  // how full it makes the picture; with the password mode, what fits protected.
  void capacityAndFillOfThePicture() {
    QCOMPARE(PanelText(0, 6), QString());
    SavePicture(File("gross.bmp"), 100, 100, 24, 1); // (10000 - 42) / 3 = 3319 bytes
    SavePicture(File("klein.bmp"), 40, 30, 24, 2);   // (1200 - 42) / 3 = 386 bytes
    ChoosePicture(File("gross.bmp"));
    QCOMPARE(PanelText(0, 6), QStringLiteral("fasst 3319 Bytes"));
    QCOMPARE(FForm->Panel(0, 6)->toolTip(),
             QStringLiteral("Das Bild fasst 3319 Bytes, mit Passwort 3228 Bytes (ohne Komprimierung)."));
    ChoosePicture(File("klein.bmp"));
    QCOMPARE(PanelText(0, 6), QStringLiteral("fasst 386 Bytes"));
    FForm->ProtectAction()->setChecked(true);
    QCOMPARE(PanelText(0, 6), QStringLiteral("295 B geschützt"));
    FForm->ProtectAction()->setChecked(false);

    WriteFileBytes(File("notiz.txt"), RandomBytes(100, 5));
    ChooseData(File("notiz.txt"));
    QCOMPARE(PanelText(0, 6), QStringLiteral("26 % belegt")); // 100 of 386, rounded up
    // Protected: 58 + 14 + 100 + 17 = 189 bytes of container.
    FForm->ProtectAction()->setChecked(true);
    QCOMPARE(PanelText(0, 6), QStringLiteral("49 % belegt"));
    FForm->ProtectAction()->setChecked(false);
    // Within the 8.2 ratio of the picture file (3654 bytes), but more than the picture holds: said
    // short, to stay within the panel, with the figures in the tool tip.
    WriteFileBytes(File("lang.txt"), RandomBytes(400, 6));
    ChooseData(File("lang.txt"));
    QCOMPARE(PanelText(0, 6), QStringLiteral("zu groß"));
    QCOMPARE(FForm->Panel(0, 6)->toolTip(), QStringLiteral("Das Bild fasst 386 Bytes, mit Passwort 295 Bytes (ohne "
                                                           "Komprimierung). Die Datei braucht 400 Bytes davon."));
    QVERIFY(FForm->Panel(0, 6)->width() >= FForm->Panel(0, 6)->sizeHint().width());

    // With a password, a text ten times larger than the picture holds may fit compressed: said
    // until what it compresses to is measured (on a thread of its own), then judged by that.
    std::string text;
    for (int i = 0; text.size() < 4000; ++i)
      text += "Zeile " + std::to_string(i % 50) + " einer Notiz.\n";
    WriteFileBytes(File("notizen.txt"), std::vector<std::uint8_t>(text.begin(), text.end()));
    FForm->ProtectAction()->setChecked(true);
    ChooseData(File("notizen.txt"));
    QCOMPARE(PanelText(0, 6), QStringLiteral("passt vielleicht"));
    QTRY_VERIFY(PanelText(0, 6).endsWith(QStringLiteral("% belegt")));
    // Random bytes do not compress: measured, they are too large.
    WriteFileBytes(File("zufall.bin"), RandomBytes(4000, 7));
    ChooseData(File("zufall.bin"));
    QCOMPARE(PanelText(0, 6), QStringLiteral("passt vielleicht"));
    QTRY_COMPARE(PanelText(0, 6), QStringLiteral("zu groß"));
    FForm->ProtectAction()->setChecked(false);
  }

  // Files dropped on the window go where "Durchsuchen" would take them, through the same checks.
  void droppedFilesAreTakenAsIfChosen() {
    SavePicture(File("pic.bmp"), 40, 30, 24, 1);
    WriteFileBytes(File("data.txt"), RandomBytes(100, 2));
    Drop({File("pic.bmp")}, Ui().ImBild);
    QCOMPARE(Ui().EdBildPfad->text(), QString::fromStdString(File("pic.bmp")));
    QVERIFY(FForm->Picture().Loaded);
    Drop({File("data.txt")}, Ui().EdDateiPfad);
    QCOMPARE(Ui().EdDateiPfad->text(), QString::fromStdString(File("data.txt")));
    QCOMPARE(FForm->Data().Size, 100);
    QCOMPARE(FDialogs->Shown(), 0);

    // Refused drops: the message of the check, or that one file is wanted; nothing changes.
    Drop({File("data.txt")}, Ui().ImBild);
    Drop({File("pic.bmp"), File("data.txt")}, Ui().ImBild);
    QVERIFY(::mkdir(File("ordner").c_str(), 0755) == 0);
    Drop({File("ordner")}, Ui().ImBild);
    QCOMPARE(FDialogs->Errors,
             (QStringList{QStringLiteral("Die Datei muss ein Bitmap-Bild (*.bmp), ein PNG-Bild (*.png) oder ein "
                                         "JPEG-Bild (*.jpg, *.jpeg) sein!"),
                          QStringLiteral("Bitte ziehen Sie genau eine Datei in das Fenster."),
                          QStringLiteral("Bitte ziehen Sie eine Datei, keinen Ordner, in das Fenster.")}));
    QCOMPARE(FForm->Picture().Path, File("pic.bmp"));

    // Page 2 takes a dropped carrier; during a run, a drop does nothing.
    FDialogs->Answer(File("carrier.bmp"));
    Ui().DateiBild1->trigger();
    Ui().PageControl1->setCurrentIndex(1);
    Ui().BtBildDurchsuchen->setEnabled(false); // as while a run goes on
    Drop({File("carrier.bmp")}, Ui().ImBinklD);
    QVERIFY(!FForm->Carrier().Loaded);
    Ui().BtBildDurchsuchen->setEnabled(true);
    Drop({File("carrier.bmp")}, Ui().ImBinklD);
    QVERIFY(FForm->Carrier().Loaded);
    QCOMPARE(PanelText(1, 1), QStringLiteral("txt"));
    QCOMPARE(FDialogs->Errors.size(), 3);
  }

  // The frame that marks where a dragged file would go changes nothing under it: the group's
  // contents stay in place, and its labels keep their text.
  void dragMarkLeavesTheLayoutAlone() {
    const QList<QWidget*> watched{Ui().LbBildPfad, Ui().EdBildPfad, Ui().BtBildDurchsuchen, Ui().LbDateiPfad};
    QList<QRect> places;
    for (QWidget* w : watched)
      places << w->geometry();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(File("x.bmp")))});
    const QPoint at = Ui().ImBild->mapTo(FForm.get(), Ui().ImBild->rect().center());
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(FForm.get(), &enter);
    auto* frame = FForm->findChild<QFrame*>(QStringLiteral("DropFrame"));
    QVERIFY(frame != nullptr && frame->isVisible());
    QCOMPARE(frame->geometry(),
             QRect(Ui().GroupBildPfad->mapTo(FForm.get(), QPoint(0, 0)), Ui().GroupBildPfad->size()));
    for (int i = 0; i < watched.size(); ++i)
      QCOMPARE(watched[i]->geometry(), places[i]);
    QDragLeaveEvent leave;
    QApplication::sendEvent(FForm.get(), &leave);
    QVERIFY(!frame->isVisible());
    QCOMPARE(Ui().LbBildPfad->text(), QStringLiteral("Bildpfad:"));
    QCOMPARE(Ui().LbDateiPfad->text(), QStringLiteral("Dateipfad:"));
    QCOMPARE(Ui().GroupBildPfad->styleSheet(), QString());
  }

  // After a hide, page 2's save dialog proposes the carrier's name with the hidden type, under a
  // filter for that type, in the carrier's folder.
  void extractionProposesTheCarriersNameWithTheHiddenType() {
    MakeCarrier(RandomBytes(100, 7));
    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));
    FDialogs->Answer(std::nullopt);
    Ui().BtSDDurchsuchen->click();
    QCOMPARE(FDialogs->FileNames.back(), std::string("carrier.txt"));
    QCOMPARE(FDialogs->Filters.back(), std::string("txt-Datei (*.txt)|*.txt|Alle (*.*)|*.*"));
    QCOMPARE(FDialogs->DefaultExts.back(), std::string("txt"));
    QCOMPARE(FDialogs->Folders.back(), FDir->Path());
  }

  // The dialogs are shared, but each use proposes its own: the picture's dialog the last picture,
  // the file's the last file, page 2's nothing before its first choice; the carrier's save dialog
  // the picture's name with the first free number, never the picture itself.
  void eachDialogProposesItsOwnFile() {
    MakeCarrier(RandomBytes(100, 9));
    QCOMPARE(FDialogs->FileNames.back(), std::string("pic-1.bmp"));
    QCOMPARE(FDialogs->Folders.back(), FDir->Path());
    FDialogs->Answer(std::nullopt);
    Ui().BtDateiDurchsuchen->click();
    QCOMPARE(FDialogs->FileNames.back(), std::string("data.txt"));
    FDialogs->Answer(std::nullopt);
    Ui().BtBildDurchsuchen->click();
    QCOMPARE(FDialogs->FileNames.back(), std::string("pic.bmp"));
    Ui().PageControl1->setCurrentIndex(1);
    FDialogs->Answer(std::nullopt);
    Ui().BtBinklDDurchsuchen->click();
    QCOMPARE(FDialogs->FileNames.back(), std::string());
    // With pic-1.bmp taken, the next carrier is proposed as pic-2.bmp.
    WriteFileBytes(File("pic-1.bmp"), {1});
    Ui().PageControl1->setCurrentIndex(0);
    FDialogs->Answer(std::nullopt);
    Ui().DateiBild1->trigger();
    QCOMPARE(FDialogs->FileNames.back(), std::string("pic-2.bmp"));
  }

  // A target chosen in advance for one page-2 picture is not used for the next one: it is
  // forgotten when another picture is opened, and the extraction asks again.
  void aTargetChosenForAnEarlierPictureIsForgotten() {
    MakeCarrier(RandomBytes(100, 10));
    std::filesystem::copy_file(File("carrier.bmp"), File("zweiter.bmp"));
    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));
    FDialogs->Answer(File("vorab.txt"));
    Ui().BtSDDurchsuchen->click();
    ChooseCarrier(File("zweiter.bmp"));
    QCOMPARE(Ui().EdSDPfad->text(), QString());
    QVERIFY(!FForm->SaveTarget().Chosen);
    FDialogs->Answer(File("neu.txt"));
    Ui().BildDatei1->trigger();
    QVERIFY(FileExists(File("neu.txt")));
    QVERIFY(!FileExists(File("vorab.txt")));
  }

  // Each dialog opens in the folder it was last used in, also in a window started later with
  // the same settings.
  void dialogsRememberTheirFolders() {
    QSettings settings(QString::fromStdString(File("quarvel.conf")), QSettings::IniFormat);
    QVERIFY(::mkdir(File("bilder").c_str(), 0755) == 0);
    QVERIFY(::mkdir(File("texte").c_str(), 0755) == 0);
    SavePicture(File("bilder/pic.bmp"), 40, 30, 24, 1);
    WriteFileBytes(File("texte/a.txt"), RandomBytes(10, 1));
    {
      TForm1 form(*FDialogs, nullptr, &settings);
      FDialogs->Answer(File("bilder/pic.bmp"));
      form.Design().BtBildDurchsuchen->click();
      FDialogs->Answer(File("texte/a.txt"));
      form.Design().BtDateiDurchsuchen->click();
    }
    TForm1 later(*FDialogs, nullptr, &settings);
    FDialogs->Answer(std::nullopt);
    later.Design().BtBildDurchsuchen->click();
    QCOMPARE(FDialogs->Folders.back(), File("bilder"));
    QCOMPARE(FDialogs->FileNames.back(), std::string()); // the last name lay in another folder
    FDialogs->Answer(std::nullopt);
    later.Design().BtDateiDurchsuchen->click();
    QCOMPARE(FDialogs->Folders.back(), File("texte"));
    QCOMPARE(settings.value(QStringLiteral("Ordner/Bild")).toString(), QString::fromStdString(File("bilder")));
  }

  // Page 2's picture makes page 1 let go of its own (its preview stays); a later hide reads it
  // again, and hides exactly as before.
  void theWindowHoldsOnePictureAtATime() {
    MakeCarrier(RandomBytes(100, 8));
    const auto first = ReadFileBytes(File("carrier.bmp"));
    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));
    QVERIFY(FForm->Carrier().Loaded);
    QVERIFY(FForm->Picture().Bitmap.Empty());
    QVERIFY(FForm->Picture().Loaded);
    QCOMPARE(PanelText(0, 6), QStringLiteral("26 % belegt"));
    Ui().PageControl1->setCurrentIndex(0);
    FDialogs->Answer(File("again.bmp"));
    Ui().DateiBild1->trigger();
    QCOMPARE(ReadFileBytes(File("again.bmp")), first);
    QCOMPARE(FDialogs->Shown(), 0);
    // And the other way round: page 1's picture makes page 2 let go of its own; an extraction
    // reads it again.
    ChoosePicture(File("pic.bmp"));
    QVERIFY(FForm->Carrier().Bitmap.Empty());
    QVERIFY(FForm->Carrier().Loaded);
    Ui().PageControl1->setCurrentIndex(1);
    FDialogs->Answer(File("zurueck.txt"));
    Ui().BildDatei1->trigger();
    QCOMPARE(ReadFileBytes(File("zurueck.txt")), ReadFileBytes(File("data.txt")));
  }

  // A PNG picture goes the way of a BMP: chosen among both formats, hidden in, saved in its own
  // format with every other chunk and its alpha channel as they were (a name of the other format
  // is asked again), read back on page 2, and read again after page 1 let go of it. A PNG that
  // cannot carry is refused by the check.
  void pngPicturesGoTheWayOfBitmaps() {
    const std::string picture = File("bild.png");
    WriteFileBytes(picture, ReadFileBytes(FixturePath("chunks-rgba.png")));
    WriteFileBytes(File("pal.png"), ReadFileBytes(FixturePath("chunks-palette.png")));
    const auto payload = RandomBytes(400, 9);
    WriteFileBytes(File("data.txt"), payload);
    ChoosePicture(File("pal.png"));
    QCOMPARE(FDialogs->Errors, QStringList{"Das PNG-Bild hat eine Farbpalette. Versteckt werden kann nur in Bildern "
                                           "mit 8 Bit für Rot, Grün und Blau (RGB oder RGBA)."});
    QVERIFY(!FForm->Picture().Loaded);
    FDialogs->Errors.clear();

    ChoosePicture(picture);
    QCOMPARE(
        FDialogs->Filters.back(),
        std::string("Bilder (*.bmp *.png *.jpg *.jpeg)|*.bmp;*.png;*.jpg;*.jpeg|Bitmap (*.bmp)|*.bmp|PNG (*.png)|*.png|"
                    "JPEG (*.jpg *.jpeg)|*.jpg;*.jpeg"));
    QCOMPARE(PanelText(0, 3), QString::number(ReadFileBytes(picture).size()));
    ChooseData(File("data.txt"));
    FDialogs->Answer(File("traeger.bmp"));
    FDialogs->Answer(File("traeger.png"));
    Ui().DateiBild1->trigger();
    QCOMPARE(
        FDialogs->Errors,
        QStringList{"Das Bild wird in seinem Format gespeichert. Bitte wählen Sie einen Namen mit der Endung .png!"});
    QCOMPARE(FDialogs->Filters.back(), std::string("PNG (*.png)|*.png"));
    QCOMPARE(FDialogs->DefaultExts.back(), std::string("png"));
    QVERIFY(!FileExists(File("traeger.bmp")));
    QVERIFY(KeptPngChunks(File("traeger.png")) == KeptPngChunks(picture));
    TPngPicture before, after;
    before.LoadFromFile(picture);
    after.LoadFromFile(File("traeger.png"));
    const std::vector<std::uint8_t> a = Bytes(before.Pixels()), b = Bytes(after.Pixels());
    QCOMPARE(a.size(), b.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Bit 0 of red, green and blue may change; alpha never.
      QVERIFY2(((a[i] ^ b[i]) & (i % 4 == 3 ? 0xFF : 0xFE)) == 0, qPrintable(QString::number(i)));
      changed += a[i] != b[i];
    }
    QVERIFY(changed > 0);

    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("traeger.png"));
    QCOMPARE(
        FDialogs->Filters.back(),
        std::string("Bilder (*.bmp *.png *.jpg *.jpeg)|*.bmp;*.png;*.jpg;*.jpeg|Bitmap (*.bmp)|*.bmp|PNG (*.png)|*.png|"
                    "JPEG (*.jpg *.jpeg)|*.jpg;*.jpeg"));
    QCOMPARE(PanelText(1, 1), QString("txt"));
    QCOMPARE(PanelText(1, 3), QString("400"));
    FDialogs->Answer(File("back"));
    Ui().BildDatei1->trigger();
    QCOMPARE(ReadFileBytes(File("back.txt")), payload);
    QVERIFY(FForm->Picture().Bitmap.Empty());
    Ui().PageControl1->setCurrentIndex(0);
    FDialogs->Answer(File("again.png"));
    Ui().DateiBild1->trigger();
    QCOMPARE(ReadFileBytes(File("again.png")), ReadFileBytes(File("traeger.png")));
    QCOMPARE(FDialogs->Shown(), 1);
  }

  // A JPEG photo is a picture like the others, but its carrier is a PNG or a BMP: the save dialog
  // offers both and proposes a ".png" name, a ".jpg" one is refused with the reason, and the PNG
  // keeps the photo's profile, EXIF and XMP; page 2 reads the file back from either.
  void jpegPhotoGetsAPngCarrier() {
    WriteFileBytes(File("urlaub.jpg"), ReadFileBytes(FixturePath("pil-exif-icc-xmp.jpg")));
    const auto payload = RandomBytes(200, 15);
    WriteFileBytes(File("data.txt"), payload);
    ChoosePicture(File("urlaub.jpg"));
    QVERIFY(FForm->Picture().Loaded);
    QCOMPARE(PanelText(0, 3), QString::number(ReadFileBytes(File("urlaub.jpg")).size()));
    ChooseData(File("data.txt"));
    FDialogs->Answer(File("traeger.jpg"));
    FDialogs->Answer(File("traeger.png"));
    Ui().DateiBild1->trigger();
    QCOMPARE(FDialogs->Errors, QStringList{"JPEG speichert Farben nicht genau; die versteckte Datei ginge verloren. "
                                           "Bitte als .png speichern."});
    QCOMPARE(FDialogs->Filters.back(), std::string("PNG (*.png)|*.png|Bitmap (*.bmp)|*.bmp"));
    QCOMPARE(FDialogs->FileNames[FDialogs->FileNames.size() - 2], std::string("urlaub-1.png"));
    QVERIFY(!FileExists(File("traeger.jpg")));
    std::vector<std::string> names;
    for (const auto& [name, data] : KeptPngChunks(File("traeger.png")))
      names.push_back(name);
    QCOMPARE(names, (std::vector<std::string>{"IHDR", "iCCP", "eXIf", "iTXt", "IEND"}));

    Ui().PageControl1->setCurrentIndex(0);
    FDialogs->Answer(File("traeger.bmp"));
    Ui().DateiBild1->trigger();
    QCOMPARE(FDialogs->Errors.size(), 1);

    Ui().PageControl1->setCurrentIndex(1);
    for (const char* carrier : {"traeger.png", "traeger.bmp"}) {
      ChooseCarrier(File(carrier));
      FDialogs->Answer(File("back"));
      Ui().BildDatei1->trigger();
      QCOMPARE(ReadFileBytes(File("back.txt")), payload);
      std::remove(File("back.txt").c_str());
    }
  }

  // Keyed, a JPEG photo stays a JPEG: page 1 tells what its coefficients hold, the save dialog
  // offers JPEG under the photo's name, the carrier keeps every segment the photo had before its
  // scan, and page 2 opens it with the password.
  void keyedJpegPhotoStaysAJpeg() {
    FForm->KeyedAction()->setChecked(true);
    WriteFileBytes(File("urlaub.jpg"), ReadFileBytes(FixturePath("pil-keyed-exif.jpg")));
    ChoosePicture(File("urlaub.jpg"));
    QCOMPARE(PanelText(0, 6), QStringLiteral("1261 B unauffällig"));
    const auto payload = RandomBytes(500, 16);
    WriteFileBytes(File("data.txt"), payload);
    ChooseData(File("data.txt"));
    FDialogs->Passwords = {std::string("geheim")};
    FDialogs->Answer(File("traeger.png"));
    FDialogs->Answer(File("traeger.jpg"));
    Ui().DateiBild1->trigger();
    QCOMPARE(FDialogs->Errors, QStringList{QStringLiteral("Das Bild wird in seinem Format gespeichert. Bitte wählen "
                                                          "Sie einen Namen mit der Endung .jpg!")});
    QCOMPARE(FDialogs->Filters.back(), std::string("JPEG (*.jpg *.jpeg)|*.jpg;*.jpeg"));
    QCOMPARE(FDialogs->FileNames[FDialogs->FileNames.size() - 2], std::string("urlaub-1.jpg"));
    QVERIFY(!FileExists(File("traeger.png")));
    QVERIFY(JpegSegments(ReadFileBytes(File("traeger.jpg"))) == JpegSegments(ReadFileBytes(File("urlaub.jpg"))));
    QCOMPARE(FDialogs->Messages, QStringList{});

    Ui().PageControl1->setCurrentIndex(1);
    FDialogs->Answer(File("traeger.jpg"));
    FForm->OpenWithPasswordAction()->trigger();
    QVERIFY(FForm->Carrier().Loaded);
    FDialogs->Passwords = {std::string("geheim")};
    FDialogs->Answer(File("zurueck"));
    Ui().BildDatei1->trigger();
    QCOMPARE(ReadFileBytes(File("zurueck.txt")), payload);
    QCOMPARE(FDialogs->Errors.size(), 1);
  }

  // A photo whose coefficients cannot be read (one beyond the range an encoder writes) opens as a
  // picture: its coefficients are read only once the keyed mode is chosen, and refuse only that
  // mode, whose capacity tip says why.
  void photoWhoseCoefficientsCannotBeReadOpens() {
    WriteFileBytes(File("foto.jpg"), ArithmeticPhotoWithCoefficient(1500));
    ChoosePicture(File("foto.jpg"));
    QCOMPARE(FDialogs->Exceptions, QStringList{});
    QVERIFY(FForm->Picture().Loaded);
    FForm->KeyedAction()->setChecked(true);
    QCOMPARE(FForm->Panel(0, 6)->toolTip(),
             QStringLiteral("Dieses JPEG-Bild kann keine unauffällig versteckte Datei tragen. Einige seiner "
                            "Koeffizienten liegen außerhalb dessen, was ein JPEG-Bild enthalten darf."));
    QCOMPARE(FDialogs->Exceptions, QStringList{});
  }

  // After a hide, page 1's status bar names the carrier saved; after an extraction, page 2's
  // names the file written, under the type the engine gave it: the hidden one added to a name
  // typed without it, a protected file's own once it is open. Each page keeps its own.
  void savedFileIsNamedInThePagesStatusBar_data() {
    QTest::addColumn<QString>("picture");
    QTest::addColumn<bool>("password");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("carrier");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("written");
    QTest::newRow("BMP, the type added to the target") << "bild.bmp" << false << ""
                                                       << "traeger.bmp"
                                                       << "zurueck"
                                                       << "zurueck.txt";
    QTest::newRow("PNG, the target typed with its type") << "chunks-rgba.png" << false << ""
                                                         << "traeger.png"
                                                         << "zurueck.txt"
                                                         << "zurueck.txt";
    QTest::newRow("protected, in a folder with a long name")
        << "bild.bmp" << true << QString(120, QLatin1Char('o')) << "traeger.bmp"
        << "zurueck"
        << "zurueck.txt";
  }
  void savedFileIsNamedInThePagesStatusBar() {
    QFETCH(QString, picture);
    QFETCH(bool, password);
    QFETCH(QString, folder);
    QFETCH(QString, carrier);
    QFETCH(QString, target);
    QFETCH(QString, written);
    const std::string place = folder.isEmpty() ? FDir->Path() : File(folder.toStdString());
    if (!folder.isEmpty())
      QVERIFY(::mkdir(place.c_str(), 0755) == 0);
    if (picture.endsWith(QStringLiteral(".png")))
      WriteFileBytes(File(picture.toStdString()), ReadFileBytes(FixturePath(picture.toStdString())));
    else
      SavePicture(File(picture.toStdString()), 40, 30, 24, 1);
    const auto payload = RandomBytes(100, 12);
    WriteFileBytes(File("data.txt"), payload);
    FForm->ProtectAction()->setChecked(password);
    if (password)
      FDialogs->Passwords = {std::string("geheim"), std::string("geheim")};
    ChoosePicture(File(picture.toStdString()));
    ChooseData(File("data.txt"));
    const std::string carrierPath = place + "/" + carrier.toStdString();
    FDialogs->Answer(carrierPath);
    Ui().DateiBild1->trigger();
    QVERIFY(FileExists(carrierPath));
    ExpectSaved(0, carrierPath, [&] { ChooseData(File("data.txt")); });
    if (QTest::currentTestFailed())
      return;
    QCOMPARE(Saved(1)->toolTip(), QString());

    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(carrierPath);
    FDialogs->Answer(place + "/" + target.toStdString());
    Ui().BildDatei1->trigger();
    const std::string writtenPath = place + "/" + written.toStdString();
    QCOMPARE(ReadFileBytes(writtenPath), payload);
    ExpectSaved(1, writtenPath, [&] { ChooseCarrier(carrierPath); });
    if (QTest::currentTestFailed())
      return;
    QCOMPARE(Saved(0)->toolTip(), QStringLiteral("Gespeichert: ") + QString::fromStdString(carrierPath));
    QCOMPARE(FDialogs->Shown(), 0);
  }

  // At the window's usual width the message has the whole status bar, readable, while the panels
  // keep their values; no time takes it away, only the page's next choice or run: then the panels
  // are back and the message keeps the room after them. The next run's start brings them back too.
  void savedMessageHasTheWholeStatusBarUntilTheNextChoice() {
    MakeCarrier(RandomBytes(100, 14));
    QCOMPARE(FForm->width(), 544);
    const QString full = QString::fromStdString("Gespeichert: " + File("carrier.bmp"));
    QLabel* time = Ui().StatusBarDzuBPanel5;
    QVERIFY(!time->text().isEmpty());
    QVERIFY(!time->isVisible());
    QVERIFY(Saved(0)->width() >= 500);
    QCOMPARE(Saved(0)->text(), full);
    // Whatever the window waits for comes at once: the message stays.
    for (QTimer* timer : FForm->findChildren<QTimer*>())
      if (timer->isActive())
        timer->start(0);
    QTest::qWait(20);
    QVERIFY(!time->isVisible());
    QCOMPARE(Saved(0)->text(), full);
    ChooseData(File("data.txt"));
    QVERIFY(time->isVisible());
    QCOMPARE(Saved(0)->toolTip(), full);
    QVERIFY(Saved(0)->width() < 500);

    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));
    FDialogs->Answer(File("zurueck"));
    Ui().BildDatei1->trigger();
    QVERIFY(!Ui().StatusBarBzuDPanel1->isVisible());
    QCOMPARE(Ui().StatusBarBzuDPanel1->text(), QStringLiteral("txt"));
    FDialogs->Answer(File("nochmal"));
    Ui().BildDatei1->trigger();
    QVERIFY(!Ui().StatusBarBzuDPanel1->isVisible());
    QCOMPARE(Saved(1)->text(), QString::fromStdString("Gespeichert: " + File("nochmal.txt")));
  }

  // A run that writes nothing leaves its page's status bar without a saved file: the one saved
  // before is no longer the latest. The other page's stays.
  void runWithoutAFileClearsTheSavedName_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("answer"); // to the run's save dialog; empty: cancelled
    QTest::addColumn<bool>("failed");
    QTest::newRow("carrier's save dialog cancelled") << 0 << "" << false;
    QTest::newRow("carrier cannot be created") << 0 << "fehlt/traeger.bmp" << true;
    QTest::newRow("extracted file cannot be created") << 1 << "fehlt/zurueck" << true;
  }
  void runWithoutAFileClearsTheSavedName() {
    QFETCH(int, page);
    QFETCH(QString, answer);
    QFETCH(bool, failed);
    MakeCarrier(RandomBytes(100, 13));
    Ui().PageControl1->setCurrentIndex(1);
    ChooseCarrier(File("carrier.bmp"));
    FDialogs->Answer(File("zurueck"));
    Ui().BildDatei1->trigger();
    const QString saved[] = {QString::fromStdString("Gespeichert: " + File("carrier.bmp")),
                             QString::fromStdString("Gespeichert: " + File("zurueck.txt"))};
    QCOMPARE(Saved(0)->toolTip(), saved[0]);
    QCOMPARE(Saved(1)->toolTip(), saved[1]);

    Ui().PageControl1->setCurrentIndex(page);
    FDialogs->Answer(answer.isEmpty() ? std::nullopt : std::optional<std::string>(File(answer.toStdString())));
    (page == 0 ? Ui().DateiBild1 : Ui().BildDatei1)->trigger();
    QCOMPARE(FDialogs->Exceptions.size(), failed ? 1 : 0);
    QCOMPARE(Saved(page)->text(), QString());
    QCOMPARE(Saved(page)->toolTip(), QString());
    QCOMPARE(Saved(1 - page)->toolTip(), saved[1 - page]);
  }

  // Chunks that would be false beside the changed pixels are left out of the saved carrier, and
  // the window says which.
  void chunksLeftOutAreNamedAfterTheSave() {
    WriteFileBytes(File("bild.png"), WithPngChunksAfterHeader(ReadFileBytes(FixturePath("chunks-rgb.png")),
                                                              {{"iDOT", std::string(28, '\0')}, {"caBX", "manifest"}}));
    WriteFileBytes(File("data.txt"), RandomBytes(100, 10));
    ChoosePicture(File("bild.png"));
    ChooseData(File("data.txt"));
    FDialogs->Answer(File("traeger.png"));
    Ui().DateiBild1->trigger();
    QVERIFY(FileExists(File("traeger.png")));
    QCOMPARE(FDialogs->Messages, QStringList{"Nicht übernommen: iDOT, caBX"});
    QCOMPARE(FDialogs->Errors, QStringList{});
  }

  // The two password modes are options: each shows its box also unchecked (an exclusive group's
  // entries show their mark only while checked), checking one unchecks the other, and each has a
  // status tip, which the current page's status bar shows across while the entry is chosen from.
  void passwordModesAreOptionsWithStatusTips() {
    const std::pair<QAction*, QString> modes[] = {
        {FForm->ProtectAction(),
         QStringLiteral("Versteckt die Datei komprimiert und mit einem Passwort verschlüsselt.")},
        {FForm->KeyedAction(),
         QStringLiteral("Versteckt die Datei so, dass das Bild ohne das Passwort keine Datei zu tragen scheint.")}};
    QMenu* menu = Ui().Aktion1;
    auto entryImage = [menu](QAction* action) {
      menu->popup(QPoint(0, 0));
      const QImage image = menu->grab(menu->actionGeometry(action)).toImage();
      menu->hide();
      return image;
    };
    for (const auto& [action, tip] : modes) {
      QVERIFY(action->isCheckable() && !action->isChecked());
      const QImage unchecked = entryImage(action);
      action->setCheckable(false);
      const QImage plain = entryImage(action);
      action->setCheckable(true);
      QVERIFY2(unchecked != plain, qPrintable(Caption(action)));

      QCOMPARE(action->statusTip(), tip);
      action->showStatusText(FForm->menuBar());
      QCOMPARE(Saved(0)->text(), tip); // whole at the window's usual width
      QVERIFY(!FForm->Panel(0, 0)->isVisible());
      QStatusTipEvent none{QString()};
      QApplication::sendEvent(FForm->menuBar(), &none);
      QVERIFY(FForm->Panel(0, 0)->isVisible());
      QCOMPARE(Saved(0)->text(), QString());
    }
    FForm->ProtectAction()->setChecked(true);
    FForm->KeyedAction()->setChecked(true);
    QVERIFY(!FForm->ProtectAction()->isChecked());
    FForm->ProtectAction()->setChecked(true);
    QVERIFY(!FForm->KeyedAction()->isChecked());
  }

  // A newly opened page-2 picture shows nothing of the run before it: the target that run asked
  // for and its duration go; a target chosen in advance before any picture stays.
  void anotherCarrierClearsTheLastRunsTargetAndTime_data() {
    QTest::addColumn<bool>("inAdvance");
    QTest::newRow("target asked by the extraction") << false;
    QTest::newRow("target chosen before any picture") << true;
  }
  void anotherCarrierClearsTheLastRunsTargetAndTime() {
    QFETCH(bool, inAdvance);
    MakeCarrier(RandomBytes(100, 17));
    std::filesystem::copy_file(File("carrier.bmp"), File("zweiter.bmp"));
    Ui().PageControl1->setCurrentIndex(1);
    if (inAdvance) {
      FDialogs->Answer(File("zurueck"));
      Ui().BtSDDurchsuchen->click();
    }
    ChooseCarrier(File("carrier.bmp"));
    if (!inAdvance)
      FDialogs->Answer(File("zurueck"));
    Ui().BildDatei1->trigger();
    QVERIFY(FileExists(File("zurueck.txt")));
    QVERIFY(!PanelText(1, 5).isEmpty());
    QCOMPARE(Ui().EdSDPfad->text(), QString::fromStdString(File("zurueck")));

    ChooseCarrier(File("zweiter.bmp"));
    QCOMPARE(PanelText(1, 5), QString());
    QCOMPARE(Ui().EdSDPfad->text(), inAdvance ? QString::fromStdString(File("zurueck")) : QString());
    QCOMPARE(FForm->SaveTarget().Chosen, inAdvance);
  }

  // A photo is previewed turned as its EXIF orientation says, as every viewer shows it: each
  // pixel of the preview is the stored pixel the orientation names. The pixels themselves, which
  // the carrier is made of, stay as stored.
  void previewTurnsAsTheExifSays_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("orientation");
    // The preview's (x, y) shows the stored pixel (x, y), or (y, x) when transposed, counted from
    // the right or the bottom where mirrored.
    QTest::addColumn<bool>("transposed");
    QTest::addColumn<bool>("fromRight");
    QTest::addColumn<bool>("fromBottom");
    QTest::newRow("JPEG, 1 as stored") << "jpg" << 1 << false << false << false;
    QTest::newRow("JPEG, 2 mirrored") << "jpg" << 2 << false << true << false;
    QTest::newRow("JPEG, 3 half a turn") << "jpg" << 3 << false << true << true;
    QTest::newRow("JPEG, 4 upside down") << "jpg" << 4 << false << false << true;
    QTest::newRow("JPEG, 5 transposed") << "jpg" << 5 << true << false << false;
    QTest::newRow("JPEG, 6 a quarter clockwise") << "jpg" << 6 << true << false << true;
    QTest::newRow("JPEG, 7 transversed") << "jpg" << 7 << true << true << true;
    QTest::newRow("JPEG, 8 a quarter counter-clockwise") << "jpg" << 8 << true << true << false;
    QTest::newRow("PNG with eXIf, 6 a quarter clockwise") << "png" << 6 << true << false << true;
  }
  void previewTurnsAsTheExifSays() {
    QFETCH(QString, format);
    QFETCH(int, orientation);
    QFETCH(bool, transposed);
    QFETCH(bool, fromRight);
    QFETCH(bool, fromBottom);
    const std::vector<std::uint8_t> exif = ExifWithOrientation(orientation, false);
    const std::string path = File("foto." + format.toStdString());
    if (format == QStringLiteral("jpg"))
      WriteFileBytes(path, WithExif(GrainyPhoto(24, 16, 90, 5), exif));
    else
      WriteFileBytes(path, WithPngChunksAfterHeader(ReadFileBytes(FixturePath("chunks-rgb.png")),
                                                    {{"eXIf", std::string(exif.begin(), exif.end())}}));
    ChoosePicture(path);
    QVERIFY(FForm->Picture().Loaded);
    const QImage stored = BitmapToImage(FForm->Picture().Bitmap, 1 << 20);
    const QImage preview = Ui().ImBild->Preview();
    const QSize turned = transposed ? stored.size().transposed() : stored.size();
    QVERIFY(stored.width() != stored.height());
    QCOMPARE(preview.size(), turned);
    QCOMPARE(Ui().ImBild->PictureSize(), turned);
    for (int y = 0; y < preview.height(); ++y)
      for (int x = 0; x < preview.width(); ++x) {
        int u = transposed ? y : x, v = transposed ? x : y;
        if (fromRight)
          u = stored.width() - 1 - u;
        if (fromBottom)
          v = stored.height() - 1 - v;
        if (preview.pixel(x, y) != stored.pixel(u, v))
          QFAIL(qPrintable(QStringLiteral("preview (%1, %2)").arg(x).arg(y)));
      }
    // The file's own orientation is kept for viewers of the carrier, whose pixels are as stored.
    WriteFileBytes(File("data.txt"), RandomBytes(20, 3));
    ChooseData(File("data.txt"));
    FDialogs->Answer(File("traeger.png"));
    Ui().DateiBild1->trigger();
    QVERIFY(FileExists(File("traeger.png")));
    QCOMPARE(TLoadedPicture::Load(File("traeger.png")).Orientation(), orientation);
    QCOMPARE(FForm->Picture().Bitmap.Width(), stored.width());
  }

  // At the designed size, every status panel's frame shows on all four sides: each side's line
  // stands out from the panel's inside, within the window.
  void statusPanelsShowTheirWholeFrame() {
    QCOMPARE(FForm->size(), QSize(544, 416));
    for (int page = 0; page < 2; ++page) {
      Ui().PageControl1->setCurrentIndex(page);
      const QImage shot = FForm->grab().toImage();
      for (const int index : {1, 3, 5, 6}) { // the value panels, empty at the start
        QLabel* panel = FForm->Panel(page, index);
        const QRect frame(panel->mapTo(FForm.get(), QPoint(0, 0)), panel->size());
        QVERIFY(QRect(QPoint(0, 0), shot.size()).contains(frame));
        const QPoint middle = frame.center();
        const int inside = qGray(shot.pixel(middle));
        const QPoint sides[] = {{middle.x(), frame.top()},
                                {middle.x(), frame.bottom()},
                                {frame.left(), middle.y()},
                                {frame.right(), middle.y()}};
        for (const QPoint& side : sides)
          QVERIFY2(std::abs(qGray(shot.pixel(side)) - inside) >= 24,
                   qPrintable(QStringLiteral("page %1, panel %2, at (%3, %4)")
                                  .arg(page + 1)
                                  .arg(index)
                                  .arg(side.x())
                                  .arg(side.y())));
      }
    }
  }
};

QTEST_MAIN(FormTest)
#include "FormTest.moc"
