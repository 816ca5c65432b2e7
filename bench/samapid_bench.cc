// samapid benchmark: the cost of a function-4 call through the real `samapid` on a
// full-size database, against the floor of a bare round trip of the same sizes over a
// Unix socket to an echo server, and samapid's resident memory while it serves.
//
//   samapid_bench --db sam.db            a database built by `samdb import`
//   samapid_bench --synthetic 1600000    builds a synthetic database of that size first
//
// Prints calls per second of each, their ratio (target: samapid costs at most 3 times
// the floor) and VmRSS / VmHWM of the service (target: under 64 MiB).
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/wire_protocol.h"
#include "samapi/sam_record.h"
#include "samapi/service/request_blocks.h"
#include "samapi/service/served_db_builder.h"
#include "samapi/service/wire_client.h"

namespace {

namespace wire = calldesk::wire;
using Clock = std::chrono::steady_clock;

// Length of the blank reply buffer sent with each function-4 call. The echo server's message sizes
// are derived from it too, so a change moves both sides of the ratio.
constexpr size_t kBufferSize = 600;

// readlink adds no terminating NUL, so the string is built from the returned length. If the link
// cannot be read the result is empty, and the default service path becomes "/samapid".
std::string SelfDir() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  std::string path(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

// A synthetic national database: callsigns of the usual shapes, names from short
// lists so that the name index has long runs of equal last names.
bool BuildSynthetic(const std::string& path, uint32_t count) {
  // The moduli in the loop below (16, 11 and 5) are the lengths of these three lists and must
  // change with them.
  static const char* kLast[] = {"SMITH", "JOHNSON", "WILLIAMS", "BROWN", "JONES", "GARCIA",
                                "MILLER", "DAVIS", "RODRIGUEZ", "MARTINEZ", "HERNANDEZ",
                                "LOPEZ", "GONZALEZ", "WILSON", "ANDERSON", "THOMAS"};
  static const char* kFirst[] = {"JAMES", "MARY", "ROBERT", "PATRICIA", "JOHN", "JENNIFER",
                                 "MICHAEL", "LINDA", "DAVID", "ELIZABETH", "WILLIAM"};
  static const char kClasses[] = "TGAEN";
  samapi::ServedDbBuilder b;
  // The fixed seed makes repeated runs of the same program with the same count build the same
  // records.
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < count; ++i) {
    samapi::SamFields f;
    // K/N/W + digit + three letters, then two-letter prefixes: unique per i.
    uint32_t v = i;
    // i is taken apart like a number with mixed bases, lowest digit first. For i = 27 the letters
    // are B, B, A, then digit 0 and prefix K: K0BBA. One-letter prefixes last for 26*26*26*10*3 =
    // 527,280 records; i = 527,280 gives KA0AAA. Callsigns would start to repeat at i =
    // 14,236,560, where the second prefix letter wraps round to A.
    std::string suffix;
    for (int k = 0; k < 3; ++k) {
      suffix.push_back(static_cast<char>('A' + v % 26));
      v /= 26;
    }
    char digit = static_cast<char>('0' + v % 10);
    v /= 10;
    std::string prefix = std::string(1, "KNW"[v % 3]);
    v /= 3;
    if (v > 0) prefix.push_back(static_cast<char>('A' + (v - 1) % 26));
    f.callsign = prefix + digit + suffix;
    f.class_letter = kClasses[rng() % 5];
    // About one name in four gets the ending, so there are only 32 different last names. In
    // 1,600,000 records each plain one occurs some 75,000 times.
    f.last_name = std::string(kLast[rng() % 16]) + (rng() % 4 ? "" : "SON");
    f.first_name = kFirst[rng() % 11];
    f.middle_initial = static_cast<char>('A' + rng() % 26);
    f.address = std::to_string(rng() % 9999 + 1) + " MAIN ST";
    f.city = "SPRINGFIELD";
    f.state = "MA";
    // Five digits and the terminator; %05u keeps leading zeros, so 501 becomes 00501.
    char zip[6];
    std::snprintf(zip, sizeof zip, "%05u", static_cast<unsigned>(rng() % 99999));
    f.zip = zip;
    f.licence_date = static_cast<int16_t>(rng() % 365 + 1);
    f.licence_year = static_cast<uint8_t>(rng() % 30);
    f.expiry_date = f.licence_date;
    // Ten years on, kept to two digits. Licence years here run from 0 to 29, so the result stays
    // between 10 and 39.
    f.expiry_year = static_cast<uint8_t>((f.licence_year + 10) % 100);
    b.Add(f);
  }
  std::string error;
  if (!b.Write(path, &error)) {
    std::fprintf(stderr, "samapid_bench: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Takes one record number in 97, so the sample is spread over the table and may hold fewer than n:
// 1,600,000 consecutive numbers from 1 give 16,495. If the database cannot be opened or queried
// the list is empty, which main reports as no callsigns.
std::vector<std::string> SampleCallsigns(const std::string& db_path, int n) {
  std::vector<std::string> calls;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    std::string sql = "SELECT callsign FROM records WHERE number % 97 = 1 LIMIT " + std::to_string(n);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK)
      while (sqlite3_step(s) == SQLITE_ROW)
        calls.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
  }
  // SQLite usually hands out a handle even when opening fails, so it is closed on both paths.
  sqlite3_close(db);
  // Shuffled so that the lookups do not walk through the table in order; the fixed seed repeats
  // the same order for the same sample.
  std::shuffle(calls.begin(), calls.end(), std::mt19937(11));
  return calls;
}

// Reads exactly `n` bytes; false on end of file.
bool ReadFull(int fd, char* buf, size_t n) {
  // A stream socket may deliver a message in pieces, so one read is not enough. An error ends the
  // loop just as end of file does.
  while (n > 0) {
    ssize_t r = read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Counterpart of ReadFull: continues after a partial write, and false means that the message did
// not go out whole.
bool WriteFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The floor: a process that reads a call-sized message and writes an answer-sized
// one back, on the abstract socket of `id`, with no work in between.
pid_t StartEchoServer(int id, size_t call_size, size_t answer_size) {
  std::string name = wire::SocketName(id);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name is delimited by its length, not by a NUL, so len must count exactly the bytes
  // of the name. Passing the full structure size would bind a different name, and clients could
  // not connect.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  // Binding and listening come before the fork, so a client can connect as soon as this function
  // returns; the backlog holds it until the child accepts.
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 8) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char> in(call_size), out(answer_size, ' ');
    for (;;) {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) _exit(0);
      // One connection is served at a time, until its client closes. Both ends must agree on the
      // two sizes, or each would wait for bytes that the other never sends.
      while (ReadFull(c, in.data(), in.size()) && WriteFull(c, out.data(), out.size())) {
      }
      close(c);
    }
  }
  // Only the child keeps the listener, so the socket name is released when the child ends.
  close(listener);
  return pid;
}

// Sends the next message only after the whole answer has arrived, so the rate is that of single
// round trips. Connecting is outside the timing. 0 means that the connection failed or broke off.
double EchoCallsPerSecond(int id, size_t call_size, size_t answer_size, int calls) {
  std::string out(call_size, 'x');
  std::vector<char> in(answer_size);
  std::string name = wire::SocketName(id);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return 0;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i)
    if (!WriteFull(fd, out.data(), out.size()) || !ReadFull(fd, in.data(), in.size())) return 0;
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return calls / s;
}

