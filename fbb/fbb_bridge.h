// The bridge between LinFBB and Calldesk. FBB calls a server program with one file
// holding a message to the server address; the bridge turns that file into Calldesk's
// incoming exchange file, lets a Calldesk run answer it in the bridge's working
// directory, and hands the replies to FBB through FBB's import file.
//
// Two accounts take part. The caller (FBB's user, often root) reads FBB's file,
// deletes it and writes FBB's import file; everything in the working directory is
// done by a child process under the account that owns that directory (`user`,
// default calldesk), so that the directory's owner can never make the caller's
// privileges act through a planted link. The caller touches the working directory
// only through a descriptor of it, without following links: it reads and removes
// CALLQS.OUT, and keeps its own delivery journal there.
//
// Nothing is lost or doubled on the way: the message is first spooled into the
// working directory (so FBB's file can be deleted at once) and moves into CALLQS.IN
// by a rename; the replies leave CALLQS.OUT only after they have been written whole
// into the import file, under FBB's mail.lck and behind a journal that lets the next
// call finish a delivery killed at any instant exactly once. Calls on one working
// directory take turns through an flock on a lock file there, held from before the
// first delivery until the last one is done.
//
// The parts: the settings (bridge_config.h), FBB's file as an exchange message
// (exchange.h), the spool (spool.h), the working account (work_account.h), the
// locks in the working directory (dir_lock.h), the frames between the child and its
// caller (frames.h), the delivery (delivery.h) with its journal (delivery_journal.h)
// and FBB's mail.lck (mail_lock.h).
#ifndef CALLDESK_FBB_FBB_BRIDGE_H_
#define CALLDESK_FBB_FBB_BRIDGE_H_

#include <functional>
#include <string>

#include "fbb/bridge_config.h"
#include "fbb/delivery.h"
#include "fbb/exchange.h"

namespace calldesk::fbb {

/// One Calldesk run in the current directory (CALLQS.IN -> CALLQS.OUT); returns
/// Calldesk's exit status (0; 69 when the database service stopped answering).
using CalldeskRunner = std::function<int(const std::string& samapi)>;

/// One call of the bridge by FBB on `fbb_file` (empty: only answer and deliver
/// what waits from earlier calls). Messages and failures go to `err`; the caller
/// exits with status 0 in every case. Returns true when every step succeeded (FBB's
/// file consumed, every message answered and all replies delivered).
bool RunBridge(const std::string& fbb_file, const BridgeConfig& config,
               const CalldeskRunner& run_calldesk, std::string& err, const BridgeHooks& hooks = {});

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_FBB_BRIDGE_H_
