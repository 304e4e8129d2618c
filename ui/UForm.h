// TForm1: the main window.
//
//   Project1 ──creates──> TForm1 ──owns──> KManage (engine), TFormStatus (progress window),
//            │                             TFormularInfo (Info), the page-1 and page-2 pictures
//            └──creates──> PfadDlg (path dialog, used by the hidden wizard Neu1Click)
//   every file dialog and message box goes through IDialogs (the seam tests answer)
//   page 1 "Datei -> Bild": LoadPicture / LoadDataFile ─> CheckInput; DateiBild1Click ─> HideFile
//   page 2 "Bild -> Datei": BtBinklDDurchsuchenClick ─> ReadHeader; BildDatei1Click ─> ExtractFile
//   "Aktion" / "Mit Passwort schützen" (an addition to the design): the hides ask for a password,
//   page 2 asks for it when its picture carries a protected file; "Unauffällig verstecken": the
//   hides ask for one and hide keyed; "Mit Passwort öffnen...": page 2 takes a picture that shows
//   no file and asks for the password to extract
//   engine ──EngineProgress──> TFormStatus::StepProgress;  after each run, with its result:
//          DateiBild1Click / Neu1Click ─> HideFinished (save dialog); BildDatei1Click ─> ExtractionFinished
//   work off the window's thread (OffThread) takes values and gives back a result; the window is
//   disabled meanwhile and continues once the work has ended
//   a saved carrier (SaveCarrier) and an extracted file are named in the page's status bar (ShowSaved)
//
// Every handler runs on the one user-interface thread. An error that leaves a handler is shown
// by the application's error display (a message box) and the program goes on.
#pragma once

#include "Bitmap.h"
#include "Dialogs.h"
#include "Picture.h"
#include "UKManage.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace Ui {
class TForm1;
}

class QAction;
class QFrame;
class QGroupBox;
class QLabel;
class QSettings;
class QTimer;

namespace quarvel {

class TFormStatus;
class TFormularInfo;
class TImage;

// A picture chosen by the user: its pixels, kept apart from what else its file holds.
struct TBild {
  std::string Path;
  std::int64_t Size = -1;
  TBitmap Bitmap; // may be released while the picture stays chosen (read again from Path)
  bool Loaded = false;
  TBitmapLayout Layout; // its size, kept while the pixels are released
  // The values a keyed hide changes (three a pixel, or a JPEG photo's carrying coefficients),
  // counted once the keyed mode is chosen; nothing before. A photo whose coefficients cannot be
  // read has none, and KeyedRefusal says why.
  std::optional<std::uint64_t> KeyedValues;
  std::string KeyedRefusal;
  // The size the rule of 8.2 judges: the file's, or a PNG's pixel rows uncompressed.
  std::int64_t PictureBytes = -1;
  // The rest of the picture (a PNG's chunks, the format, a JPEG photo's coefficients), written
  // again with the pixels; for a JPEG photo hidden in keyed, the carrier itself.
  std::optional<TLoadedPicture> File;
};

// A file chosen by the user.
struct TDatei {
  std::string Path;
  std::int64_t Size = -1;
  bool Chosen = false;
  // For the password modes: the bytes its content takes sealed (compressed when smaller), once
  // measured; -1 before, or when it could not be read.
  std::int64_t Stored = -1;
  bool Measured = false;
};

class TForm1 : public QMainWindow {
  Q_OBJECT
public:
  // The window uses `dialogs` for every file dialog and message box; it must outlive it. The
  // folders the dialogs were last used in are kept in `settings` (the user's configuration when
  // none is given).
  explicit TForm1(IDialogs& dialogs, QWidget* parent = nullptr, QSettings* settings = nullptr);
  ~TForm1() override;

  // Handlers, connected explicitly to their controls and menu entries.
  void PageControl1Change();
  void Beenden1Click();
  void Info1Click();
  void Neu1Click();
  void BtBildDurchsuchenClick() { LoadPicture(); }
  void Bildffnen1Click() { LoadPicture(); }
  void BtDateiDurchsuchenClick() { LoadDataFile(); }
  void Dateiffnen1Click() { LoadDataFile(); }
  void DateiBild1Click();
  void BtBinklDDurchsuchenClick();
  void BtSDDurchsuchenClick();
  void Dateispeichernnach1Click() { BtSDDurchsuchenClick(); }
  void BildDatei1Click();

