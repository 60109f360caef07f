// The record output: the read-log command's kept records become events of the
// Application log under "ZOLTEventloggerV1", oldest first, with one line each
// in the diagnostic log.
#pragma once

#include <string>
#include <vector>

namespace zolt2 {

// The records come in table order (newest first), each without its Index.
// One registration of the event source serves the whole call.
void WriteRecordEvents(const std::vector<std::string>& records);

}  // namespace zolt2
