#include "PasswortDlg.h"

#include "FormTexts.h"
#include "Texts.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quarvel {

namespace {

// Passwords that are tried first, in German and English, and anything shorter than this.
constexpr int kShortPassword = 8;
constexpr const char* kCommonPasswords[] = {
    "123456",   "1234567",  "12345678",  "123456789",    "1234567890", "111111",   "000000",     "abc123",
    "passwort", "password", "passwort1", "password1",    "qwertz",     "qwerty",   "qwertzuiop", "hallo",
    "hallo123", "geheim",   "schatz",    "ichliebedich", "iloveyou",   "letmein",  "fussball",   "sommer",
    "admin",    "test",     "master",    "dragon",       "monkey",     "sunshine", "willkommen", "welcome"};

bool IsWeak(const QString& password) {
  if (password.size() < kShortPassword)
    return true;
  const QString lower = password.toLower();
  for (const char* common : kCommonPasswords)
    if (lower == QLatin1String(common))
      return true;
  return false;
}

// "Passwort anzeigen" is for checking what was typed: the fields show this many characters of
// average width ("0", the unit "ch" of style sheets) before they scroll.
constexpr int kShownCharacters = 30;

QLineEdit* PasswordField(QWidget* parent, const char* label) {
  auto* field = new QLineEdit(parent);
  field->setEchoMode(QLineEdit::Password);
  field->setAccessibleName(QString::fromUtf8(label));
  // A field's own size hint is its frame and margins around room for 17 "x".
  const QFontMetrics metrics(field->font());
  field->setMinimumWidth(field->sizeHint().width() - metrics.horizontalAdvance(QString(17, QLatin1Char('x'))) +
                         metrics.horizontalAdvance(QString(kShownCharacters, QLatin1Char('0'))));
  return field;
}

} // namespace

TPasswortDlg::TPasswortDlg(QWidget* parent, bool twice, const QString& about) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(formtexts::kPasswordCaption));
  // Above the Info window, as every dialog of the program.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  auto* layout = new QVBoxLayout(this);
  // The dialog takes the size its content needs, and grows when the hint below the fields gets a
  // line: a dialog of the size it opened with would squeeze the text above them.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  FAbout = new QLabel(about, this);
  FAbout->setWordWrap(true);
  // Wide enough that the title bar shows the whole caption beside its buttons.
  FAbout->setMinimumWidth(QFontMetrics(font()).horizontalAdvance(windowTitle() + QStringLiteral(" — Quarvel")) + 160);
  layout->addWidget(FAbout);
  auto* fields = new QFormLayout;
  FFirst = PasswordField(this, formtexts::kPasswordLabel);
  fields->addRow(QString::fromUtf8(formtexts::kPasswordLabel), FFirst);
  if (twice) {
    FSecond = PasswordField(this, formtexts::kPasswordAgainLabel);
    fields->addRow(QString::fromUtf8(formtexts::kPasswordAgainLabel), FSecond);
  }
  layout->addLayout(fields);
  FShow = new QCheckBox(QString::fromUtf8(formtexts::kShowPassword), this);
  layout->addWidget(FShow);
  connect(FShow, &QCheckBox::toggled, this, [this](bool shown) {
    for (QLineEdit* field : {FFirst, FSecond})
      if (field != nullptr)
        field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
  });
  FHint = new QLabel(this);
  FHint->setWordWrap(true);
  layout->addWidget(FHint);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  FOk = buttons->button(QDialogButtonBox::Ok);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(FFirst, &QLineEdit::textChanged, this, [this] { Judge(); });
  if (FSecond != nullptr)
    connect(FSecond, &QLineEdit::textChanged, this, [this] { Judge(); });
  Judge();
}

TPasswortDlg::~TPasswortDlg() { Clear(); }

void TPasswortDlg::Judge() {
  const bool typed = !FFirst->text().isEmpty();
  const bool agree = FSecond == nullptr || FSecond->text() == FFirst->text();
  // The limit counts bytes of the password as it is used: its UTF-8, composed (NFC).
  const bool tooLong =
      static_cast<std::size_t>(FFirst->text().normalized(QString::NormalizationForm_C).toUtf8().size()) >
      protect::kMaxPasswordBytes;
  FOk->setEnabled(typed && agree && !tooLong);
  // Said only once the second field holds as much as the first: not while it is being typed.
  const bool differ = FSecond != nullptr && !agree && FSecond->text().size() >= FFirst->text().size();
  // For a hide, a password that is easy to guess is said once it could be taken.
  const bool weak = FSecond != nullptr && typed && agree && !tooLong && IsWeak(FFirst->text());
  FHint->setText(tooLong ? QString::fromUtf8(
                               texts::FormatText(texts::kPasswordTooLong, {std::to_string(protect::kMaxPasswordBytes)}))
                 : differ ? QString::fromUtf8(formtexts::kPasswordsDiffer)
                 : weak   ? QString::fromUtf8(formtexts::kWeakPassword)
                          : QString());
}

std::shared_ptr<const protect::TSecret> TPasswortDlg::TakePassword() {
  // The UTF-8 made here is ours to wipe, also when the password is refused. What Qt keeps is
  // not: the field's own text (text() shares it; wiping through it would write into the field
  // behind Qt's back), what the field keeps to undo an edit, and the copies that Judge() and
  // IsWeak() made of the text while it was typed. Qt frees them without wiping.
  QByteArray utf8 = FFirst->text().toUtf8();
  const protect::TWipeGuard wiped(utf8.data(), static_cast<std::size_t>(utf8.size()));
  auto secret = std::make_shared<const protect::TSecret>(
      protect::PasswordFromText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
  Clear();
  return secret;
}

void TPasswortDlg::Clear() {
  // Emptying the fields is what Qt allows (TakePassword says what it keeps).
  FFirst->clear();
  if (FSecond != nullptr)
    FSecond->clear();
}

} // namespace quarvel
