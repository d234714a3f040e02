/*
 * Checks that the preview function answers null without delay, both on the main thread and on a
 * worker, where it goes on to look at the URL.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tamsu/native/native.h"

namespace {

TEST(NativeLinkPreviewTest, AnswersNullAtOnceOnEveryThread) {
  // The test's own thread is the process's main thread.
  EXPECT_EQ(tamsu_fetch_link_preview("https://example.test/"), nullptr);
  auto started = std::chrono::steady_clock::now();
  std::thread worker([] {
    for (const char* url : {"https://example.test/page", "http://example.test/", "not a url", ""}) {
      char* result = tamsu_fetch_link_preview(url);
      EXPECT_EQ(result, nullptr) << url;
      tamsu_free_link_preview_result(result);
    }
    EXPECT_EQ(tamsu_fetch_link_preview(nullptr), nullptr);
  });
  worker.join();
  // The bound is generous for five calls, yet would catch one that waited on the network.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
