#include "samapi/sync/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace samapi::sync {
namespace {

// libcurl's global setup has to be finished before a handle is used; call_once makes concurrent
// first callers wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return s.substr(b);
}

// Opens the partial file for writing without following a link: a new file, or the
// regular, singly linked file an earlier run of ours left.
int OpenPartial(const std::string& path, bool fresh, std::string* err) {
  if (fresh) ::unlink(path.c_str());
  // O_NONBLOCK: a FIFO planted there fails the open instead of holding it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    *err = path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    *err = path + ": not a plain file of its own";
    return -1;
  }
  return fd;
}

// Returns -1 for a missing path or anything but a regular file; lstat reports a link as itself, so
// a link counts as nothing to resume.
int64_t PartialSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// A header value that came from the server or from a file in the directory: one
// line of printable text, or nothing.
bool HeaderSafe(const std::string& v) {
  if (v.size() > 512) return false;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool ReadMeta(const std::string& part_path, Validators* v) {
  std::string text, err;
  if (!ReadSmallFile(part_path + ".meta", 4096, &text, &err)) return false;
  std::string lines[2];
  size_t at = 0;
  for (std::string& line : lines) {
    size_t nl = text.find('\n', at);
    line = Trim(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  if (!HeaderSafe(lines[0]) || !HeaderSafe(lines[1])) return false;
  v->etag = lines[0];
  v->last_modified = lines[1];
  return !v->etag.empty() || !v->last_modified.empty();
}

bool IsHttps(const std::string& url) {
  static constexpr char kHttps[] = "https://";
  if (url.size() < sizeof kHttps - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kHttps; ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kHttps[i]) return false;
  }
  return true;
}

// Milliseconds left before the deadline (INT64_MAX when there is none; 0 or less
// when it has passed).
int64_t MillisLeft(const FetchSettings& s) {
  if (s.deadline == std::chrono::steady_clock::time_point{}) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

constexpr char kDeadlinePassed[] = "the time allowed for the whole sync ran out (--deadline)";

// What an answer may bring besides the file: headers, error pages, redirect bodies.
constexpr int64_t kMaxOtherBytes = int64_t{1} << 20;

// One transfer in progress.
struct Transfer {
  CURL* curl = nullptr;
  std::string part_path;
  std::string label;
  bool progress = false;
  int64_t offset = 0;  // bytes of the partial file this request continues from
  int64_t max_bytes = kMaxDownloadBytes;
  bool too_large = false;
  int64_t other_bytes = 0;  // of headers and error pages, which are not the file
  // Set by the first body chunk of a 200 or 206 answer, so it stays false when the body is empty.
  bool started = false;
  bool append = false;
  int fd = -1;
  int64_t written = 0;
  Validators got;
  // Taken from Content-Range; -1 when the answer has none, which never matches the offset of a
  // resumed request.
  int64_t content_range_start = -1;
  // Filled by OnBody when it aborts. curl itself reports such an abort only as a general write
  // error, so FetchOnce looks here first.
  std::string error;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if ((t->other_bytes += static_cast<int64_t>(size * n)) > kMaxOtherBytes) {
    t->error = "the server's headers and error answers ran past 1 MiB";
    return 0;
  }
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {  // a new answer (after a redirect): forget the last
    t->got = Validators{};
    t->content_range_start = -1;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = Trim(line.substr(colon + 1));
    if (name == "etag") t->got.etag = value;
    if (name == "last-modified") t->got.last_modified = value;
    if (name == "content-range") {
      long long a = -1;
      if (std::sscanf(value.c_str(), "bytes %lld-", &a) == 1) t->content_range_start = a;
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200 && code != 206) {  // an error page: not the file
    if ((t->other_bytes += static_cast<int64_t>(size * n)) > kMaxOtherBytes) {
      t->error = "the server's headers and error answers ran past 1 MiB";
      return 0;
    }
    return size * n;
  }
  if (!t->started) {
    t->started = true;
    t->append = code == 206;
    if (t->append && t->content_range_start != t->offset) {
      t->error = "the server resumed at another offset";
      return 0;
    }
    t->fd = OpenPartial(t->part_path, !t->append, &t->error);
    if (t->fd < 0) return 0;
    if (t->append && PartialSize(t->part_path) != t->offset) {
      t->error = t->part_path + ": changed during the transfer";
      return 0;
    }
    // What this partial file is a part of, so that the next run can continue it.
    std::string meta = t->got.etag + "\n" + t->got.last_modified + "\n";
    if (!WriteFileAtomically(t->part_path + ".meta", meta, 0600, &t->error)) return 0;
  }
  size_t total = size * n;
  // Counted here, not taken from what the server announces: an answer without a
  // length, or with a false one, stops at the limit too. What came up to it is kept.
  const int64_t have = (t->append ? t->offset : 0) + t->written;
  if (have + static_cast<int64_t>(total) > t->max_bytes) {
    total = static_cast<size_t>(std::max<int64_t>(0, t->max_bytes - have));
    t->too_large = true;
    t->error = "the server sent more than " + std::to_string(t->max_bytes) +
               " bytes, the most this file may hold";
  }
  size_t done = 0;
  while (done < total) {
    ssize_t w = ::write(t->fd, data + done, total - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->error = t->part_path + ": " + std::strerror(errno);
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  t->written += static_cast<int64_t>(total);
  return t->too_large ? 0 : total;
}

// On a resumed transfer curl counts only the remaining bytes, so the offset is added to both
// figures: with 100 MB on disk and 15 of 60 MB received, the line shows 115.0 of 160.0 MB. The
// total is 0 while the size is unknown, and then nothing is printed. Returning 0 lets the transfer
// go on.
int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->progress || dltotal <= 0) return 0;
  std::fprintf(stderr, "\rsamdb: fetching %s: %.1f of %.1f MB ", t->label.c_str(),
               static_cast<double>(t->offset + dlnow) / 1e6,
               static_cast<double>(t->offset + dltotal) / 1e6);
  return 0;
}

// Sets what every request shares. True when the attempt's time limit is what is left
// before the deadline, not the limit of one attempt.
bool CommonOptions(CURL* c, const std::string& url, const FetchSettings& s) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only web transfers: a setting or a redirect must not reach file:// or others; and
  // what was asked for over https is never fetched in clear text.
  const char* protocols = IsHttps(url) ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, s.connect_timeout_s);
  const int64_t left = MillisLeft(s);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(
                       1, std::min<int64_t>(int64_t{s.total_timeout_s} * 1000, left))));
  // A server that stops sending, or trickles, fails the attempt.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, s.min_rate);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, s.stall_timeout_s);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "samdb-sync (calldesk)");
  if (!s.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
  return left <= int64_t{s.total_timeout_s} * 1000;
}

// Why a transfer failed, in the sysop's terms where libcurl's are obscure.
std::string CurlFailure(CURLcode rc, const char* curl_err, const std::string& url,
                        const FetchSettings& s, bool deadline_bound) {
  std::string text = curl_err[0] != '\0' ? curl_err : curl_easy_strerror(rc);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && IsHttps(url)) {
    return "refused a redirect away from https (" + text + "): a file asked for over https is "
           "fetched over https only";
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && (deadline_bound || MillisLeft(s) <= 0)) {
    return kDeadlinePassed;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && text.find("too slow") != std::string::npos) {
    return text + " (under " + std::to_string(s.min_rate) + " bytes per second for " +
           std::to_string(s.stall_timeout_s) + " s)";
  }
  return text;
}

