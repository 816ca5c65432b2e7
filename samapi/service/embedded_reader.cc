#include "samapi/service/embedded_reader.h"

#include <unistd.h>

#include <utility>

#include "samapi/service/database.h"
#include "samapi/service/database_source.h"
#include "samapi/service/service.h"

namespace samapi {
namespace {

// One write per line, as samapid writes its log.
void WriteLine(const std::string& line) {
  std::string out = line + "\n";
  if (write(STDERR_FILENO, out.data(), out.size()) < 0) return;
}

// The database, its source and the service, answering the calls of one run. A call
// the service cannot answer (the file changed in place under the run) is not
// delivered: the run must not take what the buffer holds for an answer.
class EmbeddedMultiplex : public calldesk::Multiplex {
 public:
  EmbeddedMultiplex(std::string path, int id, ReaderLog log)
      : log_(std::move(log)),
        source_(std::move(path), ReloadingDatabase::kOnRefreshOnly,
                [this](const std::string& line) {
                  if (log_) log_(line);
                }),
        service_(id, &source_) {}

  bool Open(std::string* error) { return source_.Open(error); }

  calldesk::Delivery Call(calldesk::Registers& regs, std::string_view request,
                          std::string& buffer) override {
    const calldesk::Registers before = regs;
    sent_.assign(buffer);  // reuses its storage: no allocation per call
    const bool answered = service_.Call(regs, request, buffer);
    if (log_) {
      if (std::string e = service_.TakeError(); !e.empty()) log_(e);
    }
    if (answered) return calldesk::Delivery::kAnswered;
    regs = before;
    buffer = sent_;
    failure_ = service_.Unanswered();
    return calldesk::Delivery::kUnreachable;
  }

  std::string LastFailure() const override { return failure_; }

 private:
  ReaderLog log_;
  ReloadingDatabase source_;
  Service service_;
  std::string sent_;  // the buffer as the call brought it, for an undelivered call
  std::string failure_;
};

// A database that cannot be served: no call is delivered, and the reason is the
// failure of each, for the line the run shows after its own.
class UnservedMultiplex : public calldesk::Multiplex {
 public:
  explicit UnservedMultiplex(std::string why) : why_(std::move(why)) {}
  calldesk::Delivery Call(calldesk::Registers&, std::string_view, std::string&) override {
    return calldesk::Delivery::kUnreachable;
  }
  std::string LastFailure() const override { return why_; }

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<calldesk::Multiplex> OpenEmbeddedReader(const std::string& path, int id,
                                                        std::string* error, ReaderLog log) {
  auto reader = std::make_unique<EmbeddedMultiplex>(path, id, std::move(log));
  if (!reader->Open(error)) return nullptr;
  return reader;
}

std::function<std::unique_ptr<calldesk::Multiplex>(int id)> EmbeddedReaderOpener(
    std::string path, std::string program) {
  return [path = std::move(path), program = std::move(program)](int id) {
    std::string error;
    auto reader = OpenEmbeddedReader(
        path, id, &error, [program](const std::string& e) { WriteLine(program + ": " + e); });
    if (!reader)
      return std::unique_ptr<calldesk::Multiplex>(
          std::make_unique<UnservedMultiplex>("cannot read the licence database " + error));
    return reader;
  };
}

}  // namespace samapi
