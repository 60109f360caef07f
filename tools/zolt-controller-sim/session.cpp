// Serving one connection with libssh's server callbacks and its event loop.
// Output is written only as far as the client's window allows, so that the
// loop keeps handling the client's packets (window adjusts, closes) between
// pieces instead of blocking in a write.
#include "session.h"

#include <libssh/callbacks.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "commands.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex recordMutex;

// The output of one command on its channel, written piece by piece.
struct Job {
  std::string data;
  std::string errorData;  // sent whole on standard error before the end of the stream
  std::size_t position = 0;
  std::size_t pieceLeft = 0;  // bytes of the current piece still to send
  Clock::time_point nextWrite{};
  int exitStatus = 0;
  bool started = false;   // the exec request has come
  bool finished = false;  // output, EOF and exit status sent
  bool closed = false;    // our close has been sent
  bool stallRecorded = false;
};

class Session {
 public:
  Session(const Options& options, ssh_session session, int id) : options_(options), session_(session), id_(id) {
    ssh_callbacks_init(&serverCallbacks_);
    serverCallbacks_.userdata = this;
    serverCallbacks_.auth_password_function = &Session::OnAuthPassword;
    serverCallbacks_.auth_none_function = &Session::OnAuthNone;
    serverCallbacks_.channel_open_request_session_function = &Session::OnChannelOpen;
    ssh_callbacks_init(&channelCallbacks_);
    channelCallbacks_.userdata = this;
    channelCallbacks_.channel_exec_request_function = &Session::OnExec;
    channelCallbacks_.channel_close_function = &Session::OnChannelClose;
  }

