/*
 * Gives the engine's shared error values their single definition and message text; other files
 * reach the same objects through the extern declarations.
 */
#include "quildra/errors.h"

namespace quildra {

const Error ErrNotFound = Error::New("not found");
const Error ErrOutOfOrderSample = Error::New("out of order sample");
const Error ErrAmendSample = Error::New("amending sample");
const Error ErrOutOfBounds = Error::New("out of bounds");
const Error ErrClosing = Error::New("block is closing");
const Error errInvalidSize = Error::New("invalid size");
const Error errInvalidFlag = Error::New("invalid flag");

}  // namespace quildra
