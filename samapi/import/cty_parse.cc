/*
 * Reads a cty.dat country file into a table of entities and the callsign prefixes that belong to
 * them. The file is size-checked and opened, then a record reader feeds it line by line to a small
 * state machine. A line with colons starts an entity; the comma-separated aliases after it, up to
 * ';', inherit that entity's values and may override some of them. Each alias then passes through
 * a set that settles duplicates between entities. Bad lines and aliases are reported and left out
 * while parsing goes on; only a read failure, an oversized file or one without a usable entity
 * fails the whole read.
 */
#include "samapi/import/cty_parse.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string_view>
#include <utility>

#include "samapi/import/text_codec.h"

namespace samapi::import {
namespace {

constexpr std::string_view kContinents[] = {"AF", "AN", "AS", "EU", "NA", "OC", "SA"};
// The position of an opener here selects its closer from ")]>}~" in ParseAlias, so the two strings
// must keep the same order.
constexpr std::string_view kOverrideOpeners = "([<{~";

bool IsContinent(std::string_view s) {
  return std::find(std::begin(kContinents), std::end(kContinents), s) != std::end(kContinents);
}

bool IsPrefixChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/';
}

bool AllPrefixChars(std::string_view s) {
  // The empty check is needed because `all_of` is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsPrefixChar);
}

// A whole decimal integer in [lo, hi], blanks around it allowed.
bool ParseInt(std::string_view s, int lo, int hi, int* out) {
  s = Trim(s);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // `from_chars` stops at the first character it cannot use, so comparing `end` refuses "14x". A
  // value too large for int arrives as an error code. `*out` is untouched on failure.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) {
    return false;
  }
  *out = v;
  return true;
}

// A whole decimal number in [lo, hi], blanks around it allowed.
bool ParseNumber(std::string_view s, double lo, double hi, double* out) {
  s = Trim(s);
  // `from_chars` does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // It does accept "inf" and "nan", and NaN would slip through both range comparisons, hence the
  // finite test.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) ||
      v < lo || v > hi) {
    return false;
  }
  *out = v;
  return true;
}

// An entity line: eight fields, each ended by ':'. Empty with `entity` filled, else
// why it cannot be used.
std::string ParseEntity(std::string_view line, CtyEntity* entity) {
  std::vector<std::string_view> f;
  size_t b = 0;
  // Only text closed by a colon becomes a field, and `b` ends just past the last colon, so
  // anything left after it can be refused below.
  for (size_t e; (e = line.find(':', b)) != std::string_view::npos; b = e + 1) {
    f.push_back(Trim(line.substr(b, e - b)));
  }
  if (f.size() != 8) {
    return "an entity line needs 8 fields each ended by ':' (name, CQ zone, ITU zone, "
           "continent, latitude, longitude, UTC offset, primary prefix), found " +
           std::to_string(f.size());
  }
  if (!Trim(line.substr(b)).empty()) return "text after the primary prefix's ':'";
  CtyEntity e;
  e.name.assign(f[0]);
  if (e.name.empty()) return "no entity name";
  CtyValues& v = e.values;
  double west = 0;
  if (!ParseInt(f[1], 1, 40, &v.cq_zone)) return "bad CQ zone \"" + std::string(f[1]) + "\"";
  if (!ParseInt(f[2], 1, 90, &v.itu_zone)) return "bad ITU zone \"" + std::string(f[2]) + "\"";
  if (!IsContinent(f[3])) return "bad continent \"" + std::string(f[3]) + "\"";
  v.continent.assign(f[3]);
  if (!ParseNumber(f[4], -90, 90, &v.latitude)) return "bad latitude \"" + std::string(f[4]) + "\"";
  if (!ParseNumber(f[5], -180, 180, &west)) return "bad longitude \"" + std::string(f[5]) + "\"";
  // The file counts longitude positive to the west, the table positive to the east: 71.06 becomes
  // -71.06. Zero is handled apart so that it does not turn into -0.
  v.longitude = west == 0 ? 0 : -west;
  if (!ParseNumber(f[6], -24, 24, &v.utc_offset)) {
    return "bad UTC offset \"" + std::string(f[6]) + "\"";
  }
  std::string_view prefix = f[7];
  // A leading '*' marks an entity that counts for awards only; it is not part of the prefix.
  if (!prefix.empty() && prefix.front() == '*') {
    e.award_only = true;
    prefix.remove_prefix(1);
  }
  if (!AllPrefixChars(prefix)) return "bad primary prefix \"" + std::string(f[7]) + "\"";
  e.prefix.assign(prefix);
  *entity = std::move(e);
  return {};
}

