// The text exposition format, version 0.0.4.
//
// Appends HELP and TYPE lines and one line per sample for each family, names
// written under the given escaping scheme (quoted under allow-utf-8 when not
// classic), help texts and label values escaped, values in their shortest
// exact form. Writes into one output buffer, reserved up front; no heap
// allocation per sample.
#pragma once

#include <string>

#include "prom/escape.h"
#include "prom/gathered.h"

namespace mirebeck::prom {

void EncodeText(const GatheredFamilies& families, EscapingScheme scheme, std::string& out);

}  // namespace mirebeck::prom