// Appends to the list `h`, which may be null, and returns its head for the caller to free. Empty
// validators add no header, which makes the request unconditional.
curl_slist* Conditional(curl_slist* h, const Validators& have) {
  if (!have.etag.empty()) h = curl_slist_append(h, ("If-None-Match: " + have.etag).c_str());
  if (!have.last_modified.empty()) {
    h = curl_slist_append(h, ("If-Modified-Since: " + have.last_modified).c_str());
  }
  return h;
}

// kRetry marks a failure that another attempt may get past; kFail ends the loop in Fetch at once.
enum class Attempt { kDone, kUnchanged, kRetry, kFail };

Attempt FetchOnce(const std::string& url, const Validators& have, const std::string& part_path,
                  const std::string& label, const FetchSettings& s, FetchResult* r) {
  if (MillisLeft(s) <= 0) {
    r->error = kDeadlinePassed;
    return Attempt::kFail;
  }
  Transfer t;
  t.part_path = part_path;
  t.label = label;
  t.progress = s.progress;
  t.max_bytes = s.max_bytes;
  Validators partial;
  int64_t part_size = PartialSize(part_path);
  if (part_size >= s.max_bytes) {  // not a part of a file this source may send
    DropPartial(part_path);
    part_size = -1;
  }
  curl_slist* headers = nullptr;
  if (part_size > 0 && ReadMeta(part_path, &partial)) {
    // Continue only if the server still has the same file; otherwise it sends it whole.
    t.offset = part_size;
    headers =
        curl_slist_append(headers, ("Range: bytes=" + std::to_string(part_size) + "-").c_str());
    const std::string& same = partial.etag.empty() ? partial.last_modified : partial.etag;
    headers = curl_slist_append(headers, ("If-Range: " + same).c_str());
  } else {
    DropPartial(part_path);
    headers = Conditional(headers, have);
  }
  t.curl = curl_easy_init();
  if (t.curl == nullptr) {
    curl_slist_free_all(headers);
    r->error = "libcurl failed to start";
    return Attempt::kFail;
  }
  char curl_err[CURL_ERROR_SIZE] = "";
  const bool deadline_bound = CommonOptions(t.curl, url, s);
  curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, curl_err);
  curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, s.progress ? 0L : 1L);
  // An announced length over the limit is refused before a byte comes.
  curl_easy_setopt(t.curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::max<int64_t>(1, s.max_bytes - t.offset)));
  CURLcode rc = curl_easy_perform(t.curl);
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(t.curl);
  curl_slist_free_all(headers);
  r->http_status = code;
  if (t.fd >= 0) {
    if (::fsync(t.fd) != 0 && t.error.empty()) t.error = part_path + ": " + std::strerror(errno);
    ::close(t.fd);
  }
  if (s.progress) std::fprintf(stderr, "\r\033[K");

  if (t.too_large) {  // the first max_bytes stay, for the caller to set aside
    r->error = t.error;
    r->too_large = true;
    ::unlink((part_path + ".meta").c_str());
    return Attempt::kFail;
  }
  if (!t.error.empty()) {
    r->error = t.error;
    DropPartial(part_path);
    return Attempt::kFail;
  }
  if (rc == CURLE_FILESIZE_EXCEEDED) {
    r->error = "the server announces more than " + std::to_string(s.max_bytes) +
               " bytes, the most this file may hold";
    DropPartial(part_path);
    return Attempt::kFail;
  }
  if (rc != CURLE_OK) {
    r->error = CurlFailure(rc, curl_err, url, s, deadline_bound);
    if (r->error == kDeadlinePassed) return Attempt::kFail;
    // A refused certificate or a bad address does not mend by itself; nor, within
    // minutes, does a machine offline: a name that does not resolve, or no address
    // that takes the connection (the timer tries again with the next sync).
    const bool transient = rc != CURLE_PEER_FAILED_VERIFICATION && rc != CURLE_SSL_CACERT_BADFILE &&
                           rc != CURLE_UNSUPPORTED_PROTOCOL && rc != CURLE_URL_MALFORMAT &&
                           rc != CURLE_FILESIZE_EXCEEDED && rc != CURLE_COULDNT_RESOLVE_HOST &&
                           rc != CURLE_COULDNT_RESOLVE_PROXY && rc != CURLE_COULDNT_CONNECT;
    return transient ? Attempt::kRetry : Attempt::kFail;
  }
  if (code == 304) return Attempt::kUnchanged;
  if (code == 416) {  // the partial file is longer than the server's: start over
    DropPartial(part_path);
    r->error = "HTTP 416 (range not satisfiable)";
    return Attempt::kRetry;
  }
  if (code != 200 && code != 206) {
    r->error = "HTTP " + std::to_string(code);
    return code >= 500 || code == 408 || code == 429 ? Attempt::kRetry : Attempt::kFail;
  }
  if (!t.started) {  // an empty body: a new, empty file
    std::string err;
    int fd = OpenPartial(part_path, true, &err);
    if (fd < 0) {
      r->error = err;
      return Attempt::kFail;
    }
    ::close(fd);
  }
  r->validators = t.got;
  r->resumed = t.append;
  r->size = PartialSize(part_path);
  return Attempt::kDone;
}

}  // namespace

