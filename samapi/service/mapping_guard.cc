#include "samapi/service/mapping_guard.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace samapi {
namespace {

// The mappings SQLite holds, readable from the signal handler: fixed storage, no
// allocation, no lock there. A free slot has length 0.
struct Region {
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> length{0};
};
constexpr int kMaxRegions = 64;
Region g_regions[kMaxRegions];
std::mutex g_regions_mu;  // between threads that change the table, never in the handler
std::atomic<uint64_t> g_faults{0};
bool g_installed = false;
uintptr_t g_page_size = 4096;
struct sigaction g_previous;

using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);
using MremapFn = void* (*)(void*, size_t, size_t, int, ...);
MmapFn g_mmap = nullptr;
MunmapFn g_munmap = nullptr;
MremapFn g_mremap = nullptr;

void Add(void* p, size_t n) {
  std::lock_guard<std::mutex> lock(g_regions_mu);
  for (Region& r : g_regions) {
    if (r.length.load(std::memory_order_relaxed) != 0) continue;
    r.begin.store(reinterpret_cast<uintptr_t>(p), std::memory_order_relaxed);
    r.length.store(n, std::memory_order_release);
    return;
  }
  // More mappings than slots: that one is read unguarded, as without the guard.
}

// Takes [p, p + n) out of the table: SQLite unmaps whole mappings or their tails.
void Remove(void* p, size_t n) {
  std::lock_guard<std::mutex> lock(g_regions_mu);
  const uintptr_t from = reinterpret_cast<uintptr_t>(p);
  const uintptr_t to = from + n;
  for (Region& r : g_regions) {
    const size_t len = r.length.load(std::memory_order_relaxed);
    const uintptr_t b = r.begin.load(std::memory_order_relaxed);
    if (len == 0 || to <= b || from >= b + len) continue;
    // What is left in front of the unmapped range stays guarded.
    r.length.store(from > b ? from - b : 0, std::memory_order_release);
  }
}

void* GuardedMmap(void* addr, size_t n, int prot, int flags, int fd, off_t off) {
  void* p = g_mmap(addr, n, prot, flags, fd, off);
  if (p != MAP_FAILED && p != nullptr) Add(p, n);
  return p;
}

int GuardedMunmap(void* p, size_t n) {
  Remove(p, n);
  return g_munmap(p, n);
}

void* GuardedMremap(void* old, size_t old_n, size_t new_n, int flags, ...) {
  // SQLite asks for MREMAP_MAYMOVE only, without a new address.
  Remove(old, old_n);
  void* p = g_mremap(old, old_n, new_n, flags);
  if (p != MAP_FAILED && p != nullptr) {
    Add(p, new_n);
  } else {
    Add(old, old_n);  // still mapped as before
  }
  return p;
}

extern "C" void OnSigbus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Region& r : g_regions) {
    const size_t len = r.length.load(std::memory_order_acquire);
    const uintptr_t b = r.begin.load(std::memory_order_acquire);
    if (len == 0 || at < b || at >= b + len) continue;
    // Zeros from the faulting page to the end of the mapping: the lookup reads an
    // empty page and ends; the reader is told by the count.
    const uintptr_t page = at & ~(g_page_size - 1);
    if (::mmap(reinterpret_cast<void*>(page), b + len - page, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      g_faults.fetch_add(1, std::memory_order_release);
      return;
    }
    break;
  }
  // Not a database page: what would have happened without the guard.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) {
      g_previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // The default action: the access faults again on return and ends the process.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
}

void Install() {
  g_page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  sqlite3_initialize();
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr) return;
  g_mmap = reinterpret_cast<MmapFn>(vfs->xGetSystemCall(vfs, "mmap"));
  g_munmap = reinterpret_cast<MunmapFn>(vfs->xGetSystemCall(vfs, "munmap"));
  g_mremap = reinterpret_cast<MremapFn>(vfs->xGetSystemCall(vfs, "mremap"));
  // Without all of them the mappings cannot be followed: no guard (as before).
  if (g_mmap == nullptr || g_munmap == nullptr) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSigbus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGBUS, &sa, &g_previous) != 0) return;
  vfs->xSetSystemCall(vfs, "mmap", reinterpret_cast<sqlite3_syscall_ptr>(GuardedMmap));
  vfs->xSetSystemCall(vfs, "munmap", reinterpret_cast<sqlite3_syscall_ptr>(GuardedMunmap));
  if (g_mremap != nullptr)
    vfs->xSetSystemCall(vfs, "mremap", reinterpret_cast<sqlite3_syscall_ptr>(GuardedMremap));
  g_installed = true;
}

}  // namespace

void GuardDatabaseMappings() {
  static std::once_flag once;
  std::call_once(once, Install);
}

uint64_t GuardedMappingFaults() { return g_faults.load(std::memory_order_acquire); }

bool DatabaseMappingsGuarded() {
  GuardDatabaseMappings();
  return g_installed;
}

}  // namespace samapi
