// The database a reader answers from when the file at its path changes: a new build
// renamed into place (followed, and told by its generation stamp), or the open file
// written over or cut in place (given up, never answered from, never a signal).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "samapi/generation.h"
#include "samapi/sam_record.h"
#include "samapi/service/database.h"
#include "samapi/service/database_source.h"
#include "samapi/service/embedded_reader.h"
#include "samapi/service/mapping_guard.h"
#include "samapi/service/request_blocks.h"
#include "samapi/service/served_db_builder.h"
#include "samapi/service/service.h"
#include "samapi/service/test_records.h"
#include "tests/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define CALLDESK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CALLDESK_UNDER_ASAN 1
#endif
#endif
#ifndef CALLDESK_UNDER_ASAN
#define CALLDESK_UNDER_ASAN 0
#endif

namespace samapi {
namespace {

using calldesk::Delivery;
using calldesk::Registers;
using calldesk::testing::ScopedTempDir;
using ::testing::HasSubstr;

constexpr int kId = 201;  // in-process only: no socket is named
constexpr uint16_t kCall = kId * 256 + 1;
constexpr char kFirst[] = "1111111111111111";
constexpr char kSecond[] = "2222222222222222";

// A database of `calls` (each a US licence in 01101), stamped `generation`.
void Build(const std::string& path, const std::vector<std::string>& calls,
           const std::string& generation, int filler = 0) {
  ServedDbBuilder b;
  b.generation = generation;
  for (const std::string& c : calls) b.Add(Us(c, 'G', "SMITH", "JOHN", ' ', "01101"));
  // Filler records make a file of many pages.
  for (int i = 0; i < filler; ++i)
    b.Add(Us("W" + std::to_string(10000 + i), 'E', "FILLER", "PAT", ' ', "01101"));
  std::string error;
  ASSERT_TRUE(b.Write(path, &error)) << error;
}

// What `cp from to` does to a live `to`: the same file, cut and written anew.
void CopyInPlace(const ScopedTempDir& dir, const std::string& from, const std::string& to) {
  const std::string bytes = dir.Read(from);
  int fd = ::open(dir.File(to).c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// One call: whether the service answered, and the buffer.
struct Outcome {
  bool answered;
  std::string buffer;
};
Outcome Ask(Service& service, const std::string& request, size_t size) {
  Registers regs;
  regs.ax = kCall;
  std::string buffer(size, ' ');
  bool answered = service.Call(regs, request, buffer);
  return {answered, buffer};
}
std::string Found(const Outcome& o) { return o.answered ? o.buffer.substr(40, 6) : "(none)"; }

TEST(GenerationTest, AnsweredOnlyByAStampedDatabaseWithItsFeatureBit) {
  ScopedTempDir dir;
  Build(dir.File("new.db"), {"K1ABC"}, kFirst);
  Build(dir.File("old.db"), {"K1ABC"}, "");
  struct Case {
    const char* file;
    std::optional<std::string> stamp;
    uint8_t features;
  } cases[] = {
      {"new.db", kFirst, kFeatureByte | kFeatureGeneration},
      {"old.db", std::nullopt, kFeatureByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string error;
    std::unique_ptr<Database> db = Database::Open(dir.File(c.file), &error);
    ASSERT_NE(db, nullptr) << error;
    FixedDatabase source(db.get());
    Service service(kId, &source);
    const Outcome stamp = Ask(service, Function1(kGenerationFunction), 100);
    ASSERT_TRUE(stamp.answered);
    EXPECT_EQ(DecodeGenerationAnswer(stamp.buffer), c.stamp);
    if (!c.stamp) {
      EXPECT_EQ(stamp.buffer, std::string(100, ' '));
    }
    EXPECT_EQ(static_cast<uint8_t>(Ask(service, Function1(22), 100).buffer[4]), c.features);
  }
}

// Asking the stamp looks at the path at once: a reader that found a zip index file of
// the new build gets the new database without waiting for the next check.
TEST(GenerationTest, AskingTheStampMovesToAReplacedDatabaseAtOnce) {
  ScopedTempDir dir;
  Build(dir.File("sam.db"), {"K1ABC"}, kFirst);
  ReloadingDatabase source(dir.File("sam.db"), std::chrono::hours(1), [](const std::string&) {});
  std::string error;
  ASSERT_TRUE(source.Open(&error)) << error;
  Service service(kId, &source);
  Build(dir.File("sam.db"), {"N2NEW"}, kSecond);
  EXPECT_EQ(Found(Ask(service, Function4("K1ABC"), 600)), "K1ABC ");  // not looked yet
  EXPECT_EQ(DecodeGenerationAnswer(Ask(service, Function1(kGenerationFunction), 100).buffer),
            kSecond);
  EXPECT_EQ(Found(Ask(service, Function4("N2NEW"), 600)), "N2NEW ");
}

// The embedded reader keeps the file it opened until a zipcode search asks the stamp.
TEST(GenerationTest, EmbeddedReaderMovesOnlyWhenAskedTheStamp) {
  ScopedTempDir dir;
  Build(dir.File("sam.db"), {"K1ABC"}, kFirst);
  std::string error;
  std::unique_ptr<calldesk::Multiplex> reader = OpenEmbeddedReader(dir.File("sam.db"), kId, &error);
  ASSERT_NE(reader, nullptr) << error;
  auto call = [&](const std::string& request, size_t size) {
    Registers regs;
    regs.ax = kCall;
    std::string buffer(size, ' ');
    EXPECT_EQ(reader->Call(regs, request, buffer), Delivery::kAnswered);
    return buffer;
  };
  Build(dir.File("sam.db"), {"N2NEW"}, kSecond);
  EXPECT_EQ(call(Function4("K1ABC"), 600).substr(40, 6), "K1ABC ");
  EXPECT_EQ(DecodeGenerationAnswer(call(Function1(kGenerationFunction), 100)), kSecond);
  EXPECT_EQ(call(Function4("N2NEW"), 600).substr(40, 6), "N2NEW ");
  EXPECT_EQ(call(Function4("K1ABC"), 600), std::string(600, ' '));
}

// `cp other.db sam.db` under samapid: the call that meets the change goes unanswered,
// the next one is answered from the file opened again; a file cut short is not
// opened until it is whole again.
// samdb's renames of new builds over the path at any instant of an open: every open
// gets one whole build, never a refusal (which a run takes for no service at all).
TEST(ReplacedWhileOpeningTest, EveryOpenGetsOneOfTheBuilds) {
  ScopedTempDir dir;
  Build(dir.File("sam.db"), {"K1ABC"}, kFirst, 200);
  const std::string builds[] = {dir.File("a.db"), dir.File("b.db")};
  Build(builds[0], {"K1ABC"}, kFirst, 200);
  Build(builds[1], {"K1ABC"}, kSecond, 200);
  std::atomic<bool> done{false};
  std::thread replacer([&] {
    for (int i = 0; !done; ++i) {
      const std::string next = dir.File("next.db");
      std::filesystem::copy_file(builds[i % 2], next,
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(next, dir.File("sam.db"));
      // Still far more often than samdb replaces it (daily), and often enough that
      // opens are overtaken again and again.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  int refused = 0;
  std::string why;
  for (int i = 0; i < 400; ++i) {
    std::string error;
    std::unique_ptr<Database> db = Database::Open(dir.File("sam.db"), &error);
    if (!db) {
      ++refused;
      why = error;
    }
  }
  done = true;
  replacer.join();
  EXPECT_EQ(refused, 0) << why;
}

TEST(ChangedInPlaceTest, ServiceAnswersNothingFromTheChangedFileThenOpensItAgain) {
  ScopedTempDir dir;
  Build(dir.File("sam.db"), {"K1ABC"}, kFirst);
  Build(dir.File("other.db"), {"N2NEW"}, kSecond);
  std::vector<std::string> log;
  ReloadingDatabase source(dir.File("sam.db"), std::chrono::hours(1),
                           [&log](const std::string& line) { log.push_back(line); });
  std::string error;
  ASSERT_TRUE(source.Open(&error)) << error;
  Service service(kId, &source);
  ASSERT_EQ(Found(Ask(service, Function4("K1ABC"), 600)), "K1ABC ");

  CopyInPlace(dir, "other.db", "sam.db");
  const Outcome lost = Ask(service, Function4("N2NEW"), 600);
  EXPECT_FALSE(lost.answered);
  EXPECT_THAT(service.Unanswered(), HasSubstr("changed in place"));
  EXPECT_EQ(Found(Ask(service, Function4("N2NEW"), 600)), "N2NEW ");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0], HasSubstr("was changed in place"));
  EXPECT_THAT(log[1], HasSubstr("opened the database"));

  // Cut to half: unanswered, and still so while the file is short.
  const std::string whole = dir.Read("sam.db");
  ASSERT_EQ(::truncate(dir.File("sam.db").c_str(), static_cast<off_t>(whole.size() / 2)), 0);
  EXPECT_FALSE(Ask(service, Function4("N2NEW"), 600).answered);
  EXPECT_FALSE(Ask(service, Function1(3), 100).answered);
  EXPECT_THAT(service.Unanswered(), HasSubstr("incomplete"));
  EXPECT_FALSE(Ask(service, Function1(kGenerationFunction), 100).answered);
  EXPECT_EQ(log.size(), 4u);  // changed, cannot open yet: once

  dir.Write("whole.db", whole);
  CopyInPlace(dir, "whole.db", "sam.db");
  EXPECT_EQ(Found(Ask(service, Function4("N2NEW"), 600)), "N2NEW ");
  EXPECT_THAT(log.back(), HasSubstr("opened the database"));
}

TEST(ChangedInPlaceTest, EmbeddedReaderDeliversNothingOnceTheFileChanged) {
  ScopedTempDir dir;
  Build(dir.File("sam.db"), {"K1ABC"}, kFirst);
  Build(dir.File("other.db"), {"K1ABC"}, kSecond);
  std::string error;
  std::unique_ptr<calldesk::Multiplex> reader = OpenEmbeddedReader(dir.File("sam.db"), kId, &error);
  ASSERT_NE(reader, nullptr) << error;
  CopyInPlace(dir, "other.db", "sam.db");
  Registers regs;
  regs.ax = kCall;
  std::string buffer(600, ' ');
  EXPECT_EQ(reader->Call(regs, Function4("K1ABC"), buffer), Delivery::kUnreachable);
  EXPECT_EQ(buffer, std::string(600, ' '));
  EXPECT_EQ(regs.ax, kCall);
  EXPECT_THAT(reader->LastFailure(), HasSubstr("changed in place"));
}

// The file cut while its mapping is in use, as between the check before a lookup and
// the lookup's reads: the pages past the new end read as zeros instead of killing
// the process, and the database counts as changed.
TEST(MappingGuardTest, APageOfACutFileReadsAsZerosAndTheDatabaseAsChanged) {
  ScopedTempDir dir;
  Build(dir.File("sam.db"), {"K1ABC"}, kFirst, /*filler=*/3000);
  std::string error;
  std::unique_ptr<Database> db = Database::Open(dir.File("sam.db"), &error);
  ASSERT_NE(db, nullptr) << error;
  ASSERT_TRUE(db->RecordByCallsign("W12999"));  // maps the whole file
  const uint64_t faults = GuardedMappingFaults();
  ASSERT_EQ(::truncate(dir.File("sam.db").c_str(), 8192), 0);
  // Straight to the database, past the check that would have seen the cut.
  for (int i = 0; i < 3000; i += 100) db->RecordByCallsign("W" + std::to_string(10000 + i));
  db->TakeError();
  EXPECT_GT(GuardedMappingFaults(), faults);
  EXPECT_FALSE(db->Unchanged());
}

// A fault in memory that is no database's mapping ends the process as it always did:
// under AddressSanitizer its own handler is the course the fault takes.
#if CALLDESK_UNDER_ASAN
const auto kFaultsCourse = ::testing::ExitedWithCode(1);
constexpr char kFaultsReport[] = "AddressSanitizer: BUS";
#else
const auto kFaultsCourse = ::testing::KilledBySignal(SIGBUS);
constexpr char kFaultsReport[] = "";
#endif
TEST(MappingGuardDeathTest, OtherFaultsTakeTheirCourse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedTempDir dir;
  dir.Write("plain", std::string(16384, 'x'));
  const std::string path = dir.File("plain");
  EXPECT_EXIT(
      {
        GuardDatabaseMappings();
        int fd = ::open(path.c_str(), O_RDWR);
        auto* p = static_cast<volatile char*>(::mmap(nullptr, 16384, PROT_READ, MAP_SHARED, fd, 0));
        if (::ftruncate(fd, 0) != 0) _exit(3);
        // The child dies here: nothing of its own directory may stay behind.
        ::unlink(path.c_str());
        ::rmdir(dir.path().c_str());
        char c = p[8192];
        _exit(c == 0 ? 4 : 5);
      },
      kFaultsCourse, kFaultsReport);
}

}  // namespace
}  // namespace samapi
