// What a hide and an extraction are asked to do, each as one value that KManage::Hide and
// KManage::Extract take whole:
//
//   hide        the file to hide + a cover (the picture that carries it, as the caller holds it)
//               + a scheme (how it is hidden: plain, protected or keyed, with what that needs)
//   extraction  the target's name + a cover (the picture, and its coefficients when it has them)
//               + the password, if any + a check of the header before anything is written
//
// A cover says which schemes it can carry; a hide asked of a cover in a way it cannot carry is
// refused before anything is read or written, with an error of the kind SchemeUnsupported.
#pragma once

#include "Bitmap.h"
#include "Protected.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace quarvel {

class TCoefficients;

// How a file is hidden.
enum class TSchemeKind {
  Plain,     // as it is, behind a visible header
  Protected, // sealed with a password into a container, hidden as NAME.qvx behind a visible header
  Keyed,     // sealed with a password and hidden at places only the password finds, nothing in the clear
};

using TPasswordSource = std::function<std::shared_ptr<const protect::TSecret>()>;

// A scheme with what it needs: the password, and the key derivation's cost for a new container
// or keyed file. A keyed hide may instead be given where its password comes from: asked only
// once the file has been read and judged, after every refusal that the file and the picture
// alone cause, so that nobody types one for a hide that cannot be.
struct TScheme {
  TSchemeKind Kind = TSchemeKind::Plain;
  std::shared_ptr<const protect::TSecret> Password;
  TPasswordSource PasswordSource;
  protect::TKdfLimits Limits = protect::DefaultLimits();

  static TScheme Plain() { return {}; }
  static TScheme Protected(std::shared_ptr<const protect::TSecret> password,
                           const protect::TKdfLimits& limits = protect::DefaultLimits()) {
    return {TSchemeKind::Protected, std::move(password), nullptr, limits};
  }
  static TScheme Keyed(std::shared_ptr<const protect::TSecret> password,
                       const protect::TKdfLimits& limits = protect::DefaultLimits()) {
    return {TSchemeKind::Keyed, std::move(password), nullptr, limits};
  }
  static TScheme Keyed(TPasswordSource source, const protect::TKdfLimits& limits = protect::DefaultLimits()) {
    return {TSchemeKind::Keyed, nullptr, std::move(source), limits};
  }
};

// The picture a hide writes its carrier into, as the caller holds it. The cover refers to the
// caller's objects, which must outlive the hide.
class THideCover {
public:
  enum class TKind {
    Pixels,       // a picture in memory: the carrier is a picture in memory too
    Blocks,       // a picture file read a block at a time, its carrier written out as it goes
    Coefficients, // a photo's coefficients, changed in place: the photo stays in its own format
  };

  // A copy of the picture carries the file (its bytes are copied only when they are written).
  static THideCover Pixels(const TBitmap& picture) { return THideCover(TKind::Pixels, &picture); }
  // The picture itself carries the file: it is left as it was when the hide is refused, and
  // taken over (left empty) once the hide has begun, so that its bytes are written in place.
  static THideCover PixelsTaken(TBitmap& picture) {
    THideCover cover(TKind::Pixels, &picture);
    cover.FTaken = &picture;
    return cover;
  }
  // Every byte of the carrier file goes to `output` in file order (a file, standard output, or
  // the encoder of a compressed picture), which is committed at the end.
  static THideCover Blocks(const TPictureSource& picture, TOutput& output) {
    THideCover cover(TKind::Blocks, nullptr);
    cover.FSource = &picture;
    cover.FOutput = &output;
    return cover;
  }
  // Left as they were when the hide is refused or fails.
  static THideCover Coefficients(TCoefficients& photo) {
    THideCover cover(TKind::Coefficients, nullptr);
    cover.FPhoto = &photo;
    return cover;
  }

  TKind Kind() const { return FKind; }
  // Whether the cover carries a file hidden so: the keyed walk goes everywhere in the picture,
  // which a picture read a block at a time never is at once; a photo's coefficients carry only
  // keyed, since a visible header's bits would not survive the photo's next compression.
  bool Supports(TSchemeKind scheme) const;
  // ECapacityError of the kind SchemeUnsupported, saying why, unless Supports(scheme).
  void CheckSupports(TSchemeKind scheme) const;

  const TBitmap* Picture() const { return FPicture; }
  TBitmap* Taken() const { return FTaken; }
  const TPictureSource* Source() const { return FSource; }
  TOutput* Output() const { return FOutput; }
  TCoefficients* Photo() const { return FPhoto; }

private:
  THideCover(TKind kind, const TBitmap* picture) : FKind(kind), FPicture(picture) {}
  TKind FKind;
  const TBitmap* FPicture = nullptr;
  TBitmap* FTaken = nullptr;
  const TPictureSource* FSource = nullptr;
  TOutput* FOutput = nullptr;
  TCoefficients* FPhoto = nullptr;
};

struct THideRequest {
  std::string FileName;
  THideCover Cover;
  TScheme Scheme;
};

// The picture an extraction or a header reading reads: its pixels in memory or a block at a time
// from its file, and, for a photo, its coefficients, where a keyed file lies (its pixels carry
// none, since they are not stored exactly). The cover refers to the caller's objects.
class TExtractCover {
public:
  explicit TExtractCover(const TBitmap& picture, const TCoefficients* photo = nullptr)
      : FPicture(&picture), FPhoto(photo) {}
  explicit TExtractCover(const TPictureSource& picture, const TCoefficients* photo = nullptr)
      : FSource(&picture), FPhoto(photo) {}

  const TBitmap* Picture() const { return FPicture; }
  const TPictureSource* Source() const { return FSource; }
  const TCoefficients* Photo() const { return FPhoto; }

private:
  const TBitmap* FPicture = nullptr;
  const TPictureSource* FSource = nullptr;
  const TCoefficients* FPhoto = nullptr;
};

// Told, during an extraction, the header just read and the name the file would be written
// under, before the name is checked or created; raising an error refuses the extraction then.
using THeaderCheck =
    std::function<void(const std::string& Extension, const std::string& SizeText, const std::string& TargetName)>;

struct TExtractRequest {
  // The target: written with "." and the hidden extension appended unless it already ends in it.
  std::string FileName;
  TExtractCover Cover;
  // With a password, a protected file behind a visible header is opened, else a keyed file is
  // looked for (in the photo's coefficients when the cover has them); a plain file is refused.
  // Without one, the hidden file is written as it is (a container as the .qvx file it is).
  std::shared_ptr<const protect::TSecret> Password;
  // The key derivation's cost, which a keyed file does not record: the one it was hidden with.
  protect::TKdfLimits Limits = protect::DefaultLimits();
  THeaderCheck Check;
};

} // namespace quarvel
