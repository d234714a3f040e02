#pragma once
// Evolution Data Server for a test program: the source registry and the
// calendar factory of the evolution-data-server package, started once on the
// private session bus with data, config and cache folders of their own, and a
// fresh local calendar source per test.

#include <string>

namespace tamsu::desktop::digest_calendar::test {

// Starts the services on first use; false when they did not come up.
bool start_eds();

// A new enabled local calendar named `title`; its source uid.
std::string add_local_calendar(const std::string& title);

// A new enabled web calendar named `title` that reads the iCalendar file at
// `url` (a read-only source); its source uid.
std::string add_web_calendar(const std::string& title, const std::string& url);

// Removes the calendar source `source_uid`, so that later tests on the same services do not see it.
void remove_calendar(const std::string& source_uid);

// Stores `ical` (one VEVENT) in the calendar `source_uid`; its UID.
std::string add_event(const std::string& source_uid, const std::string& ical);

// Gives the event `uid` of the calendar `source_uid` a new summary, as another calendar program would.
void rename_event(const std::string& source_uid, const std::string& uid, const std::string& summary);

}  // namespace tamsu::desktop::digest_calendar::test
