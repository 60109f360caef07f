// The diagnostic log on spdlog: one asynchronous rotating-file logger,
// serialised writers, and re-creation after a failure.
#include "logging/diaglog.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "messages/convert.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"
#include "platform/core/process.h"
#include "platform/files/files.h"
#include "platform/text/ascii_run.h"
#include "platform/text/codepage.h"
#include "platform/text/escape.h"

std::atomic<bool> logFailed{false};

namespace {

std::mutex logLock;
std::mutex presenceLock;

constexpr const char* PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";
constexpr const char* LINE_END = "\r\n";

// What a fatal signal needs to put the log's tail into the file without
// allocating or locking: counts of lines handed to the queue and written by
// the sink, the open file and the buffer it writes through.
struct CrashState {
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<FILE*> file{nullptr};
  std::atomic<bool> sinkBusy{false};
  std::atomic<bool> frozen{false};
  std::atomic<long> sinkThread{0};
};
CrashState crash;

// Lines wait here, under the log lock, and go to the queue as one message of
// many lines: the log thread is woken once per batch instead of once per line
// (a wake-up per line was the larger part of the log's cost). The sink takes
// a batch apart again, so stamps, levels, layout and rotation stay per line.
// A batch goes out when it is full, when its first line is 50 ms old at the
// next write, and on FlushLog and the release of the logger. The arrays are
// fixed so that a fatal-signal handler can read them.
constexpr std::size_t BATCH_BYTES = 16 * 1024;
constexpr std::size_t BATCH_LINES = 128;
constexpr std::int64_t BATCH_AGE_NS = 50'000'000;
// Batches in the queue at most: each holds its own copy of up to about 22 KB,
// so a log thread that falls behind may not let the queue's memory grow with
// the queue size; a writer waits for it instead, as for a full queue.
constexpr std::uint64_t MAX_QUEUED_BATCHES = 16;

struct PendingLine {
  std::int64_t time;  // log_clock ticks
  std::uint64_t thread;
  std::uint32_t offset;
  std::uint32_t length;
  std::int32_t level;
  char stamp[20];  // local "YYYY-mm-dd HH:MM:SS", for the fatal-signal handler
};

struct Batch {
  char bytes[BATCH_BYTES];
  PendingLine lines[BATCH_LINES];
  std::atomic<std::size_t> count{0};
  std::size_t used = 0;
};
Batch batch;

// Marks a queued message as a batch (compared by address).
constexpr const char BATCH_TAG[] = "zolt-batch";
// Marks a queued message that carries a pointer to a long line whose text the
// queue does not copy (compared by address); the sink frees it.
constexpr const char OWNED_TAG[] = "zolt-owned";

// A long line reaches the file in pieces of this size, so that the writer
// never formats a copy of it: the first piece with the line's stamp and
// without the line end, the middle ones as they are, the last with the line
// end. (Should the file rotate in the middle, the rest of the line starts the
// next file.)
constexpr std::size_t PIECE_BYTES = 64 * 1024;
constexpr const char PIECE_FIRST_TAG[] = "zolt-piece-first";
constexpr const char PIECE_MORE_TAG[] = "zolt-piece-more";
constexpr const char PIECE_LAST_TAG[] = "zolt-piece-last";

// The file's formatter, which knows the pieces of a long line.
class CPieceFormatter final : public spdlog::formatter {
 public:
  explicit CPieceFormatter(std::unique_ptr<spdlog::formatter> whole) : whole_(std::move(whole)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const char* tag = msg.source.filename;
    if (tag == PIECE_MORE_TAG || tag == PIECE_LAST_TAG) {
      dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
      if (tag == PIECE_LAST_TAG) dest.append(LINE_END, LINE_END + std::strlen(LINE_END));
      return;
    }
    whole_->format(msg, dest);
    if (tag == PIECE_FIRST_TAG) dest.resize(dest.size() - std::strlen(LINE_END));
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<CPieceFormatter>(whole_->clone());
  }

