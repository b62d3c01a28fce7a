/*
 * Each function builds its error on the first call, which C++ makes thread-safe, and returns a
 * reference to that same object from then on.
 */
#include "velmora/errors.h"

namespace velmora {

const platform::Error& ErrInconsistentCardinality() {
  static const platform::Error err = platform::Error::New("inconsistent label cardinality");
  return err;
}

const platform::Error& ErrHistogramLabelLe() {
  static const platform::Error err = platform::Errorf("%q is not allowed as label name in histograms", "le");
  return err;
}

const platform::Error& ErrSummaryLabelQuantile() {
  static const platform::Error err =
      platform::Errorf("%q is not allowed as label name in summaries", "quantile");
  return err;
}

}  // namespace velmora
