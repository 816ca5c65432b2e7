// Test helpers: FCC and ISED lines in the real layouts, with only the fields a test
// names filled in, and a ByteSource over a string.
#ifndef CALLDESK_SAMAPI_IMPORT_TEST_ROWS_H_
#define CALLDESK_SAMAPI_IMPORT_TEST_ROWS_H_

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "samapi/import/input_source.h"

namespace samapi::import::testing {

/// A line of `n` fields joined by `sep`; `set` gives (0-based position, text).
inline std::string Line(size_t n, char sep,
                        std::initializer_list<std::pair<size_t, std::string>> set) {
  std::vector<std::string> f(n);
  for (const auto& [i, v] : set) f[i] = v;
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s.push_back(sep);
    s += f[i];
  }
  return s;
}

struct Person {
  int usi;
  std::string call;
  std::string last, first, mi;
  std::string street = "1 MAIN ST", city = "SPRINGFIELD", state = "MA", zip = "01101";
  std::string po_box = "";
  std::string applicant = "I";
  std::string entity_name = "";  ///< defaults to "LAST, FIRST MI"
};

inline std::string En(const Person& p) {
  std::string name = p.entity_name.empty()
                         ? p.last + ", " + p.first + (p.mi.empty() ? "" : " " + p.mi)
                         : p.entity_name;
  return Line(30, '|',
              {{0, "EN"},
               {1, std::to_string(p.usi)},
               {4, p.call},
               {5, "L"},
               {7, name},
               {8, p.first},
               {9, p.mi},
               {10, p.last},
               {15, p.street},
               {16, p.city},
               {17, p.state},
               {18, p.zip},
               {19, p.po_box},
               {21, "000"},
               {22, "0001234567"},
               {23, p.applicant}});
}

inline std::string Hd(int usi, const std::string& call, const std::string& status,
                      const std::string& grant = "03/15/2019",
                      const std::string& expired = "03/15/2029") {
  return Line(59, '|',
              {{0, "HD"},
               {1, std::to_string(usi)},
               {4, call},
               {5, status},
               {6, "HA"},
               {7, grant},
               {8, expired},
               {42, grant},
               {43, grant}});
}

inline std::string Am(int usi, const std::string& call, const std::string& cls,
                      const std::string& previous = "") {
  return Line(18, '|', {{0, "AM"}, {1, std::to_string(usi)}, {4, call}, {5, cls}, {15, previous}});
}

/// Joins lines with CR LF after each.
inline std::string CrLfLines(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

/// A ByteSource over `text`, handing out at most `chunk` bytes per read so that
/// lines cross read boundaries.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string text, size_t chunk = 7)
      : text_(std::move(text)), chunk_(chunk) {}
  int64_t Read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return static_cast<int64_t>(k);
  }
  int64_t Size() const override { return static_cast<int64_t>(text_.size()); }
  std::string error() const override { return {}; }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace samapi::import::testing

#endif  // CALLDESK_SAMAPI_IMPORT_TEST_ROWS_H_