 private:
  std::unique_ptr<spdlog::formatter> whole_;
};

struct OwnedLine {
  spdlog::log_clock::time_point time;
  std::size_t thread = 0;
  spdlog::level::level_enum level = spdlog::level::info;
  std::string text;
};

// The local second last rendered, reused for the lines within it.
std::time_t stampSecond = -1;
char stampText[20];

// The active file writes through this buffer: one write(2) per 64 KB instead
// of one per few lines, and a buffer whose bytes a signal handler can reach.
// Only one log file is open at a time (rotation closes before it opens).
constexpr std::size_t FILE_BUFFER_SIZE = 64 * 1024;
char fileBuffer[FILE_BUFFER_SIZE];

// Set when a link was found where a log file is opened; told by the next line.
std::atomic<bool> linkRemoved{false};

spdlog::file_event_handlers FileHandlers() {
  spdlog::file_event_handlers handlers;
  // The file is opened for appending and would follow a link there: a user
  // who may write the log's folder could make the service append to any
  // file. The link goes, and the log starts a file of its own.
  handlers.before_open = [](const spdlog::filename_t& name) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::path(name), ec) && std::filesystem::remove(name, ec)) {
      linkRemoved = true;
    }
#ifndef _WIN32
    // Made here with its mode, before the library's own create would make
    // it 0666 less the umask: the log holds the controller's records. (On
    // Windows the folder's access list decides.)
    CreateFileIfMissing(name, 0640);
#endif
  };
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    std::setvbuf(file, fileBuffer, _IOFBF, sizeof fileBuffer);
    crash.file = file;
  };
  handlers.before_close = [](const spdlog::filename_t&, std::FILE*) { crash.file = nullptr; };
  return handlers;
}

long CurrentThreadId() { return CurrentThreadNumber(); }

void WriteAll(std::FILE* file, const char* text, std::size_t length) { WriteToFileRaw(file, text, length); }

// The lines not yet handed to the queue, in the file's layout; async-signal-safe.
void WritePendingLines(std::FILE* file) {
  static constexpr const char* LEVELS[] = {"trace", "debug", "info", "warning", "error", "critical", "off"};
  const std::size_t count = std::min(batch.count.load(), BATCH_LINES);
  for (std::size_t i = 0; i < count; ++i) {
    const PendingLine& line = batch.lines[i];
    const auto ms = static_cast<unsigned>((line.time / 1000000) % 1000);
    char head[64] = "[";
    std::memcpy(head + 1, line.stamp, 19);
    head[20] = '.';
    head[21] = static_cast<char>('0' + ms / 100);
    head[22] = static_cast<char>('0' + ms / 10 % 10);
    head[23] = static_cast<char>('0' + ms % 10);
    WriteAll(file, head, 24);
    WriteAll(file, "] [logger] [", 12);
    const char* level = LEVELS[std::clamp(line.level, 0, 6)];
    WriteAll(file, level, std::strlen(level));
    WriteAll(file, "] ", 2);
    if (line.offset + line.length <= BATCH_BYTES) WriteAll(file, batch.bytes + line.offset, line.length);
    WriteAll(file, "\r\n", 2);
  }
}

// On a fatal fault: let the log thread write out what is queued (unless it
// is the thread that failed), stop it, write the file buffer's bytes with raw
// writes; the fault then takes its course.
void OnFatalFault() {
  if (crash.sinkThread.load() != CurrentThreadId()) {
    for (int i = 0; i < 2000 && crash.written.load() < crash.queued.load(); ++i) PauseOneMillisecond();
  }
  crash.frozen = true;
  for (int i = 0; i < 100 && crash.sinkBusy.load() && crash.sinkThread.load() != CurrentThreadId(); ++i) {
    PauseOneMillisecond();
  }
  if (std::FILE* file = crash.file.load()) {
    DrainFileBufferRaw(file);
    WritePendingLines(file);
  }
}

void PostPendingAtExit();

void InstallCrashHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A process that ends without releasing the logger still gets its last
    // lines into the file: the library's registry, made before this, writes
    // its queue out after this runs.
    std::atexit(PostPendingAtExit);
    InstallFatalFaultHandler(OnFatalFault);
  });
}

// Whether the file takes the lines. The log thread meets a write that fails
// (a full disk, say); it is said once as an event, since the log itself
// cannot say it, and so is the first flush that works again: between the two
// the file misses lines. Until its event is written, a failure is not told.
std::mutex healthLock;
std::string healthFile;      // the file of the logger, for the events
bool healthFailing = false;  // the failure's event is written
std::uint64_t healthFailures = 0;

void OnFileWriteFailed(const std::string& what) {
  // The library names the place of the line after its reason: the batch tag.
  const std::string reason = what.substr(0, what.find(" [zolt-"));
  std::lock_guard<std::mutex> lock(healthLock);
  ++healthFailures;
  if (healthFailing) return;
  const std::string text = "The diagnostic log " + healthFile + " cannot be written (" + reason +
                           "): its lines are lost until it can be written again.";
  healthFailing = ReportEventStrings(EVENTLOG_WARNING_TYPE, MSG_WARN_GENERIC, {Utf8ToWide(text)});
}

void OnFileWritten() {
  std::lock_guard<std::mutex> lock(healthLock);
  if (!healthFailing) return;
  const std::string text = "The diagnostic log " + healthFile + " can be written again; " +
                           std::to_string(healthFailures) + " writes to it failed, and their lines are not in it.";
  if (!ReportEventStrings(EVENTLOG_INFORMATION_TYPE, MSG_INFO_GENERIC, {Utf8ToWide(text)})) return;
  healthFailing = false;
  healthFailures = 0;
}

// The rotating sink behind a thin wrapper that tells when a flush has reached
// the file: spdlog's asynchronous flush only queues the request, and FlushLog
// must return once everything queued before it is written out.
class FlushSignallingSink final : public spdlog::sinks::sink {
 public:
  explicit FlushSignallingSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

  // A write that fails is told here, before the flush queued after it is
  // signalled; a flush after lines that went in shows whether the file takes
  // them again.
  void log(const spdlog::details::log_msg& msg) override {
    try {
      LogLines(msg);
      linesSinceFlush_ = true;
    } catch (const std::exception& e) {
      OnFileWriteFailed(e.what());
    }
  }

  void LogLines(const spdlog::details::log_msg& msg) {
    // The flag tells a fatal-signal handler that the file buffer is in use;
    // once it has frozen the log, nothing more is written here.
    crash.sinkBusy = true;
    crash.sinkThread.store(CurrentThreadId(), std::memory_order_relaxed);
    struct Done {
      ~Done() {
        crash.written.fetch_add(1);
        crash.sinkBusy = false;
      }
    } done;
    if (msg.source.filename == OWNED_TAG) {
      OwnedLine* raw = nullptr;
      // The payload is the pointer's own bytes.
      std::memcpy(&raw, msg.payload.data(), sizeof raw);  // NOLINT(bugprone-sizeof-expression)
      const std::unique_ptr<OwnedLine> line(raw);
      if (crash.frozen.load()) return;
      const std::string_view text = line->text;
      for (std::size_t at = 0; at < text.size(); at += PIECE_BYTES) {
        const std::string_view piece = text.substr(at, PIECE_BYTES);
        const char* tag = at == 0 ? PIECE_FIRST_TAG : at + PIECE_BYTES >= text.size() ? PIECE_LAST_TAG : PIECE_MORE_TAG;
        spdlog::details::log_msg one(line->time, spdlog::source_loc{tag, 0, ""}, msg.logger_name, line->level,
                                     spdlog::string_view_t(piece.data(), piece.size()));
        one.thread_id = line->thread;
        inner_->log(one);
      }
      return;
    }
    if (crash.frozen.load()) return;
    if (msg.source.filename != BATCH_TAG) {
      inner_->log(msg);
      return;
    }
    const char* data = msg.payload.data();
    std::uint32_t count = 0;
    std::memcpy(&count, data, sizeof count);
    const char* bytes = data + sizeof count + count * sizeof(PendingLine);
    for (std::uint32_t i = 0; i < count; ++i) {
      PendingLine line;
      std::memcpy(&line, data + sizeof count + i * sizeof(PendingLine), sizeof line);
      spdlog::details::log_msg one(
          spdlog::log_clock::time_point(spdlog::log_clock::duration(line.time)), spdlog::source_loc{}, msg.logger_name,
          static_cast<spdlog::level::level_enum>(line.level), spdlog::string_view_t(bytes + line.offset, line.length));
      one.thread_id = static_cast<std::size_t>(line.thread);
      inner_->log(one);
    }
  }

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
    try {
      inner_->flush();
    } catch (const std::exception& e) {
      OnFileWriteFailed(e.what());
      return;
    }
    if (linesSinceFlush_) OnFileWritten();
    linesSinceFlush_ = false;
  }

  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, LINE_END));
  }

  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::make_unique<CPieceFormatter>(std::move(formatter)));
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
  bool linesSinceFlush_ = false;  // used by the log thread only
  std::mutex mutex_;
  std::condition_variable flushed_;
  std::uint64_t flushes_ = 0;
};

