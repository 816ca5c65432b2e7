// FCC licence files (EN.dat, HD.dat, AM.dat) of a test's own making, for tests
// that build a database with the real `samdb`.
#ifndef CALLDESK_TESTS_ULS_FILES_H_
#define CALLDESK_TESTS_ULS_FILES_H_

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace calldesk::testing {

/// One licence, as the EN, HD and AM lines that carry it.
struct UlsLicence {
  std::string usi;
  std::string call;
  std::string first, mi, last;
  std::string street, city, state, zip;
  std::string operator_class;
  std::string status = "A";
  std::string applicant = "I"; ///< I individual, B club, M military, R RACES
  std::string entity;          ///< EN entity name; empty: "LAST, FIRST MI"
  std::string po_box;
  std::string grant = "07/04/2020", expires = "07/04/2030", cancelled;
  std::string previous_call;
};

std::string EnLine(const UlsLicence &l);
std::string HdLine(const UlsLicence &l);
std::string AmLine(const UlsLicence &l);

/// Writes EN.dat, HD.dat and AM.dat for `licences` into `subdir` of `dir` (""
/// for `dir` itself); lines end in CR LF as in the FCC's files.
void WriteUlsFiles(const ScopedTempDir &dir, const std::string &subdir,
                   const std::vector<UlsLicence> &licences);

} // namespace calldesk::testing

#endif // CALLDESK_TESTS_ULS_FILES_H_
