// The reviewed-bundle digest of a large community skill, against sha256sum
// of the same files, and the conversion of a year of weekly device events
// into CalendarEvent JSON.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tamsu/core/env.hpp"
#include "tamsu/desktop/digest_calendar/calendar_event.hpp"
#include "tamsu/desktop/digest_calendar/device_calendar.hpp"
#include "tamsu/desktop/skill_library/bundle_review.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

using tamsu::runtime::skills::SkillBundleFile;

// 128 files of 16 KiB: 2 MiB in all.
std::vector<SkillBundleFile> bundle() {
  std::vector<SkillBundleFile> files;
  for (int i = 0; i < 128; ++i) {
    // Each file is one letter repeated, cycling through the alphabet: file 0 holds only 'a', file
    // 25 'z', and file 26 'a' again, so files 26 apart differ in path but not in content.
    std::string content(16 * 1024, static_cast<char>('a' + i % 26));
    // One file sits at the root and the other 127 under files/, the layout that the sha256sum
    // command's arguments rely on.
    files.push_back({i == 0 ? "SKILL.md" : "files/f" + std::to_string(i) + ".txt", std::move(content)});
  }
  return files;
}

void BM_ReviewedBundleDigest(benchmark::State& state) {
  const auto files = bundle();
  for (auto _ : state) benchmark::DoNotOptimize(tamsu::desktop::skill_library::reviewed_bundle_digest(files));
  // The byte count is written out by hand as 128 * 16 KiB, so it must change together with
  // bundle().
  state.SetBytesProcessed(state.iterations() * 2 * 1024 * 1024);
}
BENCHMARK(BM_ReviewedBundleDigest)->Unit(benchmark::kMillisecond);

// sha256sum over the same 128 files on disk, the program started each time.
void BM_Sha256sumSameFiles(benchmark::State& state) {
  tamsu::testing::TempDir dir("bundle-bench");
  for (const auto& f : bundle()) tamsu::testing::write_text(dir.path() / f.path, f.content);
  const std::string command = "cd '" + dir.path().string() + "' && sha256sum SKILL.md files/* > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
  state.SetBytesProcessed(state.iterations() * 2 * 1024 * 1024);
}
BENCHMARK(BM_Sha256sumSameFiles)->Unit(benchmark::kMillisecond);

// 500 weekly events over a year: 26,000 occurrences, converted and written.
void BM_CalendarEventConversion(benchmark::State& state) {
  // Havana observes daylight saving time, so the year's occurrences fall under two UTC offsets.
  tamsu::core::env::set("TZ", "America/Havana");
  std::vector<tamsu::desktop::digest_calendar::DeviceEvent> occurrences;
  const double year = 1704067200;  // 2024-01-01
  for (int e = 0; e < 500; ++e) {
    for (int week = 0; week < 52; ++week) {
      tamsu::desktop::digest_calendar::DeviceEvent d;
      // Events are staggered by ten minutes: event 499 starts 299,400 seconds, about three and a
      // half days, into each week.
      const double start = year + week * 7 * 86400 + e * 600;
      // The week suffix keeps each occurrence's identifier distinct, while the external identifier
      // is shared by all 52 weeks of an event.
      d.event_identifier = "eds:cal/uid-" + std::to_string(e) + "/" + std::to_string(week);
      d.external_identifier = "uid-" + std::to_string(e);
      d.calendar_id = "cal";
      d.title = "Weekly meeting " + std::to_string(e);
      d.notes = "Agenda for the week";
      d.start = start;
      d.end = start + 3600;
      // Every tenth event is all-day: 50 events, or 2,600 occurrences.
      d.all_day = e % 10 == 0;
      d.last_modified = year;
      d.has_recurrence_rules = true;
      d.occurrence_date = start;
      occurrences.push_back(std::move(d));
    }
  }
  for (auto _ : state) {
    // Built anew in each iteration, so its allocation is timed along with the conversion and the
    // JSON text.
    std::vector<tamsu::desktop::digest_calendar::CalendarEvent> events;
    events.reserve(occurrences.size());
    for (const auto& o : occurrences) events.push_back(tamsu::desktop::digest_calendar::calendar_event_from_device(o));
    benchmark::DoNotOptimize(tamsu::desktop::digest_calendar::to_json_text(events));
  }
  state.counters["occurrences"] = static_cast<double>(occurrences.size());
}
BENCHMARK(BM_CalendarEventConversion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
