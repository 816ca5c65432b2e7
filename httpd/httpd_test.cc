// samhttpd's answers from a database built by the real `samdb` from licence files
// written here: callook JSON and XML field by field, fldigi's request, HamQTH's
// handshake, the searches, the limits, a database replaced between two requests, and
// the real binary on a port of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "httpd/limits.h"
#include "httpd/service.h"
#include "samapi/import/cty_test_file.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace calldesk::httpd {
namespace {

using calldesk::testing::ScopedTempDir;
using calldesk::testing::UlsLicence;
using Fields = std::map<std::string, std::string>;
using ::testing::HasSubstr;
using ::testing::Not;

// Fills the fixed address and dates that Nashua() expects back, so a change here must be made
// there too. `cls` is the one-letter operator class of the licence file: E is answered as EXTRA, G
// as GENERAL, and P as TECHNICIAN just like T.
UlsLicence Person(std::string usi, std::string call, std::string first, std::string mi,
                  std::string last, std::string cls) {
  return {.usi = std::move(usi),
          .call = std::move(call),
          .first = std::move(first),
          .mi = std::move(mi),
          .last = std::move(last),
          .street = "12 MAIN ST",
          .city = "NASHUA",
          .state = "NH",
          .zip = "03060",
          .operator_class = std::move(cls),
          .grant = "03/15/2019",
          .expires = "03/15/2029"};
}

// Leaves first name, last name and operator class unset; the name goes into `applicant` instead.
// `entity` decides the answered type: B gives CLUB, M gives MILITARY, R gives RACES. Address and
// dates must agree with Newington().
UlsLicence Organisation(std::string usi, std::string call, std::string applicant,
                        std::string entity) {
  return {.usi = std::move(usi),
          .call = std::move(call),
          .street = "225 MAIN ST",
          .city = "NEWINGTON",
          .state = "CT",
          .zip = "06111",
          .applicant = std::move(applicant),
          .entity = std::move(entity),
          .grant = "01/02/2018",
          .expires = "01/02/2028"};
}

// The records behind the shared database. The tests count on the exact set: one more SMITH or one
// more licence in 03431 would change the pages that the search tests expect. A non-empty
// `extra_call` adds one record, which is how the replacement test tells its two databases apart.
std::vector<UlsLicence> Licences(const std::string& extra_call = "") {
  std::vector<UlsLicence> out = {
      Person("3200001", "N0CALL", "JOHN", "Q", "SMITH", "E"),
      Person("3200002", "K1GEN", "MARY", "", "JONES", "G"),
      Person("3200003", "KC1TEC", "TOM", "", "TECH", "T"),
      Person("3200004", "KN1NOV", "NED", "", "NOVAK", "N"),
      Person("3200005", "KA1ADV", "ADA", "", "ADAMS", "A"),
      Person("3200006", "KB1TPL", "PAT", "", "PLUS", "P"),
      Organisation("3200007", "W1AW", "B", "ARRL INC"),
      Organisation("3200008", "K1MIL", "M", "NAVY MARS"),
      Organisation("3200009", "K1RAC", "R", "COUNTY RACES"),
      // A vanity change: KD1OLD was given up for AA1NEW.
      {.usi = "3200010",
       .call = "KD1OLD",
       .first = "DAVID",
       .last = "BROWN",
       .street = "88 PINE AVE",
       .city = "NASHUA",
       .state = "NH",
       .zip = "03060",
       .operator_class = "T",
       .status = "C",
       .grant = "02/10/2010",
       .expires = "02/10/2020",
       .cancelled = "03/01/2019"},
      {.usi = "3200011",
       .call = "AA1NEW",
       .first = "DAVID",
       .last = "BROWN",
       .street = "88 PINE AVE",
       .city = "NASHUA",
       .state = "NH",
       .zip = "03060",
       .operator_class = "E",
       .grant = "03/01/2019",
       .expires = "03/01/2029",
       .previous_call = "KD1OLD"},
  };
  // 25 SMITHs in 03431, for the pages of a name and a zipcode search.
  for (int i = 0; i < 25; ++i) {
    // The two suffix letters count in tens and ones: i = 0 gives W1SAA, i = 13 gives W1SBD and i =
    // 24 gives W1SCE. The first names run from ZEDA to ZEDY, so callsign order and first-name
    // order agree and ZedSmiths() can serve both kinds of search.
    UlsLicence l = Person(std::to_string(3300000 + i),
                          "W1S" + std::string(1, 'A' + i / 10) + std::string(1, 'A' + i % 10),
                          "ZED" + std::string(1, 'A' + i), "", "SMITH", "G");
    // Moves the record out of the 03060 that Person() sets, so that a search for 03431 finds these
    // 25 and nothing else. The zipcode also has its row in kCounties.
    l.zip = "03431";
    l.city = "KEENE";
    out.push_back(l);
  }
  // Becomes "NEW COMER" in the answers, the name the replacement test looks for.
  if (!extra_call.empty()) out.push_back(Person("3400000", extra_call, "NEW", "", "COMER", "E"));
  return out;
}

// Covers both layouts of a row: a person fills the first columns, a club leaves them empty and
// fills the club_ ones. The text is in mixed case and K1A0B1 has no blank, while the answers are
// expected in capitals and as "K1A 0B1". VE3XAB holds qualification A alone and is answered as
// BASIC; VA2XCD holds B, D and E and is answered as ADVANCED.
constexpr char kIsed[] =
    "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;qual_b;qual_c;"
    "qual_d;qual_e;club_name;club_name_2;club_address;club_city;club_prov_cd;club_postal_code\r\n"
    "VE3XAB;Robert;Tremblay;12 Maple Ave;Ottawa;ON;K1A0B1;A;;;;;;;;;;\r\n"
    "VA2XCD;Marie;Cote;45 rue Principale;Quebec;QC;G1R 2B3;;B;;D;E;;;;;;\r\n"
    "VE7CLB;;;;;;;;;;;;Island Radio Club;;1 Harbour Rd;Victoria;BC;V8W1A1\r\n";

// Tab-separated, with the empty columns kept so that latitude and longitude stay in the tenth and
// eleventh place. These centres are where the expected locations come from: 42.7654 is answered
// with six decimals, as 42.765400.
constexpr char kCounties[] =
    "US\t03060\tNashua\tNew Hampshire\tNH\tHillsborough\t011\t\t\t42.7654\t-71.4676\t4\n"
    "US\t03431\tKeene\tNew Hampshire\tNH\tCheshire\t005\t\t\t42.9\t-72.3\t4\n"
    "US\t06111\tNewington\tConnecticut\tCT\tHartford\t003\t\t\t41.714775\t-72.727260\t4\n";

// Builds a database with the real samdb into `db` (a path in `dir`).
void BuildDatabase(const ScopedTempDir& dir, const std::string& db, const std::string& edition,
                   const std::string& extra_call = "") {
  // The first three letters of the edition name the licence and zipcode directories, for example
  // uls-Nov and zi-Nov. Two databases built in one `dir` therefore need editions that differ in
  // those letters, or the second build would write into the first one's directories.
  const std::string uls = "uls-" + edition.substr(0, 3);
  calldesk::testing::WriteUlsFiles(dir, uls, Licences(extra_call));
  dir.Write("amateur_delim.txt", kIsed);
  dir.Write("counties.txt", kCounties);
  dir.Write("cty.dat", samapi::import::testing::TestCtyDat());
  calldesk::testing::ProcessResult r = calldesk::testing::RunSamdb(
      {"import", "--uls", dir.File(uls), "--ised", dir.File("amateur_delim.txt"), "--counties",
       dir.File("counties.txt"), "--cty", dir.File("cty.dat"), "--edition", edition, "--db", db,
       "--zip-dir", dir.File("zi-" + edition.substr(0, 3))},
      dir.path());
  // ASSERT_EQ returns from the function it stands in, so this helper has to return void. It ends
  // the helper only, not the calling test.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The service on a port of its own in this process.
class Served {
 public:
  // Opens the database and installs the handlers before the port is bound, and knows the port
  // before the thread starts, so no test can see `port_` change. Failures are reported with EXPECT
  // because a constructor cannot use the ASSERT macros.
  explicit Served(Options options) : service_(std::move(options), [](const std::string&) {}) {
    std::string error;
    opened_ = service_.Open(&error);
    EXPECT_TRUE(opened_) << error;
    // httplib takes ownership of the queue returned here and deletes it. Two workers are enough
    // for tests that send one request at a time.
    server_.new_task_queue = [] { return new httplib::ThreadPool(2); };
    service_.Install(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    // listen_after_bind() blocks until stop() is called, hence the thread of its own. The lambda
    // holds `this`, so the object must stay where it was built.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes the listening call return; only then can the join finish. The join must come
  // before the members go, since destroying a thread that is still joinable ends the program.
  ~Served() {
    server_.stop();
    thread_.join();
  }
  // Each request uses a new client and thus a new connection, always from 127.0.0.1. Nothing in a
  // test can depend on a connection being kept, and the limiter sees all requests of a test as one
  // client's.
  httplib::Result Get(const std::string& target) {
    httplib::Client client = Client(port_);
    return client.Get(target);
  }
  // Timeouts far above a busy machine's worst: a test is not a benchmark.
  static httplib::Client Client(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(60);
    client.set_read_timeout(60);
    client.set_write_timeout(60);
    return client;
  }
  // For tests that care about the text and not the status, which is not checked here. A request
  // without an answer is recorded as a failure and gives an empty string, so the test goes on to
  // its next check.
  std::string Body(const std::string& target) {
    auto r = Get(target);
    EXPECT_TRUE(r) << target;
    return r ? r->body : std::string();
  }
  int port() const { return port_; }

 private:
  // Declared before `server_` and so destroyed after it: the service must outlive the server it
  // was installed into.
  HttpService service_;
  httplib::Server server_;
  std::thread thread_;
  bool opened_ = false;
  int port_ = -1;
};

// "a.b" -> value, for every text value of a JSON object.
void Flatten(const nlohmann::json& j, const std::string& prefix, Fields* out) {
  // Nested objects recurse with their path as prefix: {"current":{"callsign":"W1AW"}} gives
  // "current.callsign" = "W1AW". An empty object leaves no key at all.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object()) {
      Flatten(*it, key, out);
    } else {
      // A number, a boolean, null or an array is an error here, since the expected maps hold text
      // only. The search answers with their arrays of records go through Calls() instead.
      ASSERT_TRUE(it->is_string()) << key << " is not text";
      (*out)[key] = it->get<std::string>();
    }
  }
}

// The same of an XML answer of nested elements holding text.
void FlattenXml(std::string_view xml, Fields* out) {
  // The elements open at the current point, outermost first. Opening tags push and closing tags
  // pop, so the joined names give the key.
  std::vector<std::string> path;
  // Matches one tag together with the text up to the next "<": group 1 is the slash of a closing
  // tag, group 2 the name, group 3 the text.
  static const std::regex tag(R"(<(/?)([A-Za-z0-9]+)>([^<]*))");
  // Drops the XML declaration. The copy has to live through the loop, because the matches point
  // into it. An answer without <callook> makes substr throw.
  std::string body(xml.substr(xml.find("<callook>")));
  for (std::sregex_iterator it(body.begin(), body.end(), tag), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (m[1] == "/") {
      path.pop_back();
      continue;
    }
    path.push_back(m[2]);
    // The root element alone gives no key; keys begin below it.
    if (path.size() < 2) continue;
    // An element whose next tag closes it holds text.
    const size_t after = static_cast<size_t>(m.position(0) + m.length(0));
    // The match ends at the next "<", so a leaf is followed at once by its own closing tag; for
    // "name" that is the 2 + 4 + 1 = 7 characters of "</name>". An empty element passes and is
    // stored as empty text, while a container such as <current>, followed by <callsign>, is
    // skipped.
    if (body.compare(after, 2 + path.back().size() + 1, "</" + path.back() + ">") != 0) continue;
    std::string key;
    // Starts at 1 to leave out the root: callook, current, callsign becomes "current.callsign".
    // This is the form Flatten() gives, which lets one expected map serve JSON and XML alike.
    for (size_t i = 1; i < path.size(); ++i) key += (i > 1 ? "." : "") + path[i];
    std::string text = m[3];
    for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}}) {
      for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, strlen(from), to);
    }
    (*out)[key] = text;
  }
}

