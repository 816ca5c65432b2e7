// Turns the SAM record that SAMAPI returns at byte 40 of a response into the
// labelled reply lines, the one-line summary and the zip text.
#include "sam/record_render.h"

#include <algorithm>

#include "common/text.h"
#include "sam/sam_functions.h"
#include "samapi/record_dates.h"
#include "samapi/sam_record.h"
#include "whitepages/white_pages.h"

namespace calldesk {
namespace {

using samapi::kRecordOffset;
using samapi::kRecordSize;

// The response with at least the whole record present: a short buffer reads as if
// SAMAPI had left the missing bytes as the spaces it was filled with.
std::string Padded(const std::string& response) {
  std::string out = response;
  if (out.size() < kRecordOffset + kRecordSize) out.resize(kRecordOffset + kRecordSize, ' ');
  return out;
}

// Record byte `i` of a padded response.
unsigned char At(const std::string& padded, size_t i) {
  return static_cast<unsigned char>(padded[kRecordOffset + i]);
}

std::string Bytes(const std::string& padded, size_t i, size_t width) {
  return padded.substr(kRecordOffset + i, width);
}

// A zero-terminated field: the text before its first zero byte. A field without a
// zero byte is empty, unless the record implies one right behind the field.
std::string ZeroText(const std::string& padded, size_t i, size_t width,
                     bool zero_implied = false) {
  std::string field = Bytes(padded, i, width);
  size_t zero = field.find('\0');
  if (zero == std::string::npos) return zero_implied ? field : std::string();
  return field.substr(0, zero);
}

// Text fields carry one space behind them wherever they are shown.
std::string Spaced(std::string text) {
  if (!text.empty()) text.push_back(' ');
  return text;
}

int16_t Signed16(const std::string& padded, size_t i) {
  return static_cast<int16_t>(static_cast<uint16_t>(At(padded, i) | (At(padded, i + 1) << 8)));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The four-digit birth year, or "" when the two stored characters are not a year
// (the public licence data has none).
std::string BirthYear(int today_year, const std::string& two) {
  if (two.size() != 2 || !IsDigit(two[0]) || !IsDigit(two[1])) return {};
  int y = (two[0] - '0') * 10 + (two[1] - '0');
  int century = today_year / 100;
  if (y >= today_year % 100) --century;
  return std::to_string(century) + two;
}

// The county answer from byte 4 to its last non-space byte, whose zero terminator
// becomes the trailing space that every text field carries.
std::string CountyText(const std::string& answer) {
  if (answer.size() <= 4) return {};
  std::string county = TrimRight(std::string_view(answer).substr(4));
  if (!county.empty()) county.back() = ' ';
  return county;
}

std::string DateText(int day, double year) {
  std::string text;
  samapi::DayOfYearText(day, year, text);
  return text;
}

struct ClassName {
  char letter;
  const char* name;
  bool drops_born;
};

constexpr ClassName kClasses[] = {
    {'T', "Technician", false}, {'E', "Extra", false},   {'N', "Novice", false},
    {'A', "Advanced", false},   {'G', "General", false}, {'C', "Club", true},
    {'M', "Military", true},    {'R', "Races", true},
};

// The 4-character square of a zipcode's area; empty when the service does not give
// one in that form (an answer is data: nothing else reaches the reply).
std::string GridSquare(Run& run, std::string_view zip5) {
  std::string square;
  if (!samapi::DecodeGridAnswer(SamGrid(run, zip5), &square) || square.size() != 4) return {};
  auto field = [](char c) { return c >= 'A' && c <= 'R'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!field(square[0]) || !field(square[1]) || !digit(square[2]) || !digit(square[3])) return {};
  return square;
}

}  // namespace

void DayOfYearText(int& day, double year, std::string& text) {
  samapi::DayOfYearText(day, year, text);
}

std::string CountryLine(Run& run, const std::string& callsign) {
  if (!run.flag_country) return {};
  samapi::CountryAnswer c;
  if (!samapi::DecodeCountryAnswer(SamCountry(run, callsign), &c) || c.entity.empty()) return {};
  // The two national callbooks are this database: a miss there names no DX country.
  if (c.prefix == "K" || c.prefix == "VE") return {};
  return "Country  = " + ControlsAsBlanks(c.entity) + " (" + ControlsAsBlanks(c.prefix) +
         "), " + ControlsAsBlanks(c.continent) + ", CQ zone " + std::to_string(c.cq_zone) +
         ", ITU zone " + std::to_string(c.itu_zone) + std::string(kCrLf);
}

void NewCallLookup(Run& run, const std::string& callsign, std::string& result) {
  std::string answer = SamNewCall(run, callsign);
  result.clear();
  if (answer.size() > 4 && answer[0] == '\0')
    result = Trim(ControlsAsBlanks(answer.substr(4, 6)));
  // The indicator marks a record found under a successor; an answer that names no
  // successor leaves nothing to mark.
  run.new_call_indicator = !result.empty();
}

void OldCallLookup(Run& run, const std::string& callsign, std::string& result) {
  std::string answer = SamOldCall(run, callsign);
  result.clear();
  if (answer.size() > 8 && answer[0] == '\0')
    result = Trim(ControlsAsBlanks(answer.substr(8, 6)));
}

void RenderSamRecord(Run& run, const std::string& callsign_in, std::string& record,
                     std::string& text, std::string& raw, std::string& zip) {
  // Callers may hand in a callsign that lives in one of the buffers written below.
  const std::string callsign = callsign_in;
  // Texts come from the upper-cased copy; numbers from the unchanged one, whose
  // bytes upper-casing would have altered.
  const std::string upper = Padded(record);
  const std::string unchanged = Padded(raw);

  const std::string call_field = Trim(Bytes(upper, 0, 6));
  const char class_letter = static_cast<char>(At(upper, 7));
  const std::string last_name = Spaced(ZeroText(upper, 9, 21, /*zero_implied=*/true));
  const std::string first_name = Spaced(ZeroText(upper, 30, 12));
  const std::string middle = At(upper, 42) == ' ' ? "" : Spaced(Bytes(upper, 42, 1));
  const std::string address = Spaced(ZeroText(upper, 44, 36));
  const std::string city = Spaced(ZeroText(upper, 80, 21));
  const std::string state = Spaced(ZeroText(upper, 101, 3));

  int local_mark = 0;
  std::string summary_year, born, county, grid, licensed, expires, old_call;
  if (run.msg.find_prefix == "VE") {
    zip = Bytes(upper, 104, 7);
  } else {
    zip = Spaced(ZeroText(upper, 104, 6));
    local_mark = At(unchanged, 121);
    if (local_mark != 3) {
      const int today_year = run.env.clock->Now().year;
      summary_year = BirthYear(today_year, Bytes(upper, 110, 2));
      born = summary_year;
      record = SamCounty(run, Left(zip, 5));
      if (!record.empty() && record[0] == '\0') {
        county = CountyText(record);
        if (run.flag_birth_date && !summary_year.empty()) {
          std::string date = DateText(Signed16(unchanged, 113), std::stoi(summary_year));
          if (!date.empty()) born = date + ", " + summary_year;
        }
        if (run.flag_licence_date) {
          licensed =
              samapi::LicensedText(Signed16(unchanged, 118), At(unchanged, 120), today_year);
        }
        if (run.flag_expiry_date) {
          expires = samapi::ExpiresText(Signed16(unchanged, 115), At(unchanged, 117));
        }
        if (run.flag_call_change) OldCallLookup(run, callsign, old_call);
      }
      if (run.flag_grid && !Trim(zip).empty()) grid = GridSquare(run, Left(zip, 5));
    }
  }

  // Every text of the database passes ControlsAsBlanks on its way into the lines: a
  // field holding CR LF would otherwise end the reply and begin a message of the
  // service's choosing.
  std::string out = run.new_call_indicator ? "New Call = " : "Call     = ";
  run.new_call_indicator = false;
  out += ControlsAsBlanks(callsign);
  out += kCrLf;
  if (!old_call.empty()) out += "Old Call = " + old_call + std::string(kCrLf);
  out += "Name     = " + ControlsAsBlanks(TrimLeft(first_name + middle + last_name)) +
         std::string(kCrLf);
  out += "Address  = " + ControlsAsBlanks(address) + std::string(kCrLf);
  out += "City     = " + ControlsAsBlanks(city + state + zip) + std::string(kCrLf);
  if (county > " ") out += "County   = " + ControlsAsBlanks(county) + std::string(kCrLf);
  if (!grid.empty()) out += "Grid     = " + grid + " (zipcode area)" + std::string(kCrLf);
  bool drops_born = false;
  if (static_cast<unsigned char>(class_letter) > ' ') {
    std::string name(1, class_letter);
    for (const ClassName& c : kClasses) {
      if (c.letter == class_letter) {
        name = c.name;
        drops_born = c.drops_born;
        break;
      }
    }
    out += "Class    = " + ControlsAsBlanks(name) + std::string(kCrLf);
  }
  if (!drops_born && born > "    ") out += "Born     = " + born + std::string(kCrLf);
  if (!licensed.empty()) out += "Licensed = " + licensed + std::string(kCrLf);
  if (!expires.empty()) out += "Expires  = " + expires + std::string(kCrLf);
  if (run.settings.white_pages_on) {
    std::string wp;
    WhitePagesLookup(run, callsign, wp, "");
    if (!wp.empty()) out += wp + std::string(kCrLf);
  }
  if (local_mark == 1) {
    out += std::string(kCrLf) + "This call's data has been edited at this BBS" + std::string(kCrLf);
  } else if (local_mark == 3) {
    out += std::string(kCrLf) + "This call was added to the database at this BBS" +
           std::string(kCrLf);
  }
  text = out;
  // The summary begins a line of the condensed replies.
  raw = NotAnEndLine(ControlsAsBlanks(call_field + " " + first_name + middle + last_name +
                                      address + city + state + zip + summary_year));
  zip = ControlsAsBlanks(zip);
}

}  // namespace calldesk
