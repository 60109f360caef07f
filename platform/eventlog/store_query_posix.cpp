// The statements of the event log's reader (see store_query.h).
#include "platform/eventlog/store_query.h"

namespace eventlog::store {

std::string EventsSql(const EventQuery& query) {
  // The ids are numbers the caller gave as such, so they are written into the
  // statement as they are.
  std::string sql =
      "SELECT record_number, time_generated, time_generated_us, log_name, source, event_type,"
      " category, event_id, computer_name, user_sid, strings, data FROM events"
      " WHERE record_number > ?1 AND (?2 IS NULL OR source = ?2)"
      " AND (?3 IS NULL OR event_type = ?3) AND (?5 = 0 OR record_number < ?5)";
  auto numbers = [&](const char* column, const auto& values) {
    if (values.empty()) return;
    sql += std::string(" AND ") + column + " IN (";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) sql += ',';
      sql += std::to_string(values[i]);
    }
    sql += ')';
  };
  numbers("event_id", query.eventIds);
  numbers("event_type", query.types);
  // The expression of the code index, so that the index answers it.
  numbers("(event_id & 65535)", query.codes);
  if (query.sourceAnyCase) sql += " AND source = ?6 COLLATE NOCASE";
  if (query.since) sql += " AND time_generated >= ?7";
  if (query.until) sql += " AND time_generated <= ?8";
  sql += query.newestFirst ? " ORDER BY record_number DESC LIMIT ?4" : " ORDER BY record_number LIMIT ?4";
  return sql;
}

}  // namespace eventlog::store
