// Updates in the real window: the program runs from an install folder, the
// rail's indicator finds a release on a release service on 127.0.0.1 whose
// packages are signed at test time, refuses the bad ones with the files as
// they were, installs the good one and relaunches into it.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/updater/release.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "updater/release_fixture.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

using tamsu::testing::FakeHttpServer;
using tamsu::testing::FakeResponse;
using updater::fixture::contents_of;
using updater::fixture::KeyPair;

TEST(UpdatesEndToEnd, AnUpdateIsFoundBadPackagesAreRefusedAndTheGoodOneRelaunches) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=acct_e2eupdate01"));
  testing::TempDir work("desktop-update");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", (work / "app-data").string());
  const KeyPair key(work / "keys");

  // The new version is a program that says how it was started.
  const auto marker = work / "started";
  const std::string package = updater::fixture::package_of("#!/bin/sh\necho \"new $*\" > '" + marker.string() + "'\n");
  tamsu::testing::write_text(work / "package.tar", package);
  const std::string signature = key.sign(work / "package.tar", "0.0.3-beta.1");
  // The release service answers every check alike; the packages come from a
  // server of their own, one answer per download.
  FakeHttpServer releases;
  FakeHttpServer packages;
  releases.set_fallback(
      FakeResponse::json(200, json{{"version", "0.0.3-beta.1"},
                                   {"notes", "## Fixes\n- Steadier updates."},
                                   {"platforms",
                                    {{"linux-" + std::string(updater::processor_architecture()),
                                      {{"url", packages.url("/Tamsu_0.0.3-beta.1.tar")}, {"signature", signature}}}}}}
                                  .dump()));
  std::string tampered = package;
  tampered[tampered.size() / 3] ^= 1;
  FakeResponse cut_short = FakeResponse::text(200, package.substr(0, 2000));
  cut_short.ending = tamsu::testing::Ending::CloseMidBody;
  cut_short.declared_length = package.size();
  packages.enqueue(FakeResponse::text(200, tampered));
  packages.enqueue(cut_short);
  packages.enqueue(FakeResponse::text(200, package));

  DesktopSession session(
      TAMSU_DESKTOP_E2E_BIN,
      {{"TAMSU_CLOUD_API_BASE", kCloud},
       {"TAMSU_EDITION", "cloud"},
       {"TAMSU_E2E_RELEASE_ENDPOINT", releases.url("/updates/desktop/{{target}}/{{arch}}/{{current_version}}")},
       {"TAMSU_E2E_RELEASE_PUBKEY", key.public_key}},
      "install/tamsu-desktop");
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  const auto install = session.program().parent_path();
  tamsu::testing::write_text(install / "binaries/tamsu", "#!/bin/sh\n");
  std::filesystem::permissions(install / "binaries/tamsu", std::filesystem::perms(0755));
  const auto before = contents_of(install);
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "update@example.test"));

  // The rail shows the release; its popover installs it.
  EXPECT_EQ(flow.when("q('.tamsu-update-button[data-update-status=available]')",
                      "window.__updateEvents = []; window.__TAMSU__.listen('tamsu://update-download', (e) => { "
                      "window.__updateEvents.push(e.payload); window.__onUpdateEvent?.(); }); "
                      "q('.tamsu-update-button').click(); done(q('.tamsu-update-button').title);"),
            json("Tamsu 0.0.3-beta.1 is ready — open update options"));
  EXPECT_EQ(releases.requests().at(0).path,
            "/updates/desktop/linux/" + std::string(updater::processor_architecture()) + "/0.0.2-beta.3");
  ASSERT_TRUE(flow.click("button[aria-label='Update Tamsu now']"));

  // A package that does not verify, then one cut short: each is refused and
  // the install stays as it was; Retry downloads again.
  const std::string failed =
      "q('.tamsu-update-button[data-update-status=failed]') && q('.tamsu-update-popover .tamsu-note')";
  const std::string shown =
      "done({title: q('.tamsu-update-popover h3').textContent, "
      "note: q('.tamsu-update-popover .tamsu-note').textContent});";
  EXPECT_EQ(
      flow.when(failed, shown),
      json({{"title", "Update failed"}, {"note", "The update's signature does not verify, so it was not installed."}}));
  EXPECT_EQ(contents_of(install), before);
  ASSERT_TRUE(flow.when(failed,
                        "[...document.querySelectorAll('.tamsu-update-actions button')]"
                        ".find((b) => b.textContent === 'Retry').click(); done(true);") == json(true));
  EXPECT_EQ(
      flow.when("q('.tamsu-update-popover .tamsu-note')?.textContent === 'The update download was cut short.'", shown),
      json({{"title", "Update failed"}, {"note", "The update download was cut short."}}));
  EXPECT_EQ(contents_of(install), before);

  // The good package: its download is reported, it is swapped in, and the
  // relaunch starts the new version from the path recorded at start-up. The
  // events are answered from the listener the moment the download finishes:
  // the relaunch ends this page soon after, and a reply still waiting on a
  // timer then never arrives.
  const json events =
      flow.when(failed,
                "const e = window.__updateEvents; const settle = () => { if (e.length && e[e.length - 1].event === "
                "'Finished' && e.filter((x) => x.event === 'Started').length === 3) { window.__onUpdateEvent = null; "
                "done(e.slice(e.findLastIndex((x) => x.event === 'Started'))); } }; window.__onUpdateEvent = settle; "
                "setTimeout(() => { window.__onUpdateEvent = null; done(e); }, 15000); "
                "[...document.querySelectorAll('.tamsu-update-actions button')].find((b) => b.textContent === "
                "'Retry').click();");
  ASSERT_TRUE(events.is_array() && events.size() >= 3) << events.dump();
  EXPECT_EQ(events.front()["data"]["contentLength"], package.size());
  std::size_t received = 0;
  for (const auto& e : events) {
    if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, package.size());
  for (int i = 0; i < 500 && tamsu::testing::read_text(marker).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tamsu::testing::read_text(marker), "new --tamsu-update-relaunch\n");
  EXPECT_EQ(tamsu::testing::read_text(install / "binaries/tamsu"), "#!/bin/sh\necho tamsu\n");
  for (const auto& name : tamsu::testing::names_in(install.parent_path()))
    EXPECT_FALSE(name.starts_with(".install.update-")) << name << " was left behind";
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