  void Run(const std::atomic<bool>& stop) {
    ssh_set_server_callbacks(session_, &serverCallbacks_);
    if (ssh_handle_key_exchange(session_) != SSH_OK) {
      Record(std::string("handshake failed: ") + ssh_get_error(session_));
      return;
    }
    Record("handshake done");
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD);
    ssh_event event = ssh_event_new();
    if (event == nullptr || ssh_event_add_session(event, session_) != SSH_OK) {
      Record("event loop could not start");
      if (event) ssh_event_free(event);
      return;
    }
    while (!stop && !reset_ && ssh_is_connected(session_)) {
      const int rc = ssh_event_dopoll(event, PollTimeoutMs());
      if (rc == SSH_ERROR) break;
      Advance();
    }
    ssh_event_remove_session(event, session_);
    ssh_event_free(event);
    for (auto& [channel, job] : jobs_) {
      (void)job;
      ssh_channel_free(channel);
    }
    jobs_.clear();
    // How the session ended, as the library saw it: a client's disconnect
    // message names its reason code and text.
    const char* why = ssh_get_error(session_);
    if (why != nullptr && *why != '\0') Record(std::string("session closed: ") + why);
  }

 private:
  static int OnAuthPassword(ssh_session, const char* user, const char* password, void* userdata) {
    auto* self = static_cast<Session*>(userdata);
    const bool ok = !self->options_.refuseLogin && user != nullptr && password != nullptr &&
                    self->options_.user == user && self->options_.password == password;
    // The password itself is never recorded.
    self->Record(std::string("auth password user=") + (user ? user : "") + (ok ? " accepted" : " denied"));
    if (ok) self->authenticated_ = true;
    return ok ? SSH_AUTH_SUCCESS : SSH_AUTH_DENIED;
  }

  static int OnAuthNone(ssh_session, const char* user, void* userdata) {
    static_cast<Session*>(userdata)->Record(std::string("auth none user=") + (user ? user : "") + " denied");
    return SSH_AUTH_DENIED;
  }

  static ssh_channel OnChannelOpen(ssh_session session, void* userdata) {
    auto* self = static_cast<Session*>(userdata);
    if (!self->authenticated_) return nullptr;
    ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr) return nullptr;
    ssh_set_channel_callbacks(channel, &self->channelCallbacks_);
    self->jobs_[channel] = std::make_unique<Job>();
    self->Record("channel open");
    return channel;
  }

  static int OnExec(ssh_session, ssh_channel channel, const char* command, void* userdata) {
    auto* self = static_cast<Session*>(userdata);
    auto it = self->jobs_.find(channel);
    if (it == self->jobs_.end() || it->second->started) return SSH_ERROR;  // one command per channel
    const std::string text = command ? command : "";
    self->Record("exec command=" + text);
    CommandResult result = RunCommand(self->options_, text);
    Job& job = *it->second;
    job.started = true;
    job.data = std::move(result.output);
    job.errorData = std::move(result.errorOutput);
    job.exitStatus = result.exitStatus;
    if (text != "exit" && job.exitStatus == 0) job.exitStatus = self->options_.commandExitStatus;
    if (!self->options_.stderrText.empty()) {
      ssh_channel_write_stderr(channel, self->options_.stderrText.data(),
                               static_cast<uint32_t>(self->options_.stderrText.size()));
    }
    job.pieceLeft = self->options_.chunkSize;
    job.nextWrite = Clock::now();
    return SSH_OK;
  }

  static void OnChannelClose(ssh_session, ssh_channel channel, void* userdata) {
    auto* self = static_cast<Session*>(userdata);
    auto it = self->jobs_.find(channel);
    if (it == self->jobs_.end()) return;
    if (it->second->started && !it->second->finished) {
      self->Record("client closed the channel after " + std::to_string(it->second->position) + " of " +
                   std::to_string(it->second->data.size()) + " bytes");
    }
    self->closedByClient_.push_back(channel);
  }

  int PollTimeoutMs() const {
    int timeout = 100;
    const auto now = Clock::now();
    for (const auto& [channel, job] : jobs_) {
      if (!job->started || job->finished || StallsAt(*job)) continue;
      if (job->nextWrite <= now && ssh_channel_window_size(channel) > 0) return 0;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(job->nextWrite - now).count();
      if (wait >= 0 && wait < timeout) timeout = static_cast<int>(wait) + 1;
    }
    return timeout;
  }

  // Writes what the windows allow, ends finished commands, and releases the
  // channels the client closed.
  void Advance() {
    for (ssh_channel channel : closedByClient_) {
      auto it = jobs_.find(channel);
      if (it == jobs_.end()) continue;
      // Freeing an open channel would close it; a channel that never closes
      // stays until the session ends.
      if (options_.neverClose) continue;
      if (!it->second->closed) ssh_channel_close(channel);
      ssh_channel_free(channel);
      jobs_.erase(it);
    }
    closedByClient_.clear();
    const auto now = Clock::now();
    for (auto& [channel, job] : jobs_) {
      if (!job->started || job->finished || job->nextWrite > now) continue;
      while (job->position < job->data.size()) {
        if (StallsAt(*job) || ResetsAt(*job)) break;
        std::size_t n = std::min<std::size_t>(job->data.size() - job->position, ssh_channel_window_size(channel));
        n = std::min(n, BytesBeforeFault(*job));
        n = std::min<std::size_t>(n, 65536);
        if (options_.chunkSize > 0) n = std::min(n, job->pieceLeft);
        if (n == 0) break;
        const int written = ssh_channel_write(channel, job->data.data() + job->position, static_cast<uint32_t>(n));
        if (written <= 0) break;
        job->position += static_cast<std::size_t>(written);
        if (options_.chunkSize > 0) {
          job->pieceLeft -= static_cast<std::size_t>(written);
          if (job->pieceLeft == 0 && job->position < job->data.size()) {
            job->pieceLeft = options_.chunkSize;
            job->nextWrite = now + std::chrono::milliseconds(options_.chunkPauseMs);
            break;
          }
        }
      }
      if (ResetsAt(*job)) {
        Reset(job->position);
        return;
      }
      if (StallsAt(*job)) {
        if (!job->stallRecorded) Record("output stalled after " + std::to_string(job->position) + " bytes");
        job->stallRecorded = true;
        continue;
      }
      if (job->position < job->data.size()) continue;
      if (!job->errorData.empty()) {
        ssh_channel_write_stderr(channel, job->errorData.data(), static_cast<uint32_t>(job->errorData.size()));
        job->errorData.clear();
      }
      // Normally the end of the stream comes first, then the status, then the
      // close. A channel that is never closed sends its status first, so that
      // nothing follows the end of the stream that a client's close could
      // take for an answer.
      if (!options_.neverClose) ssh_channel_send_eof(channel);
      if (!options_.exitSignal.empty()) {
        ssh_channel_request_send_exit_signal(channel, options_.exitSignal.c_str(), 0, "", "");
        Record("exit-signal " + options_.exitSignal);
      } else {
        ssh_channel_request_send_exit_status(channel, job->exitStatus);
        Record("exit-status " + std::to_string(job->exitStatus));
      }
      job->finished = true;
      if (options_.neverClose) {
        ssh_channel_send_eof(channel);
        Record("channel left open");
      } else {
        ssh_channel_close(channel);
        job->closed = true;
      }
    }
  }

  void Record(const std::string& text) const { sim::Record(id_, text); }

  // The faults that cut a command's output: at the position, once reached
  // (only where there is output left to cut).
  bool StallsAt(const Job& job) const {
    return options_.stallAfter >= 0 && job.position >= static_cast<std::size_t>(options_.stallAfter) &&
           job.position < job.data.size();
  }
  bool ResetsAt(const Job& job) const {
    return options_.resetAfter >= 0 && job.position >= static_cast<std::size_t>(options_.resetAfter) &&
           job.position < job.data.size();
  }
  std::size_t BytesBeforeFault(const Job& job) const {
    std::size_t n = job.data.size() - job.position;
    for (const std::int64_t at : {options_.stallAfter, options_.resetAfter}) {
      if (at >= 0 && static_cast<std::size_t>(at) > job.position)
        n = std::min(n, static_cast<std::size_t>(at) - job.position);
    }
    return n;
  }
  // Drops the connection with a TCP reset: linger 0 and the socket replaced
  // under libssh by an unconnected one, which closes the real one at once and
  // leaves libssh a descriptor of its own to fail on and close.
  void Reset(std::size_t position) {
    Record("connection reset after " + std::to_string(position) + " bytes");
    const int fd = ssh_get_fd(session_);
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    const int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (spare >= 0) {
      dup2(spare, fd);
      close(spare);
    }
    reset_ = true;
  }

 public:
  bool WasReset() const { return reset_; }

 private:
  bool reset_ = false;

  const Options& options_;
  ssh_session session_;
  int id_;
  bool authenticated_ = false;
  ssh_server_callbacks_struct serverCallbacks_{};
  ssh_channel_callbacks_struct channelCallbacks_{};
  std::map<ssh_channel, std::unique_ptr<Job>> jobs_;
  std::vector<ssh_channel> closedByClient_;
};

