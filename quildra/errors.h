// The engine's error values. Compare with Cause(err) == ErrX, never by text.
#pragma once

#include "platform/error.h"

namespace quildra {

using platform::Error;
using platform::Result;

extern const Error ErrNotFound;          // "not found"
extern const Error ErrOutOfOrderSample;  // "out of order sample"
extern const Error ErrAmendSample;       // "amending sample"
extern const Error ErrOutOfBounds;       // "out of bounds"
extern const Error ErrClosing;           // "block is closing"
extern const Error errInvalidSize;       // "invalid size": a short or malformed encoded buffer
extern const Error errInvalidFlag;       // "invalid flag"

}  // namespace quildra
