// TFormularInfo: the Info window: name, version, description, a donation request with its
// button, and the logo that leads to the program's web page.
#pragma once

#include "Dialogs.h"

#include <QLabel>
#include <QMap>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>

namespace Ui {
class TFormularInfo;
}

namespace quarvel {

// A picture that can be clicked.
class TClickLabel : public QLabel {
  Q_OBJECT
public:
  using QLabel::QLabel;
signals:
  void clicked();

protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Reachable with the keyboard too: Return, Enter or Space click it.
  void keyPressEvent(QKeyEvent* event) override;
};

// The addresses and the author line, settings of the build.
struct TInfoSettings {
  QString HomepageUrl;
  QString DonationUrl;
  QString Author;
  // The host name of the web page, shown after "Quelle: " and in the donation request.
  QString HomepageHost() const;
};

// The settings this program was built with.
TInfoSettings BuiltInfoSettings();

// The donation page address: the page with its query keys; the purpose text is form-encoded
// (spaces as "+", everything but ASCII letters and digits percent-encoded from UTF-8).
QString DonationAddress(const QString& page, const QString& recipient, const QString& purpose);
QString FormEncode(const QString& text);

class TFormularInfo : public QWidget {
  Q_OBJECT
public:
  TFormularInfo(IDialogs& dialogs, TInfoSettings settings, QWidget* parent = nullptr);
  ~TFormularInfo() override;

  void SetProgramName(const QString& text);
  void AddDonationTarget(const QString& text);
  void SetInfoText(const QString& text);
  void SetVersionText(const QString& text);
  void SetFormIcon(const QIcon& icon);

  void Button1Click();
  void ImPicClick();
  void BtCloseClick();

  const TInfoSettings& Settings() const { return FSettings; }
  Ui::TFormularInfo& Design() const { return *ui; }
  // How addresses reach the browser; Qt's desktop services unless a test puts its own.
  std::function<bool(const QUrl&)> OpenUrl;

private:
  void Open(const QString& address);
  void FitTexts();

  std::unique_ptr<Ui::TFormularInfo> ui;
  IDialogs& FDialogs;
  TInfoSettings FSettings;
  QMap<QWidget*, int> FDesignHeights;
};

} // namespace quarvel
