// FormatList: a list of texts in its ordinary text form, the elements in
// square brackets separated by single spaces ("[a b c]"), as messages and log
// attributes show lists.
#pragma once

#include <string>
#include <vector>

namespace mirebeck::utils {

std::string FormatList(const std::vector<std::string>& items);

}  // namespace mirebeck::utils