// Runs count lookups over one client, going round the sample again when it is shorter than count.
// Building the request and a new blank buffer is part of the timed loop. Returns 0 as soon as a
// call fails.
double Function4CallsPerSecond(int id, const std::vector<std::string>& calls, int count,
                               int* found) {
  samapi::WireClient client(id);
  *found = 0;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    calldesk::Registers regs;
    // The low byte of the id goes into the high half of AX and 1 into the low half: id 40001 is
    // 0x9C41, so AX is 0x4101.
    regs.ax = static_cast<uint16_t>(((id & 0xFF) << 8) | 1);
    std::string buffer(kBufferSize, ' ');
    const std::string& call = calls[static_cast<size_t>(i) % calls.size()];
    if (!client.Call(regs, samapi::Function4(call), buffer)) return 0;
    // A hit is an answer whose record begins with the callsign asked for. The count restarts with
    // each run, so the figure main prints is that of the last one.
    if (buffer.compare(samapi::kRecordOffset, call.size(), call) == 0) ++*found;
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return count / s;
}

// Every other function once per round, so that memory is measured after the name
// index, counties and call changes have been read too.
void MixedCalls(int id, int rounds, uint32_t records) {
  // records must be at least 1, as it is the divisor that picks a record number from 1 to records.
  samapi::WireClient client(id);
  std::mt19937 rng(3);
  uint16_t ax = static_cast<uint16_t>(((id & 0xFF) << 8) | 1);
  for (int i = 0; i < rounds; ++i) {
    // Gives 10000 to 99998, so the zipcode always has five digits.
    std::string zip = std::to_string(10000 + rng() % 89999);
    for (const std::string& request :
         {samapi::Function5(0, rng() % records + 1),
          samapi::Function6(samapi::Country::kUs,
                            samapi::NameKey(std::string(1, static_cast<char>('A' + rng() % 26)),
                                            "", ' ')),
          samapi::Function7(samapi::Country::kUs, rng() % records + 1), samapi::Function21(zip),
          samapi::Function23("W1AW"), samapi::Function24("K1ABC")}) {
      calldesk::Registers regs;
      regs.ax = ax;
      std::string buffer(1000, ' ');
      // The answer is dropped: these calls serve only to make the service touch its data before
      // its memory is read.
      client.Call(regs, request, buffer);
    }
  }
}

