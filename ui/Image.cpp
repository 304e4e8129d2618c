#include "Image.h"

#include "Bitmap.h"

#include <QPainter>
#include <algorithm>

namespace quarvel {

namespace {
constexpr int kMaxPreviewSide = 4096;
}

QImage BitmapToImage(const TBitmap& bitmap, int maxSide) {
  if (bitmap.Empty())
    return {};
  const int w = bitmap.Width();
  const int h = bitmap.Height();
  const int step = std::max(1, (std::max(w, h) + maxSide - 1) / maxSide);
  const int outW = std::max(1, w / step);
  const int outH = std::max(1, h / step);
  QImage image(outW, outH, QImage::Format_RGB32);
  for (int y = 0; y < outH; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < outW; ++x) {
      const std::uint32_t c = bitmap.GetPixel(x * step, y * step);
      line[x] = qRgb(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
    }
  }
  return image;
}

TImage::TImage(QWidget* parent) : QWidget(parent) {}

void TImage::SetPicture(const TBitmap& bitmap) {
  FImage = BitmapToImage(bitmap, kMaxPreviewSide);
  FPictureSize = QSize(bitmap.Width(), bitmap.Height());
  update();
}

void TImage::Clear() {
  FImage = QImage();
  FPictureSize = QSize();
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
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(DrawnRect(), FImage);
}

} // namespace quarvel