// Every field of the public format, as a VALID answer carries it.
Fields Valid(Fields given) {
  // The maps are compared whole, so a field listed here must be present in the answer even when it
  // is empty, and a field that is not expected fails the test too.
  Fields f = {
      {"status", "VALID"},         {"type", "PERSON"},           {"current.callsign", ""},
      {"current.operClass", ""},   {"previous.callsign", ""},    {"previous.operClass", ""},
      {"trustee.callsign", ""},    {"trustee.name", ""},         {"name", ""},
      {"address.line1", ""},       {"address.line2", ""},        {"address.attn", ""},
      {"location.latitude", ""},   {"location.longitude", ""},   {"location.gridsquare", ""},
      {"otherInfo.grantDate", ""}, {"otherInfo.expiryDate", ""}, {"otherInfo.lastActionDate", ""},
      {"otherInfo.frn", ""},       {"otherInfo.ulsUrl", ""}};
  // Given values win over the blanks, as type CLUB does over PERSON, and keys not listed above,
  // such as "qualifications", are added.
  for (auto& [k, v] : given) f[k] = v;
  return f;
}

// Expected answer for the records of Person(). The grid square follows from the centre: longitude
// -71.4676 + 180 = 108.5324 gives F (5 x 20), 4 (4 x 2) and g (0.5324 x 12 = 6.4); latitude
// 42.7654 + 90 = 132.7654 gives N (13 x 10), 2 and s (0.7654 x 24 = 18.4). Together that is
// FN42gs.
Fields Nashua(Fields given) {
  Fields f = {{"address.line1", "12 MAIN ST"},       {"address.line2", "NASHUA, NH 03060"},
              {"location.latitude", "42.765400"},    {"location.longitude", "-71.467600"},
              {"location.gridsquare", "FN42gs"},     {"otherInfo.grantDate", "03/15/2019"},
              {"otherInfo.expiryDate", "03/15/2029"}};
  // The caller's values are laid over the address defaults, and Valid() then fills in the rest.
  // AA1NEW, for example, replaces line1 and both dates but keeps line2 and the location.
  for (auto& [k, v] : given) f[k] = v;
  return Valid(f);
}

