// Installation and removal of the service and of its event source: console
// operations that print their outcome on standard output and return a Windows
// error code (0 = success), which the program entry makes its exit code.
#pragma once

#include "platform/core/types.h"

// The service as registered with the service control manager.
inline constexpr const WCHAR* SERVICE_NAME = WIDE("ZOLTEventloggerV1");
inline constexpr const WCHAR* SERVICE_DISPLAY_NAME = WIDE("ZOLTEventloggerV1");

// Registers the service: own process, automatic start, normal error control,
// account LocalSystem, and as binary path the running executable's full path
// in double quotes, so that a path with blanks names exactly that file. A
// path that holds a double quote cannot be quoted so (the quote would end the
// word, and the rest would run as another program): it is refused with one
// console line and ERROR_BAD_PATHNAME (161), before anything is registered.
DWORD InstallService();

// Whether a program path can be written in double quotes on the service
// command line so that it stays one word: not empty, no double quote.
bool IsQuotablePath(const WString& path);

// Stops the service when it runs (a dot per second while it stops) and
// deletes it; the deletion is tried even when the stop failed.
DWORD UninstallService();

// ChangeServiceConfig2W on the installed service: SERVICE_CONFIG_DESCRIPTION
// with a SERVICE_DESCRIPTIONW, or SERVICE_CONFIG_FAILURE_ACTIONS with a
// SERVICE_FAILURE_ACTIONSW.
DWORD SetServiceConfig(DWORD infoLevel, LPVOID info);

// Registers the running executable as the message file of the event source
// (values "EventMessageFile" and "TypesSupported" under EventSourceKeyPath).
DWORD InstallEventSource(LPCWSTR source);
DWORD UninstallEventSource(LPCWSTR source);

// "SYSTEM\CurrentControlSet\Services\EventLog\Application\" and the source name.
WString EventSourceKeyPath(LPCWSTR source);
