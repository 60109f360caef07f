// Identifiers of the string table (console, log and manager texts) and of the
// message table (event ids: severity in bits 31-30, code in bits 15-0).
#pragma once

#include "platform/core/types.h"

// String table.
constexpr UINT IDS_API_FAILED = 101;
constexpr UINT IDS_TITLE_MISMATCH_RESULT = 102;
constexpr UINT IDS_READ_CONFIG_OK = 103;
constexpr UINT IDS_READ_CONFIG_NG = 104;
constexpr UINT IDS_PASSWORD_RESET_START = 105;
constexpr UINT IDS_PASSWORD_RESET_OK = 106;
constexpr UINT IDS_ENCRYPT_FAILED = 107;
constexpr UINT IDS_PASSWORD_RESET_NG = 108;
constexpr UINT IDS_DECRYPT_ERROR = 109;
constexpr UINT IDS_COMMAND_EXEC = 110;
constexpr UINT IDS_SETTING_INVALID = 111;
constexpr UINT IDS_REGEX_ERROR = 112;
constexpr UINT IDS_NOT_FOUND = 113;
constexpr UINT IDS_FILE_NOT_EXIST = 114;
constexpr UINT IDS_FILTER_LIMIT = 115;
constexpr UINT IDS_SERVICE_START_FAILED = 116;
constexpr UINT IDS_OPEN_FILE_FAILED = 117;
constexpr UINT IDS_TITLE_DID_NOT_MATCH = 118;
constexpr UINT IDS_COMMAND_RESULT = 119;
constexpr UINT IDS_PASSWORD_EMPTY_AFTER_ENCRYPT = 120;
constexpr UINT IDS_PASSWORD_NOT_SPECIFIED = 121;
constexpr UINT IDS_COMMAND_EXIT_STATUS = 122;
constexpr UINT IDS_COMMAND_EXIT_SIGNAL = 123;
constexpr UINT IDS_EVENTS_NOT_WRITTEN = 124;
// The numbers have gaps (125 and 128 to 137 are unused here), so take a string's id from its
// constant, never by counting on from a neighbour.
constexpr UINT IDS_STATE_FILE_SET_ASIDE = 126;
constexpr UINT IDS_STATE_FILE_LEFT = 127;
constexpr UINT IDS_NEEDS_ADMINISTRATOR = 138;
// server.yml's SSH algorithm lists (kexAlgorithms, hostKeyAlgorithms, ciphers, macs).
constexpr UINT IDS_SSH_METHOD_UNKNOWN = 146;
constexpr UINT IDS_SSH_METHOD_MIXED = 147;
constexpr UINT IDS_SSH_METHOD_NONE_LEFT = 148;
constexpr UINT IDS_SSH_METHOD_EMPTY = 149;

// Message table (event ids).
constexpr DWORD MSG_INFO_GENERIC = 0x40000001u;
// 0x40000064 has 01 in its top two bits (informational) and 0x64 in the low sixteen, so the
// forwarder shows it as event 100.
constexpr DWORD MSG_RECORD_INFO = 0x40000064u;
constexpr DWORD MSG_WARN_GENERIC = 0x80000002u;
// Codes must differ even between severities: the syslog line carries only the low 16 bits, here
// 0xC8 = 200.
constexpr DWORD MSG_RECORD_WARNING = 0x800000C8u;
constexpr DWORD MSG_SERVICE_ERROR = 0xC0000003u;
// MessageIdOf compares all 32 bits, so a bare 300 (0x12C) without the severity bits would find no
// MESSAGE_ID.
constexpr DWORD MSG_RECORD_ERROR = 0xC000012Cu;
constexpr DWORD MSG_CONFIG_READ_ERROR = 0xC00003E8u;
constexpr DWORD MSG_CONFIG_FINDINGS = 0xC00003F2u;
constexpr DWORD MSG_CONNECT_ERROR = 0xC00007D0u;
constexpr DWORD MSG_LOGIN_ERROR = 0xC0000834u;
constexpr DWORD MSG_COMMAND_ERROR = 0xC0000898u;
constexpr DWORD MSG_DECRYPT_ERROR = 0xC00008FCu;
constexpr DWORD MSG_LOG_CLEARED = 0x80000960u;
constexpr DWORD MSG_STATE_WRITE_ERROR = 0xC00009C4u;
constexpr DWORD MSG_STATE_FILE_DAMAGED = 0x80000A28u;
constexpr DWORD MSG_ANSWER_NOT_USED = 0x80000A32u;
constexpr DWORD MSG_LOG_TOO_SMALL = 0x80000A8Cu;
constexpr DWORD MSG_FILTER_LIMIT = 0x80000AF0u;
// The severity bits do not set a forwarded event's priority; PriorityOf goes by the type the
// writer passes beside the id.
constexpr DWORD MSG_SERVICE_STARTED = 0xC0000BB8u;
// A new id also needs a row in MESSAGE_IDS, or its journal entries go out without a MESSAGE_ID.
constexpr DWORD MSG_SERVICE_STOPPED = 0xC0000BC2u;

// The event source every event is written under, and the service's name.
inline constexpr const WCHAR* EVENT_SOURCE_NAME = WIDE("ZOLTEventloggerV1");