// The counterpart for the records of Organisation(). No operator class is set, so
// current.operClass stays at the empty text of Valid().
Fields Newington(Fields given) {
  Fields f = {{"address.line1", "225 MAIN ST"},      {"address.line2", "NEWINGTON, CT 06111"},
              {"location.latitude", "41.714775"},    {"location.longitude", "-72.727260"},
              {"location.gridsquare", "FN31pr"},     {"otherInfo.grantDate", "01/02/2018"},
              {"otherInfo.expiryDate", "01/02/2028"}};
  for (auto& [k, v] : given) f[k] = v;
  return Valid(f);
}

// Canadian answers carry a "qualifications" field that the United States ones lack, and it is
// there even when empty, as for the club VE7CLB. Location and dates are expected to be present but
// empty.
Fields Canadian(Fields given) {
  Fields f = {{"qualifications", ""}};
  for (auto& [k, v] : given) f[k] = v;
  return Valid(f);
}

// `call` is put into the URL as it stands, so it may be lower case or hold slashes. `expected` is
// the flattened answer, the same for both formats.
struct CallCase {
  std::string call;
  Fields expected;
};

// The INVALID cases are written as bare maps and do not go through Valid(): such an answer must
// carry its status, the country fields for a DX callsign, and nothing else. DL/K1ABC/P takes its
// country from the DL prefix.
std::vector<CallCase> CallCases() {
  return {
      {"N0CALL", Nashua({{"current.callsign", "N0CALL"},
                         {"current.operClass", "EXTRA"},
                         {"name", "JOHN Q SMITH"}})},
      {"k1gen", Nashua({{"current.callsign", "K1GEN"},
                        {"current.operClass", "GENERAL"},
                        {"name", "MARY JONES"}})},
      {"KC1TEC", Nashua({{"current.callsign", "KC1TEC"},
                         {"current.operClass", "TECHNICIAN"},
                         {"name", "TOM TECH"}})},
      {"KN1NOV", Nashua({{"current.callsign", "KN1NOV"},
                         {"current.operClass", "NOVICE"},
                         {"name", "NED NOVAK"}})},
      {"KA1ADV", Nashua({{"current.callsign", "KA1ADV"},
                         {"current.operClass", "ADVANCED"},
                         {"name", "ADA ADAMS"}})},
      // Technician Plus is kept as Technician, as the database stores it.
      {"KB1TPL", Nashua({{"current.callsign", "KB1TPL"},
                         {"current.operClass", "TECHNICIAN"},
                         {"name", "PAT PLUS"}})},
      {"W1AW", Newington({{"type", "CLUB"}, {"current.callsign", "W1AW"}, {"name", "ARRL INC"}})},
      {"K1MIL",
       Newington({{"type", "MILITARY"}, {"current.callsign", "K1MIL"}, {"name", "NAVY MARS"}})},
      {"K1RAC",
       Newington({{"type", "RACES"}, {"current.callsign", "K1RAC"}, {"name", "COUNTY RACES"}})},
      // The new call of a changed one names its former call.
      {"AA1NEW", Nashua({{"current.callsign", "AA1NEW"},
                         {"current.operClass", "EXTRA"},
                         {"previous.callsign", "KD1OLD"},
                         {"name", "DAVID BROWN"},
                         {"address.line1", "88 PINE AVE"},
                         {"otherInfo.grantDate", "03/01/2019"},
                         {"otherInfo.expiryDate", "03/01/2029"}})},
      // The old call answers with the record it became, and says so.
      {"KD1OLD",
       [] {
         // The same fields as for AA1NEW itself, because the answer is built from the successor's
         // record.
         Fields f = Nashua({{"current.callsign", "AA1NEW"},
                            {"current.operClass", "EXTRA"},
                            {"previous.callsign", "KD1OLD"},
                            {"name", "DAVID BROWN"},
                            {"address.line1", "88 PINE AVE"},
                            {"otherInfo.grantDate", "03/01/2019"},
                            {"otherInfo.expiryDate", "03/01/2029"}});
         // Expected only when the requested callsign was replaced. Asking for AA1NEW directly must
         // not give this field, which the whole-map comparison checks.
         f["newCall"] = "AA1NEW";
         return f;
       }()},
      {"VE3XAB", Canadian({{"current.callsign", "VE3XAB"},
                           {"name", "ROBERT TREMBLAY"},
                           {"address.line1", "12 MAPLE AVE"},
                           {"address.line2", "OTTAWA, ON K1A 0B1"},
                           {"qualifications", "BASIC"}})},
      {"VA2XCD", Canadian({{"current.callsign", "VA2XCD"},
                           {"name", "MARIE COTE"},
                           {"address.line1", "45 RUE PRINCIPALE"},
                           {"address.line2", "QUEBEC, QC G1R 2B3"},
                           {"qualifications", "ADVANCED"}})},
      {"VE7CLB", Canadian({{"type", "CLUB"},
                           {"current.callsign", "VE7CLB"},
                           {"name", "ISLAND RADIO CLUB"},
                           {"address.line1", "1 HARBOUR RD"},
                           {"address.line2", "VICTORIA, BC V8W 1A1"}})},
      // A United States callsign without a record is no DX station.
      {"N9NONE", {{"status", "INVALID"}}},
      {"DL1ABC",
       {{"status", "INVALID"},
        {"country", "Fed. Rep. of Germany"},
        {"dxcc", "DL"},
        {"cqZone", "14"},
        {"ituZone", "28"},
        {"continent", "EU"}}},
      {"DL/K1ABC/P",
       {{"status", "INVALID"},
        {"country", "Fed. Rep. of Germany"},
        {"dxcc", "DL"},
        {"cqZone", "14"},
        {"ituZone", "28"},
        {"continent", "EU"}}},
  };
}