  void LoadPicture();
  void LoadDataFile();
  // The one test of a chosen picture (IsDataFile false) or file to hide; a refusal is shown in
  // the error dialog and gives false. Size receives the file's size once it was opened.
  bool CheckInput(const std::string& FileName, bool IsDataFile, std::int64_t& Size);
  // The part of it that a picture on either page passes: its format and kind. Page 1's rule of
  // 8.2 judges a picture against the file to hide, which page 2 has nothing to do with. A
  // refusal is shown and gives nothing.
  std::optional<TPictureCheck> CheckPicture(const std::string& FileName);
  static std::uint32_t ElapsedTicks(std::uint32_t StartTicks, std::uint32_t EndTicks);

  void EngineProgress(bool Hiding);
  // An extraction's end: its duration.
  void ExtractionFinished();

  // Read access for the tests and the benchmark.
  Ui::TForm1& Design() const { return *ui; }
  TFormStatus& StatusForm() const { return *FStatusForm; }
  TFormularInfo& InfoForm() const { return *FInfoForm; }
  const TBild& Picture() const { return FPicture; }
  const TBild& Carrier() const { return FCarrier; }
  const TDatei& Data() const { return FData; }
  const TDatei& SaveTarget() const { return FSaveTarget; }
  bool Busy() const { return FBusy; }
  QLabel* Panel(int page, int index) const;
  // The "Aktion" menu's entries "Mit Passwort schützen", "Unauffällig verstecken" and "Mit
  // Passwort öffnen...".
  QAction* ProtectAction() const { return FProtect; }
  QAction* KeyedAction() const { return FKeyed; }
  QAction* OpenWithPasswordAction() const { return FOpenWithPassword; }
  // "Mit Passwort öffnen...": a page-2 picture whose header says nothing, taken for an extraction
  // with a password.
  void MitPasswortOeffnen1Click();
  // Where a file dropped at `position` (in the window's coordinates) goes.
  enum class TDropArea { Picture, DataFile, Carrier };
  TDropArea DropAreaAt(const QPoint& position) const;

signals:
  // Work off the window's thread handed calls over (OnWindowThread); connected to TakeHanded.
  void CallsHanded();

protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

private:
  // The steps of creating the window.
  void CreateInfoForm();
  void CreateEngine();
  void ConnectHandlers();
  void AddProtectEntry();
  void AddKeyboardAccess();
  void FitTexts();
  void Connect(QObject* sender, void (TForm1::*handler)());
  void Guarded(const std::function<void()>& handler);
  // Runs `work` on a thread of its own and gives back what it returns, while this thread goes on
  // handling events: the window repaints and answers the window manager, and the progress
  // window's "Abbrechen" works. `work` has all it needs as its own values (copies, or what the
  // window gives up for the run and gets back in the result), never the window: the window is
  // disabled as a whole meanwhile, so that no handler or timer of it starts, and it continues
  // with the result once the work has ended. Returns when the work is done and everything it
  // handed to this thread was handled; an error of either is raised here. Runs do not nest:
  // what follows a run (a save dialog, the save) comes after it.
  template <typename TWork> std::invoke_result_t<TWork&> OffThread(TWork work);
  // The same with the busy state and pointer, for a picture read or written.
  template <typename TWork> std::invoke_result_t<TWork&> BusyOffThread(TWork work);
  // Hands `call` to the window's thread: at once when on it, else after everything handed over
  // before; with `wait`, the caller waits for it and gets its error.
  void OnWindowThread(std::function<void()> call, bool wait = false);
  // Runs a call handed over; its first error is kept for the end of the work. While the progress
  // window asks whether to stop the run, calls are held (a finished hide would open its save
  // dialog over the question) and run, in their order, once it is answered.
  void RunHanded(std::function<void()> call);
  void ReleaseHeld();
  // Runs the calls handed over, in their order.
  void TakeHanded();
  TLoadedPicture LoadPictureFile(const std::string& path);
  // A page's picture as a run takes it, given back when the run ends (TLent).
  struct TLent;
  TLent Lend(TBild& picture);
  // Takes the picture back and raises the error that ended the run, if any.
  static void TakeBack(TBild& picture, TLent lent);
  // The engine's hide of the chosen file in page 1's picture, as the mode says: in its pixels, or
  // in a JPEG photo's coefficients when keyed; as work for OffThread, which gives the picture
  // back, the pixels the carrier's.
  struct THide;
  THide HideCall();
  // The hide's result back in the window: the page-1 picture, its preview, the duration, then the
  // save dialog.
  void HideFinished(TLent hidden);
  void SetBusy(bool busy);
  // The window disabled as a whole until the scope ends, the keyboard focus given back then.
  class TDisabled;
  // The busy state until the scope ends, unless it was busy before.
  class TBusyScope;
  // Runs one engine call as the actions do: the progress window (its range comes from the
  // engine) and the busy state, both ended however the call ends. The progress window stays open
  // while the call runs and offers to stop it.
  enum class TRun { None, Hide, Extract };
  template <typename TWork> std::invoke_result_t<TWork&> RunAction(TRun run, TWork engineCall);
  // The progress window held open for a run that "Abbrechen" stops, until the scope ends.
  class TStoppableRun;
  void StartClocks();
  // A file dialog that opens in the folder it was last used in (`folderKey` in the settings;
  // `fallbackFolder` the first time) and remembers the folder of the chosen name.
  std::optional<std::string> AskFile(TFileDialog& dialog, bool save, const char* folderKey,
                                     const std::string& fallbackFolder = std::string());
  std::string DialogFolder(const char* folderKey, const std::string& fallbackFolder) const;
  // The shared open dialog for one purpose (`folderKey`): it proposes that purpose's last choice
  // or nothing, never another purpose's file.
  std::optional<std::string> AskOpen(const std::string& filter, const char* folderKey);
  // A picture, a file to hide or a page-2 picture, chosen by a dialog or dropped: checked, then
  // taken as "Durchsuchen" takes it.
  void UsePicture(const std::string& path);
  void UseDataFile(const std::string& path);
  void UseCarrier(const std::string& path, bool withPassword = false);
  // Whether a hide asks for a password: protected or keyed.
  bool HidesWithPassword() const;
  // How much the page-1 picture holds, and how full the chosen file makes it.
  // Counts the picture's keyed values when the keyed mode is chosen and they are not yet counted.
  void CountKeyedValues();
  void ShowCapacity();
  // The bytes the hidden extension takes: the chosen file's, or the most there may be before one
  // is chosen.
  std::size_t ExtensionBytes() const;
  // How many bytes of the chosen file the page-1 picture holds keyed (without compression).
  std::int64_t KeyedCapacity() const;
  // With a password mode checked, what the chosen file compresses to is measured on a thread of
  // its own, and the panel says so once known.
  void MeasureStoredSize();
  void TakeStoredSize();
  bool Running() const;
  void MarkDropArea(QGroupBox* area);
  // The page-1 picture for a hide: read again from its file if it was released meanwhile.
  void RestorePicture();
  // The same for page 2's picture, released when page 1 took one.
  void RestoreCarrier();
  // Saves the page-1 picture in its own format under a name the save dialog gives.
  void SaveCarrier();
  // Page 2's save dialog, proposing the carrier's name with the hidden type.
  void OfferHiddenExtension();
  std::optional<std::string> AskTarget();
  // A chosen picture (loaded aside, so that one the reader refuses changes nothing) and a chosen
  // file to hide become page 1's, with their sizes in the status bar.
  void AcceptPicture(const std::string& path, std::int64_t size);
  void AcceptDataFile(const std::string& path, std::int64_t size);
  // The wizard's entry and the two browse buttons, which a run disables.
  void EnableBrowsing(bool enabled);
  // Asks for the password of a protected run and hands it to the engine; false when cancelled.
  bool ChoosePassword(bool twice);
  // The same for a hide, after the refusal the file and the picture alone cause: a keyed file
  // that does not fit, as what it compresses to was measured, is refused before any password.
  bool ChooseHidePassword();
  void SetWaitCursor(bool on);
  void ShowInPanel(QLabel* panel, const QString& text);
  // A page's preview of its picture, turned as the picture's EXIF says (its pixels stay as stored).
  void ShowPreview(TImage& image, const TBild& picture);
  // The room after a page's status panels says which file its last run wrote ("Gespeichert:
  // ..."), first across the whole bar; an empty path clears it when a run starts, so it never
  // names an older file as the latest.
  void ShowSaved(int page, const std::string& path);
  // The page's next choice gives the panels back; the message keeps the room after them.
  void EndSavedMessage(int page);
  // Shows what the room of a page says: a menu entry's status tip across the current page's bar,
  // else the saved message.
  void ShowRoom(int page);
  // Writes the page-1 carrier off the window's thread, the progress window's gauge following.
  void SaveWithProgress(const std::string& name);
  // Hides a page's seven panels for the message, or shows them again.
  void CoverPanels(int page, bool covered);

