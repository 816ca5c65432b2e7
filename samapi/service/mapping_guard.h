// Reading a database through a memory mapping is safe only while the file keeps its
// length: a page of the mapping past the end of a file cut in place (a sysop's `cp`
// over the live database truncates it first) raises SIGBUS, which kills the process.
// The guard follows the mappings that SQLite makes and, when such a page is touched,
// maps zero pages over the rest of that mapping and counts the fault, so the lookup
// reads zeros and ends; the reader then sees the count move and gives the file up.
// A SIGBUS outside those mappings takes its course as without the guard.
#ifndef CALLDESK_SAMAPI_SERVICE_MAPPING_GUARD_H_
#define CALLDESK_SAMAPI_SERVICE_MAPPING_GUARD_H_

#include <cstdint>

namespace samapi {

/// Installs the guard, once per process, before the first database is mapped:
/// SQLite's mmap, mremap and munmap calls go through it, and a SIGBUS handler.
void GuardDatabaseMappings();

/// How many faults the guard has turned into zero pages so far.
uint64_t GuardedMappingFaults();

/// Whether the guard is in place (SQLite's calls could be followed): without it a
/// reader must look at the file before every read as well as after.
bool DatabaseMappingsGuarded();

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_MAPPING_GUARD_H_
