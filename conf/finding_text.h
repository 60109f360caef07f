// The wording of a settings finding, shared by zolt-check and the service's
// failed start: one text for one problem, in the user's language.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conf/manager_template.h"

namespace conf {

// The finding's text (UTF-8), e.g. "intervalSec: 2 is out of range 5-31536000".
std::string FindingText(const CFinding& finding);

// Whether the key is a filter's ("white_filters[2]"): its value is UTF-8 as in
// the file, every other value is in the narrow code page.
bool IsFilterKey(const std::string& key);

// Where the key container of that name is kept, in words for the findings.
std::string KeyContainerPath(const std::string& name);

// The command text of entry i of a list file (command.yml), in the narrow
// code page; "" when it cannot be read.
std::string EntryCommand(const std::string& path, int entry);
// The heading of an entry's findings: "command 1 (readlog -a):" (UTF-8).
std::string EntryHeading(int entry, const std::string& command);

// A file's findings as lines (UTF-8, "\n" between them): each entry's under
// its heading, indented; past the most, one line says how many more.
std::string FindingsText(const std::string& path, const std::vector<CFinding>& findings, std::size_t most = SIZE_MAX);

}  // namespace conf
