#include "UForm.h"

#include "Errors.h"
#include "Exif.h"
#include "FInfo.h"
#include "FormTexts.h"
#include "Gauge.h"
#include "Image.h"
#include "Jobs.h"
#include "QuarvelConfig.h"
#include "Text.h"
#include "Texts.h"
#include "Ticks.h"
#include "UFStatus.h"
#include "UPfadDlg.h"
#include "ui_UForm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QStatusTipEvent>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <array>
#include <chrono>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace quarvel {

namespace {

using formtexts::kAllFilter;

// During a run, pending events are handled at most this often: often enough for smooth
// repaints, rarely enough that a million progress steps cost next to nothing.
constexpr qint64 kEventIntervalMs = 15;
constexpr int kStepsPerClockLook = 32;

// The progress window's gauge in percent while a carrier is saved: a PNG carrier takes seconds to
// compress.
constexpr int kPercent = 100;

QString Text(std::string_view bytes) { return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())); }
QString FileNameText(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }
std::string FileNameBytes(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The folder part of a path, without its last slash ("" for a bare name, "/" for the root).
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The keys under which the settings keep each dialog's last folder.
constexpr const char* kPictureFolder = "Ordner/Bild";
constexpr const char* kDataFolder = "Ordner/Datei";
constexpr const char* kCarrierFolder = "Ordner/Traeger";
constexpr const char* kCarrierSaveFolder = "Ordner/BildSpeichern";
constexpr const char* kTargetFolder = "Ordner/DateiSpeichern";

// The busy pointer while a picture is read or written, which takes a moment for a large one.
class TBusyCursor {
public:
  TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

// Ends an engine run however it ends: the busy state goes, and so does a progress window that
// an error left standing.
class TRunScope {
public:
  TRunScope(std::function<void()> end) : FEnd(std::move(end)) {}
  ~TRunScope() { FEnd(); }
  TRunScope(const TRunScope&) = delete;
  TRunScope& operator=(const TRunScope&) = delete;

private:
  std::function<void()> FEnd;
};

} // namespace

TForm1::TForm1(IDialogs& dialogs, QWidget* parent, QSettings* settings)
    : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>()), FDialogs(dialogs) {
  if (settings == nullptr) {
    // In the user's configuration folder (~/.config/Quarvel/Quarvel.conf).
    FOwnSettings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quarvel"),
                                               QStringLiteral("Quarvel"));
    settings = FOwnSettings.get();
  }
  FSettings = settings;
  ui->setupUi(this);
  move(549, 107);
  KeepOnScreen(*this);
  FitTexts();

  // FormCreate, in its order: the windows it owns, the engine with both notifications and
  // progress on, the four records at their start values, the menu entries for the page.
  CreateInfoForm();
  // A window of its own, not a child: the busy state disables the main window with all its
  // children, and the progress window must stay alive meanwhile.
  FStatusForm = std::make_unique<TFormStatus>(&FDialogs);
  FStatusForm->hide();
  CreateEngine();
  FCarrier = TBild{};
  FPicture = TBild{};
  FData = TDatei{};
  FSaveTarget = TDatei{};
  ConnectHandlers();
  AddProtectEntry();
  AddKeyboardAccess();
  // Files may be dropped on the window: a picture or the file to hide on page 1, a picture on
  // page 2.
  setAcceptDrops(true);
  PageControl1Change();
}

void TForm1::CreateInfoForm() {
  // The Info window is a window of its own like the progress window: it stays usable while the
  // busy main window is disabled.
  FInfoForm = std::make_unique<TFormularInfo>(FDialogs, BuiltInfoSettings());
  const QString host = FInfoForm->Settings().HomepageHost();
  FInfoForm->SetProgramName(QStringLiteral("Quarvel"));
  FInfoForm->AddDonationTarget(host);
  FInfoForm->SetInfoText(QString::fromUtf8(formtexts::kInfoSource) + host + QString::fromUtf8(formtexts::kInfoAbout) +
                         FInfoForm->Settings().Author);
  // The version is the project's one version, from the build.
  FInfoForm->SetVersionText(QString::fromUtf8(formtexts::kInfoVersion) + QStringLiteral(QUARVEL_VERSION));
  FInfoForm->SetFormIcon(windowIcon());
}

void TForm1::CreateEngine() {
  FManage = std::make_unique<KManage>();
  // The engine runs on a thread of its own; its notifications reach the window on the window's
  // thread, in their order. Its steps come in bulk and are handed on one by one, so the window
  // hears each of them. Its finish notification is no concern of the window's, which continues
  // with a run's result once the run has ended.
  FManage->FOnProgressCount = [this](std::int64_t done, std::int64_t) {
    OnWindowThread([this, done] {
      for (; FStepsDelivered < done; ++FStepsDelivered)
        EngineProgress(FRun == TRun::Hide);
    });
  };
  // The engine tells how many steps a run sends once it knows (a hide after reading the file),
  // so the progress window closes at the last one.
  FManage->FOnProgressStart = [this](std::int64_t steps) {
    OnWindowThread([this, steps] {
      FStepsDelivered = 0;
      if (steps > 0) {
        FStatusForm->SetRange(static_cast<int>(std::min<std::int64_t>(steps, INT32_MAX)));
        return;
      }
      // Work without a count (a key derivation), perhaps after a count that ended at 100 %,
      // which hid the window: it shows again, busy. (The wizard's run shows no progress window.)
      if (FStatusForm->Running()) {
        FStatusForm->SetBusy();
        FStatusForm->show();
      }
    });
  };
  FManage->SetShowProgress(true);
  FManage->SetCancel(FCancel.get());
  // The wake-up for calls handed over is a signal: Qt makes and frees its queued event itself.
  connect(this, &TForm1::CallsHanded, this, &TForm1::TakeHanded, Qt::QueuedConnection);
}

void TForm1::OnWindowThread(std::function<void()> call, bool wait) {
  if (QThread::currentThread() == thread()) {
    call();
    return;
  }
  // The call travels in a queue of the window's own, under a standard mutex, and Qt's event queue
  // only wakes the window's thread: so everything this thread did before is ordered before the
  // call in a way that ThreadSanitizer sees (Qt's own locks are hidden from it).
  std::promise<void> done;
  std::future<void> answered;
  if (wait)
    answered = done.get_future();
  {
    const std::lock_guard lock(FHandedLock);
    FHanded.push_back({std::move(call), wait ? &done : nullptr});
  }
  emit CallsHanded();
  if (wait)
    answered.get();
}

void TForm1::TakeHanded() {
  // One at a time, so that a call that runs a dialog's loop leaves the next ones in their order.
  for (;;) {
    THanded handed;
    {
      const std::lock_guard lock(FHandedLock);
      if (FHanded.empty())
        return;
      handed = std::move(FHanded.front());
      FHanded.pop_front();
    }
    if (handed.Done != nullptr) {
      // Waited for: runs at once, and its error goes back to the waiting thread.
      try {
        handed.Call();
        handed.Done->set_value();
      } catch (...) {
        handed.Done->set_exception(std::current_exception());
      }
    } else if (FStatusForm->Asking()) {
      FHeld.push_back(std::move(handed.Call));
    } else {
      RunHanded(std::move(handed.Call));
    }
  }
}

void TForm1::RunHanded(std::function<void()> call) {
  // No error may leave an event handler: the first one is kept for the end of the work.
  try {
    call();
  } catch (...) {
    if (!FHandedError)
      FHandedError = std::current_exception();
  }
}

void TForm1::ReleaseHeld() {
  for (std::function<void()>& call : std::exchange(FHeld, {}))
    RunHanded(std::move(call));
}

