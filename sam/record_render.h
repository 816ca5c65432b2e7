// The SAM record as reply text.
#ifndef CALLDESK_SAM_RECORD_RENDER_H_
#define CALLDESK_SAM_RECORD_RENDER_H_

#include <string>

#include "common/run.h"

namespace calldesk {

/// Renders the record in `record` (upper-cased response) / `raw` (unchanged
/// response): `text` gets the labelled lines, `raw` the summary line, `zip` the zip
/// text. `record` serves as the county lookup's buffer and is not preserved.
void RenderSamRecord(Run& run, const std::string& callsign, std::string& record,
                     std::string& text, std::string& raw, std::string& zip);

/// Function 23: `result` = the successor callsign or "", setting or clearing the
/// new-call indicator.
/// The "Country  = " line (CR LF ended) of a callsign that the database does not
/// hold: its country, continent and zones, when the service knows them and the
/// country is neither the United States nor Canada; empty otherwise.
std::string CountryLine(Run& run, const std::string& callsign);

void NewCallLookup(Run& run, const std::string& callsign, std::string& result);

/// Function 24: `result` = the former callsign or "".
void OldCallLookup(Run& run, const std::string& callsign, std::string& result);

/// Month name and day for a day of the year; `day` is changed as the months are
/// walked. Day 0 gives "". (samapi::DayOfYearText, which `samdb lookup` shares.)
void DayOfYearText(int& day, double year, std::string& text);

}  // namespace calldesk

#endif  // CALLDESK_SAM_RECORD_RENDER_H_
