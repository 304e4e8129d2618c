// TElidedLabel: a one-line label for a text that may be longer than its room, such as a path.
// It shows the text shortened in the middle ("Gespeichert: /home/…/traeger.png"), so that both
// the start and the file's own name stay readable, shortened anew whenever its width changes;
// the whole text is its tool tip. It asks for no width of its own: however long the text, it
// never widens the window, and it takes the room its layout gives it.
#pragma once

#include <QLabel>
#include <QString>

namespace quarvel {

class TElidedLabel : public QLabel {
  Q_OBJECT
public:
  explicit TElidedLabel(QWidget* parent = nullptr);

  // The text as it should read; empty clears the label and its tool tip.
  void SetFullText(const QString& text);
  const QString& FullText() const { return FFullText; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void Elide();

  QString FFullText;
};

} // namespace quarvel
