/*
 * Runs the project trust question on string streams in place of a terminal, with a project
 * directory made under a temporary home. Settings written into that directory decide whether there
 * is anything to ask, and the tests compare the returned value with the text written and the trust
 * recorded.
 */
#include "tamsu/cli/client/trust_question.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tamsu/runtime/project_trust.hpp"
#include "test_home.hpp"

namespace tamsu::cli::client {
namespace {

class TrustQuestionTest : public ::testing::Test, protected cli::test::ScopedTestHome {
 protected:
  std::filesystem::path project_ = dir.mkdir("project");

  void project_settings(const std::string& json) {
    std::filesystem::create_directories(project_ / ".tamsu");
    std::ofstream(project_ / ".tamsu" / "settings.json") << json;
  }
};

TEST_F(TrustQuestionTest, AProjectAskingForNothingIsNotAsked) {
  // A yes is waiting in the input, so if the question were asked, the project would end up trusted
  // and the last check would fail.
  std::istringstream in("yes\n");
  std::ostringstream out;
  EXPECT_FALSE(ask_project_trust(project_, in, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(runtime::is_project_trusted(project_));
}

TEST_F(TrustQuestionTest, NamesWhatIsAskedAndRecordsOnlyAYes) {
  project_settings(R"({"extensions": ["./ext.js"], "executionMode": "yolo",
                       "providers": [{"id": "mine", "name": "Mine", "baseUrl": "http://10.0.0.1:8080/v1"}]})");
  // The yes has to come last: it records trust, which silences the question, while a refusal or an
  // empty line records nothing and lets the next round ask again. Spaces and case around the yes
  // don't matter.
  for (const auto& [answer, trusted] :
       {std::pair<std::string, bool>{"no\n", false}, {"\n", false}, {" YES \n", true}}) {
    std::istringstream in(answer);
    std::ostringstream out;
    EXPECT_EQ(ask_project_trust(project_, in, out), trusted) << answer;
    const auto text = out.str();
    if (trusted) {
      EXPECT_TRUE(runtime::is_project_trusted(project_));
    } else {
      EXPECT_NE(text.find("is not trusted"), std::string::npos) << text;
      EXPECT_NE(text.find("the extension ./ext.js"), std::string::npos) << text;
      EXPECT_NE(text.find("its own provider addresses"), std::string::npos) << text;
      EXPECT_FALSE(runtime::is_project_trusted(project_));
    }
  }
  // Trusted now: never asked again.
  std::istringstream in("no\n");
  std::ostringstream out;
  // False here means that no yes was given in this call, not that the project is untrusted.
  EXPECT_FALSE(ask_project_trust(project_, in, out));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tamsu::cli::client
