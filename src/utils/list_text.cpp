/*
 * Joins the items with spaces inside brackets, without escaping them; an empty list gives "[]".
 */
#include "utils/list_text.h"

namespace mirebeck::utils {

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace mirebeck::utils
