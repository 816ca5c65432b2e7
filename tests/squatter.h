// A process of another user that holds the service's socket name before the real
// service does, and notes what reaches it. Needs root (it changes its uid).
#ifndef CALLDESK_TESTS_SQUATTER_H_
#define CALLDESK_TESTS_SQUATTER_H_

#include <sys/types.h>

namespace calldesk::testing {

class Squatter {
 public:
  /// Forks a child that takes `uid` (and gid `uid`) and then listens on the socket of
  /// multiplex id `id`. Every connection is read until the client closes it or 200 ms
  /// pass without a byte, then closed unanswered.
  Squatter(int id, uid_t uid);
  ~Squatter();
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  /// True once the child listens (waits up to 10 s).
  bool listening() const { return listening_; }
  /// Stops the child and counts what it saw: connections accepted and bytes read.
  void Stop();
  int connections() const { return connections_; }
  long bytes() const { return bytes_; }

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;  // read end: one 'c' per connection, one 'b' per byte read
  bool listening_ = false;
  int connections_ = 0;
  long bytes_ = 0;
};

}  // namespace calldesk::testing

#endif  // CALLDESK_TESTS_SQUATTER_H_
