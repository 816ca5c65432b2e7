#include "samapi/import/licence_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "samapi/import/text_codec.h"

namespace samapi::import {
namespace {

// EN column positions (0-based).
enum En : size_t {
  kEnUsi = 1,
  kEnCall = 4,
  kEnEntityType = 5,
  kEnEntityName = 7,
  kEnFirst = 8,
  kEnMi = 9,
  kEnLast = 10,
  kEnSuffix = 11,
  kEnEmail = 14,
  kEnStreet = 15,
  kEnCity = 16,
  kEnState = 17,
  kEnZip = 18,
  kEnPoBox = 19,
  kEnAttention = 20,
  kEnSgin = 21,
  kEnFrn = 22,
  kEnApplicant = 23,
};
// HD and AM column positions.
enum Hd : size_t {
  kHdUsi = 1,
  kHdCall = 4,
  kHdStatus = 5,
  kHdGrant = 7,
  kHdExpired = 8,
  kHdCancelled = 9,
  kHdLastAction = 43
};
enum Am : size_t { kAmUsi = 1, kAmCall = 4, kAmClass = 5, kAmPrevious = 15 };

bool ParseUsi(std::string_view s, int64_t* out) {
  s = Trim(s);
  if (!AllDigits(s) || s.size() > 12) return false;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  *out = v;
  return v > 0;
}

bool IsLetters(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool DigitsOrEmpty(std::string_view s) { return s.empty() || AllDigits(s); }

// A decimal latitude or longitude within +-`limit` degrees.
bool ParseCoordinate(std::string_view s, double limit, double* out) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) ||
      std::fabs(v) > limit) {
    return false;
  }
  *out = v;
  return true;
}

// Whether the 30 leading fields of an EN record sit where they belong: the short
// coded fields hold what they can hold.
bool PlausibleEn(const std::vector<std::string_view>& f) {
  auto t = [&](size_t i) { return Trim(f[i]); };
  return t(kEnEntityType).size() <= 2 && IsLetters(t(kEnEntityType)) && t(kEnMi).size() <= 1 &&
         t(kEnSuffix).size() <= 3 && t(kEnState).size() <= 2 && IsLetters(t(kEnState)) &&
         t(kEnZip).size() <= 10 && DigitsOrEmpty(t(kEnZip)) && !AllDigits(t(kEnCity)) &&
         t(kEnPoBox).size() <= 20 && t(kEnSgin).size() <= 3 && DigitsOrEmpty(t(kEnSgin)) &&
         t(kEnFrn).size() <= 10 && DigitsOrEmpty(t(kEnFrn)) && t(kEnApplicant).size() <= 1 &&
         IsLetters(t(kEnApplicant));
}

// Repairs an EN record with extra separators. Extra trailing fields (newer layouts)
// need nothing; a "|" inside a text field is put back into that field; a state
// written twice loses its copy. Returns false when no reading fits.
bool RepairEn(std::vector<std::string_view>& f) {
  if (PlausibleEn(f)) return true;
  const size_t extra = f.size() - kEnFields;
  static constexpr size_t kTextFields[] = {kEnStreet, kEnAttention, kEnEntityName, kEnCity,
                                           kEnFirst,  kEnLast,      kEnEmail,      kEnPoBox};
  // A "|" typed into a field has text on both sides ("A | B"); a "||" leaves an
  // empty piece between them. Nothing wider is guessed at.
  for (size_t k = 1; k <= std::min<size_t>(extra, 2); ++k) {
    for (size_t p : kTextFields) {
      auto blank = [](std::string_view x) { return Trim(x).empty(); };
      if (blank(f[p]) || blank(f[p + k]) || (k == 2 && !f[p + 1].empty())) continue;
      // The fields p..p+k were one field: their text runs from f[p] to the end of f[p+k].
      std::vector<std::string_view> g(f.begin(), f.begin() + p);
      const char* b = f[p].data();
      const char* e = f[p + k].data() + f[p + k].size();
      g.emplace_back(b, static_cast<size_t>(e - b));
      g.insert(g.end(), f.begin() + p + k + 1, f.end());
      if (PlausibleEn(g)) {
        f = std::move(g);
        return true;
      }
    }
  }
  if (Trim(f[kEnState]) == Trim(f[kEnState + 1])) {
    std::vector<std::string_view> g(f);
    g.erase(g.begin() + kEnState + 1);
    if (PlausibleEn(g)) {
      f = std::move(g);
      return true;
    }
  }
  return false;
}