void ReportLibraryError(const spdlog::spdlog_ex& ex) {
  std::printf("spdlog::spdlog_ex (%s)", ex.what());
  std::fflush(stdout);
  logFailed = true;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether UTF-8 text can go into the file as it is: a character that would
// steer a terminal or editor is one to escape, as is a byte that is no UTF-8.
// Line feeds, CR LF pairs and tabs are the message's own layout.
bool IsPlainUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      i += text::PrintableRun(text.substr(i));
    } else if (c == '\n' || c == '\t' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      ++i;
    } else if (c < 0x80) {
      return false;
    } else {
      const std::size_t n = text::Utf8SequenceLength(text, i);
      if (n == 0) return false;
      if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;  // C1
      if (n == 3 && text::IsHiddenLayoutCharacter(text.substr(i, 3))) return false;
      i += n;
    }
  }
  return true;
}

// The UTF-8 text with control characters shown as "\x1b" (C0, DEL, a lone CR)
// or "\u009b" (C1), the characters that break or reorder a line unseen as
// "\u202e", and bytes that are no UTF-8 as U+FFFD.
std::string VisibleUtf8(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool layout = c == '\n' || c == '\t' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
      if (IsControl(c) && !layout) {
        out += "\\x";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = text::Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      const auto code = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += HEX[code >> 4];
      out += HEX[code & 0xF];
      i += 2;
    } else if (n == 3 && text::IsHiddenLayoutCharacter(text.substr(i, 3))) {
      out += text::VisibleText(text.substr(i, 3));
      i += 3;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The pool the logger was created on: a logger left without it fails on its
// next message, and that failure belongs to the write that meets it.
std::weak_ptr<spdlog::details::thread_pool> loggerPool;

// The message a batch is copied into. Made at static initialisation, before
// the exit handler below is registered, so it outlives that handler (a
// thread_local would be gone by then: exit ends them first).
std::string payload;

// Hands the waiting lines to the queue as one message. Under the log lock.
void Post(spdlog::logger& logger) {
  const std::size_t count = batch.count.load(std::memory_order_relaxed);
  if (count == 0) return;
  const auto countField = static_cast<std::uint32_t>(count);
  payload.resize(sizeof countField + count * sizeof(PendingLine) + batch.used);
  char* out = payload.data();
  std::memcpy(out, &countField, sizeof countField);
  std::memcpy(out + sizeof countField, batch.lines, count * sizeof(PendingLine));
  std::memcpy(out + sizeof countField + count * sizeof(PendingLine), batch.bytes, batch.used);
  struct Reset {
    ~Reset() {
      batch.count = 0;
      batch.used = 0;
    }
  } reset;
  for (int i = 0; i < 10000 && crash.queued.load() - crash.written.load() >= MAX_QUEUED_BATCHES; ++i) {
    PauseOneMillisecond();
  }
  logger.log(spdlog::source_loc{BATCH_TAG, 0, ""}, spdlog::level::critical,
             spdlog::string_view_t(payload.data(), payload.size()));
  crash.queued.fetch_add(1);
  if (payload.capacity() > 2 * (sizeof countField + BATCH_LINES * sizeof(PendingLine) + BATCH_BYTES)) {
    std::string().swap(payload);
  }
}

// Adds a line to the batch (sending the batch first when it has no room).
void Add(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view text) {
  const auto now = spdlog::log_clock::now();
  const std::int64_t ticks = now.time_since_epoch().count();
  const bool poolLost = loggerPool.lock() != spdlog::thread_pool();
  if (poolLost || text.size() > BATCH_BYTES) {
    // Longer than a batch: it goes as a message of its own, after the lines before it.
    Post(logger);
    logger.log(now, spdlog::source_loc{}, level, spdlog::string_view_t(text.data(), text.size()));
    crash.queued.fetch_add(1);
    return;
  }
  if (batch.count.load(std::memory_order_relaxed) == BATCH_LINES || batch.used + text.size() > BATCH_BYTES) {
    Post(logger);
  }
  const std::time_t second = spdlog::log_clock::to_time_t(now);
  if (second != stampSecond) {
    std::tm local{};
    LocalTimeOf(second, local);
    std::strftime(stampText, sizeof stampText, "%Y-%m-%d %H:%M:%S", &local);
    stampSecond = second;
  }
  const std::size_t index = batch.count.load(std::memory_order_relaxed);
  PendingLine& line = batch.lines[index];
  line.time = std::chrono::duration_cast<spdlog::log_clock::duration>(now.time_since_epoch()).count();
  line.thread = spdlog::details::os::thread_id();
  line.offset = static_cast<std::uint32_t>(batch.used);
  line.length = static_cast<std::uint32_t>(text.size());
  line.level = static_cast<std::int32_t>(level);
  std::memcpy(line.stamp, stampText, sizeof line.stamp);
  std::memcpy(batch.bytes + batch.used, text.data(), text.size());
  batch.used += text.size();
  batch.count.store(index + 1);  // visible to a fatal-signal handler only once complete
  if (ticks - batch.lines[0].time >= BATCH_AGE_NS) Post(logger);
}

// Sends what waits in the batch to the logger, if there is one.
void PostPending() {
  if (batch.count.load(std::memory_order_relaxed) == 0) return;
  if (auto logger = spdlog::get(LOGGER_NAME)) {
    Post(*logger);
  } else {
    batch.count = 0;
    batch.used = 0;
  }
}

void PostPendingAtExit() {
  std::lock_guard<std::mutex> lock(logLock);
  try {
    PostPending();
  } catch (const std::exception&) {
    // The process is ending; there is no one left to tell.
  }
}

// Lines handed to the logger, and how many of them the last flush covered
// (both under logLock).
std::uint64_t linesLogged = 0;
std::uint64_t linesFlushed = 0;

// The logger when a line at the level is to be written (the caller holds
// logLock), the line counted; null otherwise. A line below the level would be
// dropped anyway: its conversion, which costs more than the rest for large
// outputs, is skipped.
std::shared_ptr<spdlog::logger> LoggerFor(spdlog::level::level_enum level) {
  if (crash.frozen.load(std::memory_order_relaxed)) return nullptr;
  auto logger = spdlog::get(LOGGER_NAME);
  if (!logger || !logger->should_log(level)) return nullptr;
  // Counted before it is tried: a line that failed leaves the next flush to
  // find out whether the logger works again.
  ++linesLogged;
  return logger;
}

void Write(spdlog::level::level_enum level, std::string_view text) {
  std::lock_guard<std::mutex> lock(logLock);
  try {
    const auto logger = LoggerFor(level);
    if (!logger) return;
    if (linkRemoved.exchange(false)) {
      Add(*logger, spdlog::level::warn,
          "the log file was a symbolic link: the link was removed and the log goes on in a file of its own");
    }
    // Most lines are plain text in a UTF-8 code page: they go to the queue as
    // they are, without a conversion or a copy.
    if (IsUtf8CodePage(CP_ACP) && IsPlainUtf8(text)) {
      Add(*logger, level, text);
    } else {
      Add(*logger, level, VisibleUtf8(AnsiToUtf8(text)));
    }
  } catch (const spdlog::spdlog_ex& ex) {
    ReportLibraryError(ex);
  }
}

// A long line handed over whole: queued as a pointer, so that neither the
// queue nor the writer's side holds a copy of it.
void WriteOwned(spdlog::level::level_enum level, std::string text) {
  std::lock_guard<std::mutex> lock(logLock);
  try {
    const auto logger = LoggerFor(level);
    if (!logger) return;
    if (!IsUtf8CodePage(CP_ACP) || !IsPlainUtf8(text)) text = VisibleUtf8(AnsiToUtf8(text));
    if (text.size() <= PIECE_BYTES || loggerPool.lock() != spdlog::thread_pool()) {
      Add(*logger, level, text);
      return;
    }
    Post(*logger);
    auto line = std::make_unique<OwnedLine>();
    line->time = spdlog::log_clock::now();
    line->thread = spdlog::details::os::thread_id();
    line->level = level;
    line->text = std::move(text);
    const OwnedLine* raw = line.get();
    // The payload is the pointer's own bytes.
    const spdlog::string_view_t payload(reinterpret_cast<const char*>(&raw),
                                        sizeof raw);  // NOLINT(bugprone-sizeof-expression)
    logger->log(spdlog::source_loc{OWNED_TAG, 0, ""}, spdlog::level::critical, payload);
    static_cast<void>(line.release());  // the sink's now
    crash.queued.fetch_add(1);
  } catch (const spdlog::spdlog_ex& ex) {
    ReportLibraryError(ex);
  }
}

}  // namespace

namespace {

// The log reaches its file within about a second also when no line follows
// and nobody calls FlushLog, as while a poll waits on a stalled controller: a
// timer posts the waiting batch and asks the sink to flush, without waiting
// for it. It runs from the first logger on until DropAllLoggers or the exit.
constexpr std::chrono::milliseconds FLUSH_PERIOD{500};

class CFlushTimer {
 public:
  void Start() {
    std::lock_guard<std::mutex> lock(lock_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    static std::once_flag atExit;
    // Before the library's registry and the log lock go at exit.
    std::call_once(atExit, [] { std::atexit([] { Instance().Stop(); }); });
  }

  void Stop() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(lock_);
      stop_ = true;
      ending = std::move(thread_);
    }
    wake_.notify_all();
    if (ending.joinable()) ending.join();
  }

  static CFlushTimer& Instance() {
    // Never destroyed: the exit stops it first.
    static CFlushTimer* timer = new CFlushTimer;
    return *timer;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!wake_.wait_for(lock, FLUSH_PERIOD, [this] { return stop_; })) {
      lock.unlock();
      Tick();
      lock.lock();
    }
  }

  void Tick() {
    std::lock_guard<std::mutex> lock(logLock);
    if (linesLogged == linesTicked_ || crash.frozen.load()) return;
    try {
      auto logger = spdlog::get(LOGGER_NAME);
      if (!logger) return;
      PostPending();
      logger->flush();
      linesTicked_ = linesLogged;
    } catch (const spdlog::spdlog_ex&) {
      // A write that fails is told by the sink's handler; the next tick tries again.
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
  std::uint64_t linesTicked_ = 0;  // under logLock
};

void CreateLoggerUnchecked(const WString& path, std::uint64_t queueSize, std::uint64_t fileSize,
                           std::uint64_t fileCount, int level) {
  // A registered logger keeps running on the current thread pool; replacing
  // the pool under it would break it, so refuse before touching anything.
  if (spdlog::get(LOGGER_NAME)) {
    spdlog::throw_spdlog_ex(std::string("logger with name '") + LOGGER_NAME + "' already exists");
  }
  spdlog::init_thread_pool(static_cast<std::size_t>(queueSize), 1);
  // Wide on Windows, whose narrow file names are in the ANSI code page.
#ifdef SPDLOG_WCHAR_FILENAMES
  const spdlog::filename_t fileName = path + WIDE(".txt");
#else
  const spdlog::filename_t fileName = WideToUtf8(path) + ".txt";
#endif
  auto rotating = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      fileName, static_cast<std::size_t>(fileSize), static_cast<std::size_t>(fileCount), false, FileHandlers());
  auto sink = std::make_shared<FlushSignallingSink>(std::move(rotating));
  auto logger = std::make_shared<spdlog::async_logger>(LOGGER_NAME, std::move(sink), spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
  loggerPool = spdlog::thread_pool();
  {
    std::lock_guard<std::mutex> lock(healthLock);
    healthFile = WideToUtf8(path) + ".txt";
  }
  spdlog::initialize_logger(logger);
  logger->set_error_handler(OnFileWriteFailed);
  logger->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(PATTERN, spdlog::pattern_time_type::local, LINE_END));
  spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
  InstallCrashHandler();
  CFlushTimer::Instance().Start();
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
    PostPending();
  } catch (const spdlog::spdlog_ex&) {
    // The lines were for the logger that failed; it is replaced below.
  }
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
    // Called after every pass of the service: with no line since the last
    // flush there is nothing to wait for.
    if (linesLogged == linesFlushed) return;
    auto logger = spdlog::get(LOGGER_NAME);
    if (!logger) return;
    Post(*logger);
    std::shared_ptr<FlushSignallingSink> sink;
    if (!logger->sinks().empty()) sink = std::dynamic_pointer_cast<FlushSignallingSink>(logger->sinks().front());
    const std::uint64_t before = sink ? sink->Flushes() : 0;
    logger->flush();
    // The request is queued behind every line before it; once the sink has
    // seen it, those lines are in the file.
    if (sink) sink->WaitForFlushBeyond(before);
    linesFlushed = linesLogged;
  } catch (const spdlog::spdlog_ex& ex) {
    ReportLibraryError(ex);
  }
}

