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
  // Index 0 holds the record type, so the numbers here count from that tag.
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

// Accepts 1 to 12 digits after trimming, which cannot overflow an int64_t. Zero is refused, so 0
// never stands for a real licence.
bool ParseUsi(std::string_view s, int64_t* out) {
  s = Trim(s);
  if (!AllDigits(s) || s.size() > 12) return false;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  *out = v;
  return v > 0;
}

// Empty text passes, so a blank entity type, state or applicant type does not make a record
// implausible.
bool IsLetters(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool DigitsOrEmpty(std::string_view s) { return s.empty() || AllDigits(s); }

// A decimal latitude or longitude within +-`limit` degrees.
bool ParseCoordinate(std::string_view s, double limit, double* out) {
  // from_chars ignores the locale and stops at the first character it cannot use, so the end must
  // be compared with the end of the text: "42.1N" is refused.
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also accepts "nan" and "inf". A NaN would slip through the limit test, because
  // comparing it gives false, hence isfinite.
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
  // An extra separator pushes text into the coded fields behind it. With the street "12 OAK ST |
  // PO BOX 5" the city lands in the state column, where SPRINGFIELD is longer than two letters.
  // Fields past the first 30 are not looked at.
  auto t = [&](size_t i) { return Trim(f[i]); };
  return t(kEnEntityType).size() <= 2 && IsLetters(t(kEnEntityType)) && t(kEnMi).size() <= 1 &&
         t(kEnSuffix).size() <= 3 && t(kEnState).size() <= 2 && IsLetters(t(kEnState)) &&
         t(kEnZip).size() <= 10 && DigitsOrEmpty(t(kEnZip)) && !AllDigits(t(kEnCity)) &&
         t(kEnPoBox).size() <= 20 && t(kEnSgin).size() <= 3 && DigitsOrEmpty(t(kEnSgin)) &&
         t(kEnFrn).size() <= 10 && DigitsOrEmpty(t(kEnFrn)) && t(kEnApplicant).size() <= 1 &&
         IsLetters(t(kEnApplicant));
}

bool Blank(std::string_view s) { return Trim(s).empty(); }

bool HasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HasLetter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// Whether `v` can be EN column `k` of a record whose fields a repair moved: the form
// of each column as the published files fill it. Stricter than PlausibleEn, since a
// moved field must be told from its neighbours.
bool FitsEnColumn(size_t k, std::string_view v) {
  v = Trim(v);
  switch (k) {
    case kEnFirst:
    case kEnLast:
      return v.size() <= 20;
    case kEnMi:
      return v.size() <= 1 && IsLetters(v);
    case kEnSuffix:
      return v.size() <= 3;
    case 12:  // phone
    case 13:  // fax
      return v.size() <= 10 && DigitsOrEmpty(v);
    case kEnEmail:
      return v.empty() || (v.find('@') != std::string_view::npos &&
                           v.find(' ') == std::string_view::npos);
    case kEnCity:
      return v.size() <= 20 && !AllDigits(v);
    case kEnState:
      return v.size() <= 2 && IsLetters(v);
    case kEnZip:
      return v.size() <= 9 && DigitsOrEmpty(v);
    case kEnPoBox:  // the box number only
      return v.empty() || (v.size() <= 20 && HasDigit(v));
    case kEnAttention:  // "c/o ...": a number alone is a box, not a name
      return v.empty() || HasLetter(v);
    case kEnSgin:
      return v.size() <= 3 && DigitsOrEmpty(v);
    case kEnFrn:
      return v.size() == 10 && AllDigits(v);
    case kEnApplicant:
      return v.size() <= 1 && IsLetters(v);
    case 24:  // applicant type other
      return v.size() <= 40;
    case 25:  // status code
    case 27:  // licence category
      return v.size() <= 1;
    case 26: {  // status date
      Ymd d;
      return ParseUlsDate(v, &d);
    }
    case 28:  // linked unique system identifier
      return v.size() <= 9 && DigitsOrEmpty(v);
    case 29:  // linked call sign
      return v.size() <= 10;
    default:
      return true;
  }
}

// The most extra fields a repair puts back; a line with more is no EN record.
constexpr size_t kMaxEnExtra = 8;
// Readings tried before a line is given up as too tangled to tell.
constexpr int kMaxEnSteps = 20000;

// Puts the fields of an EN line with extra separators back in their columns. The
// fields whose form is fixed anchor the reading: the first seven (record type,
// unique system identifier, callsign, ...) at the start; the FRN of ten digits with
// the applicant type code and the fields after it at the end. Between them the free
// text takes the extra fields back, in the ways they are seen in the published
// files: a "|" typed inside the entity name, the street or the attention line (the
// pieces become that field again), empty fields around the street and between the
// zip code and the FRN, a state written twice. Every way of doing so whose fields
// all have their column's form is a reading; the line is repaired only when the
// readings agree on every field.
class EnRepair {
 public:
  explicit EnRepair(const std::vector<std::string_view>& pieces) : p_(pieces) {}

  // Returns the number of distinct readings (0, 1, or 2 for "more than one"); with
  // one, `*fields` holds it and `*why` says what was put back.
  int Run(std::vector<std::string_view>* fields, std::string* why) {
    const size_t n = p_.size();
    for (size_t j = kEnFrn + 1; j + (kEnFields - kEnFrn) <= n && j - kEnFrn <= kMaxEnExtra; ++j) {
      // The FRN at piece j: ten digits, or an empty one when the line ends with the
      // fields that follow it.
      std::string_view frn = Trim(p_[j]);
      if (!(FitsEnColumn(kEnFrn, frn) || (frn.empty() && j + (kEnFields - kEnFrn) == n))) continue;
      bool tail = true;
      for (size_t k = kEnApplicant; k < kEnFields && tail; ++k) {
        tail = FitsEnColumn(k, p_[j + k - kEnFrn]);
      }
      if (!tail) continue;
      frn_at_ = j;
      Note note;
      cur_.assign(p_.begin(), p_.begin() + kEnEntityName);
      Fill(kEnEntityName, kEnEntityName, j - kEnFrn, note);
      if (found_.size() > 1 || steps_ > kMaxEnSteps) break;
    }
    if (steps_ > kMaxEnSteps) return 2;
    if (found_.size() == 1) {
      *fields = found_[0];
      *why = why_;
    }
    return static_cast<int>(found_.size());
  }

 private:
  // What a reading put back where, for the report.
  struct Note {
    size_t pieces[3] = {0, 0, 0};  // extra pieces joined into entity name, street, attention
    size_t street_empties = 0, zip_empties = 0, attention_empties = 0, state_copies = 0;
  };

  static bool SameText(std::string_view a, std::string_view b) {
    return UpperAscii(Trim(a)) == UpperAscii(Trim(b));
  }

  // A field of several pieces: the text from the first to the end of the last, "|"s
  // included, as it was typed.
  std::string_view Span(size_t i, size_t count) const {
    const char* b = p_[i].data();
    const char* e = p_[i + count - 1].data() + p_[i + count - 1].size();
    return {b, static_cast<size_t>(e - b)};
  }

  // Fills columns k.. from pieces i.., with `extra` extra pieces still to put back.
  void Fill(size_t k, size_t i, size_t extra, Note note) {
    if (++steps_ > kMaxEnSteps || found_.size() > 1) return;
    // A city that reads as the state is the state moved up a column ("12 OAK ST |
    // SPRINGFIELD" for the street would leave "MA|MA" as city and state).
    if (k == kEnZip && !Blank(cur_[kEnState]) && SameText(cur_[kEnCity], cur_[kEnState])) return;
    // A person's names: a first name has a last name beside it, and the entity name
    // ("LAST, FIRST MI") holds the last name; else the name pieces moved.
    if (k == kEnSuffix) {
      const std::string last = UpperAscii(Trim(cur_[kEnLast]));
      if (last.empty() ? !Blank(cur_[kEnFirst])
                       : UpperAscii(cur_[kEnEntityName]).find(last) == std::string::npos) {
        return;
      }
    }
    // Before column k: an empty piece may be one too many where the free text allows.
    if (extra > 0 && i < frn_at_) {
      const bool empty = Blank(p_[i]);
      if (empty && (k == kEnStreet || k == kEnCity)) {
        Note n = note;
        ++n.street_empties;
        Fill(k, i + 1, extra - 1, n);
      } else if (empty && (k == kEnPoBox || k == kEnAttention || k == kEnFrn)) {
        Note n = note;
        ++n.zip_empties;
        Fill(k, i + 1, extra - 1, n);
      } else if (empty && k == kEnSgin) {
        Note n = note;
        ++n.attention_empties;
        Fill(k, i + 1, extra - 1, n);
      } else if (k == kEnZip && !empty && Trim(p_[i]) == Trim(cur_[kEnState])) {
        Note n = note;
        ++n.state_copies;
        Fill(k, i + 1, extra - 1, n);
      }
    }
    if (k == kEnFrn) {
      if (i == frn_at_ && extra == 0) Found(note);
      return;
    }
    if (i >= frn_at_) return;
    const int joinable = k == kEnEntityName ? 0 : k == kEnStreet ? 1 : k == kEnAttention ? 2 : -1;
    const size_t most = joinable >= 0 ? std::min(extra, frn_at_ - i - 1) : 0;
    for (size_t more = 0; more <= most; ++more) {
      // A "|" typed into a field leaves text on both sides of it. What follows one in
      // the street is a second address line, with its number ("APT 4", "PO BOX 5"):
      // without one it is more likely the city moved, and the line is not guessed at.
      if (more > 0 && (Blank(p_[i]) || Blank(p_[i + more]))) continue;
      if (more > 0 && k == kEnStreet && !HasDigit(p_[i + more])) break;
      std::string_view v = Span(i, more + 1);
      if (!FitsEnColumn(k, v)) continue;
      Note n = note;
      if (more > 0) n.pieces[joinable] += more;
      cur_.resize(k);
      cur_.push_back(v);
      Fill(k + 1, i + more + 1, extra - more, n);
    }
  }

  void Found(const Note& note) {
    std::vector<std::string_view> f(cur_.begin(), cur_.begin() + kEnFrn);
    for (size_t k = kEnFrn; k < kEnFields; ++k) f.push_back(p_[frn_at_ + k - kEnFrn]);
    auto same = [&](const std::vector<std::string_view>& g) {
      for (size_t k = 0; k < kEnFields; ++k) {
        if (Trim(g[k]) != Trim(f[k])) return false;
      }
      return true;
    };
    if (std::any_of(found_.begin(), found_.end(), same)) return;
    found_.push_back(std::move(f));
    if (found_.size() == 1) why_ = Describe(note);
  }

  std::string Describe(const Note& n) const {
    std::vector<std::string> parts;
    static constexpr const char* kJoined[] = {"the entity name", "the street address",
                                              "the attention line"};
    for (int j = 0; j < 3; ++j) {
      if (n.pieces[j] > 0) parts.push_back(std::string("\"|\" typed inside ") + kJoined[j]);
    }
    auto empties = [&](size_t count, const char* where) {
      if (count == 0) return;
      parts.push_back((count == 1 ? std::string("an empty field") :
                                    std::to_string(count) + " empty fields") + " " + where);
    };
    empties(n.street_empties, "around the street");
    empties(n.zip_empties, "between the zip code and the FRN");
    empties(n.attention_empties, "after the attention line");
    if (n.state_copies > 0) parts.push_back("the state written twice");
    std::string s = std::to_string(p_.size()) + " fields for " + std::to_string(kEnFields) + ": ";
    for (size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
    return s;
  }

  const std::vector<std::string_view>& p_;
  size_t frn_at_ = 0;
  std::vector<std::string_view> cur_;
  std::vector<std::vector<std::string_view>> found_;
  std::string why_;
  int steps_ = 0;
};

// How an EN record with more than 30 fields is read. Extra fields at the end
// (newer layouts) need nothing; extra fields inside are put back by EnRepair.
// Returns false when no single reading fits; `*why` is left empty when the fields
// were only cut at the end.
bool RepairEn(std::vector<std::string_view>& f, std::string* why) {
  why->clear();
  std::vector<std::string_view> repaired;
  std::string repaired_why;
  const int readings = EnRepair(f).Run(&repaired, &repaired_why);
  // As it is, with fields of a newer layout at the end: the FRN and the applicant
  // type must be where they belong (an FRN may be missing, the type never is).
  const bool as_is = PlausibleEn(f) && (FitsEnColumn(kEnFrn, f[kEnFrn]) ||
                                        (Blank(f[kEnFrn]) && !Blank(f[kEnApplicant])));
  if (as_is && readings == 0) return true;
  if (as_is || readings != 1) return false;
  f = std::move(repaired);
  *why = std::move(repaired_why);
  return true;
}

// The sort is stable so that rows of one USI stay in reading order; KeepLast and SettleEn need
// that to tell which row came last.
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
    // A row is skipped while its successor has the same USI. For USIs 1, 2, 2, 3 the rows at 0, 2
    // and 3 are kept. The write index never passes the read index, so compacting in place loses
    // nothing.
    if (i + 1 < rows.size() && rows[i + 1].usi == rows[i].usi) continue;
    rows[out++] = rows[i];
  }
  rows.resize(out);
}

