// The use cases under both front ends: what a hide and an extraction check, what a picture holds
// and which names its carrier may have, decided once here; the command line and the window ask
// the user, show and print.
//
//   quarvel-cli (cli/Cli.cpp) ──┐                               ┌──> KManage (engine/): hides, extracts
//                               ├──> THideJob, TExtractJob ─────┤
//   TForm1 (ui/UForm.cpp) ──────┘    ReadPictureInfo, the rules └──> Picture.h (platform/): checks,
//                                                                    opens, loads, saves carriers
//
// A job is made from its inputs, which it checks at once (a refusal is an exception carrying the
// user's message); then it says what its carrier may be called and runs, on whatever thread the
// caller chooses, with progress and a cancel. Nothing here knows Qt or the terminal.
#pragma once

#include "Cancel.h"
#include "Picture.h"
#include "Protected.h"
#include "UKManage.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quarvel {

// The extension a file is hidden under: its name's characters after the last dot; empty without one.
std::string HiddenExtension(const std::string& path);

// The largest file each scheme hides in one picture, in bytes of the file itself: plain, in a
// container (a file that does not compress, with an extension of five bytes), keyed (the bytes
// it stores, with the extension the keyed figure was asked for).
struct TCapacities {
  std::int64_t Plain = 0;
  std::int64_t Protected = 0;
  std::int64_t Keyed = 0;
};
// `keyedValues`: the values the keyed mode hides in (KeyedValues: three a pixel, or a photo's
// carrying coefficients).
TCapacities CapacitiesOf(const TBitmapLayout& layout, std::uint64_t keyedValues, std::size_t extensionBytes);

// How full a file would make a picture under a scheme, and on what the figure rests.
struct TFill {
  std::int64_t Room = 0;   // what the scheme holds in the picture, as its capacity counts it
  std::int64_t Needed = 0; // what the file takes of it: its bytes, or its container's
  // False while a protected or keyed file's compressed size is not measured: Needed then counts
  // its whole size, which compression only makes less, so that a file that seems too large may
  // still fit.
  bool Known = true;
};
// `storedBytes`: what the file stores once compressed where that makes it smaller, when measured.
TFill FillOf(const TCapacities& capacities, TSchemeKind scheme, std::int64_t fileBytes,
             std::optional<std::int64_t> storedBytes, std::size_t extensionBytes);

// Whether a hide walks the picture loaded whole (the keyed walk reads and writes everywhere in
// it, and a JPEG photo is decoded whole anyway) rather than a block of rows at a time.
bool HidesInMemory(const std::string& picture, TSchemeKind scheme);

// The verdict on a name for a carrier, which keeps its picture's format (or a format that keeps
// colours exactly, for a lossy picture whose coefficients do not carry): taken; refused because
// it names a lossy format that would lose the file (CarrierNameRefusal says why); or refused
// because it names another format than the carrier has.
enum class TCarrierName { Taken, Lossy, OtherFormat };
TCarrierName JudgeCarrierName(const std::string& name, const TLoadedPicture& picture);

// How a run reports and stops: `Progress` hears how many of the run's steps are done and how many
// it has in all (0 while that is not known); nullptr for a run without progress. `Cancel` ends
// the run at its next step with ECancelled, nothing written.
struct TJobRun {
  std::function<void(std::int64_t done, std::int64_t total)> Progress;
  const TCancel* Cancel = nullptr;
};

// Where a secret comes from: given, or asked by the engine only once the file was read and
// judged (the keyed hide), after every refusal that the file and the picture alone cause.
using TSecretSource = std::function<std::shared_ptr<const protect::TSecret>()>;

// A file hidden in a picture under a scheme.
class THideJob {
public:
  // Checks the picture as every chosen picture is checked (its refusal), for a keyed hide that
  // it and the file fit into the machine's memory, and opens it: loaded whole when the hide
  // needs that (HidesInMemory), else to be read a block at a time. The refusals of its reader.
  THideJob(const std::string& picture, std::string file, TSchemeKind scheme);
  ~THideJob();
  THideJob(const THideJob&) = delete;
  THideJob& operator=(const THideJob&) = delete;

