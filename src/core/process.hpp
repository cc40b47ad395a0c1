#pragma once
// Replacing this process with a fresh start of the same program.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace core {

// execv of /proc/self/exe with argv (argv[0] included) and `--secrets-fd N` (any such pair in
// argv replaced), N an inherited pipe holding the launch secrets; returns only when exec failed.
Status exec_self(const std::vector<std::string>& argv);

}  // namespace core
