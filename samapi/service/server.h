// The socket side of `samapid`: listens on the abstract Unix socket of a multiplex
// id, admits the peers that the access rule allows, and answers every call frame of
// wire protocol v1 through a Service. One thread serves every connection (an epoll
// loop); a call is a few index lookups, so no client waits on another for long.
// A connection that sends a bad frame is closed; the others go on.
// Run() and the Service it drives belong to one thread.
#ifndef CALLDESK_SAMAPI_SERVICE_SERVER_H_
#define CALLDESK_SAMAPI_SERVICE_SERVER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "samapi/service/peer_access.h"
#include "samapi/service/service.h"

namespace samapi {

struct ServerOptions {
  int id = 153;       ///< multiplex id: the socket is "samapi." + id
  AccessRule access;  ///< who may connect
};

class Server {
 public:
  using Log = std::function<void(const std::string& line)>;
  /// `service` must outlive the server; `log` gets one line per connection problem.
  Server(Service* service, ServerOptions options, Log log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds and listens. False, with `*error` set, when the socket is taken or
  /// cannot be made.
  bool Listen(std::string* error);
  /// Serves until `stop_fd` becomes readable (a signalfd, an eventfd). REQUIRES: Listen.
  /// False, with `*error` set, when the loop itself fails.
  bool Run(int stop_fd, std::string* error);

 private:
  struct Connection;
  void Accept();
  void Admit(int fd);
  /// Reads what is there and answers every complete frame; false: close it.
  bool OnReadable(Connection& c);
  /// Sends what is pending; false: close it.
  bool Flush(Connection& c);
  void UpdateEvents(Connection& c);
  void Close(int fd);
  std::string Who(const Connection& c) const;

  Service* service_;
  ServerOptions options_;
  Log log_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int spare_fd_ = -1;  // given up to accept and drop a client when out of descriptors
  std::map<int, std::unique_ptr<Connection>> connections_;
  std::vector<char> read_buffer_;  // shared: the loop reads one connection at a time
};

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_SERVER_H_