// One database serves the whole suite, since building it means running samdb over all the files.
// Tests must leave it as it is; the one that replaces a database builds its own.
class HttpdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir;
    // The blank at the end of the edition is part of it, and the page test expects it to be shown.
    BuildDatabase(*dir_, dir_->File("sam.db"), "Dec 2026 ");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Rate and burst are set so high that the limiter never steps in. Tests of the limiter or of the
  // HamQTH login change the copy they get.
  static Options Defaults() {
    Options o;
    o.db = dir_->File("sam.db");
    o.rate = 1e6;
    o.burst = 1e6;
    return o;
  }
  static ScopedTempDir* dir_;
};
ScopedTempDir* HttpdTest::dir_ = nullptr;

TEST_F(HttpdTest, CallookJsonAndXmlCarryEveryFieldOfEachRecord) {
  Served served(Defaults());
  for (const CallCase& c : CallCases()) {
    SCOPED_TRACE(c.call);
    // A callsign with slashes goes in unescaped, giving /DL/K1ABC/P/json, so only the last part of
    // the path may be taken as the format.
    auto json = served.Get("/" + c.call + "/json");
    ASSERT_TRUE(json);
    // INVALID is an answer like any other and also comes with status 200.
    EXPECT_EQ(json->status, 200);
    EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
    Fields from_json;
    Flatten(nlohmann::json::parse(json->body), "", &from_json);
    EXPECT_EQ(from_json, c.expected);

    auto xml = served.Get("/" + c.call + "/xml");
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->status, 200);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(xml->body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<callook>", 0), 0u);
    Fields from_xml;
    FlattenXml(xml->body, &from_xml);
    EXPECT_EQ(from_xml, c.expected);
  }
}

