// `samdb wp-from-fbb`: White Pages text files from LinFBB's wp.sys.
#ifndef CALLDESK_FBB_WP_FROM_FBB_H_
#define CALLDESK_FBB_WP_FROM_FBB_H_

namespace calldesk::fbb {

/// Runs the subcommand; argv[0] is "wp-from-fbb". Returns the exit status.
int RunWpFromFbb(int argc, char** argv);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_WP_FROM_FBB_H_