// One alias with its overrides. Empty with `alias` filled, else why it cannot be used.
std::string ParseAlias(std::string_view token, const CtyValues& entity_values, CtyAlias* alias) {
  CtyAlias a;
  // Starting from the entity's values means that an override replaces just the one it names.
  a.values = entity_values;
  std::string_view rest = token;
  if (!rest.empty() && rest.front() == '=') {
    a.exact = true;
    rest.remove_prefix(1);
  }
  const size_t opener = rest.find_first_of(kOverrideOpeners);
  std::string_view name = rest.substr(0, opener);
  if (!AllPrefixChars(name)) return "bad prefix \"" + std::string(token) + "\"";
  a.alias = UpperAscii(name);
  // Uses the name's length, not `opener`, which is npos when the alias has no overrides.
  rest.remove_prefix(name.size());
  // Each round begins on an opener. "K1ABC(5)[8]" leaves "(5)[8]", sets CQ zone 5, then ITU zone
  // 8. If a kind is repeated, the last one wins.
  while (!rest.empty()) {
    const char open = rest.front();
    const char close = ")]>}~"[kOverrideOpeners.find(open)];
    // The search skips the opener itself, because '~' is its own closer.
    const size_t end = rest.find(close, 1);
    if (end == std::string_view::npos) {
      return "unclosed " + std::string(1, open) + " in \"" + std::string(token) + "\"";
    }
    std::string_view inner = rest.substr(1, end - 1);
    bool ok = false;
    switch (open) {
      case '(':
        ok = ParseInt(inner, 1, 40, &a.values.cq_zone);
        break;
      case '[':
        ok = ParseInt(inner, 1, 90, &a.values.itu_zone);
        break;
      case '<': {
        // Latitude and longitude share one override: "<42.36/71.06>" gives 42.36 and -71.06. After
        // a failure the half-changed values are harmless, since `a` is then discarded.
        const size_t slash = inner.find('/');
        double west = 0;
        ok = slash != std::string_view::npos &&
             ParseNumber(inner.substr(0, slash), -90, 90, &a.values.latitude) &&
             ParseNumber(inner.substr(slash + 1), -180, 180, &west);
        a.values.longitude = west == 0 ? 0 : -west;
        break;
      }
      case '{':
        ok = IsContinent(inner);
        if (ok) a.values.continent.assign(inner);
        break;
      default:
        ok = ParseNumber(inner, -24, 24, &a.values.utc_offset);
        break;
    }
    if (!ok) return "bad override in \"" + std::string(token) + "\"";
    rest.remove_prefix(end + 1);
    if (!rest.empty() && kOverrideOpeners.find(rest.front()) == std::string_view::npos) {
      return "text after the overrides in \"" + std::string(token) + "\"";
    }
  }
  *alias = std::move(a);
  return {};
}

// Collects the aliases, one per (alias, exact), as CtyTable says.
class AliasSet {
 public:
  // Keeps a plain pointer, so the table must outlive the set. Indexes stay valid because aliases
  // are only appended or replaced in place.
  explicit AliasSet(CtyTable* table) : table_(table) {}
  // Empty when taken or settled quietly; else why it was left out.
  std::string Add(CtyAlias&& a) {
    // The size before the append is the index the new alias will get.
    auto [it, fresh] = index_.try_emplace({a.alias, a.exact}, table_->aliases.size());
    if (fresh) {
      table_->aliases.push_back(std::move(a));
      return {};
    }
    CtyAlias& held = table_->aliases[it->second];
    if (held.entity == a.entity) return {};  // listed twice in one entity
    const CtyEntity& mine = table_->entities[held.entity];
    const CtyEntity& theirs = table_->entities[a.entity];
    // An award-only entity wins over an ordinary one whichever comes first in the file: here it
    // takes over the held slot, and below it keeps it. Only two entities of the same kind make a
    // reported conflict.
    if (theirs.award_only && !mine.award_only) {
      held = std::move(a);
      return {};
    }
    if (mine.award_only && !theirs.award_only) return {};
    return std::string(a.exact ? "=" : "") + a.alias + " is " + mine.name +
           "'s already (the first is kept)";
  }

