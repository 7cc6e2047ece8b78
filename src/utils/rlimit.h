// The open-files limit: raised for the exporter, restored for its children.
#pragma once

#include <sys/resource.h>

namespace mirebeck::utils {

// Raises the soft RLIMIT_NOFILE to the hard limit, remembering the original.
void RaiseOpenFilesLimit();

// The soft limit as it was before RaiseOpenFilesLimit (the current one when
// it was never raised); child processes get this one back.
rlimit OriginalOpenFilesLimit();

}  // namespace mirebeck::utils
