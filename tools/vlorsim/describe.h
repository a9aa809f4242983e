// `vlorsim describe`: start the driver for one device on a simulated machine and print what it
// found.
#pragma once

#include <string>
#include <vector>

namespace vlorsim {

int RunDescribe(const std::vector<std::string>& args);

} // namespace vlorsim
