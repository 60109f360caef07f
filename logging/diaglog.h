// The diagnostic log: the one asynchronous rotating-file logger "logger" and
// the writers through which every part of the system logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/types.h"

// Level numbers: 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 critical, 6 off.
inline constexpr const char* LOGGER_NAME = "logger";

// Set when a logging call raised the logging library's exception; cleared by a
// successful RecreateLogger. Read by the poll cycle before each pass.
extern std::atomic<bool> logFailed;

// Create the logger (files PATH.txt, PATH.1.txt .. PATH.N.txt). Raises
// spdlog::spdlog_ex on failure.
void CreateLogger(const WString& path, std::uint64_t queueSize, std::uint64_t fileSize, std::uint64_t fileCount,
                  int level);
// Drop all loggers and create the logger again; catches the library's exception.
void RecreateLogger(const WString& path, std::uint64_t queueSize, std::uint64_t fileSize, std::uint64_t fileCount,
                    int level);
void FlushLog();
void DropAllLoggers();
bool IsLoggerPresent();
// Whether a line at the level (0 trace .. 5 critical) would be written: lets a
// caller skip building a large text nobody reads.
bool IsLogLevelEnabled(int level);

// Writers: narrow text in the process's ANSI code page.
void LogTrace(std::string_view text);
void LogDebug(std::string_view text);
void LogInfo(std::string_view text);
// LogInfo for a text that may be long and is not needed afterwards: it goes to
// the file without a copy.
void LogInfoOwned(std::string text);
void LogWarn(std::string_view text);
void LogError(std::string_view text);
void LogErrorW(std::basic_string_view<WCHAR> text);