void DropAllLoggers() {
  CFlushTimer::Instance().Stop();
  // Releasing the registry's thread pool as well makes the release complete on
  // return: the pool's thread writes what is still queued, then ends.
  std::lock_guard<std::mutex> lock(logLock);
  try {
    PostPending();
  } catch (const spdlog::spdlog_ex& ex) {
    ReportLibraryError(ex);
  }
  spdlog::shutdown();
}

bool IsLogLevelEnabled(int level) {
  std::lock_guard<std::mutex> lock(logLock);
  auto logger = spdlog::get(LOGGER_NAME);
  return logger && logger->should_log(static_cast<spdlog::level::level_enum>(level));
}

bool IsLoggerPresent() {
  std::lock_guard<std::mutex> lock(presenceLock);
  return spdlog::get(LOGGER_NAME) != nullptr;
}

void LogTrace(std::string_view text) { Write(spdlog::level::trace, text); }
void LogDebug(std::string_view text) { Write(spdlog::level::debug, text); }
void LogInfo(std::string_view text) { Write(spdlog::level::info, text); }
void LogInfoOwned(std::string text) { WriteOwned(spdlog::level::info, std::move(text)); }
void LogWarn(std::string_view text) { Write(spdlog::level::warn, text); }
void LogError(std::string_view text) { Write(spdlog::level::err, text); }
void LogErrorW(std::basic_string_view<WCHAR> text) { LogError(ToNarrow(text)); }
