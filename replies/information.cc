// The information request: the sysop's CALLDESK.REP copied into the reply, split
// into parts with room kept in each part for the trailer file and the trailer text.
#include "replies/information.h"

#include <memory>
#include <string>
#include <string_view>

#include "common/text.h"
#include "platform/dos_fs.h"
#include "replies/reply_file.h"

namespace calldesk {
namespace {

// Counted for the envelope, subject and greeting lines above the text.
constexpr double kHeadAllowance = 80;

std::string SourceLine(const std::string& edition) {
  std::string nine = edition.size() > 4 ? edition.substr(4, 9) : std::string();
  return "Information source will be the " + nine + " SAM CallSign database\r\n";
}

}  // namespace

InformationResult InformationBranch(Run& run, std::string& reply_text, std::string& status,
                                    const std::string& edition) {
  DosFs& fs = run.fs();
  const std::string trailer_file = run.settings.data_path + "CALLDESK.TRL";
  run.last_file_name = trailer_file;
  // In a data directory that another account may write, a file of that account's is
  // not the sysop's text: it is passed over as if it were not there.
  const bool trailer_planted = fs.PlantedByAnother(trailer_file);
  if (!trailer_planted) fs.Append(trailer_file, "");  // a missing one is created empty
  const double allowance =
      static_cast<double>(trailer_planted ? 0 : fs.Length(trailer_file)) +
      static_cast<double>(run.trailer_text.size());

  const std::string info_file = run.settings.data_path + "CALLDESK.REP";
  run.last_file_name = info_file;
  if (!fs.Exists(info_file) || fs.PlantedByAnother(info_file)) {
    AppendReply(run,
                "File not available\r\n"
                "The Information file has not been provided by the sysop at this time\r\n");
    status = "File not found ";
    AppendReply(run, SourceLine(edition) + "\r\n");
    return InformationResult::kMissing;
  }

  std::unique_ptr<LineReader> in = fs.OpenForReading(info_file);
  run.msg.part_byte_count = kHeadAllowance;
  reply_text.clear();
  while (!in->AtEnd()) {
    std::string line = in->ReadLine();
    run.msg.part_byte_count += static_cast<double>(line.size());
    if (allowance + run.msg.part_byte_count > run.msg.split_size) {
      run.msg.part_byte_count = 0;
      run.msg.part_number += 1;
      const double n = run.msg.part_number;
      reply_text += ContinuationBlock(run, n, "Msgcut #" + Number(n) + " > Information");
    }
    reply_text += line;
    reply_text += kCrLf;
  }
  return InformationResult::kText;
}

}  // namespace calldesk
