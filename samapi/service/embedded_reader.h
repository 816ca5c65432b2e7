// The embedded reader: a program answers its own SAMAPI calls in its own process,
// with the service code that samapid runs, from a database file it opens itself.
// The file opened is the one the run keeps while its calls are answered: a database
// that `samdb` renames over the path later is left for the next run, except when the
// run asks for the database's generation (function 27, which a zipcode search sends
// when its zip index file is of a newer build): then it moves to the file at the
// path. A file changed in place under the run (written over rather than replaced)
// answers no more calls: they are undelivered, as a lost service's.
#ifndef CALLDESK_SAMAPI_SERVICE_EMBEDDED_READER_H_
#define CALLDESK_SAMAPI_SERVICE_EMBEDDED_READER_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/multiplex.h"

namespace samapi {

/// Where lookup errors of an embedded reader go (samapid writes them to its log).
using ReaderLog = std::function<void(const std::string& line)>;

/// Opens the licence database at `path` and returns a multiplex that answers the
/// calls for multiplex id `id` as samapid serving that file would. Null, with
/// `*error` naming the file and the reason, when the file cannot be served. `log`
/// takes lookup errors and the lines about a moved or changed file.
std::unique_ptr<calldesk::Multiplex> OpenEmbeddedReader(const std::string& path, int id,
                                                        std::string* error,
                                                        ReaderLog log = nullptr);

/// What a program's Env::open_multiplex is when the sysop names a database file:
/// opens `path` with OpenEmbeddedReader on the run's first call. A file that cannot
/// be served gives a multiplex that delivers no call (the run then reports SAMAPI
/// missing) and names the reason as its LastFailure(), for the run to show after its
/// own line. Lookup errors later go to standard error as lines "<program>: ...".
std::function<std::unique_ptr<calldesk::Multiplex>(int id)> EmbeddedReaderOpener(
    std::string path, std::string program);

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_EMBEDDED_READER_H_
