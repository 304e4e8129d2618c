#include "ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextDocument>
#include <algorithm>

namespace quarvel {

TElidedLabel::TElidedLabel(QWidget* parent) : QLabel(parent) {
  // A file name is never markup: "<b>.png" is shown as it is written.
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

void TElidedLabel::SetFullText(const QString& text) {
  FFullText = text;
  // A tool tip guesses whether its text is markup; one that looks like it is given as plain text
  // made into markup, so it still reads as written.
  setToolTip(Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpacePre) : text);
  Elide();
}

QSize TElidedLabel::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

QSize TElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void TElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void TElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
    Elide();
}

void TElidedLabel::Elide() {
  // The room for the text: inside the frame, less the margin on either side and an indent.
  const int room = std::max(0, contentsRect().width() - 2 * margin() - std::max(0, indent()));
  const QString shown = fontMetrics().elidedText(FFullText, Qt::ElideMiddle, room);
  if (shown != text())
    setText(shown);
}

} // namespace quarvel