template <typename Row>
void SortByUsi(std::vector<Row>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.usi < b.usi; });
}

// Keeps the last row of each USI run (rows sorted by USI, stable).
template <typename Row>
void KeepLast(std::vector<Row>& rows) {
  size_t out = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && rows[i + 1].usi == rows[i].usi) continue;
    rows[out++] = rows[i];
  }
  rows.resize(out);
}

bool DateField(RecordReader& reader, std::string_view name, std::string_view s, Ymd* out) {
  if (ParseUlsDate(Trim(s), out)) return true;
  reader.ReportBad("bad " + std::string(name) + " \"" + std::string(s) + "\" (kept without it)");
  return false;
}

}  // namespace

RecordFormat EnFormat() { return {'|', kEnFields, "EN", false, true}; }
RecordFormat HdFormat() { return {'|', kHdFields, "HD", false, true}; }
RecordFormat AmFormat() { return {'|', kAmFields, "AM", false, true}; }
RecordFormat IsedFormat() { return {';', kIsedFields, "", true, true}; }

bool ParseUlsDate(std::string_view s, Ymd* out) {
  *out = 0;
  if (s.empty()) return true;
  if (s.size() != 10 || s[2] != '/' || s[5] != '/') return false;
  std::string_view mm = s.substr(0, 2), dd = s.substr(3, 2), yy = s.substr(6, 4);
  if (!AllDigits(mm) || !AllDigits(dd) || !AllDigits(yy)) return false;
  int m = (mm[0] - '0') * 10 + (mm[1] - '0');
  int d = (dd[0] - '0') * 10 + (dd[1] - '0');
  int y = std::atoi(std::string(yy).c_str());
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1900 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return false;
  *out = y * 10000 + m * 100 + d;
  return true;
}

namespace {

// Each parses the current record of `reader` into a new row of `table`; a record
// that gives no row is reported and false returned.
bool ParseEn(RecordReader& reader, std::vector<std::string_view>* repaired, Table<EnRow>* table) {
  const std::vector<std::string_view>* fp = &reader.fields();
  if (fp->size() > kEnFields) {
    *repaired = *fp;
    if (!RepairEn(*repaired)) {
      reader.ReportBad("wrong field count: " + std::to_string(fp->size()) + " fields, expected " +
                       std::to_string(kEnFields) + " (no repair fits)");
      return false;
    }
    fp = repaired;
  }
  const std::vector<std::string_view>& f = *fp;
  EnRow row;
  if (!ParseUsi(f[kEnUsi], &row.usi)) {
    reader.ReportBad("bad unique_system_identifier \"" + std::string(f[kEnUsi]) + "\"");
    return false;
  }
  TextPool& t = table->text;
  auto add = [&](size_t i) { return t.Add(Trim(f[i])); };
  row.call = t.Add(UpperAscii(Trim(f[kEnCall])));
  row.entity_type = add(kEnEntityType);
  row.entity_name = add(kEnEntityName);
  row.first = add(kEnFirst);
  row.mi = add(kEnMi);
  row.last = add(kEnLast);
  row.street = add(kEnStreet);
  row.city = add(kEnCity);
  row.state = add(kEnState);
  row.zip = add(kEnZip);
  row.po_box = add(kEnPoBox);
  row.applicant_type = add(kEnApplicant);
  table->rows.push_back(row);
  return true;
}

bool ParseHd(RecordReader& reader, std::vector<std::string_view>*, Table<HdRow>* table) {
  const auto& f = reader.fields();
  HdRow row;
  if (!ParseUsi(f[kHdUsi], &row.usi)) {
    reader.ReportBad("bad unique_system_identifier \"" + std::string(f[kHdUsi]) + "\"");
    return false;
  }
  std::string_view status = Trim(f[kHdStatus]);
  if (status.size() != 1) {
    reader.ReportBad("bad license_status \"" + std::string(f[kHdStatus]) + "\"");
    return false;
  }
  row.status = status[0];
  row.call = table->text.Add(UpperAscii(Trim(f[kHdCall])));
  DateField(reader, "grant_date", f[kHdGrant], &row.grant);
  DateField(reader, "expired_date", f[kHdExpired], &row.expired);
  DateField(reader, "cancellation_date", f[kHdCancelled], &row.cancelled);
  DateField(reader, "last_action_date", f[kHdLastAction], &row.last_action);
  table->rows.push_back(row);
  return true;
}

bool ParseAm(RecordReader& reader, std::vector<std::string_view>*, Table<AmRow>* table) {
  const auto& f = reader.fields();
  AmRow row;
  if (!ParseUsi(f[kAmUsi], &row.usi)) {
    reader.ReportBad("bad unique_system_identifier \"" + std::string(f[kAmUsi]) + "\"");
    return false;
  }
  row.call = table->text.Add(UpperAscii(Trim(f[kAmCall])));
  std::string_view cls = Trim(f[kAmClass]);
  row.operator_class = cls.empty() ? ' ' : static_cast<char>(UpperAscii(cls.substr(0, 1))[0]);
  row.previous_call = table->text.Add(UpperAscii(Trim(f[kAmPrevious])));
  table->rows.push_back(row);
  return true;
}

template <typename Row, typename Parse>
bool ReadAll(RecordReader& reader, Table<Row>* table, Parse parse) {
  std::vector<std::string_view> scratch;
  while (reader.Next()) parse(reader, &scratch, table);
  return reader.ok();
}

template <typename Row, typename Parse>
bool Stream(RecordReader& reader, size_t batch, const BatchTaker<Row>& take, Parse parse) {
  std::vector<std::string_view> scratch;
  Table<Row> table;
  while (reader.Next()) {
    if (!parse(reader, &scratch, &table) || table.rows.size() < batch) continue;
    if (!take(std::move(table))) return reader.ok();
    table = Table<Row>();
  }
  if (reader.ok() && !table.rows.empty()) take(std::move(table));
  return reader.ok();
}

}  // namespace

