#pragma once
// The caller check: only members of the groups root or docker may run the
// launcher.  Membership is read from the group database, not from the groups
// the process carries, so a fresh membership counts before a new login.

#include <string>
#include <vector>

namespace vornex {

// True when the account of the real user ID belongs to group root or docker.
bool isAllowedToExecute();

// The texts of second that also occur in first, in second's order, without
// duplicates.
std::vector<std::string> intersection(const std::vector<std::string>& first,
                                      const std::vector<std::string>& second);

// The list with every repeated text after its first occurrence dropped.
std::vector<std::string> removeDups(const std::vector<std::string>& texts);

}  // namespace vornex
