// The diagnostic log on spdlog: one asynchronous rotating-file logger,
// serialised writers, and re-creation after a failure.
#include "logging/diaglog.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "messages/convert.h"

std::atomic<bool> logFailed{false};

namespace {

std::mutex logLock;
std::mutex presenceLock;

constexpr const char* PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";
constexpr const char* LINE_END = "\r\n";

// The rotating sink behind a thin wrapper that tells when a flush has reached
// the file: spdlog's asynchronous flush only queues the request, and FlushLog
// must return once everything queued before it is written out.
class FlushSignallingSink final : public spdlog::sinks::sink {
 public:
  explicit FlushSignallingSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override { inner_->log(msg); }

  void flush() override {
    struct Signal {
      FlushSignallingSink& self;
      ~Signal() {
        {
          std::lock_guard<std::mutex> lock(self.mutex_);
          ++self.flushes_;
        }
        self.flushed_.notify_all();
      }
    } signal{*this};
    inner_->flush();
  }

  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }

  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

  std::uint64_t Flushes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }

  void WaitForFlushBeyond(std::uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    flushed_.wait(lock, [&] { return flushes_ > count; });
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
  std::mutex mutex_;
  std::condition_variable flushed_;
  std::uint64_t flushes_ = 0;
};

void ReportLibraryError(const spdlog::spdlog_ex& ex) {
  std::printf("spdlog::spdlog_ex (%s)", ex.what());
  std::fflush(stdout);
  logFailed = true;
}

void Write(spdlog::level::level_enum level, std::string_view text) {
  std::lock_guard<std::mutex> lock(logLock);
  try {
    auto logger = spdlog::get(LOGGER_NAME);
    // A line below the level would be dropped anyway: skip its conversion,
    // which costs more than the rest for large received outputs.
    if (!logger || !logger->should_log(level)) return;
    std::string utf8 = AnsiToUtf8(text);
    logger->log(level, spdlog::string_view_t(utf8.data(), utf8.size()));
  } catch (const spdlog::spdlog_ex& ex) {
    ReportLibraryError(ex);
  }
}

}  // namespace

namespace {

void CreateLoggerUnchecked(const WString& path, std::uint64_t queueSize, std::uint64_t fileSize,
                           std::uint64_t fileCount, int level) {
  // A registered logger keeps running on the current thread pool; replacing
  // the pool under it would break it, so refuse before touching anything.
  if (spdlog::get(LOGGER_NAME)) {
    spdlog::throw_spdlog_ex(std::string("logger with name '") + LOGGER_NAME + "' already exists");
  }
  spdlog::init_thread_pool(static_cast<std::size_t>(queueSize), 1);
  const std::string fileName = WideToUtf8(path) + ".txt";
  auto rotating = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(fileName, static_cast<std::size_t>(fileSize),
                                                                         static_cast<std::size_t>(fileCount));
  auto sink = std::make_shared<FlushSignallingSink>(std::move(rotating));
  auto logger = std::make_shared<spdlog::async_logger>(LOGGER_NAME, std::move(sink), spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
  spdlog::initialize_logger(logger);
  logger->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(PATTERN, spdlog::pattern_time_type::local, LINE_END));
  spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
}

}  // namespace

void CreateLogger(const WString& path, std::uint64_t queueSize, std::uint64_t fileSize, std::uint64_t fileCount,
                  int level) {
  if (level < spdlog::level::trace || level > spdlog::level::off) {
    spdlog::throw_spdlog_ex("invalid log level " + std::to_string(level));
  }
  try {
    CreateLoggerUnchecked(path, queueSize, fileSize, fileCount, level);
  } catch (const spdlog::spdlog_ex&) {
    throw;
  } catch (const std::exception& ex) {
    // Callers handle the library's one exception type; an allocation or thread
    // failure while setting up is the same kind of failure to them.
    spdlog::throw_spdlog_ex(ex.what());
  }
}

void RecreateLogger(const WString& path, std::uint64_t queueSize, std::uint64_t fileSize, std::uint64_t fileCount,
                    int level) {
  std::lock_guard<std::mutex> lock(logLock);
  try {
    spdlog::drop_all();
  } catch (const spdlog::spdlog_ex& ex) {
    ReportLibraryError(ex);
    return;
  }
  try {
    CreateLogger(path, queueSize, fileSize, fileCount, level);
    logFailed = false;
  } catch (const spdlog::spdlog_ex& ex) {
    ReportLibraryError(ex);
  }
}

void FlushLog() {
  std::lock_guard<std::mutex> lock(logLock);
  try {
    auto logger = spdlog::get(LOGGER_NAME);
    if (!logger) return;
    std::shared_ptr<FlushSignallingSink> sink;
    if (!logger->sinks().empty()) sink = std::dynamic_pointer_cast<FlushSignallingSink>(logger->sinks().front());
    const std::uint64_t before = sink ? sink->Flushes() : 0;
    logger->flush();
    // The request is queued behind every line before it; once the sink has
    // seen it, those lines are in the file.
    if (sink) sink->WaitForFlushBeyond(before);
  } catch (const spdlog::spdlog_ex& ex) {
    ReportLibraryError(ex);
  }
}

void DropAllLoggers() {
  // Releasing the registry's thread pool as well makes the release complete on
  // return: the pool's thread writes what is still queued, then ends.
  std::lock_guard<std::mutex> lock(logLock);
  spdlog::shutdown();
}

bool IsLoggerPresent() {
  std::lock_guard<std::mutex> lock(presenceLock);
  return spdlog::get(LOGGER_NAME) != nullptr;
}

void LogTrace(std::string_view text) { Write(spdlog::level::trace, text); }
void LogDebug(std::string_view text) { Write(spdlog::level::debug, text); }
void LogInfo(std::string_view text) { Write(spdlog::level::info, text); }
void LogWarn(std::string_view text) { Write(spdlog::level::warn, text); }
void LogError(std::string_view text) { Write(spdlog::level::err, text); }
void LogErrorW(std::basic_string_view<WCHAR> text) { LogError(ToNarrow(text)); }
