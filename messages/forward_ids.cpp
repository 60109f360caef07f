// The MESSAGE_ID of every event id of the message table. Drawn once at random
// and fixed: they are what `journalctl MESSAGE_ID=...` and the journal catalog
// (packaging/zolt-eventlogger.catalog) know the events by, so an id never
// changes once released, and a new event id gets a new one.
#include "messages/forward.h"
#include "messages/ids.h"

namespace forward {

namespace {

struct MessageIdEntry {
  DWORD eventId;
  const char* messageId;
};

constexpr MessageIdEntry MESSAGE_IDS[] = {
    {MSG_INFO_GENERIC, "25c78f1106284820aec3ab04fb2e031e"},
    {MSG_RECORD_INFO, "b2dee0f925d14d9c9e9c130e7586b0ce"},
    {MSG_WARN_GENERIC, "4514fb7f67dd40b3a3fdd2cc36004c9c"},
    {MSG_RECORD_WARNING, "89f48d5be571413e900a5da1b3844968"},
    {MSG_SERVICE_ERROR, "ef361044f3004759852f4137cebc5f14"},
    {MSG_RECORD_ERROR, "00a1ed4edc0447e2b5594ee46f542c38"},
    {MSG_CONFIG_READ_ERROR, "63ca7092ee62433182b36092fb94ecb6"},
    {MSG_CONFIG_FINDINGS, "54e7e4e8ea1b46a5b2ee703506fb6141"},
    {MSG_CONNECT_ERROR, "46b04162a948406aa3c91131846e789b"},
    {MSG_LOGIN_ERROR, "3dafe641bbe04668b72f2f2104f81295"},
    {MSG_COMMAND_ERROR, "ba49e8a9d11441e28110f5c437afa6ec"},
    {MSG_DECRYPT_ERROR, "cfb6f472e9b142e6b69cfc34d4d7807b"},
    {MSG_LOG_CLEARED, "39d8476a000246cd874959777f3a8b74"},
    {MSG_STATE_WRITE_ERROR, "e7153a5721bb4e7ab463d77bdcb39acc"},
    {MSG_STATE_FILE_DAMAGED, "ddbc515b73c848289c66d50b5c6a0149"},
    {MSG_ANSWER_NOT_USED, "f98eca4a44ee4b3fac38e2e2fb427063"},
    {MSG_LOG_TOO_SMALL, "e5d3d4ca738d46d9b348bf7bbe3b4bde"},
    {MSG_FILTER_LIMIT, "4fbec8e0f419497a9f9fb34c42b2e1ad"},
    {MSG_SERVICE_STARTED, "452b83a9c56542f695da055e3123fadf"},
    {MSG_SERVICE_STOPPED, "bf6a6ff584a94b3b88ba4a73821e243d"},
};

}  // namespace

std::optional<std::string_view> MessageIdOf(DWORD eventId) {
  for (const auto& entry : MESSAGE_IDS) {
    if (entry.eventId == eventId) return std::string_view(entry.messageId);
  }
  return std::nullopt;
}

}  // namespace forward
