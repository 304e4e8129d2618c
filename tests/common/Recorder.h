// The one notification recorder of the tests: an engine whose every notification is written
// down in order, with what the finish notification handed over.
#pragma once

#include "UKManage.h"

#include <algorithm>
#include <memory>
#include <string>

namespace quarvel::test {

struct TRecorder {
  KManage Engine;
  // 'h' progress while hiding, 'r' progress while reading, 'F' the finish notification.
  std::string Events;
  std::string Extension, SizeText; // from the finish notification
  std::unique_ptr<TBitmap> Result; // the picture a hide handed over

  explicit TRecorder(bool showProgress = true) {
    Engine.SetShowProgress(showProgress);
    Engine.FOnProgress = [this](bool hiding) { Events += hiding ? 'h' : 'r'; };
    Engine.FOnFinish = [this](std::unique_ptr<TBitmap> bitmap, const std::string& ext, const std::string& size, bool) {
      Events += 'F';
      Extension = ext;
      SizeText = size;
      Result = std::move(bitmap);
    };
  }
  TRecorder(const TRecorder&) = delete;
  TRecorder& operator=(const TRecorder&) = delete;

  int Progress() const { return static_cast<int>(Events.size()) - Finished(); }
  int Finished() const { return static_cast<int>(std::count(Events.begin(), Events.end(), 'F')); }
  // Forgets what was recorded, for the next call.
  void Clear() {
    Events.clear();
    Extension.clear();
    SizeText.clear();
    Result.reset();
  }
};

} // namespace quarvel::test
