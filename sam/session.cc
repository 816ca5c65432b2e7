// The preamble that every handler runs before it answers from the database.
#include "sam/session.h"

#include <algorithm>

#include "common/text.h"
#include "sam/sam_functions.h"
#include "samapi/sam_record.h"

namespace calldesk {
namespace {

constexpr size_t kFirstNameAt = samapi::kRecordOffset + 30;
constexpr size_t kFirstNameField = 12;

// The first name in the sender's record; empty when the sender is not found.
std::string SenderFirstName(Run& run) {
  std::string sender = Upper(run.msg.sender_callsign);
  std::string answer = Upper(SamLookupCallsign(run, sender));
  if (answer.find(sender) == std::string::npos || answer.size() <= kFirstNameAt) return {};
  std::string field = answer.substr(kFirstNameAt, kFirstNameField);
  size_t zero = field.find('\0');
  // A field without its terminating zero byte holds no usable name.
  if (zero == std::string::npos) return {};
  return ControlsAsBlanks(field.substr(0, zero));
}

}  // namespace

void OpenSamSession(Run& run, std::string& first_name, std::string& edition) {
  // The edition and the feature byte cannot change within a run, and the sender
  // cannot within a message: each is asked once, and later preambles reuse the
  // answer.
  if (!run.sam_run_answers_known) {
    run.sam_edition_answer = SamEdition(run);
    run.sam_feature_byte = SamFeatureByte(run);
    run.sam_run_answers_known = true;
  }
  // The edition and the name reach replies: answers are data, never line ends. The
  // four status bytes ahead of the edition text are never shown.
  const std::string& answer_of_3 = run.sam_edition_answer;
  edition = answer_of_3.substr(0, 4) + ControlsAsBlanks(std::string_view(answer_of_3).substr(
                                           std::min<size_t>(4, answer_of_3.size())));

  // A feature bit only ever switches its part of the rendering on; a later answer
  // without it does not switch it off again for the rest of the run.
  unsigned char features = run.sam_feature_byte;
  if (features & 0x01) run.flag_birth_date = true;
  if (features & 0x02) run.flag_licence_date = true;
  if (features & 0x04) run.flag_expiry_date = true;
  if (features & 0x08) run.flag_call_change = true;
  if (features & samapi::kFeatureCountry) run.flag_country = true;
  if (features & samapi::kFeatureGrid) run.flag_grid = true;

  Message& m = run.msg;
  if (!m.sender_looked_up) {
    m.sender_first_name = SenderFirstName(run);
    m.sender_looked_up = true;
  }
  first_name = m.sender_first_name;
}

std::string GreetingName(const std::string& first_name) {
  if (first_name.empty()) return {};
  return first_name.substr(0, 1) + Lower(first_name.substr(1));
}

}  // namespace calldesk
