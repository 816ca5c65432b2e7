#include "samapi/sync/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

int64_t PartialSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

bool ReadMeta(const std::string& part_path, Validators* v) {
  FILE* f = std::fopen((part_path + ".meta").c_str(), "re");
  if (f == nullptr) return false;
  char line[1024];
  int n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    (n++ == 0 ? v->etag : v->last_modified) = Trim(line);
  }
  std::fclose(f);
  return !v->etag.empty() || !v->last_modified.empty();
}

// One transfer in progress.
struct Transfer {
  CURL* curl = nullptr;
  std::string part_path;
  std::string label;
  bool progress = false;
  int64_t offset = 0;  // bytes of the partial file this request continues from
  bool started = false;
  bool append = false;
  int fd = -1;
  int64_t written = 0;
  Validators got;
  int64_t content_range_start = -1;
  std::string error;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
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
  if (code != 200 && code != 206) return size * n;  // an error page: not the file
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
  return total;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->progress || dltotal <= 0) return 0;
  std::fprintf(stderr, "\rsamdb: fetching %s: %.1f of %.1f MB ", t->label.c_str(),
               static_cast<double>(t->offset + dlnow) / 1e6,
               static_cast<double>(t->offset + dltotal) / 1e6);
  return 0;
}

void CommonOptions(CURL* c, const std::string& url, const FetchSettings& s) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only web transfers: a setting or a redirect must not reach file:// or others.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, s.connect_timeout_s);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, s.total_timeout_s);
  // A server that stops sending fails the attempt after the stall timeout.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, s.stall_timeout_s);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "samdb-sync (calldesk)");
  // Licence files are a few hundred MB at most.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(int64_t{2} << 30));
}

curl_slist* Conditional(curl_slist* h, const Validators& have) {
  if (!have.etag.empty()) h = curl_slist_append(h, ("If-None-Match: " + have.etag).c_str());
  if (!have.last_modified.empty()) {
    h = curl_slist_append(h, ("If-Modified-Since: " + have.last_modified).c_str());
  }
  return h;
}

enum class Attempt { kDone, kUnchanged, kRetry, kFail };

Attempt FetchOnce(const std::string& url, const Validators& have, const std::string& part_path,
                  const std::string& label, const FetchSettings& s, FetchResult* r) {
  Transfer t;
  t.part_path = part_path;
  t.label = label;
  t.progress = s.progress;
  Validators partial;
  const int64_t part_size = PartialSize(part_path);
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
  CommonOptions(t.curl, url, s);
  curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, curl_err);
  curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, s.progress ? 0L : 1L);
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

  if (!t.error.empty()) {
    r->error = t.error;
    DropPartial(part_path);
    return Attempt::kFail;
  }
  if (rc != CURLE_OK) {
    r->error = curl_err[0] != '\0' ? curl_err : curl_easy_strerror(rc);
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

void DropPartial(const std::string& part_path) {
  ::unlink(part_path.c_str());
  ::unlink((part_path + ".meta").c_str());
}

bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                         std::string* err) {
  std::string temp = path + ".tmp." + std::to_string(::getpid()) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = temp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  ok = ok && ::fsync(fd) == 0;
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
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    r.error = "libcurl failed to start";
    return r;
  }
  char curl_err[CURL_ERROR_SIZE] = "";
  curl_slist* headers = Conditional(nullptr, have);
  CommonOptions(c, url, settings);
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
    r.error = curl_err[0] != '\0' ? curl_err : curl_easy_strerror(rc);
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