bool ReadEn(RecordReader& reader, Table<EnRow>* table) {
  bool ok = ReadAll(reader, table, ParseEn);
  SettleEn(table);
  return ok;
}

bool ReadHd(RecordReader& reader, Table<HdRow>* table) {
  bool ok = ReadAll(reader, table, ParseHd);
  SettleHd(table);
  return ok;
}

bool ReadAm(RecordReader& reader, Table<AmRow>* table) {
  bool ok = ReadAll(reader, table, ParseAm);
  SettleAm(table);
  return ok;
}

bool StreamEn(RecordReader& reader, size_t batch, const BatchTaker<EnRow>& take) {
  return Stream(reader, batch, take, ParseEn);
}

bool StreamHd(RecordReader& reader, size_t batch, const BatchTaker<HdRow>& take) {
  return Stream(reader, batch, take, ParseHd);
}

bool StreamAm(RecordReader& reader, size_t batch, const BatchTaker<AmRow>& take) {
  return Stream(reader, batch, take, ParseAm);
}

void SettleEn(Table<EnRow>* table) {
  auto& rows = table->rows;
  SortByUsi(rows);
  // Per USI: the licensee row wins over contact rows; among equals the last one.
  size_t out = 0;
  for (size_t i = 0; i < rows.size();) {
    size_t j = i;
    size_t best = i;
    while (j < rows.size() && rows[j].usi == rows[i].usi) {
      bool j_l = table->T(rows[j].entity_type) == "L";
      bool best_l = table->T(rows[best].entity_type) == "L";
      if (j_l || !best_l) best = j;
      ++j;
    }
    rows[out++] = rows[best];
    i = j;
  }
  rows.resize(out);
}

void SettleHd(Table<HdRow>* table) {
  SortByUsi(table->rows);
  KeepLast(table->rows);
}

void SettleAm(Table<AmRow>* table) {
  SortByUsi(table->rows);
  KeepLast(table->rows);
}

bool ReadIsed(RecordReader& reader, std::vector<CaRow>* rows) {
  while (reader.Next()) {
    const auto& f = reader.fields();
    // The list has no quoting and every line has 18 fields: a ";" inside a field
    // shifts every field after it, and where is not known.
    if (f.size() > kIsedFields) {
      reader.ReportBad("wrong field count: " + std::to_string(f.size()) + " fields, expected " +
                       std::to_string(kIsedFields));
      continue;
    }
    auto t = [&](size_t i) { return std::string(Trim(f[i])); };
    CaRow row;
    row.callsign = UpperAscii(Trim(f[0]));
    if (row.callsign.empty()) {
      reader.ReportBad("empty callsign");
      continue;
    }
    row.first_name = t(1);
    row.surname = t(2);
    row.address = t(3);
    row.city = t(4);
    row.province = t(5);
    row.postal_code = t(6);
    static constexpr char kQual[] = "ABCDE";
    for (size_t q = 0; q < 5; ++q) {
      if (!Trim(f[7 + q]).empty()) row.quals.push_back(kQual[q]);
    }
    row.club_name = t(12);
    row.club_name_2 = t(13);
    row.club_address = t(14);
    row.club_city = t(15);
    row.club_province = t(16);
    row.club_postal_code = t(17);
    rows->push_back(std::move(row));
  }
  return reader.ok();
}

