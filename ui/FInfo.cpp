#include "FInfo.h"

#include "FormTexts.h"

#include "QuarvelConfig.h"
#include "ui_FInfo.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>

namespace quarvel {

void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
  QLabel::mouseReleaseEvent(event);
}

void TClickLabel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    emit clicked();
    return;
  }
  QLabel::keyPressEvent(event);
}

namespace {

// The pictures are drawn on a plain background whose colour is that of their bottom-left
// pixel; it is made transparent so they sit on the window's own background.
QPixmap KeyedOut(const QString& resource) {
  QImage image(resource);
  if (image.isNull())
    return {};
  image = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb background = image.pixel(0, image.height() - 1);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (line[x] == background)
        line[x] = qRgba(0, 0, 0, 0);
    }
  }
  return QPixmap::fromImage(image);
}

} // namespace

QString TInfoSettings::HomepageHost() const { return QUrl(HomepageUrl).host(); }

QString FormEncode(const QString& text) {
  QString out;
  for (const char c : text.toUtf8()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ')
      out += QLatin1Char('+');
    else if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
      out += QLatin1Char(static_cast<char>(byte));
    else
      out += QStringLiteral("%%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
  }
  return out;
}

QString DonationAddress(const QString& page, const QString& recipient, const QString& purpose) {
  return page + QStringLiteral("?cmd=_donations&business=") + FormEncode(recipient) +
         QStringLiteral("&lc=DE&item_name=") + FormEncode(purpose) + QStringLiteral("&currency_code=EUR");
}

TInfoSettings BuiltInfoSettings() {
  return {QStringLiteral(QUARVEL_HOMEPAGE_URL),
          DonationAddress(QStringLiteral(QUARVEL_DONATION_PAGE), QStringLiteral(QUARVEL_DONATION_RECIPIENT),
                          QString::fromUtf8(formtexts::kDonationPurpose)),
          QStringLiteral(QUARVEL_AUTHOR)};
}

TFormularInfo::TFormularInfo(IDialogs& dialogs, TInfoSettings settings, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), ui(std::make_unique<Ui::TFormularInfo>()),
      FDialogs(dialogs), FSettings(std::move(settings)) {
  ui->setupUi(this);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  move(788, 309);
  OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  for (QWidget* w : {static_cast<QWidget*>(ui->LInfo), static_cast<QWidget*>(ui->Label1)})
    FDesignHeights[w] = w->height();
  // The logo is drawn at the size of its place, its proportions kept.
  const QPixmap logo = KeyedOut(QStringLiteral(":/logo.bmp"));
  if (!logo.isNull())
    ui->ImPic->setPixmap(logo.scaled(ui->ImPic->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  ui->Button1->setIcon(QIcon(KeyedOut(QStringLiteral(":/donate.bmp"))));
  connect(ui->Button1, &QToolButton::clicked, this, &TFormularInfo::Button1Click);
  // Escape closes the window, as it closes a dialog.
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);
  connect(ui->ImPic, &TClickLabel::clicked, this, &TFormularInfo::ImPicClick);
  // Both pictures say what they are to a screen reader and can be reached with Tab.
  ui->Button1->setAccessibleName(QString::fromUtf8(formtexts::kDonateName));
  ui->Button1->setFocusPolicy(Qt::StrongFocus);
  ui->ImPic->setAccessibleName(QString::fromUtf8(formtexts::kLogoName));
  ui->ImPic->setFocusPolicy(Qt::StrongFocus);
  connect(ui->BtClose, &QPushButton::clicked, this, &TFormularInfo::BtCloseClick);
}

TFormularInfo::~TFormularInfo() = default;

void TFormularInfo::SetProgramName(const QString& text) { ui->LName->setText(text); }

void TFormularInfo::AddDonationTarget(const QString& text) {
  ui->Label1->setText(ui->Label1->text() + QLatin1Char(' ') + text + QLatin1Char('!'));
  FitTexts();
}

void TFormularInfo::SetInfoText(const QString& text) {
  ui->LInfo->setText(text);
  FitTexts();
}

void TFormularInfo::SetVersionText(const QString& text) {
  ui->LVersion->setText(text);
  ui->LVersion->adjustSize();
}

void TFormularInfo::SetFormIcon(const QIcon& icon) { setWindowIcon(icon); }

void TFormularInfo::FitTexts() {
  // The wrapped texts take more lines in the desktop's font than in the design's: their
  // labels grow downwards, the donation button and the logo move below them, and the window
  // grows with them, so nothing is cut off.
  for (auto it = FDesignHeights.cbegin(); it != FDesignHeights.cend(); ++it) {
    auto* label = static_cast<QLabel*>(it.key());
    label->resize(label->width(), std::max(it.value(), label->heightForWidth(label->width())));
  }
  ui->Button1->move(ui->Button1->x(), std::max(96, ui->Label1->geometry().bottom() + 5));
  ui->ImPic->move(ui->ImPic->x(), std::max(112, ui->LInfo->geometry().bottom() + 7));
  const int bottom = std::max({ui->Button1->geometry().bottom(), ui->ImPic->geometry().bottom(), 168});
  ui->BtClose->move(ui->BtClose->x(), bottom - ui->BtClose->height() + 1);
  resize(width(), std::max(179, bottom + 11));
}

void TFormularInfo::Open(const QString& address) {
  if (!OpenUrl(QUrl(address)))
    FDialogs.ShowMessage(this, QString::fromUtf8(formtexts::kHomepageFailed));
}

void TFormularInfo::Button1Click() { Open(FSettings.DonationUrl); }

void TFormularInfo::ImPicClick() { Open(FSettings.HomepageUrl); }

void TFormularInfo::BtCloseClick() { close(); }

} // namespace quarvel
