#include "Jobs.h"

#include "Errors.h"
#include "Text.h"
#include "Texts.h"

#include <sys/stat.h>

namespace quarvel {

namespace {

// A picture passes the check the window makes before anything reads it further.
TPictureCheck CheckedPicture(const std::string& path) {
  TPictureCheck check = CheckPictureFile(path);
  if (!check.Refusal.empty())
    throw EQuarvelError(TErrorKind::UnsupportedPicture, check.Refusal);
  return check;
}

// The one place that knows which carrier format keeps a hidden file and which loses it.
TCarrierName Judge(const std::string& name, const TPictureFormat& carrier, bool takesName) {
  if (!CarrierNameRefusal(carrier, name).empty())
    return TCarrierName::Lossy;
  return takesName ? TCarrierName::Taken : TCarrierName::OtherFormat;
}

// A keyed hide holds the picture whole and a copy of its samples: a picture whose hide would not
// fit the machine's memory is refused before it is loaded (a JPEG photo's coefficients are
// judged by the engine, once they are read).
void CheckKeyedPictureMemory(const std::string& path, const TPictureCheck& check, const std::string& file) {
  if (IsDecodedWhole(path))
    return;
  struct stat st {};
  const std::uint64_t fileBytes = ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  CheckKeyedMemory(static_cast<std::uint64_t>(check.PictureBytes) +
                   KeyedHideMemory(KeyedValues(OpenPictureFile(path)->Layout()), fileBytes, protect::DefaultLimits()));
}

void Follow(KManage& manage, const TJobRun& run) {
  manage.SetShowProgress(static_cast<bool>(run.Progress));
  manage.FOnProgressCount = run.Progress;
  manage.SetCancel(run.Cancel);
}

} // namespace

std::string HiddenExtension(const std::string& path) {
  const std::string withDot = ExtractFileExt(path);
  return withDot.empty() ? std::string() : withDot.substr(1);
}

TCapacities CapacitiesOf(const TBitmapLayout& layout, std::uint64_t keyedValues, std::size_t extensionBytes) {
  const std::int64_t plain = CarrierCapacity(layout);
  return {plain, protect::ProtectedCapacity(plain), KeyedCapacityOfValues(keyedValues, extensionBytes)};
}

TFill FillOf(const TCapacities& capacities, TSchemeKind scheme, std::int64_t fileBytes,
             std::optional<std::int64_t> storedBytes, std::size_t extensionBytes) {
  // A sealed file is judged by what it compresses to once that is measured.
  const bool sealed = scheme != TSchemeKind::Plain;
  const bool measured = storedBytes && *storedBytes >= 0;
  const std::int64_t stored = sealed && measured ? *storedBytes : fileBytes;
  // Keyed, the capacity counts the file's stored bytes; protected, the container's; plain, the file's.
  switch (scheme) {
  case TSchemeKind::Plain: return {capacities.Plain, fileBytes, true};
  case TSchemeKind::Protected:
    return {capacities.Plain,
            static_cast<std::int64_t>(protect::ContainerSizeOf(static_cast<std::uint64_t>(stored), extensionBytes)),
            measured};
  case TSchemeKind::Keyed: return {capacities.Keyed, stored, measured};
  }
  return {};
}

bool HidesInMemory(const std::string& picture, TSchemeKind scheme) {
  return scheme == TSchemeKind::Keyed || IsDecodedWhole(picture);
}

TCarrierName JudgeCarrierName(const std::string& name, const TLoadedPicture& picture) {
  return Judge(name, picture.CarrierFormat(), picture.TakesCarrierName(name));
}

THideJob::THideJob(const std::string& picture, std::string file, TSchemeKind scheme)
    : FFile(std::move(file)), FScheme(scheme) {
  const bool keyed = scheme == TSchemeKind::Keyed;
  if (!HidesInMemory(picture, scheme)) {
    CheckedPicture(picture);
    FSource = OpenPictureFile(picture);
    return;
  }
  const TPictureCheck check = CheckedPicture(picture);
  if (keyed)
    CheckKeyedPictureMemory(picture, check, FFile);
  FLoaded.emplace(TLoadedPicture::Load(picture, keyed));
  // Keyed, a JPEG photo stays a JPEG: its coefficients carry.
  FLoaded->SetKeyed(keyed);
}

THideJob::~THideJob() = default;

const TPictureFormat& THideJob::CarrierFormat() const {
  return FLoaded ? FLoaded->CarrierFormat() : FSource->CarrierFormat();
}

TCarrierName THideJob::JudgeName(const std::string& name) const {
  if (FLoaded)
    return JudgeCarrierName(name, *FLoaded);
  return Judge(name, FSource->CarrierFormat(), !NamesOtherFormat(FSource->CarrierFormat(), name));
}

void THideJob::Run(const std::string& output, const TJobRun& run) { Hide(output, run); }

void THideJob::Run(TFileStream& output, const TJobRun& run) { Hide(&output, run); }

void THideJob::Hide(std::variant<std::string, TFileStream*> output, const TJobRun& run) {
  // The scheme decides: a plain hide takes no secret, and a protected one without a secret would
  // be a plain one (a keyed one the engine refuses itself).
  if (FScheme == TSchemeKind::Protected && !FPassword)
    throw protect::EProtectionError(TErrorKind::PasswordEmpty, std::string(texts::kPasswordEmpty));
  KManage manage;
  manage.SetKdfLimits(FKdfLimits);
  if (FScheme != TSchemeKind::Plain && FPassword)
    manage.SetPassword(FPassword);
  else if (FScheme == TSchemeKind::Keyed)
    manage.SetPasswordSource(FPasswordSource);
  manage.SetKeyed(FScheme == TSchemeKind::Keyed);
  Follow(manage, run);
  TFileStream* const open = std::holds_alternative<TFileStream*>(output) ? std::get<TFileStream*>(output) : nullptr;
  if (!FLoaded) {
    TCarrierFile file = open != nullptr ? TCarrierFile(*open) : TCarrierFile(std::get<std::string>(output));
    manage.Hide(FFile, *FSource, *FSource->CarrierWriter(file));
    return;
  }
  TBitmap carrier;
  if (FLoaded->CoefficientsCarry())
    manage.Hide(FFile, *FLoaded->Coefficients());
  else
    carrier = manage.Hide(FFile, FLoaded->TakePixels());
  if (open != nullptr) {
    FLoaded->SaveCarrier(*open, carrier);
    open->Commit();
  } else {
    FLoaded->SaveCarrier(std::get<std::string>(output), carrier);
  }
}

std::string THideJob::CarrierNotice() const { return FLoaded ? FLoaded->CarrierNotice() : FSource->CarrierNotice(); }

TExtractJob::TExtractJob(const std::string& picture) {
  CheckedPicture(picture);
  FPicture = OpenPictureFile(picture);
}

TExtractJob::~TExtractJob() = default;

bool TExtractJob::CarriesProtectedFile() const { return quarvel::CarriesProtectedFile(*FPicture); }

bool TExtractJob::IsPicture(const std::string& path) const { return FPicture->IsSameFileAs(path); }

std::string TExtractJob::Run(const std::string& target, const THeaderCheck& check, const TJobRun& run) {
  KManage manage;
  if (FPassword)
    manage.SetPassword(FPassword);
  manage.SetReplaceTarget(FReplace);
  manage.SetKdfLimits(FKdfLimits);
  Follow(manage, run);
  std::string written;
  // The header is read once, by the extraction itself. With a password, the check hears only of
  // a file that was authenticated.
  const bool withPassword = FPassword != nullptr;
  const TPictureSource& picture = *FPicture;
  manage.ExtractFile(target, picture,
                     [&](const std::string& extension, const std::string& sizeText, const std::string& name) {
                       if (!withPassword && !HeaderAnnouncesFile(sizeText, picture.Layout()))
                         throw ECapacityError(std::string(picture.Format().NothingHidden));
                       CheckTargetName(target);
                       if (check)
                         check(extension, sizeText, name);
                       written = name;
                     });
  return written;
}

TPictureInfo ReadPictureInfo(const std::string& path) {
  CheckedPicture(path);
  TPictureInfo info;
  // A JPEG photo stays a JPEG in the keyed mode: its coefficients carry, not its pixels. They are
  // counted before its pixels are decoded, a row of blocks at a time, so that the two are never
  // held together; coefficients that cannot be read leave the photo a picture for the other modes.
  std::optional<std::uint64_t> photoValues;
  try {
    photoValues = KeyedValuesOfPhotoFile(path);
  } catch (const ECapacityError& error) {
    if (error.Kind() != TErrorKind::KeyedUnsupported)
      throw;
    info.KeyedRefusal = error.what();
  }
  const std::unique_ptr<TPictureSource> picture = OpenPictureFile(path);
  KManage manage;
  const THeaderInfo header = manage.ReadHeader(*picture);
  info.Found = HeaderAnnouncesFile(header.SizeText, picture->Layout());
  info.Extension = header.Extension;
  info.SizeText = header.SizeText;
  info.Protected = info.Found && CarriesProtectedFile(*picture);
  info.Capacities = CapacitiesOf(picture->Layout(), photoValues ? *photoValues : KeyedValues(picture->Layout()),
                                 kExtensionFieldBytes);
  info.NothingHidden = picture->Format().NothingHidden;
  return info;
}

} // namespace quarvel
