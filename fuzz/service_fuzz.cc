// Fuzzes the service's handling of every function's request on a small database:
// any request block and buffer size is answered without writing past the buffer,
// without changing its size, and without touching the registers; an answer never
// reads as blank at byte 0; and a call that is not for this id changes nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/multiplex.h"
#include "samapi/service/database.h"
#include "samapi/service/database_source.h"
#include "samapi/service/served_db_builder.h"
#include "samapi/service/service.h"
#include "samapi/service/test_records.h"

namespace {

constexpr int kId = 153;

// Function codes the service knows, so that most inputs reach a lookup.
constexpr uint8_t kCodes[] = {2, 3, 4, 5, 6, 7, 21, 22, 23, 24, 25, 26};

void Check(bool ok) {
  if (!ok) std::abort();
}

samapi::Service& TheService() {
  static std::unique_ptr<samapi::Database> db;
  static std::unique_ptr<samapi::FixedDatabase> source;
  static std::unique_ptr<samapi::Service> service;
  if (!service) {
    // /dev/shm keeps the small database in memory.
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string path = dir + "/service_fuzz." + std::to_string(getpid()) + ".db";
    samapi::ServedDbBuilder b;
    samapi::AddSample(b, false);
    std::string error;
    if (!b.Write(path, &error)) std::abort();
    db = samapi::Database::Open(path, &error);
    unlink(path.c_str());  // the open connection keeps it
    if (!db) std::abort();
    source = std::make_unique<samapi::FixedDatabase>(db.get());
    service = std::make_unique<samapi::Service>(kId, source.get());
  }
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  samapi::Service& service = TheService();
  // Byte 0: register choice and function code; byte 1: buffer size / 4; rest: request.
  uint8_t mode = data[0];
  size_t buffer_size = static_cast<size_t>(data[1]) * 4;
  std::string request(reinterpret_cast<const char*>(data + 2), size - 2);
  if ((mode & 0x80) && !request.empty()) request[0] = static_cast<char>(kCodes[(mode & 0x7F) % sizeof kCodes]);

  calldesk::Registers regs;
  switch (mode & 0x03) {
    case 0: regs.ax = kId * 256 + 1; break;
    case 1: regs.ax = kId * 256; break;
    default: regs.ax = static_cast<uint16_t>((data[0] << 8) | data[1]); break;
  }
  regs.bx = 0x1234;
  regs.cx = 0x5678;
  regs.dx = 0x9ABC;
  const calldesk::Registers before = regs;
  std::string buffer(buffer_size, ' ');
  service.Call(regs, request, buffer);
  Check(buffer.size() == buffer_size);
  Check(regs.bx == before.bx && regs.cx == before.cx && regs.dx == before.dx);
  bool ours = before.ax == kId * 256 + 1 || (before.ax == kId * 256 && request.empty());
  if (!ours) Check(regs.ax == before.ax && buffer == std::string(buffer_size, ' '));
  if (before.ax == kId * 256 + 1) Check(regs.ax == before.ax);
  // Callers tell "found" from "not answered" by a buffer that is no longer blank.
  if (buffer != std::string(buffer_size, ' ')) Check(buffer[0] != ' ');
  return 0;
}
