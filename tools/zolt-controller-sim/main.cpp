// zolt-controller-sim: a stand-in for the management controller, a real SSH
// server on a loopback address with one password account, exec channels and
// the controller's commands, with faults that can be switched on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "options.h"
#include "session.h"

namespace {

int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char c = 's';
  [[maybe_unused]] ssize_t n = write(stopPipe[1], &c, 1);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Loads the host key, or makes a new one of the given type and stores it
// (owner only). ECDSA P-256 and RSA are there for clients whose SSH library
// offers no Ed25519.
ssh_key LoadOrMakeHostKey(const std::string& path, const std::string& type) {
  ssh_key key = nullptr;
  if (FileExists(path)) {
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
      std::fprintf(stderr, "zolt-controller-sim: cannot read host key %s\n", path.c_str());
      return nullptr;
    }
    return key;
  }
  const ssh_keytypes_e keyType = type == "ecdsa" ? SSH_KEYTYPE_ECDSA_P256
                                 : type == "rsa" ? SSH_KEYTYPE_RSA
                                                 : SSH_KEYTYPE_ED25519;
  if (ssh_pki_generate(keyType, keyType == SSH_KEYTYPE_RSA ? 3072 : 0, &key) != SSH_OK) {
    std::fprintf(stderr, "zolt-controller-sim: cannot make a host key\n");
    return nullptr;
  }
  const mode_t old = umask(077);
  const int rc = ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, path.c_str());
  umask(old);
  if (rc != SSH_OK) {
    std::fprintf(stderr, "zolt-controller-sim: cannot write host key %s\n", path.c_str());
    ssh_key_free(key);
    return nullptr;
  }
  return key;
}

bool WriteKnownHosts(const sim::Options& o, ssh_key key, std::uint16_t port) {
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) return false;
  const std::string name = o.knownHostsName.empty() ? o.listenAddress : o.knownHostsName;
  // OpenSSH writes hosts on other ports than 22 as [host]:port.
  const std::string host = port == 22 ? name : "[" + name + "]:" + std::to_string(port);
  std::ofstream out(o.knownHostsOut, std::ios::trunc);
  out << host << ' ' << ssh_key_type_to_char(ssh_key_type(key)) << ' ' << base64 << '\n';
  ssh_string_free_char(base64);
  out.close();
  return static_cast<bool>(out);
}

