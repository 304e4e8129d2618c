#include "Cli.h"

#include "Bitmap.h"
#include "Errors.h"
#include "FileStream.h"
#include "Text.h"
#include "UKManage.h"

#include <array>
#include <new>
#include <ostream>
#include <sys/stat.h>
#include <utility>

namespace quarvel {

namespace {

constexpr const char* kUsage =
    "Aufruf:\n"
    "  quarvel-cli hide BILD DATEI AUSGABE   versteckt DATEI in BILD und speichert das Bild als AUSGABE\n"
    "  quarvel-cli extract BILD ZIEL         liest die versteckte Datei aus BILD und schreibt sie nach ZIEL\n"
    "                                        (mit angehängter Dateiendung, wenn ZIEL sie nicht hat)\n"
    "  quarvel-cli info BILD                 zeigt Typ und Größe der versteckten Datei und die Kapazität\n"
    "BILD ist ein BMP-Bild mit 24 oder 32 Bit pro Pixel.\n";

const char* const kNoFileMessage = "In diesem Bitmap scheint keine Datei gespeichert zu sein!";

// Refused inputs: the message is all the user needs.
struct TRefusal {
  std::string Message;
};

// The same test a picture passes in the window: a .bmp name and at least 24 bits per pixel.
// Its capacity is judged by the engine, to the pixel. The picture is not loaded: the engine
// reads its rows a block at a time.
TBitmapFile OpenPicture(const std::string& path) {
  if (!AnsiSameText(ExtractFileExt(path), ".bmp"))
    throw TRefusal{"Die Datei muss ein Bitmap-Bild (*.bmp) sein!"};
  {
    TFileStream in(path, TFileMode::fmOpenRead);
    std::array<std::uint8_t, 54> head{};
    const std::size_t got = in.Read(head.data(), head.size());
    if (BitmapBitCount(head.data(), got) < 24)
      throw TRefusal{"Das geladene Bitmap hat eine zu geringe Farbdichte, um Informationen in ihm zu speichern. "
                     "Benutzen Sie ein Bitmap mit mindestens 24 Bit Farbtiefe pro Pixel!"};
  }
  return TBitmapFile(path);
}

// Draws "NN %" on the terminal while a run goes on, once per change of the figure. A read-back
// of a picture millions of pixels wide steps millions of times, so a step that does not change
// the figure only counts.
class TProgressLine {
public:
  TProgressLine(std::ostream& err, bool enabled, std::int64_t total)
      : FErr(err), FEnabled(enabled && total > 0), FTotal(total) {}
  ~TProgressLine() {
    if (FShown)
      FErr << "\r        \r" << std::flush;
  }
  void Step() {
    if (!FEnabled || ++FCount < FNextChange)
      return;
    const auto percent = static_cast<int>(FCount * 100 / FTotal);
    FShown = true;
    FErr << '\r' << percent << " %" << std::flush;
    // The first count that shows the next higher figure.
    FNextChange = ((percent + 1) * FTotal + 99) / 100;
  }

private:
  std::ostream& FErr;
  bool FEnabled;
  std::int64_t FTotal;
  std::int64_t FCount = 0;
  std::int64_t FNextChange = 0;
  bool FShown = false;
};

struct THeader {
  std::string Extension;
  std::string SizeText;
};

THeader ReadCarrierHeader(KManage& manage, const TBitmapFile& picture) {
  THeader header;
  manage.FOnFinish = [&](std::unique_ptr<TBitmap>, const std::string& ext, const std::string& size, bool) {
    header = {ext, size};
  };
  manage.ReadHeader(picture);
  return header;
}

int Hide(const std::string& picturePath, const std::string& filePath, const std::string& output,
         std::ostream& err, bool showProgress) {
  const TBitmapFile picture = OpenPicture(picturePath);
  struct stat st {};
  const std::int64_t size = ::stat(filePath.c_str(), &st) == 0 ? st.st_size : 0;
  KManage manage;
  TProgressLine progress(err, showProgress, HideProgressSteps(size));
  manage.SetShowProgress(showProgress);
  manage.FOnProgress = [&](bool) { progress.Step(); };
  manage.HideFile(filePath, picture, output);
  return 0;
}

int Extract(const std::string& picturePath, const std::string& target, std::ostream& out, std::ostream& err,
            bool showProgress) {
  const TBitmapFile picture = OpenPicture(picturePath);
  KManage manage;
  const THeader header = ReadCarrierHeader(manage, picture);
  if (!HeaderSizeAccepted(header.SizeText, picture.Layout()))
    throw TRefusal{kNoFileMessage};
  TProgressLine progress(err, showProgress, picture.Layout().Width);
  manage.SetShowProgress(showProgress);
  manage.FOnProgress = [&](bool) { progress.Step(); };
  manage.FOnFinish = nullptr;
  manage.ExtractFile(target, picture);
  out << ExtractTargetName(target, header.Extension) << '\n';
  return 0;
}

int Info(const std::string& picturePath, std::ostream& out) {
  const TBitmapFile picture = OpenPicture(picturePath);
  KManage manage;
  const THeader header = ReadCarrierHeader(manage, picture);
  const bool found = HeaderSizeAccepted(header.SizeText, picture.Layout());
  if (found) {
    out << "Dateityp: " << BytesToFileNameText(header.Extension) << '\n';
    out << "Dateigröße: " << header.SizeText << '\n';
  }
  out << "Kapazität: " << CarrierCapacity(picture.Layout()) << " Bytes\n";
  if (!found)
    throw TRefusal{kNoFileMessage};
  return 0;
}

} // namespace

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool showProgress) {
  const std::string command = args.empty() ? std::string() : args[0];
  if (command == "-h" || command == "--help" || command == "hilfe") {
    out << kUsage;
    return 0;
  }
  const bool usageOk = (command == "hide" && args.size() == 4) || (command == "extract" && args.size() == 3) ||
                       (command == "info" && args.size() == 2);
  if (!usageOk) {
    err << kUsage;
    return 2;
  }
  try {
    if (command == "hide")
      return Hide(args[1], args[2], args[3], err, showProgress);
    if (command == "extract")
      return Extract(args[1], args[2], out, err, showProgress);
    return Info(args[1], out);
  } catch (const TRefusal& refusal) {
    err << refusal.Message << '\n';
  } catch (const std::bad_alloc&) {
    err << EOutOfMemory().what() << '\n';
  } catch (const std::exception& error) {
    err << error.what() << '\n';
  }
  return 1;
}

} // namespace quarvel
