// TImage: a picture preview. The picture is centred; one larger than the area is scaled down
// with its aspect ratio kept, a smaller one is shown at its own size, never enlarged. A photo is
// shown turned as its EXIF says, as every viewer shows it.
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

  // `orientation`: the picture's EXIF orientation (ExifOrientation), 1 for as stored.
  void SetPicture(const TBitmap& bitmap, int orientation = 1);
  void Clear();
  bool HasPicture() const { return !FImage.isNull(); }
  // The picture's own size in pixels as it is shown (turned), where it is drawn in the widget
  // right now, and the preview drawn there (sampled, turned, not yet scaled).
  QSize PictureSize() const { return FPictureSize; }
  const QImage& Preview() const { return FImage; }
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

// The image as viewers show a photo of that EXIF orientation (ExifOrientation): mirrored as the
// tag says, then turned a quarter clockwise for the orientations 5 to 8 (8 a quarter
// counter-clockwise); pixel for pixel, nothing interpolated.
QImage Oriented(const QImage& image, int orientation);

} // namespace quarvel
