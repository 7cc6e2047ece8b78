// The protocol-buffer exposition formats: length-delimited binary, text and
// compact text, one MetricFamily message per family, names written under
// the given escaping scheme.
#pragma once

#include <string>

#include "prom/escape.h"
#include "prom/gathered.h"
#include "utils/result.h"

namespace mirebeck::prom {

enum class ProtoEncoding { Delimited, Text, CompactText };

// Appends one message per family.
Status EncodeProto(FamilySpan families, EscapingScheme scheme, ProtoEncoding encoding, std::string& out);

}  // namespace mirebeck::prom
