// Texts for the chip's report: errors and notes quote frames and bytes (the line's own texts,
// shared with the replay).
#pragma once

#include "ptyline/text.h"

namespace chipsim {

using ptyline::Format;
using ptyline::Hex;

}  // namespace chipsim
