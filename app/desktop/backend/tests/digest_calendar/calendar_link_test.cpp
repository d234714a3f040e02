/*
 * Downloads calendar links from a local TLS server and checks which addresses, responses and
 * delays are accepted. Each test registers a response with serve, then calls fetch, which passes
 * the fixture's options to fetch_calendar_link. The server's request count shows whether a refused
 * address ever caused traffic.
 */
#include "tamsu/desktop/digest_calendar/calendar_link.hpp"

#include <gtest/gtest.h>

#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/fake_tls_server.hpp"

namespace tamsu::desktop::digest_calendar {
namespace {

using tamsu::testing::error_of;
using tamsu::testing::RecordedRequest;
using tamsu::testing::TlsResponse;

class CalendarLink : public ::testing::Test {
 protected:
  void serve(TlsResponse response) {
    // The response is captured by value because the handler runs after serve has returned and its
    // parameter is gone.
    server.on("/cal.ics", [response](const RecordedRequest&) { return response; });
  }
  std::string fetch(const std::string& link) { return fetch_calendar_link(link, options); }
  tamsu::testing::FakeTlsServer server{{"calendar.test"}};
  // Must stay declared after server: members are initialised in declaration order, and ca_file()
  // is called on it here.
  CalendarLinkOptions options{std::chrono::seconds(15), server.ca_file()};
};

TEST_F(CalendarLink, AddressRulesBeforeAnyRequest) {
  // The byte order mark is expected back unchanged. Its literal is split from the text because the
  // B and E of BEGIN are hex digits and would be absorbed into the \xBF escape.
  serve(TlsResponse::bytes(200,
                           "\xEF\xBB\xBF"
                           "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
  const std::string https = server.url("/cal.ics");
  const std::string webcal = "webcal://" + https.substr(8);
  EXPECT_EQ(fetch("  " + webcal),
            "\xEF\xBB\xBF"
            "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(server.request_count(), 1u);
  const std::string credentials = "Use an HTTPS calendar link without embedded login credentials.";
  struct Case {
    std::string link, error;
  } cases[] = {
      {"WEBCAL://" + https.substr(8), credentials},     {"http://" + https.substr(8), credentials},
      {"https://user@" + https.substr(8), credentials}, {"https://:pw@" + https.substr(8), credentials},
      {"not a link", "Enter a valid calendar link."},   {"https://", "Enter a valid calendar link."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { fetch(c.link); }), c.error) << c.link;
  // Still 1 from the successful fetch, so the refused links were stopped before contacting the
  // server.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(CalendarLink, StatusLengthAndText) {
  const std::string url = server.url("/cal.ics");
  // Exactly at the limit, so appending one byte makes the smallest body that must fail.
  const std::string mb(kMaxCalendarBytes, 'x');
  struct Case {
    const char* name;
    TlsResponse response;
    std::string error;
  } cases[] = {
      {"redirect", TlsResponse::bytes(301, "", {{"Location", "https://example.com/"}}),
       "This link is unavailable or redirects to another page. Use the final ICS link or choose the file."},
      {"missing", TlsResponse::bytes(404, "no"),
       "This link is unavailable or redirects to another page. Use the final ICS link or choose the file."},
      {"declared too long", TlsResponse::bytes(200, mb + "x"), "Choose a calendar smaller than 1 MB."},
      {"received too long",
       [&] {
         // A chunked response declares no total length, so the excess shows up only while the body
         // is being received: a full-limit chunk, then one more byte.
         TlsResponse r;
         r.chunked = true;
         r.body = {{mb, {}}, {"x", {}}};
         return r;
       }(),
       "Choose a calendar smaller than 1 MB."},
      {"latin-1", TlsResponse::bytes(200, "SUMMARY:Caf\xE9\r\n"), "The calendar is not UTF-8 text."},
  };
  for (const auto& c : cases) {
    // Every case reuses the same path, so this relies on a new registration replacing the previous
    // one.
    serve(c.response);
    EXPECT_EQ(error_of([&] { fetch(url); }), c.error) << c.name;
  }
  // The limit is inclusive: a body of exactly kMaxCalendarBytes is returned whole.
  serve(TlsResponse::bytes(200, mb));
  EXPECT_EQ(fetch(url).size(), kMaxCalendarBytes);
}

TEST_F(CalendarLink, ASlowBodyRunsOutOfTime) {
  TlsResponse slow;
  slow.chunked = true;
  slow.body = {{"BEGIN:", {}}, {"VCALENDAR", std::chrono::milliseconds(900)}};
  serve(slow);
  // Has to stay well below the 900 ms attached to the second chunk, so that time runs out after
  // the response has begun. The limit therefore covers reading the body as well as connecting.
  options.limit = std::chrono::milliseconds(300);
  EXPECT_EQ(error_of([&] { fetch(server.url("/cal.ics")); }), "Calendar download was interrupted.");
  // With the server stopped the request fails before any response, which gives a different message
  // from an interrupted body.
  server.stop();
  EXPECT_EQ(error_of([&] { fetch(server.url("/cal.ics")); }),
            "Could not download the calendar. Choose its ICS file instead.");
}

}  // namespace
}  // namespace tamsu::desktop::digest_calendar
