// Error values of the metrics library, made once.
#pragma once

#include "platform/error.h"

namespace velmora {

// "inconsistent label cardinality": a number of label values that differs from the descriptor's
// number of variable labels.
const platform::Error& ErrInconsistentCardinality();
// "\"le\" is not allowed as label name in histograms"
const platform::Error& ErrHistogramLabelLe();
// "\"quantile\" is not allowed as label name in summaries"
const platform::Error& ErrSummaryLabelQuantile();

}  // namespace velmora