bool ReadSmallFile(const std::string& path, size_t max_bytes, std::string* content,
                   std::string* err) {
  err->clear();
  content->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    *err = path + (errno == ELOOP ? std::string(": a symbolic link, not read")
                                  : ": " + std::string(std::strerror(errno)));
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *err = path + ": not a plain file, not read";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    *err = path + ": holds more than " + std::to_string(max_bytes) + " bytes, not read";
    return false;
  }
  char buf[8192];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *err = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    content->append(buf, static_cast<size_t>(got));
    if (content->size() > max_bytes) {  // grew while being read
      *err = path + ": holds more than " + std::to_string(max_bytes) + " bytes, not read";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

void DropPartial(const std::string& part_path) {
  ::unlink(part_path.c_str());
  ::unlink((part_path + ".meta").c_str());
}

// The content is complete and flushed under a temporary name before the rename, so a reader of
// `path` finds either the old file or the whole new one. Any failing step turns `ok` false, which
// skips the later steps except close and removes the temporary file.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                         std::string* err) {
  // The temporary file sits beside the target because rename works only within one file system.
  // mkostemp replaces the X characters in this string, so `temp` then holds the real name.
  std::string temp = path + ".tmp." + std::to_string(::getpid()) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = temp + ": " + std::strerror(errno);
    return false;
  }
  // mkostemp creates the file with mode 0600; fchmod then sets the requested mode without the
  // umask taking part.
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that accepts nothing counts as a failure, as the loop could otherwise run forever.
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even when an earlier
  // step failed.
  ok = ::close(fd) == 0 && ok;
  // rename replaces a link at `path` instead of following it.
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    *err = path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
  }
  return ok;
}

