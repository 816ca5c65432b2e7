/*
 * Answers name and zipcode searches a page at a time and turns a page into JSON. A name search
 * settles the words into one request, finds its start in the name index and judges the records in
 * order until the page is full, the walk ends or the step limit is reached. Nothing is kept
 * between requests: the text in `next` carries all that a later page needs, so it is parsed
 * strictly and must come with the same search words.
 */
#include "httpd/searches.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "samapi/sam_record.h"
#include "search/name_walk.h"

namespace calldesk::httpd {
namespace {

// Records one page may pass over: the walk of a page ends here and `next` takes it on.
constexpr int kMaxPageSteps = 2000;
constexpr size_t kMaxNameLength = 40;

// "position.skips.form[.s]": where the walk goes on, what it had counted, and "s"
// when it is the second search by last name.
struct WalkPoint {
  uint32_t position = 0;
  int skips = 0;
  int form = 1;
  bool second = false;
};

// Ten digits hold the largest value, 4294967295. The whole text must be digits, so "12x", "-1" and
// "" fail.
bool ParseNumber(std::string_view s, uint32_t max, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out <= max;
}

// "5120.1.2.s" gives position 5120, one skip, form 2 and the second search; without ".s" it is the
// first search.
bool ParsePoint(const std::string& text, WalkPoint* w) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  // Stops at a fifth part, which is enough to refuse the text however long it is.
  while (parts.size() < 5) {
    size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() < 3 || parts.size() > 4) return false;
  uint32_t skips = 0, form = 0;
  if (!ParseNumber(parts[0], UINT32_MAX, &w->position) || !ParseNumber(parts[1], 1, &skips) ||
      !ParseNumber(parts[2], 3, &form) || form == 0)
    return false;
  if (parts.size() == 4 && parts[3] != "s") return false;
  w->skips = static_cast<int>(skips);
  w->form = static_cast<int>(form);
  w->second = parts.size() == 4;
  return true;
}

std::string PointText(const WalkPoint& w) {
  return std::to_string(w.position) + "." + std::to_string(w.skips) + "." + std::to_string(w.form) +
         (w.second ? ".s" : "");
}

std::string Blanked(std::string s) {
  for (char& c : s)
    if (c == '_' || c == '-') c = ' ';
  return s;
}

}  // namespace

SearchPage NameSearch(samapi::Database& db, const std::string& first, const std::string& mi,
                      const std::string& last, bool canadian, const std::string& next,
                      int today_year) {
  SearchPage page;
  if (Trim(last).empty() || last.size() > kMaxNameLength || first.size() > kMaxNameLength ||
      mi.size() > kMaxNameLength) {
    page.error = "a last name of up to 40 characters is needed";
    return page;
  }
  // The words of FIND first mi last: an empty first name leaves the last name alone.
  std::string w2 = Blanked(first), w3 = Blanked(mi), w4 = Blanked(last);
  // A middle name of blanks must count as none, or the three-word case below would be taken.
  if (Trim(w3).empty()) w3.clear();
  RequestedName name;
  if (Trim(w2).empty())
    name = SettleName(w4, "", "");
  else if (w3.empty())
    name = SettleName(w2, w4, "");
  else
    name = SettleName(w2, w3, w4);
  name.first = Upper(name.first);
  name.middle = Upper(name.middle);
  name.last = Upper(name.last);
  const samapi::Country country = canadian ? samapi::Country::kCanada : samapi::Country::kUs;

  WalkPoint w;
  const bool resumed = !next.empty();
  if (resumed) {
    if (!ParsePoint(next, &w)) {
      page.error = "next is not a value this search gave";
      return page;
    }
    // The same request as the second search builds further down, so that later pages judge records
    // as its first page did.
    if (w.second)
      name = {1, "A", std::string(1, '\0'), name.last};
    else
      name.form = std::min(name.form, w.form);
    page.second_search = w.second;
  }
  for (;;) {
    // A resumed page goes on from its stored position and skip count; position 0 counts as a fresh
    // start from the key.
    if (!resumed || w.position == 0) {
      SearchKey key = BuildKey(name, /*special=*/false);
      w.position = db.NamePosition(country, key.Bytes());
      w.skips = 0;
    }
    bool ended = false;
    for (int steps = 0; steps < kMaxPageSteps; ++steps) {
      std::optional<std::string> record = db.RecordAtPosition(country, w.position);
      if (!record) {
        ended = true;
        break;
      }
      // Skips add up over the whole walk, across pages too: a listed or passed-over record does
      // not set the count back.
      if (w.skips > 1) {
        ended = true;
        break;
      }
      // Tested only once a further record has been read, so a walk whose last record fills the
      // page ends without a `next`.
      if (static_cast<int>(page.records.size()) == kPageRecords) break;
      WalkRecord rec = ReadWalkRecord(std::string(samapi::kRecordOffset, ' ') + *record);
      // Moved on before the record is judged, so `next` points past the records already dealt
      // with.
      ++w.position;
      if (!IsNameCandidate(rec, name)) {
        ++w.skips;
        continue;
      }
      switch (JudgeCandidate(rec, name, /*more=*/false)) {
        case CandidateVerdict::kSkipped:
          ++w.skips;
          break;
        case CandidateVerdict::kPassedOver:
          break;
        case CandidateVerdict::kListed:
          page.records.push_back(FromRecord(db, *record, today_year, canadian));
          break;
      }
    }
    // The step limit also leads here, so a page can have a `next` and few records or none. The
    // form is stored as it stands after the walk, and the resuming request uses the lower of it
    // and its own.
    if (!ended) {
      w.form = name.form;
      page.next = PointText(w);
      return page;
    }
    // FIND's second search: by last name alone when the first found nothing.
    if (resumed || w.second || !page.records.empty() || name.form == 1) return page;
    name = {1, "A", std::string(1, '\0'), name.last};
    // The loop looks up a new start for this name, and `second` keeps it from coming round a third
    // time.
    w = WalkPoint{.second = true};
    page.second_search = true;
  }
}

SearchPage ZipSearch(samapi::Database& db, const std::string& zip, const std::string& next,
                     int today_year) {
  SearchPage page;
  bool digits = zip.size() == 5;
  for (char c : zip) digits = digits && c >= '0' && c <= '9';
  uint32_t after = 0;
  if (!digits) {
    page.error = "a zipcode is five digits";
    return page;
  }
  if (!next.empty() && !ParseNumber(next, UINT32_MAX, &after)) {
    page.error = "next is not a value this search gave";
    return page;
  }
  // One row more than a page shows whether anything follows: if 21 come back, 20 are listed and
  // `next` is the number of the 20th, which the next request passes as `after`.
  auto rows = db.RecordsOfZip(zip, after, kPageRecords + 1);
  for (size_t i = 0; i < rows.size() && i < static_cast<size_t>(kPageRecords); ++i)
    page.records.push_back(FromRecord(db, rows[i].second, today_year, /*canadian=*/false));
  if (rows.size() > static_cast<size_t>(kPageRecords))
    page.next = std::to_string(rows[kPageRecords - 1].first);
  return page;
}

// Each entry's JSON text is parsed back so that it nests as an object, and the ordered type keeps
// its keys in order. On bytes that are not UTF-8, dump writes a replacement character instead of
// throwing.
std::string PageJson(const SearchPage& page) {
  nlohmann::ordered_json j;
  j["records"] = nlohmann::ordered_json::array();
  for (const CallbookEntry& e : page.records)
    j["records"].push_back(nlohmann::ordered_json::parse(CallookJson(e)));
  j["next"] = page.next;
  if (page.second_search) j["secondSearch"] = "1";
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace calldesk::httpd