// The nodes are compared as literal text. This fixes the order of neighbouring elements and the
// absence of whitespace between them, neither of which shows in the flattened maps.
TEST_F(HttpdTest, FldigiRequestShapeGivesTheNodesItReads) {
  Served served(Defaults());
  // fldigi joins its CALLOOKURL setting, the callsign and "/xml".
  const std::string xml = served.Body("/N0CALL/xml");
  for (const char* node :
       {"<current><callsign>N0CALL</callsign>", "<name>JOHN Q SMITH</name>",
        "<address><line1>12 MAIN ST</line1><line2>NASHUA, NH 03060</line2>",
        "<location><latitude>42.765400</latitude><longitude>-71.467600</longitude>"
        "<gridsquare>FN42gs</gridsquare></location>"})
    EXPECT_THAT(xml, HasSubstr(node));
  // Neither a record nor a country is found, so the status stands alone.
  EXPECT_THAT(served.Body("/NOSUCH1/xml"),
              HasSubstr("<callook><status>INVALID</status></callook>"));
}

// Gives an empty string when the answer holds no session, such as an error answer; callers check
// for that before using the id.
std::string SessionOf(const std::string& xml) {
  std::smatch m;
  if (!std::regex_search(xml, m, std::regex("<session_id>([0-9a-f]{32})</session_id>"))) return {};
  return m[1];
}

// The complete expected error answer, so the tests compare every byte, line ends included.
std::string HamQthError(const std::string& text) {
  return "<?xml version=\"1.0\"?>\n<HamQTH version=\"2.7\" xmlns=\"https://www.hamqth.com\">\n"
         "<session>\n<error>" +
         text + "</error>\n</session>\n</HamQTH>\n";
}

TEST_F(HttpdTest, HamQthHandshakeAnswerAndErrors) {
  Options o = Defaults();
  o.hamqth_user = "n0call";
  o.hamqth_password = "secret";
  Served served(o);
  EXPECT_EQ(served.Body("/xml.php?u=n0call&p=wrong"), HamQthError("Wrong user name or password"));
  // An id of the right form that was never handed out is refused with the same text as a missing
  // id.
  EXPECT_EQ(served.Body("/xml.php?id=0123456789abcdef0123456789abcdef&callsign=N0CALL&prg=x"),
            HamQthError("Session does not exist or expired"));
  EXPECT_EQ(served.Body("/xml.php?callsign=N0CALL"),
            HamQthError("Session does not exist or expired"));
  // The id is used over new connections below, so a session must not be tied to the connection
  // that opened it.
  const std::string id = SessionOf(served.Body("/xml.php?u=n0call&p=secret"));
  ASSERT_FALSE(id.empty());
  // The request is in lower case and the answer in capitals. The values come from three of the
  // import files: name and address from the licence, county and centre from the counties, country
  // and zones from cty.dat.
  EXPECT_EQ(served.Body("/xml.php?id=" + id + "&callsign=n0call&prg=fldigi"),
            "<?xml version=\"1.0\"?>\n<HamQTH version=\"2.7\" xmlns=\"https://www.hamqth.com\">\n"
            "<search>\n<callsign>N0CALL</callsign>\n<nick>JOHN</nick>\n<qth>NASHUA</qth>\n"
            "<country>United States</country>\n<adif>291</adif>\n<itu>8</itu>\n<cq>5</cq>\n"
            "<grid>FN42gs</grid>\n<adr_name>JOHN Q SMITH</adr_name>\n"
            "<adr_street1>12 MAIN ST</adr_street1>\n<adr_city>NASHUA</adr_city>\n"
            "<adr_zip>03060</adr_zip>\n<adr_country>United States</adr_country>\n"
            "<us_state>NH</us_state>\n<us_county>Hillsborough</us_county>\n"
            "<latitude>42.765400</latitude>\n<longitude>-71.467600</longitude>\n</search>\n"
            "</HamQTH>\n");
  EXPECT_THAT(served.Body("/xml.php?id=" + id + "&callsign=VE3XAB&prg=fldigi"),
              HasSubstr("<country>Canada</country>\n<adif>1</adif>"));
  // The prefix belongs to a known country, but HamQTH's form needs a record, so this is an error
  // and not a country answer.
  EXPECT_EQ(served.Body("/xml.php?id=" + id + "&callsign=N9NONE&prg=fldigi"),
            HamQthError("Callsign not found"));
}

