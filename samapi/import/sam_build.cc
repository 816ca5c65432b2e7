#include "samapi/import/sam_build.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#include "samapi/import/text_codec.h"

namespace samapi::import {
namespace {

template <typename Row>
const Row* FindUsi(const std::vector<Row>& rows, int64_t usi) {
  auto it = std::lower_bound(rows.begin(), rows.end(), usi,
                             [](const Row& r, int64_t u) { return r.usi < u; });
  return it != rows.end() && it->usi == usi ? &*it : nullptr;
}

template <size_t N>
void PutZ(std::array<char, N>& dst, std::string_view s) {
  s = s.substr(0, N - 1);
  std::memcpy(dst.data(), s.data(), s.size());
  dst[s.size()] = '\0';
}

std::string Cut(std::string_view s, size_t n) { return std::string(CutUtf8(s, n)); }

// Capitals for ASCII and for the accented letters of Latin-1 stored as UTF-8
// (U+00E0-U+00FE but U+00F7 are two bytes C3 A0-BE; their capitals are C3 80-9E).
std::string UpperStored(std::string_view s) {
  std::string out = UpperAscii(s);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    auto lead = static_cast<unsigned char>(out[i]);
    auto next = static_cast<unsigned char>(out[i + 1]);
    if (lead == 0xC3 && next >= 0xA0 && next <= 0xBE && next != 0xB7) {
      out[i + 1] = static_cast<char>(next - 0x20);
      ++i;
    }
  }
  return out;
}

// The SAM database holds its texts in capitals: Calldesk compares names with the
// upper-cased request and lower-cases greetings itself.
void Finish(SamRow* row, SamFields f) {
  for (std::string* text : {&f.last_name, &f.first_name, &f.address, &f.city, &f.state})
    *text = UpperStored(*text);
  if (f.middle_initial >= 'a' && f.middle_initial <= 'z') f.middle_initial = static_cast<char>(f.middle_initial - 32);
  std::string rec = EncodeSamRecord(f);
  std::memcpy(row->record.data(), rec.data(), kRecordSize);
  std::string key = NameKey(f.last_name, f.first_name, f.middle_initial);
  std::memcpy(row->key.data(), key.data(), row->key.size());
}

struct CallChoice {
  std::string call;
  bool active = false;
  Ymd grant = 0;
  int64_t usi = 0;
  // The most recently granted licence.
  bool Newer(const CallChoice& o) const { return grant != o.grant ? grant > o.grant : usi > o.usi; }
  // An active licence first, then the most recently granted.
  bool Beats(const CallChoice& o) const {
    if (active != o.active) return active;
    return Newer(o);
  }
};

}  // namespace

char UsClassLetter(std::string_view applicant_type, char operator_class) {
  if (applicant_type == "B") return 'C';
  if (applicant_type == "M") return 'M';
  if (applicant_type == "R") return 'R';
  switch (operator_class) {
    case 'P':
      return 'T';  // Technician Plus is no longer a class of its own
    case 'T':
    case 'G':
    case 'A':
    case 'E':
    case 'N':
      return operator_class;
    default:
      return ' ';
  }
}

std::string CanadianPostalCode(std::string_view code) {
  std::string packed;
  for (char c : code) {
    if (c != ' ') packed.push_back(c);
  }
  packed = UpperAscii(packed);
  if (packed.size() == 6) return packed.substr(0, 3) + " " + packed.substr(3);
  return UpperAscii(Trim(code));
}

int16_t DayOfYear(Ymd date) {
  if (date <= 0) return 0;
  int y = date / 10000, m = date / 100 % 100, d = date % 100;
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return static_cast<int16_t>(kBefore[m - 1] + d + (leap && m > 2 ? 1 : 0));
}

std::string EditionText(Ymd date) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (date <= 0) return "         ";
  std::string s = std::string(kMonths[date / 100 % 100 - 1]) + " " + std::to_string(date / 10000);
  s.resize(9, ' ');
  return s;
}