// The colon makes the match exact. A line "VmRSS:   12345 kB" gives "12345 kB"; "?" means that the
// file or the field is not there, so the process must still be running when this is called.
std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) {
      size_t b = line.find_first_not_of(" \t", field.size() + 1);
      return line.substr(b);
    }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"samapid benchmark: function-4 calls through samapid against a bare "
               "Unix-socket round trip, and the service's resident memory"};
  std::string db_path;
  uint32_t synthetic = 0;
  int calls = 200000;
  int rounds = 3;
  std::string samapid = SelfDir() + "/samapid";
  app.add_option("--db", db_path, "Database to serve (built by samdb import)");
  app.add_option("--synthetic", synthetic,
                 "Build a synthetic database of this many records first (into --db, or a "
                 "temporary file)");
  app.add_option("--calls", calls, "Calls per measured run")->capture_default_str();
  app.add_option("--rounds", rounds, "Alternating runs of each; the median is printed")
      ->capture_default_str();
  app.add_option("--samapid", samapid, "The samapid binary")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  std::string temp_db;
  // Without --db a temporary file is built, of 1,600,000 records unless --synthetic gives another
  // number. With --db alone the file is served as it is; with both options the synthetic database
  // is written to that path. temp_db is set only in the first case, and only then is the file
  // deleted at the end.
  if (db_path.empty()) {
    if (synthetic == 0) synthetic = 1600000;
    temp_db = "/tmp/samapid_bench." + std::to_string(getpid()) + ".db";
    db_path = temp_db;
  }
  if (synthetic > 0) {
    std::printf("building a synthetic database of %u records in %s ...\n", synthetic,
                db_path.c_str());
    std::fflush(stdout);
    auto t0 = Clock::now();
    if (!BuildSynthetic(db_path, synthetic)) return 1;
    std::printf("  built in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::vector<std::string> sample = SampleCallsigns(db_path, 20000);
  if (sample.empty()) {
    std::fprintf(stderr, "samapid_bench: no callsigns in %s\n", db_path.c_str());
    return 1;
  }

  // Taken from the process id, so benches running side by side will usually not share a socket.
  // The low byte, which goes into AX, is kept from being 0 for both ids: 40192 becomes 40193, and
  // for 40191 the echo server gets 40193 instead of 40192.
  int id = 40000 + static_cast<int>(getpid() % 20000);
  if ((id & 0xFF) == 0) ++id;
  int echo_id = id + 1 + ((id + 1) % 256 == 0);
  pid_t service = fork();
  if (service == 0) {
    execl(samapid.c_str(), samapid.c_str(), "--db", db_path.c_str(), "--id",
          std::to_string(id).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Also fails when the binary could not be started, since the child then exits with 127 and
  // nothing answers on this id.
  if (!samapi::WaitForService(id, 30000)) {
    std::fprintf(stderr, "samapid_bench: samapid did not start (%s)\n", samapid.c_str());
    kill(service, SIGTERM);
    return 1;
  }

  calldesk::Registers regs;
  // The sizes come from encoding a real call and a real answer, so the floor moves as many bytes
  // as the service does for this callsign.
  size_t call_size = wire::EncodeCall(regs, samapi::Function4(sample[0]), std::string(kBufferSize, ' ')).size();
  size_t answer_size = wire::EncodeAnswer(regs, std::string(kBufferSize, ' ')).size();
  pid_t echo = StartEchoServer(echo_id, call_size, answer_size);
  if (echo < 0) {
    std::fprintf(stderr, "samapid_bench: echo server socket failed\n");
    kill(service, SIGTERM);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  uint32_t records = 0;
  {
    samapi::WireClient c(id);
    calldesk::Registers r;
    r.ax = static_cast<uint16_t>(((id & 0xFF) << 8) | 1);
    std::string info(100, ' ');
    // Bytes 8 to 11 of the answer hold the record count, lowest byte first: 00 6A 18 00 is
    // 1,600,000. The cast to unsigned char keeps bytes above 0x7F from being sign-extended into
    // the higher ones.
    c.Call(r, samapi::Function1(2), info);
    for (int i = 0; i < 4; ++i)
      records |= static_cast<uint32_t>(static_cast<unsigned char>(info[8 + i])) << (8 * i);
  }

  // Warm both paths (page cache, connection set-up), then alternate measured runs.
  int found = 0;
  Function4CallsPerSecond(id, sample, std::min(calls, 20000), &found);
  EchoCallsPerSecond(echo_id, call_size, answer_size, std::min(calls, 20000));
  std::vector<double> echo_rates, service_rates;
  // Alternating the two spreads a slow spell of the machine over both instead of charging it to
  // one.
  for (int r = 0; r < rounds; ++r) {
    echo_rates.push_back(EchoCallsPerSecond(echo_id, call_size, answer_size, calls));
    service_rates.push_back(Function4CallsPerSecond(id, sample, calls, &found));
  }
  std::sort(echo_rates.begin(), echo_rates.end());
  std::sort(service_rates.begin(), service_rates.end());
  // The median needs at least one round. With three it is the middle rate, with an even number the
  // higher of the two middle ones.
  double echo_rate = echo_rates[echo_rates.size() / 2];
  double service_rate = service_rates[service_rates.size() / 2];
  // Comes after the timed runs, so it cannot disturb their rates, and before VmRSS and VmHWM are
  // read, so that they include its effect.
  MixedCalls(id, 20000, records);

  std::printf("database: %s (%u US records in the name index)\n", db_path.c_str(), records);
  std::printf("frame sizes: call %zu bytes, answer %zu bytes\n", call_size, answer_size);
  std::printf("echo round trip (floor):    %10.0f calls/s  (%.2f us/call)\n", echo_rate,
              1e6 / echo_rate);
  std::printf("samapid function 4:         %10.0f calls/s  (%.2f us/call), %d of %d found\n",
              service_rate, 1e6 / service_rate, found, calls);
  // Floor rate over service rate equals service time over floor time: 100,000 against 50,000
  // calls/s prints 2.00.
  std::printf("cost ratio samapid / floor: %10.2f   (target <= 3.00)\n", echo_rate / service_rate);
  std::printf("samapid VmRSS %s, VmHWM %s   (target under 64 MiB)\n",
              StatusField(service, "VmRSS").c_str(), StatusField(service, "VmHWM").c_str());

  // The memory fields were read above, while the service was still alive. Waiting for both
  // children leaves no zombies and ensures that the service has let go of the database before it
  // is unlinked.
  kill(echo, SIGTERM);
  kill(service, SIGTERM);
  waitpid(echo, nullptr, 0);
  waitpid(service, nullptr, 0);
  if (!temp_db.empty()) unlink(temp_db.c_str());
  return 0;
}