  TSchemeKind Scheme() const { return FScheme; }
  const TPictureFormat& CarrierFormat() const;
  TCarrierName JudgeName(const std::string& name) const;

  // The password of a protected or keyed hide, or for a keyed one where it comes from; a plain
  // hide takes none, and a protected one refuses to run without one (PasswordEmpty).
  void SetPassword(std::shared_ptr<const protect::TSecret> password) { FPassword = std::move(password); }
  void SetPasswordSource(TSecretSource source) { FPasswordSource = std::move(source); }
  // The key derivation's cost for new containers: the default, or the cheapest for tests.
  void SetKdfLimits(const protect::TKdfLimits& limits) { FKdfLimits = limits; }

  // Hides the file and writes the carrier under `output`, through a temporary file that takes
  // the name only when all is written; or into an output already open (standard output), which
  // is committed at the end. The refusals of the hide before anything is written. Once: a picture
  // in memory is handed to the engine, which writes the carrier into it.
  void Run(const std::string& output, const TJobRun& run);
  void Run(TFileStream& output, const TJobRun& run);
  // What the user is told once the carrier is written (the parts of the picture it left out);
  // empty when there is nothing to tell.
  std::string CarrierNotice() const;

private:
  void Hide(std::variant<std::string, TFileStream*> output, const TJobRun& run);

  std::string FFile;
  TSchemeKind FScheme;
  std::optional<TLoadedPicture> FLoaded;   // the picture whole, when the hide needs that
  std::unique_ptr<TPictureSource> FSource; // else read a block at a time
  std::shared_ptr<const protect::TSecret> FPassword;
  TSecretSource FPasswordSource;
  protect::TKdfLimits FKdfLimits = protect::DefaultLimits();
};

// A hidden file read out of a picture.
class TExtractJob {
public:
  // Checks the picture and opens it to be read a block at a time; the refusals of its reader.
  explicit TExtractJob(const std::string& picture);
  ~TExtractJob();
  TExtractJob(const TExtractJob&) = delete;
  TExtractJob& operator=(const TExtractJob&) = delete;

  // Whether the picture carries a protected file, which only a password opens.
  bool CarriesProtectedFile() const;
  // Whether `path` (links followed) is the picture's file.
  bool IsPicture(const std::string& path) const;

  // With a password, only a protected or keyed file that it opens is extracted.
  void SetPassword(std::shared_ptr<const protect::TSecret> password) { FPassword = std::move(password); }
  // Whether a file under the target's name may be replaced (KManage::SetReplaceTarget).
  void SetReplaceTarget(TReplace replace) { FReplace = replace; }
  // The key derivation's cost a keyed file is looked for with: the default, or the cheapest for
  // tests (a protected container names its own).
  void SetKdfLimits(const protect::TKdfLimits& limits) { FKdfLimits = limits; }

  // Writes the hidden file to `target`, with the hidden extension appended unless it ends in it,
  // and returns the name written; again after a refusal (another password, another target).
  // Before any target exists it refuses a header that announces no file (the format's "nothing
  // hidden" text) and a target that names a folder, then lets `check` hear the header and the
  // name (KManage's THeaderCheck).
  std::string Run(const std::string& target, const THeaderCheck& check, const TJobRun& run);

private:
  std::unique_ptr<TPictureSource> FPicture;
  std::shared_ptr<const protect::TSecret> FPassword;
  TReplace FReplace = TReplace::Allowed;
  protect::TKdfLimits FKdfLimits = protect::DefaultLimits();
};

// What a picture holds and can hold, as "info" tells it: the hidden file's header when one is
// announced, and the three capacities (the keyed one for an extension of five bytes).
struct TPictureInfo {
  bool Found = false; // the header announces a file the picture can hold
  std::string Extension;
  std::string SizeText;
  bool Protected = false; // the file found is a protected container
  TCapacities Capacities;
  // Why the keyed mode cannot hide in the picture (a photo whose coefficients cannot be read);
  // empty when it can.
  std::string KeyedRefusal;
  std::string_view NothingHidden; // the format's text for a picture without a hidden file
};
// Checks the picture as every chosen picture is checked (its refusal) and reads what it holds
// without holding it whole.
TPictureInfo ReadPictureInfo(const std::string& picture);

} // namespace quarvel
