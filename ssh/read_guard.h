// What every receive of a session checks first. The library reads as long as
// the peer keeps sending: a banner without end, or a stream of packets that
// are no answer, would hold a call past every deadline and stop request, as
// these are looked at only when a call returns. The client installs a receive
// of its own that returns "would block" once the stop request is set or the
// current deadline has passed, so the call returns and its caller ends the
// step, and that bounds what the peer may send before its version line.
#pragma once

#include <libssh2.h>

#include <cstddef>
#include <string>

#include "platform/core/threads.h"
#include "ssh/session_wait.h"

namespace ssh {

class CSessionHeap;

struct CReadGuard {
  // Lines and bytes a peer may send before its version line ("SSH-..."),
  // which the protocol allows for a greeting; as many as OpenSSH takes.
  static constexpr std::size_t BANNER_LINES = 1024;
  static constexpr std::size_t BANNER_BYTES = 64 * 1024;

  // The session's memory (ssh/session_heap.h); the client's.
  CSessionHeap* heap = nullptr;
  const CStopRequest* stop = nullptr;
  const CDeadline* deadline = nullptr;  // of the step sequence running now, if any
  std::size_t bannerLines = BANNER_LINES;
  std::size_t bannerBytes = BANNER_BYTES;

  // The library's own receive, which does the reading.
  LIBSSH2_RECV_FUNC((*next)) = nullptr;
  // What came before the version line so far.
  bool versionSeen = false;
  std::size_t linesSeen = 0;
  std::size_t bytesSeen = 0;
  std::size_t lineLength = 0;  // of the current line
  char lineHead[4] = {};
  bool bannerTooLong = false;
  // The stream from the version line on, up to the end of the first packet
  // (the controller's KEXINIT, in the clear): what a failed handshake is
  // explained with (ssh/kexinit.h). Complete once kexInitDone.
  std::string kexInit;
  bool kexInitDone = false;
};

// The guard of a session the client made; null for another session.
inline CReadGuard* ReadGuardOf(LIBSSH2_SESSION* session) {
  return session == nullptr ? nullptr : static_cast<CReadGuard*>(*libssh2_session_abstract(session));
}

// Sets the guard's deadline (and stop request, when given) for a scope, and
// puts back what was there before.
class CGuardedStep {
 public:
  CGuardedStep(LIBSSH2_SESSION* session, const CDeadline& deadline, const CStopRequest* stop)
      : guard_(ReadGuardOf(session)) {
    if (guard_ == nullptr) return;
    deadline_ = guard_->deadline;
    stop_ = guard_->stop;
    guard_->deadline = &deadline;
    if (stop != nullptr) guard_->stop = stop;
  }
  ~CGuardedStep() {
    if (guard_ == nullptr) return;
    guard_->deadline = deadline_;
    guard_->stop = stop_;
  }
  CGuardedStep(const CGuardedStep&) = delete;
  CGuardedStep& operator=(const CGuardedStep&) = delete;

 private:
  CReadGuard* guard_;
  const CDeadline* deadline_ = nullptr;
  const CStopRequest* stop_ = nullptr;
};

}  // namespace ssh
