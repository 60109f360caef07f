// The statements the event log's reader runs for a query (POSIX only), named
// here so that their use of the store's indexes can be checked.
#pragma once

#include <string>

#include "platform/eventlog/eventlog.h"

namespace eventlog::store {

// The least record number at or after a time (?1), from the time index: a
// search by time starts there.
constexpr const char* FIRST_SINCE_SQL = "SELECT min(+record_number) FROM events WHERE time_generated >= ?1";

// The events of a query: ?1 the record after which they come, ?2 the source,
// ?3 the type, ?4 the limit (-1: none), ?5 the record before which they come
// (0: none), ?6 the source in any case, ?7 since, ?8 until; the ids, types and
// codes are written into the statement.
std::string EventsSql(const EventQuery& query);

}  // namespace eventlog::store
