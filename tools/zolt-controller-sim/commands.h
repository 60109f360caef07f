// What the stand-in's command-line interface answers to a command.
#pragma once

#include <string>

#include "options.h"

namespace sim {

struct CommandResult {
  std::string output;       // standard output
  std::string errorOutput;  // standard error
  int exitStatus = 0;
};

CommandResult RunCommand(const Options& options, const std::string& command);

// The generated event table: the title line and `records` records, newest first.
std::string GenerateTable(std::int64_t records);
// A generated table of at least `bytes` bytes.
std::string GenerateTableOfSize(std::size_t bytes);

}  // namespace sim
