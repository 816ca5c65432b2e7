/*
 * Answers multiplex calls inside the calling process from one database opened up front.
 * OpenEmbeddedReader ties the database, a fixed source and the service into one Reader, and the
 * returned multiplex passes its calls to that service. EmbeddedReaderOpener wraps this for later
 * use and sends errors to standard error.
 */
#include "samapi/service/embedded_reader.h"

#include <unistd.h>

#include <utility>

#include "samapi/service/database.h"
#include "samapi/service/database_source.h"
#include "samapi/service/service.h"

namespace samapi {
namespace {

// The database, its source and the service, kept together for as long as the
// multiplex that answers through them.
struct Reader {
  Reader(std::unique_ptr<Database> opened, int id, ReaderLog log_to)
      : db(std::move(opened)), source(db.get()), service(id, &source), log(std::move(log_to)) {}
  // The order of these members matters: source points to the database and service to source, so
  // each is built after what it uses and destroyed before it.
  std::unique_ptr<Database> db;
  FixedDatabase source;
  Service service;
  ReaderLog log;
};

// One write per line, as samapid writes its log.
void WriteLine(const std::string& line) {
  std::string out = line + "\n";
  if (write(STDERR_FILENO, out.data(), out.size()) < 0) return;
}

}  // namespace

std::unique_ptr<calldesk::Multiplex> OpenEmbeddedReader(const std::string& path, int id,
                                                        std::string* error, ReaderLog log) {
  std::unique_ptr<Database> db = Database::Open(path, error);
  if (!db) return nullptr;
  // Shared ownership lets copies of the lambda below use one Reader, which lives until the last
  // copy is gone and never moves, keeping its inner pointers valid.
  auto reader = std::make_shared<Reader>(std::move(db), id, std::move(log));
  return calldesk::NewInProcessMultiplex(
      [reader](calldesk::Registers& regs, std::string_view request, std::string& buffer) {
        reader->service.Call(regs, request, buffer);
        if (!reader->log) return;
        if (std::string e = reader->service.TakeError(); !e.empty()) reader->log(e);
      });
}

std::function<std::unique_ptr<calldesk::Multiplex>(int id)> EmbeddedReaderOpener(
    std::string path, std::string program) {
  return [path = std::move(path), program = std::move(program)](int id) {
    std::string error;
    auto reader = OpenEmbeddedReader(
        path, id, &error, [program](const std::string& e) { WriteLine(program + ": " + e); });
    if (!reader) WriteLine(program + ": cannot read the licence database " + error);
    return reader;
  };
}

}  // namespace samapi
