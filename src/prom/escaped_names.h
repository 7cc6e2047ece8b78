// CheckEscapedNames: whether an escaping scheme keeps the names of gathered
// families apart.
//
// Escaping is lossy ("a.b", "a-b" and "a_b" are all written "a_b" under
// underscores), so an answer written under a scheme could hold two families
// of one name, a label name twice in one sample, or a family whose samples
// carry the series names of a summary or histogram. Scrapers refuse such an
// answer; the exposition fails it as it fails a broken gathering rule.
//
// Gathering is the same for every scheme, so this runs once per answer,
// after gathering, for the negotiated scheme. Cheap when names are classic:
// it looks at each family once, and escapes only non-classic names and the
// label-name sets that hold one (GatheredFamily::escapedLabelSets).
#pragma once

#include "prom/escape.h"
#include "prom/gathered.h"
#include "utils/result.h"

namespace mirebeck::prom {

// Fails when, written under the scheme, two families have the same name,
// a sample has two labels of the same name, or a family has the name of a
// series of a summary or histogram family. The error names both original
// names, one failure per clash, joined like other gathering failures (in
// the order of the families). Never fails under allow-utf-8, which writes
// every name as it is.
Status CheckEscapedNames(const GatheredFamilies& families, EscapingScheme scheme);

}  // namespace mirebeck::prom
