// The socket side of `samapid`: listens on the abstract Unix socket of a multiplex
// id (or takes the one systemd holds for it), admits the peers that the access rule
// allows, and answers every call frame of wire protocol v1 through a Service. One
// thread serves every connection (an epoll loop); a call is a few index lookups, so
// no client waits on another for long. A connection that sends a bad frame is
// closed; the others go on.
//
// The loop must stay up whatever its clients do: it takes no more connections than
// its descriptor limit leaves room for, closes connections that stay idle, backs off
// when accept() runs out of descriptors, takes a bounded number of connections per
// wake-up, and writes repeated problems as one summary line per interval.
// Run() and the Service it drives belong to one thread.
#ifndef CALLDESK_SAMAPI_SERVICE_SERVER_H_
#define CALLDESK_SAMAPI_SERVICE_SERVER_H_

#include <array>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "samapi/service/peer_access.h"
#include "samapi/service/service.h"

namespace samapi {

struct ServerOptions {
  int id = 153;       ///< multiplex id: the socket is "samapi." + id
  AccessRule access;  ///< who may connect
  /// A connection that neither sends nor takes a byte for this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  /// Problems of one kind beyond the first few in this interval are counted and
  /// written as one summary line at its end.
  std::chrono::milliseconds log_interval{std::chrono::seconds(10)};
  /// A listening socket handed over by the service manager; -1: bind the name here.
  int inherited_fd = -1;
};

class Server {
 public:
  using Log = std::function<void(const std::string& line)>;
  using Clock = std::chrono::steady_clock;

  /// `service` must outlive the server; `log` gets one line per connection problem
  /// (repeats summarized).
  Server(Service* service, ServerOptions options, Log log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds and listens, or checks and takes options.inherited_fd. False, with
  /// `*error` set, when the socket is taken, cannot be made, or the inherited one
  /// is not a listening socket of this id.
  bool Listen(std::string* error);
  /// Serves until `stop_fd` becomes readable (a signalfd, an eventfd), then writes
  /// the pending summaries. REQUIRES: Listen. False, with `*error` set, when the
  /// loop itself fails.
  bool Run(int stop_fd, std::string* error);

  /// The most connections served at once, from the descriptor limit (RLIMIT_NOFILE)
  /// less a reserve for the database, the log and the loop. Set by Listen.
  size_t max_connections() const { return max_connections_; }
  /// The descriptor limit max_connections() was derived from.
  size_t descriptor_limit() const { return descriptor_limit_; }
  /// The most connections one account (uid) holds at once: a quarter of
  /// max_connections(), so that no account in the allowed group can take every place
  /// and keep the BBS's run unanswered. Set by Listen.
  size_t max_connections_per_uid() const { return max_per_uid_; }

 private:
  struct Connection;
  // What a log line is about: repeats of one kind are summarized together.
  enum class Problem {
    kRefusedPeer,
    kRefusedFull,
    kRefusedShare,
    kNoDescriptors,
    kAcceptFailed,
    kPeerCredentials,
    kBadFrame,
    kMidFrame,
    kGoneBeforeAnswer,
    kDropped,
    kIdle,
    kDatabaseError,
    kUnanswered,
    kCount,
  };
  struct ProblemLog {
    Clock::time_point window_start;
    Clock::time_point window_end;  // before any line: the epoch, an ended window
    int written = 0;               // lines written in this window
    long suppressed = 0;           // lines counted, not written, in this window
    std::vector<uid_t> uids;       // of the peers counted, for the summary
  };

  void Accept();
  void Admit(int fd);
  /// Reads what is there and answers every complete frame; false: close it.
  bool OnReadable(Connection& c);
  /// Sends what is pending; false: close it.
  bool Flush(Connection& c);
  void UpdateEvents(Connection& c);
  void Touch(Connection& c);
  void Close(int fd);
  void CloseIdle();
  /// Takes the listening socket out of the loop until `until`, or back in.
  void PauseListening(Clock::time_point until);
  void ResumeListening();
  /// Milliseconds until the next idle deadline, summary or end of a pause; -1: none.
  int NextTimeout() const;
  /// Writes `line`, or counts it when its kind has had its share of this interval.
  void Report(Problem kind, const std::string& line, std::optional<uid_t> uid = {});
  /// Writes the summary of every window that has ended (all windows when `all`).
  void WriteSummaries(bool all);
  std::string Who(const Connection& c) const;

  Service* service_;
  ServerOptions options_;
  Log log_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  size_t max_connections_ = 0;
  size_t max_per_uid_ = 0;
  size_t descriptor_limit_ = 0;
  bool listening_ = false;               // the listening socket is in the epoll set
  Clock::time_point resume_listening_;   // while !listening_
  Clock::time_point now_;                // of the current wake-up
  std::map<int, std::unique_ptr<Connection>> connections_;
  std::list<int> by_activity_;           // connection fds, least recently active first
  std::map<uid_t, size_t> held_by_uid_;  // open connections of each peer uid
  std::vector<char> read_buffer_;        // shared: the loop reads one connection at a time
  std::array<ProblemLog, static_cast<size_t>(Problem::kCount)> problems_{};
};

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_SERVER_H_