// On failure ParseUlsDate has already set the date to 0, so callers may ignore the result: the row
// stays and only the date is missing.
bool DateField(RecordReader& reader, std::string_view name, std::string_view s, Ymd* out) {
  if (ParseUlsDate(Trim(s), out)) return true;
  reader.ReportBad("bad " + std::string(name) + " \"" + std::string(s) + "\" (kept without it)");
  return false;
}

}  // namespace

// The field count is a minimum. The reader itself reports shorter records, so the parsers index up
// to that count without checking, while longer records do reach them.
RecordFormat EnFormat() { return {'|', kEnFields, "EN", false, true}; }
RecordFormat HdFormat() { return {'|', kHdFields, "HD", false, true}; }
RecordFormat AmFormat() { return {'|', kAmFields, "AM", false, true}; }
// Unlike the FCC tables, this list begins with a header line, which the reader skips.
RecordFormat IsedFormat() { return {';', kIsedFields, "", true, true}; }

// The text is not trimmed here; DateField does that. The result is cleared first so that every
// failing return leaves 0. "03/15/2019" gives 2019 * 10000 + 3 * 100 + 15 = 20190315.
bool ParseUlsDate(std::string_view s, Ymd* out) {
  *out = 0;
  if (s.empty()) return true;
  if (s.size() != 10 || s[2] != '/' || s[5] != '/') return false;
  std::string_view mm = s.substr(0, 2), dd = s.substr(3, 2), yy = s.substr(6, 4);
  if (!AllDigits(mm) || !AllDigits(dd) || !AllDigits(yy)) return false;
  int m = (mm[0] - '0') * 10 + (mm[1] - '0');
  int d = (dd[0] - '0') * 10 + (dd[1] - '0');
  int y = std::atoi(std::string(yy).c_str());
  // February is listed with 29 days; the leap year test below then removes that day from ordinary
  // years. 1900 is divisible by 100 but not by 400, so 02/29/1900 fails, while 02/29/2000 passes.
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
    std::string why;
    if (!RepairEn(*repaired, &why)) {
      reader.ReportBad("wrong field count: " + std::to_string(fp->size()) + " fields, expected " +
                       std::to_string(kEnFields) + " (no single repair fits)");
      return false;
    }
    if (!why.empty()) reader.ReportRepaired(why);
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

// Extra fields are ignored here, as only EN has a repair. A bad USI or status rejects the record,
// but a bad date does not.
bool ParseHd(RecordReader& reader, std::vector<std::string_view>*, Table<HdRow>* table) {
  const auto& f = reader.fields();
  HdRow row;
  if (!ParseUsi(f[kHdUsi], &row.usi)) {
    reader.ReportBad("bad unique_system_identifier \"" + std::string(f[kHdUsi]) + "\"");
    return false;
  }
  // The status has to be exactly one character. This too is checked before the callsign goes into
  // the pool.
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
  // Only the first letter of the class is kept, in upper case; a blank class becomes ' ', the same
  // as the default of AmRow.
  row.operator_class = cls.empty() ? ' ' : static_cast<char>(UpperAscii(cls.substr(0, 1))[0]);
  row.previous_call = table->text.Add(UpperAscii(Trim(f[kAmPrevious])));
  table->rows.push_back(row);
  return true;
}

// The result of the parse is ignored because a rejected record has already been reported. Next()
// returns false at the end and on an error alike, so ok() decides between them.
template <typename Row, typename Parse>
bool ReadAll(RecordReader& reader, Table<Row>* table, Parse parse) {
  std::vector<std::string_view> scratch;
  while (reader.Next()) parse(reader, &scratch, table);
  return reader.ok();
}

// With a batch of 2, five good rows reach the taker as 2, 2 and 1. Rejected records do not count
// towards a batch.
template <typename Row, typename Parse>
bool Stream(RecordReader& reader, size_t batch, const BatchTaker<Row>& take, Parse parse) {
  std::vector<std::string_view> scratch;
  Table<Row> table;
  while (reader.Next()) {
    if (!parse(reader, &scratch, &table) || table.rows.size() < batch) continue;
    // A taker that stops the reading is not an error, so the result still tells only whether the
    // reader failed.
    if (!take(std::move(table))) return reader.ok();
    // A moved-from pool must not be used again: its chunks are gone but its fill position remains,
    // so Add could write to a chunk that does not exist. A new table starts cleanly.
    table = Table<Row>();
  }
  // The last, smaller batch is handed over only after a complete reading. After a read error these
  // rows are dropped, though earlier batches have already been taken.
  if (reader.ok() && !table.rows.empty()) take(std::move(table));
  return reader.ok();
}

}  // namespace

// Settling runs even after a read error, and over the whole table, including rows it held before
// the call.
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

// One USI may turn up in several batches, so settling each batch alone does not make it unique
// across the file.
bool StreamEn(RecordReader& reader, size_t batch, const BatchTaker<EnRow>& take) {
  return Stream(reader, batch, take, ParseEn);
}

bool StreamHd(RecordReader& reader, size_t batch, const BatchTaker<HdRow>& take) {
  return Stream(reader, batch, take, ParseHd);
}

bool StreamAm(RecordReader& reader, size_t batch, const BatchTaker<AmRow>& take) {
  return Stream(reader, batch, take, ParseAm);
}

// Text of the dropped rows stays in the pool, since only the rows are compacted.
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
      // A row replaces the best one if it is a licensee row or no licensee row has been seen yet.
      // Types L, CE keep the first row; CE, L, L keep the third; CE, CE keep the second.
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

// Appends to the rows without sorting or merging, so a callsign listed twice gives two rows.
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
    // Columns 7 to 11 stand for A to E, and any text in one counts as held: "A;;;D;" gives "AD".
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
