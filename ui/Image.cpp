#include "Image.h"

#include "Bitmap.h"

#include <QPainter>
#include <QTransform>
#include <algorithm>

namespace quarvel {

namespace {
// The preview is sampled from the picture's rows, at most this many pixels a side: more than
// the picture box ever shows, and little work even for a picture of 12000 x 12000.
constexpr int kMaxPreviewSide = 1024;
} // namespace

QImage BitmapToImage(const TBitmap& bitmap, int maxSide) {
  if (bitmap.Empty())
    return {};
  const int w = bitmap.Width();
  const int h = bitmap.Height();
  const int step = std::max(1, (std::max(w, h) + maxSide - 1) / maxSide);
  const int outW = std::max(1, w / step);
  const int outH = std::max(1, h / step);
  QImage image(outW, outH, QImage::Format_RGB32);
  // Pixels that keep blue, green, red in their first three bytes (nearly every picture) are
  // read straight from the rows; other channel layouts go through the colour query.
  const bool plainLayout = bitmap.LowBit(chBlue).Offset == 0 && bitmap.LowBit(chGreen).Offset == 1 &&
                           bitmap.LowBit(chRed).Offset == 2 && bitmap.LowBit(chBlue).Mask == 1 &&
                           bitmap.LowBit(chGreen).Mask == 1 && bitmap.LowBit(chRed).Mask == 1;
  const auto pixelBytes = static_cast<std::size_t>(bitmap.BytesPerPixel());
  for (int y = 0; y < outH; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    if (plainLayout) {
      const std::uint8_t* row = bitmap.ScanLine(y * step);
      const std::size_t advance = pixelBytes * static_cast<std::size_t>(step);
      for (int x = 0; x < outW; ++x, row += advance)
        line[x] = qRgb(row[2], row[1], row[0]);
      continue;
    }
    for (int x = 0; x < outW; ++x) {
      const std::uint32_t c = bitmap.GetPixel(x * step, y * step);
      line[x] = qRgb(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
    }
  }
  return image;
}

QImage Oriented(const QImage& image, int orientation) {
  // Turns by a multiple of a quarter are copies of pixels in Qt, not resampled.
  const auto quarter = [](const QImage& from, qreal degrees) { return from.transformed(QTransform().rotate(degrees)); };
  switch (orientation) {
  case 2: return image.mirrored(true, false);
  case 3: return image.mirrored(true, true);
  case 4: return image.mirrored(false, true);
  case 5: return quarter(image.mirrored(false, true), 90);
  case 6: return quarter(image, 90);
  case 7: return quarter(image.mirrored(true, false), 90);
  case 8: return quarter(image, 270);
  default: return image;
  }
}

TImage::TImage(QWidget* parent) : QWidget(parent) {}

void TImage::SetPicture(const TBitmap& bitmap, int orientation) {
  FImage = Oriented(BitmapToImage(bitmap, kMaxPreviewSide), orientation);
  const bool quarterTurned = orientation >= 5 && orientation <= 8;
  FPictureSize = quarterTurned ? QSize(bitmap.Height(), bitmap.Width()) : QSize(bitmap.Width(), bitmap.Height());
  FScaled = QPixmap();
  update();
}

void TImage::Clear() {
  FImage = QImage();
  FPictureSize = QSize();
  FScaled = QPixmap();
  update();
}

QRect TImage::DrawnRect() const {
  if (FImage.isNull())
    return {};
  QSize shown = FPictureSize;
  if (shown.width() > width() || shown.height() > height())
    shown = FPictureSize.scaled(size(), Qt::KeepAspectRatio);
  return QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
}

void TImage::paintEvent(QPaintEvent*) {
  if (FImage.isNull())
    return;
  // Scaled once per size: repaints during a long run then cost a plain copy.
  const QRect target = DrawnRect();
  if (FScaled.size() != target.size())
    FScaled = QPixmap::fromImage(FImage.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  QPainter painter(this);
  painter.drawPixmap(target.topLeft(), FScaled);
}

} // namespace quarvel
