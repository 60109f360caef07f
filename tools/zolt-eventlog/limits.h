// zolt-eventlog limits: a log's maximum size and what it does when full, and
// how much of it is in use; --max-size sets the maximum.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace viewer {

// The command with the arguments after "limits"; the exit code. checkRoot
// says whether the platform root of the log is there (and says so when not).
int LimitsCommand(const std::vector<std::string_view>& args, const std::function<bool(const std::string&)>& checkRoot);

}  // namespace viewer