// With no user configured, any name opens a session, even with an empty password. The lookups
// still need the id from that login.
TEST_F(HttpdTest, HamQthWithoutUserTakesAny) {
  Served served(Defaults());
  EXPECT_FALSE(SessionOf(served.Body("/xml.php?u=anyone&p=")).empty());
  // A base URL that names xml.php already, with fldigi's own xml.php after it.
  const std::string id = SessionOf(served.Body("/xml.php/xml.php?u=anyone&p=x"));
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(served.Body("/xml.php/xml.php?id=" + id + "&callsign=W1AW&prg=fldigi"),
              HasSubstr("<adr_name>ARRL INC</adr_name>"));
}

// The time is passed in, so an hour goes by without waiting.
TEST(SessionsTest, ExpireAfterAnHour) {
  Sessions sessions("u", "p");
  const Clock::time_point t0{};
  EXPECT_EQ(sessions.Open("u", "x", t0), "");
  std::string id = sessions.Open("u", "p", t0);
  ASSERT_EQ(id.size(), 32u);
  // The bound is exclusive: 59 minutes is still valid, 60 is not. The check at 59 minutes does not
  // prolong the session, or the next one would pass.
  EXPECT_TRUE(sessions.Valid(id, t0 + std::chrono::minutes(59)));
  EXPECT_FALSE(sessions.Valid(id, t0 + std::chrono::minutes(60)));
  // An earlier time does not bring it back: the failed check at 60 minutes has removed the
  // session. This line therefore has to follow that one.
  EXPECT_FALSE(sessions.Valid(id, t0));  // gone for good
  EXPECT_FALSE(sessions.Valid("", t0));
}

// Two tokens a second, three at most. Three requests at t0 empty the budget and the fourth is
// refused; 500 ms later 0.5 x 2 = 1 token is back, enough for one request and not for another at
// the same moment.
TEST(RateLimiterTest, BurstThenRefillPerClient) {
  RateLimiter limiter(2, 3);
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow("a", t0)) << i;
  EXPECT_FALSE(limiter.Allow("a", t0));
  EXPECT_TRUE(limiter.Allow("b", t0));  // another client has its own budget
  EXPECT_TRUE(limiter.Allow("a", t0 + std::chrono::milliseconds(500)));
  EXPECT_FALSE(limiter.Allow("a", t0 + std::chrono::milliseconds(500)));
}

// Gives the callsigns in the order of the answer, which the name search test relies on. `next` and
// `second` are filled only when asked for; `next` comes back empty on the last page.
std::vector<std::string> Calls(const std::string& json, std::string* next = nullptr,
                               bool* second = nullptr) {
  nlohmann::json j = nlohmann::json::parse(json);
  std::vector<std::string> out;
  for (const auto& r : j["records"]) out.push_back(r["current"]["callsign"]);
  if (next) *next = j["next"];
  // The mere presence of the field counts, not its value.
  if (second) *second = j.contains("secondSearch");
  return out;
}

// Must build the callsigns by the same rule as Licences(). The result, W1SAA to W1SCE, is already
// sorted.
std::vector<std::string> ZedSmiths() {
  std::vector<std::string> out;
  for (int i = 0; i < 25; ++i)
    out.push_back("W1S" + std::string(1, 'A' + i / 10) + std::string(1, 'A' + i % 10));
  return out;
}

