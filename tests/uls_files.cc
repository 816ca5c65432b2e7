/*
 * Writes the same licences as three kinds of "|" separated lines, one file for each kind. The line
 * builders fill a vector by column number and leave the rest empty, and Join() turns it into text.
 * A licence's three lines agree in column 1, the usi, and column 4, the callsign.
 */
#include "tests/uls_files.h"

namespace calldesk::testing {
namespace {

std::string Join(const std::vector<std::string> &fields) {
  std::string out;
  // Empty fields still get their separator, so later columns keep their number: {"AM", "", "7"}
  // gives "AM||7". Values are written as they are and must not contain "|".
  for (size_t i = 0; i < fields.size(); ++i)
    out += (i ? "|" : "") + fields[i];
  return out + "\r\n";
}

} // namespace

std::string EnLine(const UlsLicence &l) {
  std::vector<std::string> f(30);
  f[0] = "EN", f[1] = l.usi, f[4] = l.call, f[5] = "L", f[6] = "L0" + l.usi;
  // Without an entity name this gives "JONES, MARY", or "SMITH, JOHN Q" with a middle initial.
  f[7] = !l.entity.empty()
             ? l.entity
             : l.last + ", " + l.first + (l.mi.empty() ? "" : " " + l.mi);
  f[8] = l.first, f[9] = l.mi, f[10] = l.last;
  f[15] = l.street, f[16] = l.city, f[17] = l.state, f[18] = l.zip,
  f[19] = l.po_box;
  f[21] = "000", f[22] = "000" + l.usi, f[23] = l.applicant;
  return Join(f);
}

std::string HdLine(const UlsLicence &l) {
  std::vector<std::string> f(59);
  f[0] = "HD", f[1] = l.usi, f[2] = "000" + l.usi, f[4] = l.call;
  f[5] = l.status, f[6] = "HA", f[7] = l.grant, f[8] = l.expires,
  f[9] = l.cancelled;
  f[18] = "N", f[28] = "N", f[30] = l.first, f[32] = l.last;
  // The cancellation date if there is one, otherwise the grant date.
  f[42] = l.grant, f[43] = l.cancelled.empty() ? l.grant : l.cancelled;
  return Join(f);
}

std::string AmLine(const UlsLicence &l) {
  std::vector<std::string> f(18);
  f[0] = "AM", f[1] = l.usi, f[4] = l.call, f[5] = l.operator_class,
  f[15] = l.previous_call;
  return Join(f);
}

void WriteUlsFiles(const ScopedTempDir &dir, const std::string &subdir,
                   const std::vector<UlsLicence> &licences) {
  std::string en, hd, am;
  for (const UlsLicence &l : licences) {
    en += EnLine(l);
    hd += HdLine(l);
    am += AmLine(l);
  }
  const std::string prefix = subdir.empty() ? "" : subdir + "/";
  dir.Write(prefix + "EN.dat", en);
  dir.Write(prefix + "HD.dat", hd);
  dir.Write(prefix + "AM.dat", am);
}

} // namespace calldesk::testing