bool ReadCounties(const std::string& path, CountyTable* table, BadLineSink* sink,
                  std::string* err, const InputLimits& limits, CentroidTable* centroids) {
  // The first line tells the layout.
  std::string head;
  {
    auto src = OpenFile(path, err, limits.max_input_bytes);
    if (!src) return false;
    char buf[8192];
    int64_t n = src->Read(buf, sizeof buf);
    if (n < 0) {
      *err = path + ": " + src->error();
      return false;
    }
    head.assign(buf, static_cast<size_t>(n));
    head = head.substr(0, head.find('\n'));
    if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) head.erase(0, 3);
    if (!head.empty() && head.back() == '\r') head.pop_back();
  }
  auto src = OpenFile(path, err, limits.max_input_bytes);
  if (!src) return false;
  const bool census = head.find("GEOID_ZCTA5_20") != std::string::npos;
  CountyTable found;
  CentroidTable found_centroids;
  if (census) {
    std::vector<std::string> cols;
    for (size_t b = 0;;) {
      size_t e = head.find('|', b);
      cols.push_back(head.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    auto col = [&](const char* name) {
      auto it = std::find(cols.begin(), cols.end(), name);
      return it == cols.end() ? cols.size() : static_cast<size_t>(it - cols.begin());
    };
    size_t zcta = col("GEOID_ZCTA5_20"), county = col("NAMELSAD_COUNTY_20"),
           area = col("AREALAND_PART");
    // The layout was told by a part of the header: the columns themselves may be missing.
    if (zcta == cols.size() || county == cols.size() || area == cols.size()) {
      *err = path + ": header lacks GEOID_ZCTA5_20, NAMELSAD_COUNTY_20 or AREALAND_PART";
      return false;
    }
    RecordReader reader(src.get(), path, {'|', cols.size(), "", true, false}, sink,
                        limits.max_line_bytes);
    std::map<std::string, long long> best_area;
    while (reader.Next()) {
      const auto& f = reader.fields();
      std::string_view z = Trim(f[zcta]);
      if (z.empty()) continue;  // county area that no ZCTA covers
      if (z.size() != 5 || !AllDigits(z)) {
        reader.ReportBad("bad ZCTA \"" + std::string(z) + "\"");
        continue;
      }
      long long a = std::atoll(std::string(Trim(f[area])).c_str());
      std::string key(z);
      auto it = best_area.find(key);
      if (it == best_area.end() || a > it->second) {
        best_area[key] = a;
        found[key] = std::string(Trim(f[county]));
      }
    }
    if (!reader.ok()) {
      *err = reader.error();
      return false;
    }
  } else {
    RecordReader reader(src.get(), path, {'\t', 12, "", false, false}, sink,
                        limits.max_line_bytes);
    while (reader.Next()) {
      const auto& f = reader.fields();
      std::string_view z = Trim(f[1]);
      std::string_view county = Trim(f[5]);
      if (z.size() != 5 || !AllDigits(z)) {
        reader.ReportBad("bad postal code \"" + std::string(z) + "\"");
        continue;
      }
      if (county.empty()) continue;  // APO/FPO codes name no county, nor a place
      found.emplace(std::string(z), std::string(county));
      if (centroids == nullptr) continue;
      std::string_view lat = Trim(f[9]), lon = Trim(f[10]);
      if (lat.empty() && lon.empty()) continue;
      ZipCentroid c;
      if (!ParseCoordinate(lat, 90, &c.latitude) || !ParseCoordinate(lon, 180, &c.longitude)) {
        reader.ReportBad("bad latitude or longitude \"" + std::string(lat) + "\", \"" +
                         std::string(lon) + "\" (the county is kept)");
        continue;
      }
      found_centroids.emplace(std::string(z), c);
    }
    if (!reader.ok()) {
      *err = reader.error();
      return false;
    }
  }
  for (auto& [zip, county] : found) table->emplace(zip, std::move(county));
  if (centroids != nullptr) {
    for (const auto& [zip, c] : found_centroids) centroids->emplace(zip, c);
  }
  return true;
}

}  // namespace samapi::import