class TForm1::TDisabled {
public:
  explicit TDisabled(TForm1& form) : FForm(form), FWasEnabled(form.isEnabled()) {
    if (!FWasEnabled)
      return;
    // A disabled window loses its focus; the keyboard gets it back where it was.
    QWidget* focus = QApplication::focusWidget();
    FFocus = focus != nullptr && form.isAncestorOf(focus) ? focus : nullptr;
    form.setEnabled(false);
  }
  ~TDisabled() {
    if (!FWasEnabled)
      return;
    FForm.setEnabled(true);
    if (FFocus && FFocus->isEnabled() && FFocus->isVisible())
      FFocus->setFocus();
    else if (FForm.isActiveWindow())
      FForm.setFocus();
  }
  TDisabled(const TDisabled&) = delete;
  TDisabled& operator=(const TDisabled&) = delete;

private:
  TForm1& FForm;
  const bool FWasEnabled;
  QPointer<QWidget> FFocus;
};

class TForm1::TBusyScope {
public:
  explicit TBusyScope(TForm1& form) : FForm(form), FWasBusy(form.FBusy) {
    if (!FWasBusy)
      FForm.SetBusy(true);
  }
  ~TBusyScope() {
    if (!FWasBusy)
      FForm.SetBusy(false);
  }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

private:
  TForm1& FForm;
  const bool FWasBusy;
};

