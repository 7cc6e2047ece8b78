// MustDesc: unwraps a descriptor whose name, help and labels are fixed in the
// code, so building it can only fail through a programming error.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "prom/desc.h"
#include "utils/result.h"

namespace mirebeck::metrics::kernel {

inline prom::DescPtr MustDesc(Result<prom::DescPtr> desc) {
  if (!desc.ok()) {
    std::fprintf(stderr, "invalid built-in descriptor: %s\n", desc.error().Message().c_str());
    std::abort();
  }
  return std::move(desc).value();
}

}  // namespace mirebeck::metrics::kernel