  std::unique_ptr<Ui::TForm1> ui;
  IDialogs& FDialogs;
  TFileDialog ODDatei;
  TFileDialog SDDatei;

  std::uint32_t FStartTicks = 0;
  TBild FPicture;
  TBild FCarrier;
  TDatei FData;
  TDatei FSaveTarget;
  std::string FSaveTargetCarrier;                 // the page-2 picture shown when the target was chosen, if any
  std::map<std::string, std::string> FLastChoice; // by purpose (the dialog's folder key)
  std::unique_ptr<TFormStatus> FStatusForm;
  std::unique_ptr<TFormularInfo> FInfoForm;
  std::string FCarrierExtension;  // the hidden extension of the accepted page-2 picture
  bool FCarrierProtected = false; // the accepted page-2 picture carries a protected file
  TRun FRun = TRun::None;         // the engine run in progress
  QAction* FProtect = nullptr;
  QAction* FKeyed = nullptr;
  QAction* FOpenWithPassword = nullptr;
  bool FWaitCursor = false;
  std::unique_ptr<QSettings> FOwnSettings;
  QSettings* FSettings = nullptr;
  QGroupBox* FMarkedDropArea = nullptr;
  QFrame* FDropFrame = nullptr; // the frame over the area a dragged file would go to
  std::unique_ptr<KManage> FManage;
  // Asked by "Abbrechen" (or Escape's question) in the progress window; heard by the work off the
  // window's thread, which ends with ECancelled at its next step. Shared with that work; each run
  // starts with no request.
  const std::shared_ptr<TCancel> FCancel = std::make_shared<TCancel>();
  struct TMeasure;
  std::unique_ptr<TMeasure> FMeasure; // the measurement running, if any
  QTimer* FMeasureTimer = nullptr;
  // What the room after a page's panels says when no status tip is shown, and whether it has
  // the whole bar.
  struct TRoom {
    QString Saved;
    bool Across = false;
  };
  std::array<TRoom, 2> FRooms;
  QString FStatusTip; // of the menu entry the pointer or the keyboard is on

  bool FBusy = false;
  std::unique_ptr<TDisabled> FBusyDisabled;
  bool FOffThread = false; // work of the window's runs on a thread of its own
  // Calls handed to the window's thread and not yet taken; a waited-for call's waiting thread hears
  // of its end through Done.
  struct THanded {
    std::function<void()> Call;
    std::promise<void>* Done = nullptr;
  };
  std::mutex FHandedLock;
  std::deque<THanded> FHanded;
  std::exception_ptr FHandedError;          // the first error of a call handed to the window's thread
  std::vector<std::function<void()>> FHeld; // handed over while the stop question was open
  std::int64_t FStepsDelivered = 0;         // progress steps of the run handed to EngineProgress
  QElapsedTimer FEventClock;                // paces the event processing during a run
  qint64 FLastEvents = 0;
  int FStepsSinceClock = 0;
};

} // namespace quarvel