FetchResult Fetch(const std::string& url, const Validators& have, const std::string& part_path,
                  const std::string& label, const FetchSettings& settings) {
  GlobalInit();
  FetchResult r;
  double delay = settings.retry_delay_s;
  for (int attempt = 0;; ++attempt) {
    r.error.clear();
    Attempt a = FetchOnce(url, have, part_path, label, settings, &r);
    if (a == Attempt::kDone) {
      r.status = FetchStatus::kFetched;
      return r;
    }
    if (a == Attempt::kUnchanged) {
      r.status = FetchStatus::kUnchanged;
      return r;
    }
    if (a == Attempt::kFail || attempt >= settings.retries) break;
    if (MillisLeft(settings) <= delay * 1000) {
      r.error += "; no time left for another attempt (--deadline)";
      break;
    }
    std::fprintf(stderr, "samdb: %s: %s; trying again in %.0f s\n", url.c_str(), r.error.c_str(),
                 delay);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    delay *= 2;
  }
  r.status = FetchStatus::kFailed;
  return r;
}

FetchResult Probe(const std::string& url, const Validators& have, const FetchSettings& settings) {
  GlobalInit();
  FetchResult r;
  if (MillisLeft(settings) <= 0) {
    r.error = kDeadlinePassed;
    return r;
  }
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    r.error = "libcurl failed to start";
    return r;
  }
  char curl_err[CURL_ERROR_SIZE] = "";
  curl_slist* headers = Conditional(nullptr, have);
  const bool deadline_bound = CommonOptions(c, url, settings);
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_err);
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  r.http_status = code;
  if (rc != CURLE_OK) {
    r.error = CurlFailure(rc, curl_err, url, settings, deadline_bound);
  } else if (code == 304) {
    r.status = FetchStatus::kUnchanged;
  } else if (code == 200) {
    r.status = FetchStatus::kFetched;
    r.size = length;
  } else {
    r.error = "HTTP " + std::to_string(code);
  }
  return r;
}

}  // namespace samapi::sync
