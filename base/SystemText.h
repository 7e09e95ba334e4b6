#pragma once
// The system's text for an errno value, as part of one of our error lines.

#include <string>
#include <system_error>

namespace torva {

inline std::string systemText(int error) { return std::system_category().message(error); }

}  // namespace torva
