/*
 * Decides from a cover's kind alone which schemes it can carry; KManage::Hide calls the throwing
 * check before it builds any plan or stream.
 */
#include "Requests.h"

#include "Errors.h"
#include "Texts.h"

namespace quarvel {

bool THideCover::Supports(TSchemeKind scheme) const {
  switch (FKind) {
  case TKind::Pixels: return true;
  case TKind::Blocks: return scheme != TSchemeKind::Keyed;
  case TKind::Coefficients: return scheme == TSchemeKind::Keyed;
  }
  return false;
}

void THideCover::CheckSupports(TSchemeKind scheme) const {
  if (Supports(scheme))
    return;
  // Only two mismatches get here, coefficients with an unkeyed scheme and blocks with a keyed one,
  // so the cover's kind is enough to pick the text.
  const std::string_view why =
      FKind == TKind::Coefficients ? texts::kCoefficientsCarryOnlyKeyed : texts::kKeyedNeedsWholePicture;
  throw ECapacityError(std::string(why), TErrorKind::SchemeUnsupported);
}

} // namespace quarvel