template <typename TWork> std::invoke_result_t<TWork&> TForm1::OffThread(TWork work) {
  using TResult = std::invoke_result_t<TWork&>;
  Q_ASSERT(!FOffThread);
  // A request to stop belongs to the run it was made in; the last run's is heard until here
  // (HideFinished asks whether the hide was stopped as it ended).
  FCancel->Reset();
  std::packaged_task<TResult()> task(std::move(work));
  std::future<TResult> result = task.get_future();
  FOffThread = true;
  const TRunScope scope([this] { FOffThread = false; });
  const TDisabled disabled(*this);
  QEventLoop loop;
  std::thread worker([task = std::move(task), &loop]() mutable {
    task();
    // Queued behind every notification the work handed over, so they are all handled first.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  if (std::exception_ptr handed = std::exchange(FHandedError, nullptr)) {
    result.get(); // the work's own error comes first
    std::rethrow_exception(handed);
  }
  return result.get();
}

template <typename TWork> std::invoke_result_t<TWork&> TForm1::BusyOffThread(TWork work) {
  const TBusyScope busy(*this);
  const TBusyCursor cursor;
  return OffThread(std::move(work));
}

TLoadedPicture TForm1::LoadPictureFile(const std::string& path) {
  return BusyOffThread([path] { return TLoadedPicture::Load(path); });
}

// What a run took of a page's picture, and how the run ended. The run owns it meanwhile; the
// window gets it back however the run ends.
struct TForm1::TLent {
  TBitmap Pixels;
  std::optional<TLoadedPicture> File;
  std::exception_ptr Error;
};

TForm1::TLent TForm1::Lend(TBild& picture) {
  return TLent{std::exchange(picture.Bitmap, TBitmap()), std::exchange(picture.File, std::nullopt), nullptr};
}

void TForm1::TakeBack(TBild& picture, TLent lent) {
  picture.Bitmap = std::move(lent.Pixels);
  picture.File = std::move(lent.File);
  if (lent.Error)
    std::rethrow_exception(lent.Error);
}

// The engine is the run's while it runs: the window touches it again only once the run has
// ended.
struct TForm1::THide {
  KManage* Engine;
  std::string FileName;
  TLent Picture;

  TLent operator()() {
    try {
      if (Picture.File->CoefficientsCarry()) {
        Engine->HideFile(FileName, *Picture.File->Coefficients());
      } else {
        // The pixels are handed to the engine, which writes the carrier into them instead of
        // into a copy and hands it over through its finish notification, heard here alone. A
        // refused hide leaves the pixels here; one that fails later leaves none.
        const TRunScope unhooked([this] { Engine->FOnFinish = nullptr; });
        Engine->FOnFinish = [this](std::unique_ptr<TBitmap> carrier, const std::string&, const std::string&, bool) {
          Picture.Pixels = std::move(*carrier);
        };
        Engine->HideFile(FileName, std::move(Picture.Pixels));
      }
    } catch (...) {
      Picture.Error = std::current_exception();
    }
    return std::move(Picture);
  }
};

void TForm1::closeEvent(QCloseEvent* event) {
  // Not while work runs on its own thread: the window and the engine it uses must outlive it.
  if (FOffThread) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

void TForm1::ConnectHandlers() {
  Connect(ui->PageControl1, &TForm1::PageControl1Change);
  Connect(ui->Beenden1, &TForm1::Beenden1Click);
  Connect(ui->Info1, &TForm1::Info1Click);
  Connect(ui->Neu1, &TForm1::Neu1Click);
  Connect(ui->BtBildDurchsuchen, &TForm1::BtBildDurchsuchenClick);
  Connect(ui->Bildffnen1, &TForm1::Bildffnen1Click);
  Connect(ui->BtDateiDurchsuchen, &TForm1::BtDateiDurchsuchenClick);
  Connect(ui->Dateiffnen1, &TForm1::Dateiffnen1Click);
  Connect(ui->DateiBild1, &TForm1::DateiBild1Click);
  Connect(ui->BtBinklDDurchsuchen, &TForm1::BtBinklDDurchsuchenClick);
  Connect(ui->BtSDDurchsuchen, &TForm1::BtSDDurchsuchenClick);
  Connect(ui->Dateispeichernnach1, &TForm1::Dateispeichernnach1Click);
  Connect(ui->BildDatei1, &TForm1::BildDatei1Click);
}

void TForm1::AddProtectEntry() {
  // Protected hiding, an addition below the designed entries of "Aktion".
  ui->Aktion1->addSeparator();
  FProtect = ui->Aktion1->addAction(QString::fromUtf8(formtexts::kProtectEntry));
  FProtect->setObjectName(QStringLiteral("MitPasswortSchuetzen1"));
  FProtect->setCheckable(true);
  FProtect->setStatusTip(QString::fromUtf8(formtexts::kProtectTip));
  // Keyed hiding, below it.
  FKeyed = ui->Aktion1->addAction(QString::fromUtf8(formtexts::kKeyedEntry));
  FKeyed->setObjectName(QStringLiteral("UnauffaelligVerstecken1"));
  FKeyed->setCheckable(true);
  FKeyed->setStatusTip(QString::fromUtf8(formtexts::kKeyedTip));
  // One of the two password modes, or neither: checking one unchecks the other. Not as an
  // exclusive group, whose entries the menu marks only while checked: each entry shows its box,
  // so that it reads as an option that can be checked.
  for (const auto& [mode, other] : {std::pair{FProtect, FKeyed}, std::pair{FKeyed, FProtect}})
    connect(mode, &QAction::toggled, this, [this, other = other](bool checked) {
      if (checked)
        other->setChecked(false);
      Guarded([this] { CountKeyedValues(); });
      ShowCapacity();
      EndSavedMessage(0);
    });
  // A keyed carrier shows nothing: page 2 takes it only when asked to open it with a password.
  FOpenWithPassword = ui->Aktion1->addAction(QString::fromUtf8(formtexts::kOpenWithPasswordEntry));
  FOpenWithPassword->setObjectName(QStringLiteral("MitPasswortOeffnen1"));
  Connect(FOpenWithPassword, &TForm1::MitPasswortOeffnen1Click);
}

void TForm1::AddKeyboardAccess() {
  // Every action can be reached without a mouse, and the captions stay as designed: a mnemonic
  // only underlines a letter (while Alt is held), and the entries have no shortcut keys.
  const std::pair<QAction*, const char*> mnemonics[] = {{ui->Datei1->menuAction(), "&Datei"},
                                                        {ui->Aktion1->menuAction(), "&Aktion"},
                                                        {ui->Info1, "&Info"},
                                                        {ui->Bildffnen1, "&Bild öffnen"},
                                                        {ui->Dateiffnen1, "&Datei öffnen"},
                                                        {ui->Dateispeichernnach1, "Datei &speichern nach"},
                                                        {ui->Beenden1, "B&eenden"},
                                                        {ui->DateiBild1, "&Datei -> Bild"},
                                                        {ui->BildDatei1, "&Bild -> Datei"},
                                                        {FProtect, "Mit &Passwort schützen"},
                                                        {FKeyed, "&Unauffällig verstecken"},
                                                        {FOpenWithPassword, "Mit Passwort ö&ffnen..."}};
  for (const auto& [action, text] : mnemonics)
    action->setText(QString::fromUtf8(text));
  // F10 opens the menu bar, as it does in most desktops' programs.
  auto* menuKey = new QShortcut(QKeySequence(Qt::Key_F10), this);
  connect(menuKey, &QShortcut::activated, this, [this] {
    if (menuBar()->isEnabled())
      menuBar()->setActiveAction(ui->Datei1->menuAction());
  });
  // Ctrl+Tab and Ctrl+Shift+Tab turn the pages wherever the focus is in the window. The page
  // control turns them only while the focus is inside it, and at the start or after a run it is
  // often on the window itself, where the keys did nothing.
  const std::pair<QKeySequence, int> turns[] = {{QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
                                                {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1}};
  for (const auto& [keys, step] : turns) {
    auto* turn = new QShortcut(keys, this);
    connect(turn, &QShortcut::activated, this, [this, step = step] {
      const int count = ui->PageControl1->count();
      ui->PageControl1->setCurrentIndex((ui->PageControl1->currentIndex() + step + count) % count);
    });
  }
  // The path fields take the focus, so that their text can be selected and copied; they stay
  // read-only.
  for (QLineEdit* field : {ui->EdBildPfad, ui->EdDateiPfad, ui->EdBinklDPfad, ui->EdSDPfad})
    field->setFocusPolicy(Qt::StrongFocus);
}

bool TForm1::HidesWithPassword() const { return FProtect->isChecked() || FKeyed->isChecked(); }

// A measurement of what a file compresses to, on a thread of its own: it reads only the file.
// -1 when it could not be read (said as unknown; the hide will say why).
struct TForm1::TMeasure {
  std::string Path;
  std::future<std::int64_t> Stored;
  bool Done() const { return Stored.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// A measurement still running is waited for (the future's own end).
TForm1::~TForm1() = default;

void TForm1::MeasureStoredSize() {
  if (FMeasure || !FData.Chosen || FData.Measured || !HidesWithPassword())
    return; // one at a time: the next starts when this one is taken
  FMeasure = std::make_unique<TMeasure>();
  FMeasure->Path = FData.Path;
  FMeasure->Stored = std::async(std::launch::async, [path = FData.Path, extension = HiddenExtension(FData.Path)] {
    try {
      return static_cast<std::int64_t>(
          protect::PlanSeal(extension.size() <= protect::kMaxExtensionBytes ? extension : std::string(),
                            ReadWholeFile(path))
              .Content.size());
    } catch (...) {
      return std::int64_t{-1};
    }
  });
  if (FMeasureTimer == nullptr) {
    FMeasureTimer = new QTimer(this);
    FMeasureTimer->setInterval(20);
    // Taken only between runs, as every handler: a run may hold the page's picture meanwhile.
    connect(FMeasureTimer, &QTimer::timeout, this, [this] { Guarded([this] { TakeStoredSize(); }); });
  }
  FMeasureTimer->start();
}

void TForm1::TakeStoredSize() {
  if (!FMeasure || !FMeasure->Done())
    return;
  FMeasureTimer->stop();
  const std::unique_ptr<TMeasure> measure = std::move(FMeasure);
  const std::int64_t stored = measure->Stored.get();
  // A file chosen meanwhile is measured next.
  if (FData.Chosen && FData.Path == measure->Path) {
    FData.Stored = stored;
    FData.Measured = true;
  }
  ShowCapacity();
}

void TForm1::FitTexts() {
  // The design's places and widths were made for a narrow bitmap font. With the desktop's font
  // at the same point size, a text may need more room: labels, buttons and status panels grow
  // to their text, and each path field gives way so its button keeps its place.
  const struct {
    QLabel* Label;
    QLineEdit* Edit;
    QPushButton* Button;
  } strips[] = {{ui->LbBildPfad, ui->EdBildPfad, ui->BtBildDurchsuchen},
                {ui->LbDateiPfad, ui->EdDateiPfad, ui->BtDateiDurchsuchen},
                {ui->LbBinklDPfad, ui->EdBinklDPfad, ui->BtBinklDDurchsuchen},
                {ui->LbSDPfad, ui->EdSDPfad, ui->BtSDDurchsuchen}};
  // All path fields start at the same place, behind the widest label.
  int fieldsLeft = 0;
  for (const auto& strip : strips)
    fieldsLeft = std::max({fieldsLeft, strip.Edit->x(), strip.Label->x() + strip.Label->sizeHint().width() + 4});
  for (const auto& strip : strips) {
    const QRect label = strip.Label->geometry();
    const int labelWidth = strip.Label->sizeHint().width();
    strip.Label->setGeometry(label.x(), label.y(), labelWidth,
                             std::max(label.height(), strip.Label->sizeHint().height()));
    // A wider button grows to the left, so it still ends where the design has it end.
    QRect button = strip.Button->geometry();
    const int right = button.right();
    button.setWidth(std::max(button.width(), strip.Button->sizeHint().width()));
    button.moveRight(right);
    strip.Button->setGeometry(button);
    QRect edit = strip.Edit->geometry();
    const int editLeft = fieldsLeft;
    const int editHeight = std::max(edit.height(), strip.Edit->sizeHint().height());
    strip.Edit->setGeometry(editLeft, edit.y() + (edit.height() - editHeight) / 2, button.x() - 5 - editLeft,
                            editHeight);
  }
  for (int page = 0; page < 2; ++page) {
    for (int index = 0; index < 7; ++index) {
      QLabel* panel = Panel(page, index);
      const int width = std::max(panel->minimumWidth(), panel->sizeHint().width() + 2);
      panel->setFixedWidth(width);
    }
  }
  // A status bar is as high as the design has it, or as its panels need with the desktop's font,
  // so that their frames show whole between the margins.
  for (QFrame* bar : {ui->StatusBarDzuB, ui->StatusBarBzuD}) {
    const QMargins margins = bar->layout()->contentsMargins();
    bar->setFixedHeight(std::max(bar->minimumHeight(),
                                 bar->layout()->itemAt(0)->sizeHint().height() + margins.top() + margins.bottom()));
  }
}

void TForm1::Connect(QObject* sender, void (TForm1::*handler)()) {
  auto run = [this, handler] { Guarded([this, handler] { (this->*handler)(); }); };
  if (auto* action = qobject_cast<QAction*>(sender))
    connect(action, &QAction::triggered, this, run);
  else if (auto* button = qobject_cast<QPushButton*>(sender))
    connect(button, &QPushButton::clicked, this, run);
  else if (auto* tabs = qobject_cast<QTabWidget*>(sender))
    connect(tabs, &QTabWidget::currentChanged, this, run);
}

void TForm1::Guarded(const std::function<void()>& handler) {
  // While work runs on its own thread, no handler starts a second one.
  if (FOffThread)
    return;
  try {
    handler();
  } catch (const EQuarvelError& error) {
    // A run the user stopped ends without a word.
    if (error.Kind() != TErrorKind::Cancelled)
      FDialogs.ShowException(this, Text(error.what()));
  } catch (const std::bad_alloc&) {
    FDialogs.ShowException(this, Text(EOutOfMemory().what()));
  } catch (const std::exception& error) {
    FDialogs.ShowException(this, Text(error.what()));
  }
}

QLabel* TForm1::Panel(int page, int index) const {
  const std::array<QLabel*, 7> dzub{ui->StatusBarDzuBPanel0, ui->StatusBarDzuBPanel1, ui->StatusBarDzuBPanel2,
                                    ui->StatusBarDzuBPanel3, ui->StatusBarDzuBPanel4, ui->StatusBarDzuBPanel5,
                                    ui->StatusBarDzuBPanel6};
  const std::array<QLabel*, 7> bzud{ui->StatusBarBzuDPanel0, ui->StatusBarBzuDPanel1, ui->StatusBarBzuDPanel2,
                                    ui->StatusBarBzuDPanel3, ui->StatusBarBzuDPanel4, ui->StatusBarBzuDPanel5,
                                    ui->StatusBarBzuDPanel6};
  return (page == 0 ? dzub : bzud)[static_cast<std::size_t>(index)];
}

void TForm1::PageControl1Change() {
  const bool first = ui->PageControl1->currentIndex() == 0;
  ui->Bildffnen1->setEnabled(first);
  ui->Dateiffnen1->setEnabled(first);
  ui->Dateispeichernnach1->setEnabled(!first);
  ui->DateiBild1->setEnabled(first);
  ui->BildDatei1->setEnabled(!first);
  // The password modes say how page 1 hides; on page 2 they would do nothing.
  if (FOpenWithPassword != nullptr) {
    FOpenWithPassword->setEnabled(!first);
    FProtect->setEnabled(first);
    FKeyed->setEnabled(first);
  }
}

void TForm1::Beenden1Click() { close(); }

void TForm1::Info1Click() {
  // Over the middle of the main window, wherever that is now; halves are truncated. A window
  // gets its frame only once it is shown, so it is shown first and then placed by its outer size.
  FInfoForm->show();
  const QRect main = frameGeometry();
  const QRect info = FInfoForm->frameGeometry();
  FInfoForm->move(main.left() + main.width() / 2 - info.width() / 2,
                  main.top() + main.height() / 2 - info.height() / 2);
  KeepOnScreen(*FInfoForm);
  FInfoForm->raise();
  FInfoForm->activateWindow();
}

void TForm1::Neu1Click() {
  if (PfadDlg == nullptr)
    return;
  TPfadDlg& dialog = *PfadDlg;
  bool fileChosen = false;
  bool pictureChosen = false;
  std::string filePath, picturePath;

  dialog.SetFilter(kAllFilter);
  dialog.Prepare(QString::fromUtf8(formtexts::kWizardFileHint), QString::fromUtf8(formtexts::kWizardFileCaption));
  if (dialog.ShowModal() == TPfadDlg::mrOk) {
    filePath = dialog.GetPath();
    AcceptDataFile(filePath, TFileStream(filePath, TFileMode::fmOpenRead).Size());
    fileChosen = true;
  }

  dialog.SetFilter(PictureOpenFilter());
  dialog.Prepare(QString::fromUtf8(formtexts::kWizardPictureHint), QString::fromUtf8(formtexts::kWizardPictureCaption));
  while (!pictureChosen && fileChosen) {
    if (dialog.ShowModal() != TPfadDlg::mrOk)
      break;
    picturePath = dialog.GetPath();
    std::int64_t size = -1;
    if (!CheckInput(picturePath, false, size))
      continue; // the same question again
    AcceptPicture(picturePath, size);
    pictureChosen = true;
  }
  QCoreApplication::processEvents();
  if (!fileChosen || !pictureChosen)
    return;
  if (HidesWithPassword() && !ChooseHidePassword())
    return;

  // The wizard's own entry and the two browse buttons stay disabled until the carrier is saved;
  // the window as a whole while the hide runs.
  EnableBrowsing(false);
  {
    const TRunScope scope([this] {
      FRun = TRun::None;
      EnableBrowsing(true);
      FManage->SetPassword(nullptr);
    });
    FRun = TRun::Hide;
    ShowSaved(0, {});
    StartClocks();
    HideFinished(OffThread(HideCall()));
  }
  const std::uint32_t endTicks = GetTickCount();
  // The wizard's duration includes the save dialog.
  ui->StatusBarDzuBPanel5->setText(QString::number(ElapsedTicks(FStartTicks, endTicks)));
  ui->EdDateiPfad->setText(FileNameText(filePath));
  ui->EdBildPfad->setText(FileNameText(picturePath));
}

std::uint32_t TForm1::ElapsedTicks(std::uint32_t StartTicks, std::uint32_t EndTicks) {
  // Unsigned arithmetic is the difference modulo 2^32, also across a wrap of the counter.
  return EndTicks - StartTicks;
}

std::optional<TPictureCheck> TForm1::CheckPicture(const std::string& FileName) {
  TPictureCheck check = CheckPictureFile(FileName);
  if (!check.Refusal.empty()) {
    FDialogs.ErrorMessage(this, Text(check.Refusal));
    return std::nullopt;
  }
  return check;
}

bool TForm1::CheckInput(const std::string& FileName, bool IsDataFile, std::int64_t& Size) {
  if (!IsDataFile) {
    const std::optional<TPictureCheck> check = CheckPicture(FileName);
    if (!check)
      return false;
    Size = check->FileSize;
    // 8.2 times the file, rounded up, in 64 bits. A protected or keyed file is judged by the
    // engine with its sealed size, which compression may make far smaller than the file.
    if (!HidesWithPassword() && FData.Chosen && (41 * FData.Size + 4) / 5 > check->PictureBytes) {
      FDialogs.ErrorMessage(this, QString::fromUtf8(formtexts::kPictureTooSmallForFile));
      return false;
    }
    return true;
  }
  {
    TFileStream in(FileName, TFileMode::fmOpenRead);
    Size = in.Size();
  }
  if (!HidesWithPassword() && FPicture.Loaded && (41 * Size + 4) / 5 > FPicture.PictureBytes) {
    FDialogs.ErrorMessage(this, QString::fromUtf8(formtexts::kFileTooLargeForPicture));
    return false;
  }
  return true;
}

std::string TForm1::DialogFolder(const char* folderKey, const std::string& fallbackFolder) const {
  const std::string folder = FileNameBytes(FSettings->value(QString::fromUtf8(folderKey)).toString());
  return folder.empty() ? fallbackFolder : folder;
}

std::optional<std::string> TForm1::AskOpen(const std::string& filter, const char* folderKey) {
  ODDatei.Filter = filter;
  ODDatei.FileName = FLastChoice[folderKey];
  const auto name = AskFile(ODDatei, false, folderKey);
  if (name)
    FLastChoice[folderKey] = *name;
  return name;
}

std::optional<std::string> TForm1::AskFile(TFileDialog& dialog, bool save, const char* folderKey,
                                           const std::string& fallbackFolder) {
  const std::string folder = DialogFolder(folderKey, fallbackFolder);
  dialog.Folder = folder;
  // The name last chosen is proposed again where it lies in that folder; a bare name is proposed
  // in the folder.
  if (!folder.empty() && !dialog.FileName.empty()) {
    const std::string nameFolder = FolderOf(dialog.FileName);
    if (nameFolder == folder)
      dialog.FileName = ExtractFileName(dialog.FileName);
    else if (!nameFolder.empty())
      dialog.FileName.clear();
  }
  const auto name = save ? FDialogs.Save(this, dialog) : FDialogs.Open(this, dialog);
  if (name && !FolderOf(*name).empty())
    FSettings->setValue(QString::fromUtf8(folderKey), FileNameText(FolderOf(*name)));
  return name;
}

void TForm1::CountKeyedValues() {
  if (!FPicture.Loaded || !FKeyed->isChecked() || FPicture.KeyedValues)
    return;
  FPicture.KeyedRefusal.clear();
  if (!FPicture.File || !FPicture.File->HasCoefficients()) {
    FPicture.KeyedValues = KeyedValues(FPicture.Layout);
    return;
  }
  // A photo's coefficients are read only for the keyed mode, which hides in them, and off the
  // window's thread, as its pixels were; the photo is the counting's meanwhile. Counted once per
  // picture. Coefficients that cannot be read leave the photo a picture for the other modes.
  struct TCounted {
    TLent Photo;
    std::uint64_t Values = 0;
    std::string Refusal;
  };
  TCounted counted = BusyOffThread([photo = Lend(FPicture)]() mutable {
    TCounted result;
    result.Photo = std::move(photo);
    try {
      result.Values = KeyedValues(*result.Photo.File->Coefficients());
    } catch (const ECapacityError& error) {
      if (error.Kind() != TErrorKind::KeyedUnsupported)
        result.Photo.Error = std::current_exception();
      result.Refusal = error.what();
    } catch (...) {
      result.Photo.Error = std::current_exception();
    }
    return result;
  });
  TakeBack(FPicture, std::move(counted.Photo));
  FPicture.KeyedValues = counted.Values;
  FPicture.KeyedRefusal = counted.Refusal;
}

void TForm1::AcceptPicture(const std::string& path, std::int64_t size) {
  // Loaded aside first: a picture the reader refuses changes nothing.
  TLoadedPicture picture = LoadPictureFile(path);
  FPicture.Path = path;
  FPicture.Size = size;
  ui->StatusBarDzuBPanel3->setText(QString::number(size));
  FPicture.Bitmap = picture.TakePixels();
  // The rule of 8.2 judges a file's bytes, and of a compressed picture its pixel rows'.
  FPicture.PictureBytes = static_cast<std::int64_t>(FPicture.Bitmap.FileSize());
  FPicture.File = std::move(picture);
  FPicture.Loaded = true;
  FPicture.Layout = FPicture.Bitmap.Layout();
  FPicture.KeyedValues.reset();
  CountKeyedValues();
  // As page 2 lets go of page 1's pixels, page 1 lets go of page 2's: the window holds one
  // picture; an extraction reads page 2's again.
  FCarrier.Bitmap = TBitmap();
  ShowCapacity();
  EndSavedMessage(0);
}

void TForm1::AcceptDataFile(const std::string& path, std::int64_t size) {
  FData.Path = path;
  FData.Size = size;
  FData.Stored = -1;
  FData.Measured = false;
  ui->StatusBarDzuBPanel1->setText(QString::number(size));
  FData.Chosen = true;
  ShowCapacity();
  EndSavedMessage(0);
}

void TForm1::LoadPicture() {
  if (const auto name = AskOpen(PictureOpenFilter(), kPictureFolder))
    UsePicture(*name);
}

void TForm1::LoadDataFile() {
  if (const auto name = AskOpen(kAllFilter, kDataFolder))
    UseDataFile(*name);
}

void TForm1::UsePicture(const std::string& path) {
  std::int64_t size = -1;
  if (!CheckInput(path, false, size))
    return;
  AcceptPicture(path, size);
  ui->EdBildPfad->setText(FileNameText(path));
  ShowPreview(*ui->ImBild, FPicture);
}

void TForm1::UseDataFile(const std::string& path) {
  std::int64_t size = -1;
  if (!CheckInput(path, true, size))
    return;
  AcceptDataFile(path, size);
  ui->EdDateiPfad->setText(FileNameText(path));
}

std::size_t TForm1::ExtensionBytes() const {
  return FData.Chosen ? HiddenExtension(FData.Path).size() : std::size_t{kExtensionFieldBytes};
}

std::int64_t TForm1::KeyedCapacity() const {
  return CapacitiesOf(FPicture.Layout, FPicture.KeyedValues.value_or(0), ExtensionBytes()).Keyed;
}

void TForm1::ShowCapacity() {
  QLabel* panel = ui->StatusBarDzuBPanel6;
  if (!FPicture.Loaded) {
    ShowInPanel(panel, QString());
    panel->setToolTip(QString());
    return;
  }
  MeasureStoredSize();
  const bool keyed = FKeyed->isChecked();
  const bool sealed = FProtect->isChecked();
  const std::size_t extension = ExtensionBytes();
  const TCapacities capacities = CapacitiesOf(FPicture.Layout, FPicture.KeyedValues.value_or(0), extension);
  const std::int64_t capacity = capacities.Plain;
  const std::int64_t protectedCapacity = capacities.Protected;
  const std::int64_t keyedCapacity = capacities.Keyed;
  QString text, tip;
  if (keyed) {
    text = QString::fromUtf8(formtexts::kCapacityKeyedPanel).arg(keyedCapacity);
    tip = FPicture.KeyedRefusal.empty()
              ? QString::fromUtf8(formtexts::kCapacityKeyedTip).arg(keyedCapacity).arg(extension)
              : Text(FPicture.KeyedRefusal);
  } else {
    text = sealed ? QString::fromUtf8(formtexts::kCapacityProtectedPanel).arg(protectedCapacity)
                  : QString::fromUtf8(formtexts::kCapacityPanel).arg(capacity);
    tip = QString::fromUtf8(formtexts::kCapacityTip).arg(capacity).arg(protectedCapacity);
  }
  if (FData.Chosen) {
    // With a password the file is judged by what it compresses to once that is measured; until
    // then by its size, which compression only makes less: a file that does not fit that way
    // may still fit.
    const TSchemeKind scheme = keyed ? TSchemeKind::Keyed : sealed ? TSchemeKind::Protected : TSchemeKind::Plain;
    const TFill fill = FillOf(capacities, scheme, FData.Size,
                              FData.Measured ? std::optional<std::int64_t>(FData.Stored) : std::nullopt, extension);
    const std::int64_t room = fill.Room;
    const std::int64_t needed = fill.Needed;
    const bool known = fill.Known;
    tip += QLatin1Char(' ') + QString::fromUtf8(formtexts::kFillTip).arg(needed);
    if (needed <= room)
      text = QString::fromUtf8(formtexts::kFillPanel)
                 .arg(room == 0 ? 100 : static_cast<int>((needed * 100 + room - 1) / room));
    else if (known)
      text = QString::fromUtf8(formtexts::kTooFullPanel);
    else {
      text = QString::fromUtf8(formtexts::kMayFitPanel);
      tip += QLatin1Char(' ') + QString::fromUtf8(formtexts::kMayFitTip);
    }
  }
  ShowInPanel(panel, text);
  panel->setToolTip(tip);
}

// A run disables the browse buttons (the wizard's run only those).
bool TForm1::Running() const { return FBusy || !ui->BtBildDurchsuchen->isEnabled(); }

TForm1::TDropArea TForm1::DropAreaAt(const QPoint& position) const {
  if (ui->PageControl1->currentIndex() != 0)
    return TDropArea::Carrier;
  const QRect dataArea(ui->GroupDateiPfad->mapTo(this, QPoint(0, 0)), ui->GroupDateiPfad->size());
  return dataArea.contains(position) ? TDropArea::DataFile : TDropArea::Picture;
}

void TForm1::MarkDropArea(QGroupBox* area) {
  if (area == FMarkedDropArea)
    return;
  FMarkedDropArea = area;
  // The area that would take the file is framed while a file is dragged over it: by a frame laid
  // over it, which neither moves its contents nor restyles its labels, and lets the drop through.
  if (FDropFrame == nullptr) {
    FDropFrame = new QFrame(this);
    FDropFrame->setObjectName(QStringLiteral("DropFrame"));
    FDropFrame->setAttribute(Qt::WA_TransparentForMouseEvents);
    FDropFrame->setFrameStyle(QFrame::Box | QFrame::Plain);
    FDropFrame->setLineWidth(2);
    QPalette palette = FDropFrame->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Highlight));
    FDropFrame->setPalette(palette);
  }
  if (area == nullptr) {
    FDropFrame->hide();
    return;
  }
  FDropFrame->setGeometry(QRect(area->mapTo(this, QPoint(0, 0)), area->size()));
  FDropFrame->raise();
  FDropFrame->show();
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (Running() || !event->mimeData()->hasUrls())
    return;
  event->acceptProposedAction();
  dragMoveEvent(event);
}

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
  if (Running())
    return;
  event->acceptProposedAction();
  switch (DropAreaAt(event->position().toPoint())) {
  case TDropArea::Picture: MarkDropArea(ui->GroupBildPfad); break;
  case TDropArea::DataFile: MarkDropArea(ui->GroupDateiPfad); break;
  case TDropArea::Carrier: MarkDropArea(ui->GroupBinklDPfad); break;
  }
}

void TForm1::dragLeaveEvent(QDragLeaveEvent*) { MarkDropArea(nullptr); }

void TForm1::dropEvent(QDropEvent* event) {
  MarkDropArea(nullptr);
  if (Running())
    return;
  const QList<QUrl> urls = event->mimeData()->urls();
  event->acceptProposedAction();
  const TDropArea area = DropAreaAt(event->position().toPoint());
  Guarded([&] {
    if (urls.size() != 1 || !urls.constFirst().isLocalFile()) {
      FDialogs.ErrorMessage(this, QString::fromUtf8(formtexts::kDropOneFile));
      return;
    }
    const std::string path = FileNameBytes(urls.constFirst().toLocalFile());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      FDialogs.ErrorMessage(this, QString::fromUtf8(formtexts::kDropFolder));
      return;
    }
    switch (area) {
    case TDropArea::Picture: UsePicture(path); break;
    case TDropArea::DataFile: UseDataFile(path); break;
    case TDropArea::Carrier: UseCarrier(path); break;
    }
  });
}

void TForm1::EnableBrowsing(bool enabled) {
  ui->Neu1->setEnabled(enabled);
  ui->BtBildDurchsuchen->setEnabled(enabled);
  ui->BtDateiDurchsuchen->setEnabled(enabled);
}

void TForm1::SetBusy(bool busy) {
  FBusy = busy;
  if (busy) {
    FBusyDisabled = std::make_unique<TDisabled>(*this);
    EnableBrowsing(false);
  } else {
    EnableBrowsing(true);
    FBusyDisabled.reset();
  }
}

void TForm1::DateiBild1Click() {
  if (!FData.Chosen || !FPicture.Loaded)
    return;
  if (HidesWithPassword() && !ChooseHidePassword())
    return;
  RestorePicture();
  // Busy until the carrier is saved; the progress window has done its work before the save
  // dialog.
  const TBusyScope busy(*this);
  HideFinished(RunAction(TRun::Hide, HideCall()));
}

TForm1::THide TForm1::HideCall() {
  const bool keyed = FKeyed->isChecked();
  FManage->SetKeyed(keyed);
  // Keyed, a JPEG photo stays a JPEG: its coefficients carry the file, changed in place, and the
  // carrier saved is the photo with them.
  FPicture.File->SetKeyed(keyed);
  return THide{FManage.get(), FData.Path, Lend(FPicture)};
}

class TForm1::TStoppableRun {
public:
  explicit TStoppableRun(TForm1& form) : FForm(form) {
    FForm.FStatusForm->StartRun([&form = FForm] { form.FCancel->Request(); }, [&form = FForm] { form.ReleaseHeld(); });
  }
  ~TStoppableRun() { FForm.FStatusForm->EndRun(); }
  TStoppableRun(const TStoppableRun&) = delete;
  TStoppableRun& operator=(const TStoppableRun&) = delete;

private:
  TForm1& FForm;
};

template <typename TWork> std::invoke_result_t<TWork&> TForm1::RunAction(TRun run, TWork engineCall) {
  const TStoppableRun stoppable(*this);
  FStatusForm->show();
  const TBusyScope busy(*this);
  // A protected run first derives its key, about a second without a progress step.
  SetWaitCursor(true);
  const TRunScope scope([this] {
    FRun = TRun::None;
    SetWaitCursor(false);
    FStatusForm->hide();
    FManage->SetPassword(nullptr);
  });
  FRun = run;
  ShowSaved(run == TRun::Hide ? 0 : 1, {});
  StartClocks();
  return OffThread(std::move(engineCall));
}

void TForm1::StartClocks() {
  FStepsDelivered = 0;
  FEventClock.start();
  FLastEvents = 0;
  FStepsSinceClock = 0;
  FStartTicks = GetTickCount();
}

void TForm1::EngineProgress(bool) {
  // Reading the clock costs more than a step; look at it only every few steps. While the engine
  // works on its own thread the window's loop runs anyway, and handling events here would let
  // the finish notification, queued behind this bulk of steps, in before the rest of them.
  if (!FOffThread && ++FStepsSinceClock >= kStepsPerClockLook) {
    FStepsSinceClock = 0;
    if (FEventClock.isValid() && FEventClock.elapsed() - FLastEvents >= kEventIntervalMs) {
      QCoreApplication::processEvents();
      FLastEvents = FEventClock.elapsed();
    }
  }
  FStatusForm->StepProgress();
}

void TForm1::HideFinished(TLent hidden) {
  // The picture comes back: with the carrier's pixels, as it was when the hide was refused, or
  // without pixels when it failed later (a hide reads the picture again then).
  TakeBack(FPicture, std::move(hidden));
  // Stopped while its last step was done: nothing was written yet, and nothing will be; a photo's
  // coefficients carry the file now, so its pixels go too and the next hide reads both again.
  if (FCancel->Requested()) {
    FPicture.Bitmap = TBitmap();
    throw ECancelled();
  }
  ui->StatusBarDzuBPanel5->setText(QString::number(ElapsedTicks(FStartTicks, GetTickCount())));
  ShowPreview(*ui->ImBild, FPicture);
  SaveCarrier();
}

void TForm1::SaveCarrier() {
  // The picture's own format; a JPEG photo's carrier is a PNG.
  const TPictureFormat& format = FPicture.File->CarrierFormat();
  const std::string own(format.Extension);
  SDDatei.Filter = FPicture.File->CarrierFilter();
  // A name typed without extension becomes a picture that page 2 accepts.
  SDDatei.DefaultExt = own;
  // The picture's name with a number, free in the folder the dialog opens in: never the picture
  // itself, and no other purpose's name.
  const std::string folder = DialogFolder(kCarrierSaveFolder, FolderOf(FPicture.Path));
  std::string base = ExtractFileName(FPicture.Path);
  base = base.substr(0, base.size() - ExtractFileExt(base).size());
  const std::string pictureExt = ExtractFileExt(FPicture.Path);
  const std::string extension = pictureExt.empty() || NamesOtherFormat(format, FPicture.Path) ? "." + own : pictureExt;
  for (int number = 1;; ++number) {
    SDDatei.FileName = base + "-" + std::to_string(number) + extension;
    struct stat st {};
    if (folder.empty() || ::lstat((folder + "/" + SDDatei.FileName).c_str(), &st) != 0)
      break;
  }
  for (;;) {
    const auto name = AskFile(SDDatei, true, kCarrierSaveFolder, FolderOf(FPicture.Path));
    if (!name)
      return;
    // The carrier keeps its picture's format; a name that promises another one is asked again,
    // and one that promises a JPEG is told why that would lose the file (unless the photo itself
    // carries).
    const TCarrierName verdict = JudgeCarrierName(*name, *FPicture.File);
    if (verdict == TCarrierName::Lossy) {
      FDialogs.ErrorMessage(this, Text(CarrierNameRefusal(format, *name)));
      continue;
    }
    if (verdict == TCarrierName::OtherFormat) {
      FDialogs.ErrorMessage(this, QString::fromUtf8(formtexts::kKeepPictureFormat).arg(QString::fromStdString(own)));
      continue;
    }
    SaveWithProgress(*name);
    ShowSaved(0, *name);
    // Parts of the picture that would be false beside the changed pixels were left out of it.
    if (const std::string notice = FPicture.File->CarrierNotice(); !notice.empty())
      FDialogs.ShowMessage(this, Text(notice));
    return;
  }
}

void TForm1::SaveWithProgress(const std::string& name) {
  FStatusForm->SetRange(kPercent);
  FStatusForm->show();
  // Afterwards the gauge stands at 0 again, as after every run.
  const TRunScope scope([this] {
    FStatusForm->SetRange(kPercent);
    FStatusForm->hide();
  });
  const TStoppableRun stoppable(*this);
  // How far the gauge has come: handed on to the window's thread and read and written only there.
  auto shown = std::make_shared<int>(0);
  // Each report goes on to the window's thread as the engine's notifications do.
  const std::function<void(std::uint64_t, std::uint64_t)> report = [this, shown](std::uint64_t done,
                                                                                 std::uint64_t total) {
    if (total == 0) {
      OnWindowThread([this] { FStatusForm->SetBusy(); }, false);
      return;
    }
    // Not the last step: at 100 % the window would hide itself before the file is in place.
    const int upTo = std::min(static_cast<int>(done * kPercent / total), kPercent - 1);
    OnWindowThread(
        [this, shown, upTo] {
          if (FStatusForm->Gauge()->Busy()) { // a count after work without one starts at 0
            FStatusForm->SetRange(kPercent);
            *shown = 0;
          }
          for (; *shown < upTo; ++*shown)
            FStatusForm->StepProgress();
        },
        false);
  };
  TLent saved = BusyOffThread([picture = Lend(FPicture), name, report, cancel = FCancel]() mutable {
    try {
      picture.File->SaveCarrier(name, picture.Pixels, [&](std::uint64_t done, std::uint64_t total) {
        // Each report is a step at which "Abbrechen" stops the save; the file is not written then.
        cancel->Check();
        report(done, total);
      });
    } catch (...) {
      picture.Error = std::current_exception();
    }
    return std::move(picture);
  });
  TakeBack(FPicture, std::move(saved));
}

void TForm1::ExtractionFinished() {
  ui->StatusBarBzuDPanel5->setText(QString::number(ElapsedTicks(FStartTicks, GetTickCount())));
}

void TForm1::BtBinklDDurchsuchenClick() {
  if (const auto name = AskOpen(PictureOpenFilter(), kCarrierFolder))
    UseCarrier(*name);
}

void TForm1::MitPasswortOeffnen1Click() {
  if (const auto name = AskOpen(PictureOpenFilter(), kCarrierFolder))
    UseCarrier(*name, true);
}

void TForm1::UseCarrier(const std::string& path, bool withPassword) {
  const std::optional<TPictureCheck> check = CheckPicture(path);
  if (!check)
    return;
  const std::int64_t size = check->FileSize;
  // Page 1 keeps only its preview meanwhile, so that the window holds one picture, not two; a
  // hide reads the page-1 picture again.
  FPicture.Bitmap = TBitmap();
  // The picture is judged before it replaces the shown one: the extraction always works on
  // the picture the page shows.
  TLoadedPicture picture = LoadPictureFile(path);
  TBitmap bitmap = picture.TakePixels();
  // Opened with a password, the picture may carry a keyed file, which no header shows: what it
  // carries is known once the password opened it.
  THeaderInfo header;
  if (withPassword) {
    FCarrierProtected = true;
  } else {
    header = FManage->ReadHeader(bitmap);
    // Its size must be a number the picture can hold; empty texts (fields of pad characters
    // only) are a header like any other.
    if (!header.Accepted) {
      FDialogs.ShowMessage(this, Text(picture.Format().NothingHidden));
      return;
    }
    FCarrierProtected = CarriesProtectedFile(bitmap);
  }
  ui->StatusBarBzuDPanel1->setText(Text(header.Extension));
  ui->StatusBarBzuDPanel3->setText(Text(header.SizeText));
  ShowInPanel(ui->StatusBarBzuDPanel6, withPassword        ? QString::fromUtf8(formtexts::kWithPasswordPanel)
                                       : FCarrierProtected ? QString::fromUtf8(formtexts::kProtectedPanel)
                                                           : QString());
  FCarrier.Path = path;
  FCarrier.Size = size;
  FCarrier.Bitmap = std::move(bitmap);
  // A JPEG photo's coefficients, where a keyed file lies.
  FCarrier.File = std::move(picture);
  FCarrier.Loaded = true;
  FCarrierExtension = header.Extension;
  // A target chosen for an earlier picture was chosen for its file, not for this one's: it is
  // forgotten (one chosen before any picture stays, as the design has it). A target an earlier
  // extraction asked for, and its duration, were that run's.
  if (FSaveTarget.Chosen && !FSaveTargetCarrier.empty() && FSaveTargetCarrier != path) {
    FSaveTarget = TDatei{};
    FSaveTargetCarrier.clear();
  }
  if (!FSaveTarget.Chosen)
    ui->EdSDPfad->clear();
  ui->StatusBarBzuDPanel5->clear();
  ui->EdBinklDPfad->setText(FileNameText(path));
  ShowPreview(*ui->ImBinklD, FCarrier);
  EndSavedMessage(1);
}

void TForm1::OfferHiddenExtension() {
  if (!FCarrier.Loaded) {
    SDDatei.DefaultExt.clear();
    return;
  }
  // The carrier's name with the hidden type, under a filter for that type: with the type as the
  // dialog's suffix, it asks about the name the extraction really writes. A protected file's own
  // type is known only once it is open.
  const std::string type = FCarrierProtected ? std::string() : BytesToFileNameText(FCarrierExtension);
  std::string base = ExtractFileName(FCarrier.Path);
  base = base.substr(0, base.size() - ExtractFileExt(base).size());
  SDDatei.DefaultExt = type;
  SDDatei.Filter =
      type.empty() ? kAllFilter : QString::fromUtf8(formtexts::kHiddenTypeFilter).arg(FileNameText(type)).toStdString();
  SDDatei.FileName = type.empty() ? base : base + "." + type;
}

std::optional<std::string> TForm1::AskTarget() {
  OfferHiddenExtension();
  return AskFile(SDDatei, true, kTargetFolder, FolderOf(FCarrier.Path));
}

void TForm1::BtSDDurchsuchenClick() {
  const auto name = AskTarget();
  if (!name)
    return;
  ui->EdSDPfad->setText(FileNameText(*name));
  FSaveTarget.Path = *name;
  FSaveTarget.Chosen = true;
  FSaveTargetCarrier = FCarrier.Loaded ? FCarrier.Path : std::string();
}

void TForm1::BildDatei1Click() {
  if (!FCarrier.Loaded)
    return;
  std::string target;
  if (FSaveTarget.Chosen) {
    target = FSaveTarget.Path;
  } else {
    const auto name = AskTarget();
    if (!name)
      return;
    target = *name;
    ui->EdSDPfad->setText(FileNameText(target));
  }
  // A dialog asked about the name it returned; the engine may add the hidden extension to it
  // (a target chosen before the picture, or typed with another extension). A file under that
  // name is not replaced without asking, and it is the name the status bar reports. A protected
  // file's name is known only once it is open: the engine tells it before it creates anything.
  struct TDeclined {};
  auto mayWrite = [this, &target](const std::string& name) {
    struct stat st {};
    return name == target || ::lstat(name.c_str(), &st) != 0 ||
           FDialogs.Question(this, QString::fromUtf8(formtexts::kReplaceQuestion).arg(FileNameText(name)));
  };
  std::string written = ExtractTargetName(target, FCarrierExtension);
  if (!FCarrierProtected && !mayWrite(written))
    return;
  THeaderCheck check;
  std::optional<std::pair<std::string, std::string>> opened; // the original type and size
  if (FCarrierProtected)
    // Heard on the engine's thread; asked on the window's, and the answer waited for.
    check = [&](const std::string& extension, const std::string& sizeText, const std::string& name) {
      OnWindowThread(
          [&] {
            if (!mayWrite(name))
              throw TDeclined{};
            written = name;
            opened.emplace(extension, sizeText);
          },
          true);
    };
  // A wrong password is said, and asked again; nothing was written.
  for (;;) {
    if (FCarrierProtected && !ChoosePassword(false))
      return;
    try {
      RestoreCarrier();
      TLent carrier = RunAction(TRun::Extract, [engine = FManage.get(), target, check, withPassword = FCarrierProtected,
                                                carrier = Lend(FCarrier)]() mutable {
        try {
          // Only a password finds a file in a photo's coefficients.
          if (const TCoefficients* photo = withPassword && carrier.File ? carrier.File->Coefficients() : nullptr)
            engine->ExtractFile(target, carrier.Pixels, *photo, check);
          else
            engine->ExtractFile(target, carrier.Pixels, check);
        } catch (...) {
          carrier.Error = std::current_exception();
        }
        return std::move(carrier);
      });
      TakeBack(FCarrier, std::move(carrier));
      ExtractionFinished();
      // Once the password opened it, the status bar says what the file really is.
      if (opened) {
        ui->StatusBarBzuDPanel1->setText(Text(opened->first));
        ui->StatusBarBzuDPanel3->setText(Text(opened->second));
      }
      ShowSaved(1, written);
      return;
    } catch (const TDeclined&) {
      return;
    } catch (const protect::EProtectionError& error) {
      if (!FCarrierProtected || error.Kind() != TErrorKind::WrongPassword)
        throw;
      FDialogs.ErrorMessage(this, Text(error.what()));
    }
  }
}

void TForm1::RestoreCarrier() {
  if (!FCarrier.Bitmap.Empty())
    return;
  TLoadedPicture picture = LoadPictureFile(FCarrier.Path);
  FCarrier.Bitmap = picture.TakePixels();
  FCarrier.File = std::move(picture);
}

void TForm1::RestorePicture() {
  if (!FPicture.Bitmap.Empty())
    return;
  TLoadedPicture picture = LoadPictureFile(FPicture.Path);
  FPicture.Bitmap = picture.TakePixels();
  FPicture.File = std::move(picture);
}

bool TForm1::ChoosePassword(bool twice) {
  FManage->SetPassword(nullptr);
  // A hide says what its mode does; keyed, that the carrier shows nothing and how much it holds.
  const QString about = !twice                ? QString::fromUtf8(formtexts::kPasswordAboutExtract)
                        : FKeyed->isChecked() ? QString::fromUtf8(formtexts::kPasswordAboutKeyed).arg(KeyedCapacity())
                                              : QString::fromUtf8(formtexts::kPasswordAboutHide);
  std::shared_ptr<const protect::TSecret> password = FDialogs.Password(this, twice, about);
  if (!password)
    return false;
  FManage->SetPassword(std::move(password));
  return true;
}

bool TForm1::ChooseHidePassword() {
  if (FKeyed->isChecked() && FData.Chosen) {
    // A measurement under way ends first; it takes a moment against the key derivation's second.
    if (FMeasure && FMeasure->Path == FData.Path)
      FMeasure->Stored.wait();
    TakeStoredSize();
    CountKeyedValues();
    if (!FPicture.KeyedRefusal.empty()) {
      FDialogs.ErrorMessage(this, Text(FPicture.KeyedRefusal));
      return false;
    }
    if (FData.Measured && FData.Stored >= 0) {
      try {
        CheckKeyedFits(static_cast<std::uint64_t>(FData.Stored), FPicture.KeyedValues.value_or(0),
                       HiddenExtension(FData.Path).size());
      } catch (const ECapacityError& error) {
        FDialogs.ErrorMessage(this, Text(error.what()));
        return false;
      }
    }
  }
  return ChoosePassword(true);
}

void TForm1::SetWaitCursor(bool on) {
  if (on == FWaitCursor)
    return;
  FWaitCursor = on;
  if (on)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

void TForm1::ShowSaved(int page, const std::string& path) {
  TRoom& room = FRooms[static_cast<std::size_t>(page)];
  room.Saved = path.empty() ? QString() : QString::fromUtf8(formtexts::kSavedStatus).arg(FileNameText(path));
  // At the window's usual width the room after the panels is too narrow to read a path in: the
  // message has the whole status bar until the page's next choice or run, as the latest news of
  // the page; the panels keep their values and come back then.
  room.Across = !path.empty();
  ShowRoom(page);
}

void TForm1::EndSavedMessage(int page) {
  FRooms[static_cast<std::size_t>(page)].Across = false;
  ShowRoom(page);
}

void TForm1::ShowRoom(int page) {
  const TRoom& room = FRooms[static_cast<std::size_t>(page)];
  const bool tip = !FStatusTip.isEmpty() && page == ui->PageControl1->currentIndex();
  (page == 0 ? ui->StatusBarDzuBMeldung : ui->StatusBarBzuDMeldung)->SetFullText(tip ? FStatusTip : room.Saved);
  CoverPanels(page, tip || room.Across);
}

bool TForm1::event(QEvent* event) {
  // A menu entry's status tip, while the pointer or the keyboard is on it: the window has no
  // status bar of Qt's, it has a page's.
  if (event->type() == QEvent::StatusTip) {
    FStatusTip = static_cast<QStatusTipEvent*>(event)->tip();
    ShowRoom(ui->PageControl1->currentIndex());
    return true;
  }
  return QMainWindow::event(event);
}

void TForm1::CoverPanels(int page, bool covered) {
  for (int index = 0; index < 7; ++index)
    Panel(page, index)->setVisible(!covered);
  // The message takes the room at once, not with the next pass of the event loop.
  if (QLayout* layout = Panel(page, 0)->parentWidget()->layout())
    layout->activate();
}

void TForm1::ShowPreview(TImage& image, const TBild& picture) {
  image.SetPicture(picture.Bitmap, picture.File ? picture.File->Orientation() : kExifAsStored);
}

void TForm1::ShowInPanel(QLabel* panel, const QString& text) {
  panel->setText(text);
  // The panels were sized to their design texts; one that says more grows.
  panel->setFixedWidth(std::max(panel->width(), panel->sizeHint().width() + 2));
}

} // namespace quarvel
