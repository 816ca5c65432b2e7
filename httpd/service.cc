/*
 * Answers the HTTP requests for call look-ups, HamQTH sessions, searches and the page for people.
 * A request first passes the pre-routing checks of budget, method and size, then goes to the
 * handler whose path matches. Handlers reach the database only through WithDatabase, which holds
 * one lock while the answer is built and may hand over a null pointer. Open comes before serving,
 * and the service must outlive the server, because the handlers keep its `this`.
 */
#include "httpd/service.h"

#include <httplib.h>

#include <cstdio>
#include <ctime>

#include "common/text.h"
#include "httpd/callbook.h"
#include "httpd/searches.h"
#include "samapi/generation.h"
#include "samapi/sam_record.h"
#include "samapi/sync/sync.h"

namespace calldesk::httpd {
namespace {

constexpr char kJson[] = "application/json";
constexpr char kXml[] = "text/xml; charset=utf-8";
constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kText[] = "text/plain; charset=utf-8";

// The year in UTC, whatever the host's time zone. gmtime_r fills a local struct, so requests on
// several threads do not share a result.
int TodayYear() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// A parameter that is missing and one that is empty both give ""; a handler that must tell them
// apart asks has_param itself.
std::string Param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

void Unavailable(httplib::Response& res) {
  res.status = 503;
  res.set_content("samhttpd: no database can be served now\n", kText);
}

// Features of 05h give "05h, birth dates, expiry dates". A bit that has no name in the table shows
// only in the hex number.
std::string FeatureText(uint8_t features) {
  struct Bit {
    uint8_t bit;
    const char* name;
  };
  constexpr Bit kBits[] = {{0x01, "birth dates"},
                           {0x02, "licence dates"},
                           {0x04, "expiry dates"},
                           {0x08, "call changes"},
                           {samapi::kFeatureCountry, "DX countries"},
                           {samapi::kFeatureGrid, "grid squares"},
                           {samapi::kFeatureGeneration, "generation stamp"}};
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02Xh", features);
  std::string out = hex;
  for (const Bit& b : kBits)
    if (features & b.bit) out += std::string(", ") + b.name;
  return out;
}

// PrintSyncState writes only to a FILE, so a memory stream collects its text. `text` and `size`
// are settled by fclose, which must therefore come before they are read, and the buffer is ours to
// free. If the stream cannot be opened the result is empty.
std::string SyncState(const std::string& db, const std::string& state_dir) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return {};
  samapi::sync::PrintSyncState(db, state_dir, out);
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

// A query value, percent-encoded.
std::string QueryValue(const std::string& text) {
  std::string out;
  // Taken as unsigned so that a byte above 7Fh gives two hex digits: "é" in UTF-8 becomes
  // "%C3%A9". Space and "&" become "%20" and "%26", and the dots of a `next` value stay as they
  // are. The result holds only letters, digits, dots and percent signs, so it can go into an HTML
  // attribute unescaped.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string RecordRows(const std::vector<CallbookEntry>& records) {
  std::string out =
      "<table><tr><th>Call</th><th>Name</th><th>Address</th><th>City</th>"
      "<th>Class</th><th>Grid</th></tr>\n";
  for (const CallbookEntry& e : records) {
    std::string cls = e.canadian ? e.qualifications : e.oper_class;
    // An entry that is not a person shows its type in the class column, in place of a licence
    // class or qualifications.
    if (e.type != "PERSON") cls = e.type;
    out += "<tr><td><a href=\"/?call=" + Escape(e.callsign) + "\">" + Escape(e.callsign) +
           "</a></td><td>" + Escape(e.name) + "</td><td>" + Escape(e.line1) + "</td><td>" +
           Escape(e.line2) + "</td><td>" + Escape(cls) + "</td><td>" + Escape(e.gridsquare) +
           "</td></tr>\n";
  }
  return out + "</table>\n";
}

}  // namespace

// The members after options_ and log_ read those members, not the parameters, which have been
// moved from. Both must therefore be declared ahead of them in the class, since that order decides
// which is built first.
HttpService::HttpService(Options options, Log log)
    : options_(std::move(options)),
      log_(std::move(log)),
      // Every request looks at the path (one stat): the next request after a
      // `samdb sync` is answered from the new file.
      source_(options_.db, std::chrono::milliseconds(0), log_),
      limiter_(options_.rate, options_.burst),
      sessions_(options_.hamqth_user, options_.hamqth_password) {}

bool HttpService::Open(std::string* error) { return source_.Open(error); }

// Runs `answer` with the current database, or null when there is none, and returns what it
// returns. The lock is held throughout, so database work is done one request at a time however
// many threads there are. `answer` must test the pointer, must not keep it, and must not call
// WithDatabase again, as the mutex is not recursive.
template <typename F>
auto HttpService::WithDatabase(F&& answer) {
  std::lock_guard<std::mutex> lock(db_mu_);
  // One database for the whole request: a replacement is taken between requests.
  return answer(source_.Current());
}

// Builds the whole page: the three forms filled with what was asked, one result and the service's
// state. A callsign wins over a last name, and a last name over a zipcode; with none of them only
// the forms and the state appear. The request's values pass through Escape or QueryValue before
// they enter the HTML.
std::string HttpService::Page(const std::string& call, const std::string& first,
                              const std::string& mi, const std::string& last, bool canadian,
                              const std::string& zip, const std::string& next) {
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Calldesk callbook</title>\n"
      "<style>body{font-family:sans-serif;margin:1em}table{border-collapse:collapse}"
      "td,th{border:1px solid #999;padding:2px 6px;text-align:left}</style></head><body>\n"
      "<h1>Calldesk callbook</h1>\n"
      "<form method=\"get\" action=\"/\"><label>Callsign <input name=\"call\" id=\"call\" "
      "maxlength=\"12\" value=\"" +
      Escape(call) +
      "\"></label> <button id=\"lookup\">Look up"
      "</button></form>\n"
      "<form method=\"get\" action=\"/\"><label>First <input name=\"first\" maxlength=\"40\" "
      "value=\"" +
      Escape(first) +
      "\"></label> <label>MI <input name=\"mi\" size=\"2\" "
      "maxlength=\"1\" value=\"" +
      Escape(mi) +
      "\"></label> <label>Last <input name=\"last\" "
      "id=\"last\" maxlength=\"40\" value=\"" +
      Escape(last) +
      "\"></label> <label><input "
      "type=\"checkbox\" name=\"ve\" value=\"1\"" +
      (canadian ? " checked" : "") +
      "> Canada</label> <button id=\"find\">Find</button></form>\n"
      "<form method=\"get\" action=\"/\"><label>Zipcode <input name=\"zip\" id=\"zip\" "
      "maxlength=\"5\" value=\"" +
      Escape(zip) +
      "\"></label> <button id=\"zipsearch\">Search"
      "</button></form>\n<div id=\"result\">\n";
  // Filled while the database is locked and added after the result; it stays empty when no
  // database can be served.
  std::string state;
  WithDatabase([&](samapi::Database* db) {
    if (db == nullptr) {
      out += "<p>No database can be served now.</p>\n";
      // The value is not used; both ways out of the lambda must return the same type.
      return 0;
    }
    const int year = TodayYear();
    if (!call.empty()) {
      CallbookEntry e;
      // Text that cannot be a callsign is not looked up at all.
      if (IsCallsignText(call)) e = LookUp(*db, call, year);
      if (e.valid) {
        out += "<h2>" + Escape(e.callsign) + "</h2>\n";
        if (!e.new_call.empty())
          out += "<p>" + Escape(e.requested) + " is now " + Escape(e.new_call) + ".</p>\n";
        out += RecordRows({e});
        if (!e.county.empty()) out += "<p>County: " + Escape(e.county) + "</p>\n";
        if (!e.previous.empty()) out += "<p>Former call: " + Escape(e.previous) + "</p>\n";
        if (!e.grant_date.empty() || !e.expiry_date.empty())
          out += "<p>Granted " + Escape(e.grant_date) + ", expires " + Escape(e.expiry_date) +
                 "</p>\n";
        if (!e.gridsquare.empty())
          out += "<p>Location and grid square are the zipcode's centre, not the station's.</p>\n";
      } else {
        // A call without a record can still have a country, which is then shown with its zones.
        out += "<p>" + Escape(Upper(call)) + " is not in the database.";
        if (!e.country.empty())
          out += " Country: " + Escape(e.country) + " (" + Escape(e.dxcc) + "), " +
                 Escape(e.continent) + ", CQ zone " + Escape(e.cq_zone) + ", ITU zone " +
                 Escape(e.itu_zone) + ".";
        out += "</p>\n";
      }
    } else if (!last.empty() || !zip.empty()) {
      SearchPage page = !last.empty() ? NameSearch(*db, first, mi, last, canadian, next, year)
                                      : ZipSearch(*db, zip, next, year);
      if (!page.error.empty()) {
        out += "<p>" + Escape(page.error) + "</p>\n";
      } else if (page.records.empty()) {
        out += "<p>Nothing matches.</p>\n";
      } else {
        if (page.second_search)
          out += "<p>Nothing matched the whole name; these have the last name.</p>\n";
        out += RecordRows(page.records);
        if (!page.next.empty()) {
          // The link repeats the search words, because `next` holds only a place in the walk and
          // not what was searched for. "&amp;" is the "&" of the query as written inside an HTML
          // attribute.
          std::string query =
              !last.empty() ? "first=" + QueryValue(first) + "&amp;mi=" + QueryValue(mi) +
                                  "&amp;last=" + QueryValue(last) + (canadian ? "&amp;ve=1" : "")
                            : "zip=" + QueryValue(zip);
          out += "<p><a id=\"next\" href=\"/?" + query + "&amp;next=" + QueryValue(page.next) +
                 "\">More</a></p>\n";
        }
      }
    }
    // Read inside the callback, since the database may be used only under the lock.
    state = "<tr><th>Edition</th><td id=\"edition\">" + Escape(db->edition()) +
            "</td></tr>\n"
            "<tr><th>Generation</th><td>" +
            Escape(db->generation()) +
            "</td></tr>\n"
            "<tr><th>US records</th><td id=\"us-records\">" +
            std::to_string(db->record_count(samapi::Country::kUs)) +
            "</td></tr>\n"
            "<tr><th>Canadian records</th><td id=\"ca-records\">" +
            std::to_string(db->record_count(samapi::Country::kCanada)) +
            "</td></tr>\n"
            "<tr><th>Features</th><td id=\"features\">" +
            FeatureText(db->features()) + "</td></tr>\n";
    return 0;
  });
  // The sync state is collected after WithDatabase has returned, so other requests need not wait
  // for it.
  out += "</div>\n<h2>Service</h2>\n<table id=\"state\">\n" + state +
         "</table>\n<pre id=\"sync\">" + Escape(SyncState(options_.db, options_.state_dir)) +
         "</pre>\n"
         "<p>Loggers: callook base URL <code>http://THIS-HOST:PORT/</code>, HamQTH "
         "<code>http://THIS-HOST:PORT/xml.php</code>.</p>\n</body></html>\n";
  return out;
}

// Sets the limits and registers the checks and routes; call it before the server listens. Each
// route handler runs on one of the server's worker threads, so what handlers share needs its own
// lock.
void HttpService::Install(httplib::Server& server) {
  // Small answers on a keep-alive connection: without it each waits for the
  // client's delayed acknowledgement (40 ms).
  server.set_tcp_nodelay(true);
  // The service answers only GET and HEAD, which need no body, so a small limit is enough.
  server.set_payload_max_length(1024);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  // An idle connection occupies a worker thread, so after five seconds without a request it is
  // closed and the thread goes to another client.
  server.set_keep_alive_timeout(5);
  // High enough that the idle time, rather than the number of requests, normally ends a
  // connection.
  server.set_keep_alive_max_count(100000);
  // The budget comes first, so a request refused for its method or size has also used up a token.
  // Handled sends the response as set here; Unhandled lets the routes have the request.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!limiter_.Allow(req.remote_addr, Clock::now())) {
      res.status = 429;
      res.set_header("Retry-After", "1");
      res.set_content("samhttpd: too many requests from this address\n", kText);
      return httplib::Server::HandlerResponse::Handled;
    }
    // HEAD passes too: the library runs the GET handler for it and leaves the body out.
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("samhttpd: only GET is served\n", kText);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.target.size() > kMaxTarget || !req.body.empty()) {
      res.status = req.body.empty() ? 414 : 413;
      res.set_content("samhttpd: request too large\n", kText);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Runs for error statuses in general, so it fills in only the 404: the texts set with a 400, 429
  // or 503 must stay.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("samhttpd: no such page\n", kText);
  });

  server.Get(R"(/([^?]+)/(json|xml))", [this](const httplib::Request& req, httplib::Response& res) {
    // "/W1AW/json" gives "W1AW" and "json". The first group also takes slashes, so "/W1AW/P/json"
    // gives the call "W1AW/P".
    const std::string call = req.matches[1];
    const bool json = req.matches[2] == "json";
    // Text that cannot be a callsign gets an empty entry in the format asked for, without waiting
    // for the database lock.
    if (!IsCallsignText(call)) {
      CallbookEntry none;
      res.set_content(json ? CallookJson(none) : CallookXml(none), json ? kJson : kXml);
      return;
    }
    // Without a database this route reports it inside the JSON or XML with the normal status,
    // where the other data routes send a 503.
    WithDatabase([&](samapi::Database* db) {
      if (db == nullptr) {
        // callook's own word for a callbook that cannot answer for the moment.
        res.set_content(json ? "{\"status\":\"UPDATING\"}\n"
                             : "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<callook><status>"
                               "UPDATING</status></callook>\n",
                        json ? kJson : kXml);
        return;
      }
      CallbookEntry e = LookUp(*db, call, TodayYear());
      res.set_content(json ? CallookJson(e) : CallookXml(e), json ? kJson : kXml);
    });
  });

  // A logger whose setting already names xml.php may add it once more.
  server.Get(R"((/xml\.php){1,2})", [this](const httplib::Request& req, httplib::Response& res) {
    const auto now = Clock::now();
    // A request with `u` is a login, even if `u` is empty, and any `id` or `callsign` in it is
    // ignored. The client sends the id it gets back with each later look-up.
    if (req.has_param("u")) {
      std::string id = sessions_.Open(Param(req, "u"), Param(req, "p"), now);
      res.set_content(id.empty() ? HamQthError("Wrong user name or password") : HamQthSession(id),
                      kXml);
      return;
    }
    // The session is checked before the callsign, so without a valid id the answer tells nothing
    // about the call. These errors are XML documents with the normal HTTP status.
    if (!sessions_.Valid(Param(req, "id"), now)) {
      res.set_content(HamQthError("Session does not exist or expired"), kXml);
      return;
    }
    const std::string call = Param(req, "callsign");
    if (!IsCallsignText(call)) {
      res.set_content(HamQthError("Callsign not found"), kXml);
      return;
    }
    WithDatabase([&](samapi::Database* db) {
      if (db == nullptr) return Unavailable(res);
      // The zones are asked for only here; the callook routes and the page leave that argument
      // out.
      res.set_content(HamQthXml(LookUp(*db, call, TodayYear(), /*zones=*/true)), kXml);
    });
  });

  server.Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
    WithDatabase([&](samapi::Database* db) {
      if (db == nullptr) return Unavailable(res);
      SearchPage page = NameSearch(*db, Param(req, "first"), Param(req, "mi"), Param(req, "last"),
                                   Param(req, "ve") == "1", Param(req, "next"), TodayYear());
      // Only a request the search cannot take is a 400. A search that finds nothing is a normal
      // page with an empty list.
      if (!page.error.empty()) {
        res.status = 400;
        res.set_content("samhttpd: " + page.error + "\n", kText);
        return;
      }
      res.set_content(PageJson(page), kJson);
    });
  });

  // The pattern takes any single path segment, so that ZipSearch can refuse "/zip/123" with a
  // message instead of the request ending as an unknown page.
  server.Get(R"(/zip/([^/?]+))", [this](const httplib::Request& req, httplib::Response& res) {
    WithDatabase([&](samapi::Database* db) {
      if (db == nullptr) return Unavailable(res);
      SearchPage page = ZipSearch(*db, req.matches[1], Param(req, "next"), TodayYear());
      if (!page.error.empty()) {
        res.status = 400;
        res.set_content("samhttpd: " + page.error + "\n", kText);
        return;
      }
      res.set_content(PageJson(page), kJson);
    });
  });

  // Page takes the database lock itself, so this handler must not call it inside WithDatabase. The
  // page is sent with the normal status even when no database can be served.
  server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_content(
        Page(Param(req, "call"), Param(req, "first"), Param(req, "mi"), Param(req, "last"),
             Param(req, "ve") == "1", Param(req, "zip"), Param(req, "next")),
        kHtml);
  });
}

}  // namespace calldesk::httpd