// Holds a connection without ever answering, until the client leaves or the
// stand-in stops: a handshake that never completes.
void HoldSilently(int fd, const std::atomic<bool>& stop) {
  char buffer[4096];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, 50);
    if (n < 0 && errno != EINTR) return;
    if (n > 0) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
    }
  }
}

bool SleepUnlessStopped(std::int64_t ms, const std::atomic<bool>& stop) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !stop;
}

}  // namespace

void Record(int sessionId, const std::string& text) {
  std::lock_guard<std::mutex> lock(recordMutex);
  std::fprintf(stderr, "session %d: %s\n", sessionId, text.c_str());
  std::fflush(stderr);
}

bool SendBanner(const Options& options, int fd, int sessionId, const std::atomic<bool>& stop) {
  if (options.bannerLines == 0) return true;
  Record(sessionId, options.bannerLines < 0 ? std::string("banner without end")
                                            : "banner of " + std::to_string(options.bannerLines) + " lines");
  for (std::int64_t i = 0; !stop && (options.bannerLines < 0 || i < options.bannerLines); ++i) {
    const std::string line = "Welcome to the controller, line " + std::to_string(i + 1) + "\r\n";
    for (std::size_t sent = 0; sent < line.size();) {
      pollfd p{fd, POLLOUT, 0};
      const int n = poll(&p, 1, 50);
      if (stop) break;
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      const ssize_t put = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) {
        Record(sessionId, "banner ended: the client left");
        close(fd);
        return false;
      }
      sent += static_cast<std::size_t>(put);
    }
  }
  if (options.bannerLines > 0 && !stop) return true;
  close(fd);
  return false;
}

void HoldConnection(int fd, int sessionId, const std::atomic<bool>& stop) {
  Record(sessionId, "handshake withheld");
  HoldSilently(fd, stop);
  close(fd);
  Record(sessionId, "session end");
}

void ServeConnection(const Options& options, ssh_session session, int sessionId, const std::atomic<bool>& stop) {
  if (options.handshakeDelayMs > 0) {
    Record(sessionId, "handshake delayed " + std::to_string(options.handshakeDelayMs) + " ms");
    SleepUnlessStopped(options.handshakeDelayMs, stop);
  }
  if (!stop) {
    // A client that stalls inside the handshake must not hold the session forever.
    long timeoutSeconds = 10;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
    Session s(options, session, sessionId);
    s.Run(stop);
  }
  ssh_disconnect(session);
  ssh_free(session);  // closes the socket
  Record(sessionId, "session end");
}

}  // namespace sim
