// samhttpd's name and zipcode searches: FIND's walk along the name index and the
// zipcode search's records, 20 records a page, with a `next` value that continues.
#ifndef CALLDESK_HTTPD_SEARCHES_H_
#define CALLDESK_HTTPD_SEARCHES_H_

#include <string>
#include <vector>

#include "httpd/callbook.h"
#include "samapi/service/database.h"

namespace calldesk::httpd {

inline constexpr int kPageRecords = 20;

struct SearchPage {
  std::vector<CallbookEntry> records;
  std::string next;            ///< "" when nothing follows
  bool second_search = false;  ///< nothing matched; these are the last name's records
  std::string error;           ///< a request the search cannot take
};

/// FIND first [mi] last (VEFIND with `canadian`): the walk, its order and matching as
/// FIND's; `next` is a value an earlier page gave.
SearchPage NameSearch(samapi::Database& db, const std::string& first, const std::string& mi,
                      const std::string& last, bool canadian, const std::string& next,
                      int today_year);

/// The records of a five-digit zipcode, in the zip index's order.
SearchPage ZipSearch(samapi::Database& db, const std::string& zip, const std::string& next,
                     int today_year);

/// A page as JSON: {"records": [callook objects], "next": "...", ...}.
std::string PageJson(const SearchPage& page);

}  // namespace calldesk::httpd

#endif  // CALLDESK_HTTPD_SEARCHES_H_
