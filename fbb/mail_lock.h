// FBB's mail.lck beside its import file. FBB leaves its import file alone while the
// file exists; whoever makes it writes its pid into it. A lock whose process is gone,
// or that names no process and has not changed for the whole wait, was left behind
// and is taken over.
#ifndef CALLDESK_FBB_MAIL_LOCK_H_
#define CALLDESK_FBB_MAIL_LOCK_H_

#include <string>

namespace calldesk::fbb {

/// Creates `lock` with this process's pid in it, waiting up to `wait_seconds` for a
/// holder that still runs. False with `error` set when it cannot be had.
bool TakeMailLock(const std::string& lock, int wait_seconds, std::string& error);

/// Removes a mail.lck whose process is gone, so that FBB takes its import file in
/// again, even when there is nothing to deliver: a call killed just before releasing
/// the lock leaves one.
void ClearLeftBehindMailLock(const std::string& lock);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_MAIL_LOCK_H_