// A listening socket on the loopback address; -1 when the address is not a
// loopback address or cannot be bound.
int Listen(const sim::Options& o, std::uint16_t& port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  in_addr v4{};
  in6_addr v6{};
  int family;
  if (inet_pton(AF_INET, o.listenAddress.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return -2;
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr = v4;
    a->sin_port = htons(o.listenPort);
    length = sizeof(sockaddr_in);
    family = AF_INET;
  } else if (inet_pton(AF_INET6, o.listenAddress.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return -2;
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = v6;
    a->sin6_port = htons(o.listenPort);
    length = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return -2;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return fd;
}

// Sessions run on threads of their own; the count lets the stop wait for them.
std::mutex sessionsMutex;
std::condition_variable sessionsDone;
int activeSessions = 0;

void SessionStarted() {
  std::lock_guard<std::mutex> lock(sessionsMutex);
  ++activeSessions;
}

void SessionEnded() {
  std::lock_guard<std::mutex> lock(sessionsMutex);
  --activeSessions;
  sessionsDone.notify_all();
}

// The end of a session's thread. libcrypto's per-thread state (its random
// generators) is freed here rather than as the thread exits: the stand-in
// may end as soon as the last session is counted out, and what a detached
// thread had not freed yet would be reported as leaked.
void SessionThreadEnded() {
  OPENSSL_thread_stop();
  SessionEnded();
}

}  // namespace

int main(int argc, char** argv) {
  // Options and the bind live until the process ends: session threads use them.
  static std::optional<sim::Options> parsed = sim::ParseOptions(argc, argv);
  if (!parsed) return 2;
  static const sim::Options& options = *parsed;
  static std::atomic<bool> stop{false};

  if (pipe2(stopPipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ssh_init();
  ssh_key key = LoadOrMakeHostKey(options.hostKeyFile, options.hostKeyType);
  if (key == nullptr) return 1;

  std::uint16_t port = 0;
  const int listenFd = Listen(options, port);
  if (listenFd == -2) {
    std::fprintf(stderr, "zolt-controller-sim: %s is not a loopback address; refusing to listen\n",
                 options.listenAddress.c_str());
    ssh_key_free(key);
    return 2;
  }
  if (listenFd < 0) {
    std::fprintf(stderr, "zolt-controller-sim: cannot listen on %s:%u: %s\n", options.listenAddress.c_str(),
                 options.listenPort, std::strerror(errno));
    ssh_key_free(key);
    return 1;
  }
  if (!options.knownHostsOut.empty() && !WriteKnownHosts(options, key, port)) {
    std::fprintf(stderr, "zolt-controller-sim: cannot write %s\n", options.knownHostsOut.c_str());
    ssh_key_free(key);
    return 1;
  }

  static ssh_bind bind = ssh_bind_new();
  bool noConfig = false;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &noConfig);
  // libssh offers an RSA key with SHA-2 signatures only; libssh2 1.10 knows
  // just ssh-rsa (SHA-1), as do many controllers, so that one is offered too.
  if (ssh_key_type(key) == SSH_KEYTYPE_RSA) {
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  }
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns the key now

  const bool v6 = options.listenAddress.find(':') != std::string::npos;
  std::printf(v6 ? "[%s]:%u\n" : "%s:%u\n", options.listenAddress.c_str(), port);
  std::fflush(stdout);
  std::fprintf(stderr, "listening on %s port %u\n", options.listenAddress.c_str(), port);

  int nextId = 1;
  while (!stop) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // As SSH servers do: small packets (status, close) go out at once instead
    // of waiting for the acknowledgement of the previous segment.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int id = nextId++;
    char peerText[INET6_ADDRSTRLEN] = "?";
    std::uint16_t peerPort = 0;
    if (peer.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &a->sin_addr, peerText, sizeof peerText);
      peerPort = ntohs(a->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &a->sin6_addr, peerText, sizeof peerText);
      peerPort = ntohs(a->sin6_port);
    }
    sim::Record(id, std::string("connection from ") + peerText + " port " + std::to_string(peerPort));
    SessionStarted();
    if (options.bannerLines < 0) {
      std::thread([fd, id] {
        sim::SendBanner(options, fd, id, stop);
        sim::Record(id, "session end");
        SessionThreadEnded();
      }).detach();
      continue;
    }
    if (options.bannerLines > 0 && !sim::SendBanner(options, fd, id, stop)) {
      SessionEnded();
      continue;
    }
    if (options.handshakeDelayMs < 0) {
      std::thread([fd, id] {
        sim::HoldConnection(fd, id, stop);
        SessionThreadEnded();
      }).detach();
      continue;
    }
    ssh_session session = ssh_new();
    if (session == nullptr || ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
      sim::Record(id, std::string("accept failed: ") + ssh_get_error(bind));
      if (session) ssh_free(session);
      close(fd);
      SessionEnded();
      continue;
    }
    std::thread([session, id] {
      sim::ServeConnection(options, session, id, stop);
      SessionThreadEnded();
    }).detach();
  }

  stop = true;
  close(listenFd);
  std::fprintf(stderr, "stopping\n");
  {
    // Sessions notice the stop within a poll interval; one stuck in a
    // handshake is left to the end of the process.
    std::unique_lock<std::mutex> lock(sessionsMutex);
    sessionsDone.wait_for(lock, std::chrono::seconds(3), [] { return activeSessions == 0; });
    if (activeSessions > 0) {
      std::fflush(nullptr);
      _exit(0);
    }
  }
  ssh_bind_free(bind);
  ssh_finalize();
  return 0;
}
