// Turns the SAM record that SAMAPI returns at byte 40 of a response into the
// labelled reply lines, the one-line summary and the zip text.
#include "sam/record_render.h"

#include <string_view>

#include "common/text.h"
#include "sam/record_fields.h"
#include "sam/sam_functions.h"
#include "samapi/record_dates.h"
#include "samapi/sam_record.h"
#include "whitepages/white_pages.h"

namespace calldesk {
namespace {

// Text fields carry one space behind them wherever they are shown.
std::string Spaced(std::string text) {
  if (!text.empty()) text.push_back(' ');
  return text;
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
  if (IsCallbookCountry(c.prefix)) return {};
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
  const RecordFields f = ReadRecordFields(record, raw, run.msg.find_prefix == "VE");
  const std::string& call_field = f.callsign;
  const char class_letter = f.class_letter;
  const std::string last_name = Spaced(f.last_name);
  const std::string first_name = Spaced(f.first_name);
  const std::string middle = f.middle_initial == ' ' ? "" : Spaced(std::string(1, f.middle_initial));
  const std::string address = Spaced(f.address);
  const std::string city = Spaced(f.city);
  const std::string state = Spaced(f.state);

  int local_mark = 0;
  std::string summary_year, born, county, grid, licensed, expires, old_call;
  if (run.msg.find_prefix == "VE") {
    zip = f.zip;
  } else {
    zip = Spaced(f.zip);
    local_mark = f.local_mark;
    if (local_mark != 3) {
      const int today_year = run.env.clock->Now().year;
      summary_year = BirthYear(today_year, f.birth_year);
      born = summary_year;
      record = SamCounty(run, Left(zip, 5));
      if (!record.empty() && record[0] == '\0') {
        county = CountyText(record);
        if (run.flag_birth_date && !summary_year.empty()) {
          std::string date = DateText(f.birth_date, std::stoi(summary_year));
          if (!date.empty()) born = date + ", " + summary_year;
        }
        if (run.flag_licence_date) {
          licensed = samapi::LicensedText(f.licence_date, f.licence_year, today_year);
        }
        if (run.flag_expiry_date) {
          expires = samapi::ExpiresText(f.expiry_date, f.expiry_year);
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
    if (const LicenceClass* c = ClassOfLetter(class_letter)) {
      name = c->name;
      drops_born = c->organisation;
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