TEST_F(HttpdTest, NameSearchFollowsFindAndPagesByNext) {
  Served served(Defaults());
  // FIND SMITH: every SMITH from first name "A" on: JOHN Q, then the ZEDs.
  std::string next;
  // 26 SMITHs match: N0CALL and the 25 ZEDs. The first page holds 20 and the second the other 6.
  std::vector<std::string> all = Calls(served.Body("/search?last=smith"), &next);
  EXPECT_EQ(all.size(), 20u);
  ASSERT_FALSE(next.empty());
  std::string after;
  // The value of `next` is handed back just as it was received.
  std::vector<std::string> rest = Calls(served.Body("/search?last=smith&next=" + next), &after);
  EXPECT_EQ(after, "");
  all.insert(all.end(), rest.begin(), rest.end());
  std::vector<std::string> expected = {"N0CALL"};
  for (const std::string& c : ZedSmiths()) expected.push_back(c);
  // Compared without sorting, so the pages must follow the order of the names, with none repeated
  // or left out at the page break.
  EXPECT_EQ(all, expected);

  EXPECT_EQ(Calls(served.Body("/search?first=JOHN&mi=Q&last=SMITH")),
            std::vector<std::string>{"N0CALL"});
  // Another middle initial is passed over; nothing left, FIND searches again by the
  // last name alone.
  bool second = false;
  // The second search begins again at the first SMITH and fills a page: N0CALL and then W1SAA to
  // W1SBI, 20 in all.
  EXPECT_EQ(Calls(served.Body("/search?first=JOHN&mi=X&last=SMITH"), nullptr, &second),
            std::vector<std::string>(expected.begin(), expected.begin() + 20));
  EXPECT_TRUE(second);
  // A first name is a beginning: ZEDA and ZEDB ... all begin with ZED.
  EXPECT_EQ(Calls(served.Body("/search?first=ZEDC&last=SMITH")), std::vector<std::string>{"W1SAC"});
  // Nothing for the whole name: FIND's second search by the last name. An
  // organisation's name holds a blank, and FIND takes such a name without comparing
  // it (NAVY MARS follows JONES in the index).
  second = false;
  EXPECT_EQ(Calls(served.Body("/search?first=ZOE&last=JONES"), nullptr, &second),
            (std::vector<std::string>{"K1GEN", "K1MIL"}));
  EXPECT_TRUE(second);
  // Set to the opposite of what is expected, so the check below passes only if Calls() has written
  // it.
  second = true;
  Calls(served.Body("/search?first=MARY&last=JONES"), nullptr, &second);
  EXPECT_FALSE(second);
  // VEFIND: the Canadian part only.
  EXPECT_EQ(Calls(served.Body("/search?last=TREMBLAY&ve=1")), std::vector<std::string>{"VE3XAB"});
  // Without ve=1 the Canadian record must not turn up, not even through the second search by last
  // name.
  EXPECT_EQ(Calls(served.Body("/search?last=TREMBLAY")), std::vector<std::string>{});
  // A first name without a last name, and two malformed page marks. These are errors of the
  // request, not searches that find nothing.
  for (const char* bad :
       {"/search?first=JOHN", "/search?last=SMITH&next=x", "/search?last=SMITH&next=1.2.3"}) {
    auto r = served.Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
}

TEST_F(HttpdTest, ZipSearchPagesTheZipcodesRecords) {
  Served served(Defaults());
  std::string next;
  // The 25 licences of 03431 come as 20 and 5.
  std::vector<std::string> all = Calls(served.Body("/zip/03431"), &next);
  EXPECT_EQ(all.size(), 20u);
  ASSERT_FALSE(next.empty());
  std::string after;
  std::vector<std::string> rest = Calls(served.Body("/zip/03431?next=" + next), &after);
  EXPECT_EQ(after, "");
  all.insert(all.end(), rest.begin(), rest.end());
  std::vector<std::string> expected = ZedSmiths();
  // Sorted first, so this test does not fix the order within a zipcode; it does show that the two
  // pages together hold each record exactly once.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(Calls(served.Body("/zip/99999")), std::vector<std::string>{});
  // Too short, not all digits, too long, and a negative page mark. A well-formed zipcode without
  // records, as above, gives an empty list instead.
  for (const char* bad : {"/zip/0343", "/zip/0343a", "/zip/034310", "/zip/03431?next=-1"}) {
    auto r = served.Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
}

TEST_F(HttpdTest, Limits) {
  Served served(Defaults());
  struct Case {
    std::string target;
    int status;
  };
  // In the second case the name alone is kMaxTarget characters long, so with the path in front the
  // target is over the bound. The 404 cases include a callsign without a format and one with an
  // unknown format.
  const Case cases[] = {
      {"/" + std::string(600, 'A') + "/json", 414},
      {"/search?last=" + std::string(kMaxTarget, 'A'), 414},
      {"/" + std::string(9000, 'A'), 414},  // the library's own bound
      {"/nothing", 404},
      {"/etc/passwd", 404},
      {"/../../etc/passwd", 404},
      {"/N0CALL", 404},
      {"/N0CALL/html", 404},
  };
  for (const Case& c : cases) {
    auto r = served.Get(c.target);
    ASSERT_TRUE(r) << c.target.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.target.substr(0, 40);
  }
  httplib::Client client = Served::Client(served.port());
  auto post = client.Post("/N0CALL/json", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto big = client.Post("/N0CALL/json", std::string(4096, 'x'), "text/plain");
  ASSERT_TRUE(big);
  // Both the method and the size of the body could be refused first; any status from 405 up
  // passes, so that order is left open.
  EXPECT_GE(big->status, 405);
  // A callsign of no callsign's form gets INVALID, never a look at anything.
  EXPECT_EQ(served.Body("/..%2F..%2Fetc%2Fpasswd/json"), "{\"status\":\"INVALID\"}\n");
}

TEST_F(HttpdTest, RateLimitPerClient) {
  Options o = Defaults();
  // So slow a refill that even a test running for a minute gains only 0.06 of a token, and the
  // fourth request is refused on any machine.
  o.rate = 0.001;  // one request in 1000 s once the burst is spent
  o.burst = 3;
  Served served(o);
  // Each request comes over its own connection, yet all draw on one budget, so the limiter must
  // not count by connection.
  for (int i = 0; i < 3; ++i) {
    auto r = served.Get("/N0CALL/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << i;
  }
  auto r = served.Get("/N0CALL/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->get_header_value("Retry-After"), "1");
}

TEST_F(HttpdTest, DatabaseReplacedBetweenTwoRequests) {
  ScopedTempDir dir;
  BuildDatabase(dir, dir.File("sam.db"), "Nov 2026 ");
  // Built in full before the service starts, so that the switch between the two requests is a
  // single rename. K1FRSH exists in this file only.
  BuildDatabase(dir, dir.File("new.db"), "Dec 2026 ", "K1FRSH");
  Options o = Defaults();
  o.db = dir.File("sam.db");
  Served served(o);
  // Also makes the service read the old file first; without that the later answers would not show
  // that it noticed the change.
  EXPECT_THAT(served.Body("/K1FRSH/json"), HasSubstr("INVALID"));
  EXPECT_THAT(served.Body("/"), HasSubstr("<td id=\"edition\">Nov 2026 </td>"));
  // What `samdb sync` does: a whole new file renamed over the old one.
  std::filesystem::rename(dir.File("new.db"), dir.File("sam.db"));
  // The name is looked for and not "VALID", which is also found within "INVALID". The service must
  // pick up the new file by itself, with no restart between the requests.
  EXPECT_THAT(served.Body("/K1FRSH/json"), HasSubstr("\"name\":\"NEW COMER\""));
  EXPECT_THAT(served.Body("/"), HasSubstr("<td id=\"edition\">Dec 2026 </td>"));
}

TEST_F(HttpdTest, PageLooksUpWithoutScript) {
  Served served(Defaults());
  const std::string page = served.Body("/?call=w1aw");
  EXPECT_THAT(page, HasSubstr("<h2>W1AW</h2>"));
  EXPECT_THAT(page, HasSubstr("ARRL INC"));
  EXPECT_THAT(page, HasSubstr("<td id=\"us-records\">"));
  EXPECT_THAT(page, HasSubstr("licence dates, expiry dates, call changes, DX countries"));
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("http://"), page.find("http://THIS-HOST"));  // no external assets
  EXPECT_THAT(served.Body("/?last=SMITH&first=JOHN"), HasSubstr("N0CALL"));
  EXPECT_THAT(served.Body("/?zip=06111"), HasSubstr("K1MIL"));
  // A listing longer than a page links to the rest.
  const std::string first_page = served.Body("/?zip=03431");
  // Holds positions within `first_page`, which is why the page is kept in a variable of its own.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first_page, m, std::regex("<a id=\"next\" href=\"([^\"]+)\">")))
      << first_page;
  std::string link = m[1];
  // The link is escaped for HTML and must be turned back before it can be requested, as a browser
  // would do.
  for (size_t p; (p = link.find("&amp;")) != std::string::npos;) link.replace(p, 5, "&");
  const std::string second_page = served.Body(link);
  // W1SCE is the last of the 25, so finding it shows that the link goes on from the first page.
  // With nothing left, the second page must not offer another link.
  EXPECT_THAT(second_page, HasSubstr("W1SCE"));
  EXPECT_EQ(second_page.find("id=\"next\""), std::string::npos);
  EXPECT_THAT(served.Body("/?call=DL1ABC"), HasSubstr("Fed. Rep. of Germany"));
  // The parameter decodes to "<script>", so a page that shows it must escape it.
  EXPECT_THAT(served.Body("/?call=%3Cscript%3E"), Not(HasSubstr("<script>")));
}

// The real program: options, --port-file, an answer, and a clean stop.
TEST_F(HttpdTest, ProgramServesOnThePortItWrites) {
  ScopedTempDir dir;
  // Port 0 lets the system choose a free port, which keeps parallel test runs apart. The program
  // reports its choice through the port file.
  pid_t pid = calldesk::testing::StartProcess(
      {calldesk::testing::Binary("samhttpd"), "--db", dir_->File("sam.db"), "--listen",
       "127.0.0.1:0", "--port-file", dir.File("port")},
      dir.path());
  ASSERT_GT(pid, 0);
  int port = 0;
  // Waits up to 1200 x 50 ms = 60 s for the port file and stops as soon as a port has been read.
  for (int i = 0; i < 1200 && port == 0; ++i) {
    if (dir.Exists("port"))
      port = std::stoi(dir.Read("port"));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(port, 0);
  httplib::Client client = Served::Client(port);
  auto r = client.Get("/W1AW/xml");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, HasSubstr("<name>ARRL INC</name>"));
  // SIGTERM has to lead to an orderly exit with code 0, not to death by the signal.
  kill(pid, SIGTERM);
  EXPECT_EQ(calldesk::testing::WaitProcess(pid, 20), 0);

  // A database that does not exist, a listen address without a port, and a port above 65535. Each
  // must make the program end with an error instead of serving.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--db", dir.File("none.db")},
        {"--db", dir_->File("sam.db"), "--listen", "localhost"},
        {"--db", dir_->File("sam.db"), "--listen", "127.0.0.1:99999"}}) {
    std::vector<std::string> argv = {calldesk::testing::Binary("samhttpd")};
    argv.insert(argv.end(), bad.begin(), bad.end());
    calldesk::testing::ProcessResult p = calldesk::testing::RunProcess(argv, dir.path());
    EXPECT_NE(p.exit_code, 0) << bad.back();
  }
}

}  // namespace
}  // namespace calldesk::httpd
