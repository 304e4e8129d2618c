// TImage: a picture preview. The picture is centred; one larger than the area is scaled down
// with its aspect ratio kept, a smaller one is shown at its own size, never enlarged.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace quarvel {

class TBitmap;

class TImage : public QWidget {
  Q_OBJECT
public:
  explicit TImage(QWidget* parent = nullptr);

  void SetPicture(const TBitmap& bitmap);
  void Clear();
  bool HasPicture() const { return !FImage.isNull(); }
  // The picture's own size in pixels, and where it is drawn in the widget right now.
  QSize PictureSize() const { return FPictureSize; }
  QRect DrawnRect() const;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QImage FImage;      // at most kMaxPreviewSide on its longer side
  QSize FPictureSize; // the picture's real size
  QPixmap FScaled;    // FImage at the size it is drawn
};

// The picture as Qt can draw it; a picture larger than maxSide on its longer side is sampled
// down on the way, since a preview never needs more pixels than a screen has.
QImage BitmapToImage(const TBitmap& bitmap, int maxSide);

} // namespace quarvel