 private:
  CtyTable* table_;
  // The `exact` flag is part of the key, so "K1ABC" and "=K1ABC" can belong to different entities.
  std::map<std::pair<std::string, bool>, size_t> index_;
};

}  // namespace

RecordFormat CtyFormat() {
  // A separator no line holds: every line is one field, the reader only bounds it,
  // drops carriage returns and blank lines and makes the text UTF-8.
  return {'\n', 1, "", false, false};
}

bool ParseCty(RecordReader& reader, BadLineSink* sink, CtyTable* table) {
  *table = CtyTable();
  AliasSet aliases(table);
  enum class State { kBetween, kInEntity, kSkipping };
  State state = State::kBetween;
  int64_t entity_line = 0;
  while (reader.Next()) {
    const std::string_view line = reader.fields()[0];
    // Only an entity line has colons; its aliases follow on lines of their own.
    if (line.find(':') != std::string_view::npos) {
      // The missing ';' costs nothing but a report: the earlier entity keeps its aliases and the
      // new line opens the next one.
      if (state == State::kInEntity) {
        reader.ReportBad("the entity of line " + std::to_string(entity_line) +
                         " was not ended by ';' (its aliases are kept)");
      }
      CtyEntity e;
      std::string why = ParseEntity(line, &e);
      entity_line = reader.line();
      if (!why.empty()) {
        reader.ReportBad(why + " (the entity and its aliases are left out)");
        // Skipping swallows the aliases of a refused entity up to its ';', so they are neither
        // added to the previous entity nor reported one by one.
        state = State::kSkipping;
        continue;
      }
      table->entities.push_back(std::move(e));
      state = State::kInEntity;
      continue;
    }
    const size_t end = line.find(';');
    std::string_view list = line.substr(0, end);
    if (state == State::kBetween) {
      reader.ReportBad("aliases outside an entity");
    } else if (state == State::kInEntity) {
      const size_t entity = table->entities.size() - 1;
      // `<=` lets the last token be read even when empty, and `b` then passes the size and ends
      // the loop. "K1,K2," starts tokens at 0, 3 and 6; the empty third is skipped.
      for (size_t b = 0; b <= list.size();) {
        size_t comma = list.find(',', b);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view token = Trim(list.substr(b, comma - b));
        b = comma + 1;
        if (token.empty()) continue;
        CtyAlias a;
        std::string why = ParseAlias(token, table->entities[entity].values, &a);
        if (why.empty()) {
          a.entity = entity;
          why = aliases.Add(std::move(a));
        }
        if (!why.empty()) reader.ReportBad(why);
      }
    }
    if (end != std::string_view::npos) {
      if (!Trim(line.substr(end + 1)).empty()) reader.ReportBad("text after ';'");
      state = State::kBetween;
    }
  }
  if (!reader.ok()) return false;
  // Reported to the sink directly, with the line where the entity began, as reading is already
  // over.
  if (state == State::kInEntity && sink != nullptr) {
    sink->Report(reader.display_name(), entity_line,
                 "the entity was not ended by ';' at the end of the file (its aliases are kept)");
  }
  return true;
}

bool ReadCty(const std::string& path, CtyTable* table, BadLineSink* sink, std::string* err,
             const InputLimits& limits) {
  struct stat st;
  // Refuses an oversized file before opening it. If `stat` fails, the error is left to OpenFile,
  // which also receives the limit.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxCtyBytes) {
    *err = path + ": " + std::to_string(st.st_size) + " bytes, over the limit of " +
           LimitText(kMaxCtyBytes) + " for a cty.dat (the real file is about 330 KB)";
    return false;
  }
  auto source = OpenFile(path, err, std::min(limits.max_input_bytes, kMaxCtyBytes));
  if (!source) return false;
  RecordReader reader(source.get(), path, CtyFormat(), sink, limits.max_line_bytes);
  if (!ParseCty(reader, sink, table)) {
    *err = reader.error();
    return false;
  }
  // Bad lines alone do not fail the read, so an unrelated text file would otherwise pass as an
  // empty table.
  if (table->entities.empty()) {
    *err = path + ": no entity line: not a cty.dat country prefix file";
    return false;
  }
  return true;
}

}  // namespace samapi::import