BuildResult BuildServed(const UlsTables& uls, const std::vector<CaRow>& ca,
                        const CountyTable& counties, Ymd today) {
  BuildResult out;
  const auto& en = uls.en;
  const auto& hd = uls.hd;
  const auto& am = uls.am;

  // Active licences, numbered in callsign order.
  std::vector<const HdRow*> active;
  std::unordered_set<std::string_view> active_calls;
  for (const HdRow& h : hd.rows) {
    for (Ymd d : {h.grant, h.cancelled, h.last_action}) {
      if (d <= today) out.data_date = std::max(out.data_date, d);
    }
    if (h.status != 'A') continue;
    active.push_back(&h);
    active_calls.insert(hd.T(h.call));
  }
  std::sort(active.begin(), active.end(), [&](const HdRow* a, const HdRow* b) {
    std::string_view ca_ = hd.T(a->call), cb = hd.T(b->call);
    return ca_ != cb ? ca_ < cb : a->usi < b->usi;
  });

  std::vector<std::pair<std::string, std::string>> sorted_ca;
  out.records.resize(active.size() + ca.size());
  uint32_t number = 0;
  for (const HdRow* h : active) {
    SamRow& row = out.records[number];
    row.number = ++number;
    row.country = 0;
    SamFields f;
    f.callsign = std::string(hd.T(h->call));
    const EnRow* e = FindUsi(en.rows, h->usi);
    const AmRow* a = FindUsi(am.rows, h->usi);
    std::string_view applicant = e ? en.T(e->applicant_type) : std::string_view();
    f.class_letter = UsClassLetter(applicant, a ? a->operator_class : ' ');
    if (e != nullptr) {
      bool organisation = applicant == "B" || applicant == "M" || applicant == "R" ||
                          (en.T(e->last).empty() && en.T(e->first).empty());
      if (organisation) {
        f.last_name = Cut(en.T(e->entity_name), kLastNameWidth);
      } else {
        f.last_name = Cut(en.T(e->last), kLastNameWidth);
        f.first_name = Cut(en.T(e->first), kFirstNameWidth);
        std::string_view mi = en.T(e->mi);
        if (!mi.empty() && static_cast<unsigned char>(mi[0]) < 0x80) f.middle_initial = mi[0];
      }
      std::string street(en.T(e->street));
      if (street.empty() && !en.T(e->po_box).empty()) {
        street = "PO BOX " + std::string(en.T(e->po_box));
      }
      f.address = Cut(street, kAddressWidth);
      f.city = Cut(en.T(e->city), kCityWidth);
      f.state = Cut(en.T(e->state), kStateWidth);
      f.zip = std::string(en.T(e->zip).substr(0, kZipWidth));
    } else {
      ++out.active_without_en;
    }
    f.licence_date = DayOfYear(h->grant);
    f.licence_year = static_cast<uint8_t>(h->grant ? h->grant / 10000 % 100 : 0);
    f.expiry_date = DayOfYear(h->expired);
    f.expiry_year = static_cast<uint8_t>(h->expired ? h->expired / 10000 % 100 : 0);
    PutZ(row.callsign, f.callsign);
    PutZ(row.zip, f.zip);
    Finish(&row, f);
  }
  out.us_records = number;

  // Canadian records after the US ones, also in callsign order.
  std::vector<const CaRow*> ca_sorted;
  for (const CaRow& c : ca) ca_sorted.push_back(&c);
  std::stable_sort(ca_sorted.begin(), ca_sorted.end(),
                   [](const CaRow* a, const CaRow* b) { return a->callsign < b->callsign; });
  for (const CaRow* c : ca_sorted) {
    SamRow& row = out.records[number];
    row.number = ++number;
    row.country = 1;
    SamFields f;
    f.canadian = true;
    f.callsign = c->callsign;
    const bool club = !c->club_name.empty();
    if (club) {
      f.class_letter = 'C';
      f.last_name = Cut(c->club_name, kLastNameWidth);
      bool club_address = !c->club_address.empty() || !c->club_city.empty();
      f.address = Cut(club_address ? c->club_address : c->address, kAddressWidth);
      f.city = Cut(club_address ? c->club_city : c->city, kCityWidth);
      f.state = Cut(club_address ? c->club_province : c->province, kStateWidth);
      f.zip = CanadianPostalCode(club_address ? c->club_postal_code : c->postal_code);
    } else {
      f.class_letter = c->quals.find('D') != std::string::npos ? 'A' : 'B';
      f.last_name = Cut(c->surname, kLastNameWidth);
      f.first_name = Cut(c->first_name, kFirstNameWidth);
      f.address = Cut(c->address, kAddressWidth);
      f.city = Cut(c->city, kCityWidth);
      f.state = Cut(c->province, kStateWidth);
      f.zip = CanadianPostalCode(c->postal_code);
    }
    PutZ(row.callsign, f.callsign);
    PutZ(row.zip, f.zip);
    Finish(&row, f);
  }
  out.ca_records = number - out.us_records;

  // Name index per country: (key, callsign, number).
  for (uint32_t i = 0; i < out.records.size(); ++i) {
    out.name_order[out.records[i].country].push_back(i);
  }
  for (auto& order : out.name_order) {
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const SamRow& ra = out.records[a];
      const SamRow& rb = out.records[b];
      int c = std::memcmp(ra.key.data(), rb.key.data(), ra.key.size());
      if (c != 0) return c < 0;
      int d = std::strcmp(ra.callsign.data(), rb.callsign.data());
      if (d != 0) return d < 0;
      return ra.number < rb.number;
    });
  }

  // Call changes, from licences of any status that name a previous callsign; a
  // previous callsign that is active again belongs to its new holder, and so does
  // the callsign of a lapsed licence when an active licence holds it again: the link
  // is then a past holder's.
  std::map<std::string, CallChoice> new_call, old_call;
  for (const AmRow& a : am.rows) {
    std::string_view prev = am.T(a.previous_call);
    std::string_view call = am.T(a.call);
    const HdRow* h = FindUsi(hd.rows, a.usi);
    if (h != nullptr) call = hd.T(h->call);
    const bool active = h != nullptr && h->status == 'A';
    if (prev.empty() || call.empty() || prev == call || active_calls.count(prev) > 0) continue;
    if (!active && active_calls.count(call) > 0) continue;
    CallChoice c{std::string(call), active, h ? h->grant : 0, a.usi};
    CallChoice p{std::string(prev), c.active, c.grant, c.usi};
    auto [it, fresh] = new_call.try_emplace(std::string(prev), c);
    if (!fresh && c.Newer(it->second)) it->second = c;
    auto [jt, fresh2] = old_call.try_emplace(std::string(call), p);
    if (!fresh2 && p.Beats(jt->second)) jt->second = p;
  }
  for (auto& [k, v] : new_call) out.new_calls.emplace_back(k, v.call);
  for (auto& [k, v] : old_call) out.old_calls.emplace_back(k, v.call);

  // Counties for every zipcode a US record holds; zip index entries by zip, number.
  std::vector<uint32_t> by_zip;
  for (uint32_t i = 0; i < out.us_records; ++i) {
    if (!out.records[i].Zip().empty()) by_zip.push_back(i);
  }
  std::stable_sort(by_zip.begin(), by_zip.end(), [&](uint32_t a, uint32_t b) {
    return out.records[a].Zip() < out.records[b].Zip();
  });
  out.zip_index.assign(100, std::string());
  for (uint32_t i : by_zip) {
    const SamRow& r = out.records[i];
    std::string zip(r.Zip());
    if (out.counties.empty() || out.counties.back().first != zip) {
      auto it = counties.find(zip);
      out.counties.emplace_back(zip, it == counties.end() ? std::string() : it->second);
    }
    if (zip.size() != 5 || !AllDigits(zip)) continue;
    int last3 = std::stoi(zip.substr(2));
    std::string& file = out.zip_index[static_cast<size_t>(std::stoi(zip.substr(0, 2)))];
    char e[7] = {static_cast<char>(last3 & 0xFF),
                 static_cast<char>(last3 >> 8),
                 '|',
                 static_cast<char>(r.number & 0xFF),
                 static_cast<char>((r.number >> 8) & 0xFF),
                 static_cast<char>((r.number >> 16) & 0xFF),
                 static_cast<char>((r.number >> 24) & 0xFF)};
    file.append(e, 7);
  }
  return out;
}

}  // namespace samapi::import
