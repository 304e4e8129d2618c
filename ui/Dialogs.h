// The seam between the windows and everything modal that asks the user: file dialogs and
// message boxes. The program uses Qt's; tests answer them.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace quarvel {

namespace protect {
class TSecret;
}

// A file dialog as the window keeps it between uses: the filter it offers, in the stored form
// "Bitmap (*.bmp)|*.bmp" (pairs of description and pattern; empty for none), and the name last
// chosen.
struct TFileDialog {
  std::string Filter;
  std::string FileName;
  // Added to a name typed without extension ("bmp", no dot), so that the dialog asks about the
  // name that will really be written before it replaces a file; empty for none.
  std::string DefaultExt;
  // The folder the dialog opens in (bytes of the file-name encoding); empty: where FileName is,
  // or the toolkit's choice. A FileName without a folder is then proposed in it.
  std::string Folder;
};

class IDialogs {
public:
  virtual ~IDialogs() = default;
  // The chosen file name (bytes of the file-name encoding), or nothing when cancelled.
  virtual std::optional<std::string> Open(QWidget* parent, TFileDialog& dialog) = 0;
  // As Open; the toolkit asks before an existing file is replaced.
  virtual std::optional<std::string> Save(QWidget* parent, TFileDialog& dialog) = 0;
  // A refusal: caption "Fehler", error icon, one "OK" button.
  virtual void ErrorMessage(QWidget* parent, const QString& text) = 0;
  // A plain message: the program title as caption, no icon, one "OK" button.
  virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
  // An error that ended a handler: the program title, an error icon and the error's message.
  virtual void ShowException(QWidget* parent, const QString& text) = 0;
  // A question: the program title, a question icon, "Ja" and "Nein"; true for "Ja".
  virtual bool Question(QWidget* parent, const QString& text) = 0;
  // A password, asked in masked fields (twice for a hide) below `about`, which says what it is
  // for; nothing when cancelled.
  virtual std::shared_ptr<const protect::TSecret> Password(QWidget* parent, bool twice, const QString& about) = 0;
};

// Qt's dialogs and message boxes.
class TQtDialogs : public IDialogs {
public:
  std::optional<std::string> Open(QWidget* parent, TFileDialog& dialog) override;
  std::optional<std::string> Save(QWidget* parent, TFileDialog& dialog) override;
  void ErrorMessage(QWidget* parent, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& text) override;
  void ShowException(QWidget* parent, const QString& text) override;
  bool Question(QWidget* parent, const QString& text) override;
  std::shared_ptr<const protect::TSecret> Password(QWidget* parent, bool twice, const QString& about) override;
};

// "Bitmap (*.bmp)|*.bmp" in Qt's form, several pairs joined by ";;". Each entry is the text
// the user reads followed by the patterns Qt matches: "Bitmap (*.bmp) (*.bmp)". The dialogs hide
// the second part, so the user reads the stored description. The patterns are the stored ones
// but for "*.*", which means every file where it comes from and only names with a dot here: it
// becomes "*".
QString QtFilter(const std::string& filter);

// Moves a top-level window into the available area of its screen where it does not fit there
// (a designed position on a small or scaled screen), now and each time it is shown; a window
// that fits stays where it is.
void KeepOnScreen(QWidget& window);

} // namespace quarvel
