// Print mode and start-up, through the real program against the fake server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "program_harness.hpp"
#include "program_path.hpp"
#include "tamsu/testing/process_state.hpp"
#include "tamsu/testing/pty_harness.hpp"

namespace tamsu::cli::program::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A file that does not exist reads as an empty string, which the polling loops further down rely
// on while they wait for a file to appear.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The texts of the "user" messages of a chat-completions request.
std::vector<std::string> request_user_texts(const nlohmann::json& body) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"]) {
    if (m["role"] != "user") continue;
    // The content is either a plain string or a list of typed parts; of the parts only the text
    // ones are taken, so an attached image does not show up here.
    if (m["content"].is_string())
      out.push_back(m["content"]);
    else
      for (const auto& part : m["content"]) {
        if (part.value("type", "") == "text") out.push_back(part["text"]);
      }
  }
  return out;
}

// Returns the first system message, which may carry the role "developer" instead. Content given as
// parts comes back as JSON text, good enough for substring checks but with line breaks escaped.
// Without such a message the result is empty.
std::string system_text(const nlohmann::json& body) {
  for (const auto& m : body["messages"]) {
    if (m["role"] == "system" || m["role"] == "developer") {
      return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
  }
  return "";
}

// With no provider set up the run must stop before any conversation leaves the machine, with the
// reason on standard error.
TEST(PrintMode, WithoutAnyProviderItFailsWithTheCredentialSentenceAndSendsNothing) {
  ProgramHarness h;
  RunResult r = h.run({"-p", "hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: No OpenAI credentials are available. Add OPENAI_API_KEY or sign in with "
                               "ChatGPT account access.\n"));
  // The harness's server was never named to the program, so this only shows that nothing reached
  // it by default.
  EXPECT_EQ(h.server.request_count(), 0u);
}

TEST(PrintMode, EachWordIsOneTurnInOneStoredSessionAndOnlyTheLastAnswerIsPrinted) {
  ProgramHarness h;
  h.use_local_provider();
  // Answers are queued before the run and handed out one per request, so their order is the order
  // of the turns.
  h.server.enqueue(text_answer("first answer"));
  h.server.enqueue(text_answer("second answer"));
  RunResult r = h.run({"-p", "one", "two"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "second answer\n");
  // An ASSERT, because the request bodies are indexed below.
  ASSERT_EQ(h.server.request_count(), 2u);
  EXPECT_EQ(h.server.requests()[0].path, "/v1/chat/completions");
  // The second turn sees the first one's conversation.
  EXPECT_THAT(request_user_texts(h.request_body(1)), ElementsAre("one", "two"));
  auto rows = h.sessions();
  ASSERT_EQ(rows.size(), 1u);
  // The store holds the resolved path, so the expected one is made canonical too; a temporary
  // folder may lie behind a symbolic link.
  EXPECT_EQ(rows[0].cwd, std::filesystem::canonical(h.work).string());
  EXPECT_THAT(h.user_texts(rows[0].session_id), ElementsAre("one", "two"));
  // The local model's lock is kept in the runtime folder the program is given.
  EXPECT_TRUE(std::filesystem::is_directory(h.runtime / "tamsu-local-inference-locks"));

  // --continue goes on in that session; without it a new one starts.
  h.server.enqueue(text_answer("third"));
  r = h.run({"-p", "-c", "three"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "third\n");
  // Still one row: -c added its turn to the session instead of opening another.
  EXPECT_EQ(h.sessions().size(), 1u);
  EXPECT_THAT(h.user_texts(rows[0].session_id), ElementsAre("one", "two", "three"));
  h.server.enqueue(text_answer("fresh"));
  ASSERT_EQ(h.run({"-p", "four"}).status, 0);
  EXPECT_EQ(h.sessions().size(), 2u);
}

// A session can be named by the start of its id, but only among the sessions of the current
// working folder.
TEST(PrintMode, ASessionChosenByItsIdPrefixGoesOnAndAnotherFoldersIsNotFound) {
  ProgramHarness h;
  h.use_local_provider();
  h.server.enqueue(text_answer("first"));
  ASSERT_EQ(h.run({"-p", "one"}).status, 0);
  const std::string id = h.sessions().at(0).session_id;

  h.server.enqueue(text_answer("second"));
  // Eight characters are enough here, as the store holds a single session.
  RunResult r = h.run({"-p", "--session", id.substr(0, 8), "two"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "second\n");
  EXPECT_THAT(request_user_texts(h.request_body(1)), ElementsAre("one", "two"));
  auto rows = h.sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cwd, std::filesystem::canonical(h.work).string());
  EXPECT_THAT(h.user_texts(id), ElementsAre("one", "two"));

  {
    // The inner block closes this connection before the program opens the same database.
    auto conn = session::open_db(h.store / "sessions.db");
    session::create_session_with_id(conn, "elsewhere-1", "/elsewhere");
  }
  // "elsewhere" is a true prefix of "elsewhere-1", so the refusal comes from the folder and not
  // from the id.
  r = h.run({"-p", "--session", "elsewhere", "three"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: No session matching 'elsewhere'\n"));
  EXPECT_EQ(h.server.request_count(), 2u);
  // The first session and the one inserted by hand; the refused run has added none.
  EXPECT_EQ(h.sessions().size(), 2u);
}

TEST(PrintMode, AnEarlierFailedTurnFailsTheRunButLaterTurnsStillRun) {
  ProgramHarness h;
  h.use_local_provider();
  // The failure arrives as an error event inside the answer's stream, not as an HTTP error status.
  h.server.enqueue(sse(sse_error("the model is overloaded")));
  h.server.enqueue(text_answer("recovered"));
  RunResult r = h.run({"-p", "one", "two"});
  // The status covers the whole run: a good last turn does not hide the failed first one, though
  // its answer is still printed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "recovered\n");
  EXPECT_THAT(r.err, HasSubstr("Error: "));
  EXPECT_THAT(r.err, HasSubstr("overloaded"));
  // One request per turn, so the failed turn was not tried again.
  EXPECT_EQ(h.server.request_count(), 2u);

  // A failing last turn: its error after "Error: ", no answer printed.
  h.server.enqueue(sse(sse_error("quota exhausted")));
  r = h.run({"-p", "again"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: "));
  EXPECT_THAT(r.err, HasSubstr("quota exhausted"));
}

// Without a store there is nothing to continue, so --no-session together with a choice of session
// is refused instead of one of the two being ignored.
TEST(PrintMode, NoSessionKeepsTheConversationOutOfTheStoreAndRefusesAChosenSession) {
  ProgramHarness h;
  h.use_local_provider();
  h.server.enqueue(text_answer("a"));
  h.server.enqueue(text_answer("b"));
  RunResult r = h.run({"-p", "--no-session", "one", "two"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "b\n");
  // The in-memory conversation still carries the first turn into the second.
  EXPECT_THAT(request_user_texts(h.request_body(1)), ElementsAre("one", "two"));
  // The store must not even hold an empty session row.
  EXPECT_THAT(h.sessions(), IsEmpty());

  for (std::vector<std::string> args : {std::vector<std::string>{"-p", "--no-session", "-c", "x"},
                                        std::vector<std::string>{"-p", "--no-session", "--session", "abc", "x"}}) {
    r = h.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: --no-session cannot be combined with --session or --continue"));
  }
  // Still the two requests of the first run: both refusals came before any turn.
  EXPECT_EQ(h.server.request_count(), 2u);
}

TEST(PrintMode, TheApiKeyIsSentButNeverShownOrStored) {
  ProgramHarness h;
  h.use_local_provider();
  // A distinctive string, so that finding it anywhere in the output or the store can only mean the
  // key leaked.
  const std::string key = "sk-test-very-secret-4242";
  // The server rejects the key, which takes the run down the error path, where a message could
  // easily quote the request.
  h.server.enqueue(testing::FakeResponse::json(401, R"({"error":{"message":"invalid key"}})"));
  // --verbose is part of the check: the more is written to standard error, the more places the key
  // could turn up in.
  RunResult r = h.run({"-p", "--verbose", "--api-key", key, "hi"});
  EXPECT_EQ(r.status, 1);
  // At least one, not exactly one: the test does not depend on how often a rejected request is
  // tried. The guard is needed for the index below.
  ASSERT_GE(h.server.request_count(), 1u);
  EXPECT_EQ(h.server.requests()[0].header("authorization"), "Bearer " + key);
  EXPECT_THAT(r.err, Not(HasSubstr(key)));
  EXPECT_THAT(r.out, Not(HasSubstr(key)));
  // Walks the whole store, searching raw bytes, so the database and its side files are covered
  // along with plain text files.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(h.store)) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(file_bytes(entry.path()), Not(HasSubstr(key))) << entry.path();
    }
  }
}

// A provider id nobody configured has no address: its conversation would go
// to a public service. The proxy every public request would pass through
// must see no connection.
TEST(PrintMode, AnUnknownProviderFailsBeforeAnyRequestAndNamesTheKnownOnes) {
  ProgramHarness h;
  testing::FakeHttpServer proxy;
  // Both spellings are set because programs differ in which one they read.
  h.extra_env = {"https_proxy=" + proxy.base_url(), "HTTPS_PROXY=" + proxy.base_url(), "all_proxy=" + proxy.base_url()};
  struct Case {
    std::vector<std::string> args;
    nlohmann::json settings;
    std::string id;
  };
  // The settings define "my-lama" but the default asks for "my-llama": a misspelt name must be an
  // error and not fall through to some public provider.
  const nlohmann::json typo = {{"default_provider", "my-llama"},
                               {"default_model", "m1"},
                               {"providers", {{{"name", "my-lama"}, {"base_url", h.server.base_url() + "/v1"}}}}};
  // The unknown id can come from --provider, from the part of --model before the slash, or from
  // the settings; all three must end in the same message.
  for (const Case& c : {Case{{"--provider", "nosuch", "-p", "hi"}, nlohmann::json::object(), "nosuch"},
                        Case{{"--model", "nosuch/x", "-p", "hi"}, nlohmann::json::object(), "nosuch"},
                        Case{{"-p", "hi"}, typo, "my-llama"}}) {
    // Written anew for each case, so the settings of one case do not reach the next.
    h.write_settings(c.settings);
    RunResult r = h.run(c.args);
    EXPECT_EQ(r.status, 1) << c.id;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Error: Unknown provider \"" + c.id +
                                 "\". Known providers: anthropic, openai-codex, github-copilot, openai, lm-studio, "
                                 "ollama, google, groq, xai, openrouter"));
  }
  // The misspelt settings of the last case are still in place, so the list of known names must now
  // end with the configured one.
  EXPECT_THAT(h.run({"-p", "hi"}).err, HasSubstr(", my-lama."));
  EXPECT_EQ(proxy.connections_accepted(), 0u);
  EXPECT_EQ(h.server.request_count(), 0u);
}

// The libraries the dynamic loader mapped into one run, from its own report.
std::string loaded_libraries(ProgramHarness& h, std::vector<std::string> args, std::vector<std::string> env = {}) {
  // The loader appends the process id to this name, giving one report for each process, such as
  // loader.1234.
  const auto report = h.dir.path() / "loader";
  // Replaces whatever extra environment the harness had; the loader's settings are then added to
  // it.
  h.extra_env = std::move(env);
  h.extra_env.push_back("LD_DEBUG=files");
  h.extra_env.push_back("LD_DEBUG_OUTPUT=" + report.string());
  RunResult r = h.run(std::move(args));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(h.dir.path())) {
    if (entry.path().filename().string().starts_with("loader.")) {
      // Collects the reports of all processes of the run and deletes them, so a second call does
      // not read the first one's libraries again.
      all += file_bytes(entry.path());
      std::filesystem::remove(entry.path());
    }
  }
  return all;
}

TEST(PrintMode, ATurnWithALocalPlainHttpServerLoadsNeitherLibcurlNorTls) {
  ProgramHarness h;
  h.use_local_provider();
  h.server.enqueue(text_answer("straight there"));
  std::string direct = loaded_libraries(h, {"-p", "hi"});
  // Proves the report has content; without it the checks for absent libraries would also pass on
  // an empty text.
  EXPECT_THAT(direct, HasSubstr("libc.so.6")) << "the loader's report was read";
  EXPECT_THAT(direct, Not(HasSubstr("libcurl")));
  EXPECT_THAT(direct, Not(HasSubstr("libssl")));
  // Its digests are computed without OpenSSL, which is not even mapped.
  EXPECT_THAT(direct, Not(HasSubstr("libcrypto")));
  ASSERT_EQ(h.server.request_count(), 1u);
  // A direct request carries only the path, while a request through a proxy carries the absolute
  // URL, as the second half shows.
  EXPECT_EQ(h.server.requests()[0].target, "/v1/chat/completions");

  // Through a proxy the turn is libcurl's: the fake server plays the proxy and
  // sees the absolute URL of a model server that does not exist.
  h.use_local_provider({{"providers", {{{"name", "local"}, {"base_url", "http://models.invalid/v1"}}}}});
  h.server.enqueue(text_answer("via the proxy"));
  std::string proxied = loaded_libraries(h, {"-p", "hi"}, {"http_proxy=" + h.server.base_url()});
  // The counterpart to the first half: it shows that libcurl does appear in the report when it is
  // loaded, so its absence there means something.
  EXPECT_THAT(proxied, HasSubstr("libcurl"));
  ASSERT_EQ(h.server.request_count(), 2u);
  // The host name cannot be resolved, so the request can have arrived only because the proxy was
  // used.
  EXPECT_EQ(h.server.requests()[1].target, "http://models.invalid/v1/chat/completions");
}

TEST(PrintMode, PromptsFromStandardInputAndAfterTheOptionsEnd) {
  ProgramHarness h;
  h.use_local_provider();
  h.server.enqueue(text_answer("ok"));
  // The whole input is one prompt, not one per line. The final line feed is removed and the inner
  // one kept.
  RunResult r = h.run({"-p"}, std::string("line one\nline two\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(request_user_texts(h.request_body(0)), ElementsAre("line one\nline two"));

  // Prompt words win over standard input; "--" lets a prompt begin with a dash.
  h.server.enqueue(text_answer("ok"));
  r = h.run({"-p", "--", "-x"}, std::string("ignored"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(request_user_texts(h.request_body(1)), ElementsAre("-x"));

  // Blank input is no prompt: no turn, nothing printed.
  r = h.run({"-p"}, std::string("  \n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The blank run added no request to the two before it.
  EXPECT_EQ(h.server.request_count(), 2u);
}

TEST(PrintMode, SystemPromptFromAFileTemplateOrAppendedText) {
  ProgramHarness h;
  h.use_local_provider();
  // The project's rules are added to a prompt given with --system-prompt but, as the second run
  // shows, not to a template.
  h.dir.write("work/AGENTS.md", "Project rule: be brief.");
  h.dir.write("work/prompt.txt", "You are a file prompt.");
  h.dir.write("store/system-prompts/reviewer.md", "---\n\n# Reviewer of code\nYou review.");

  h.server.enqueue(text_answer("ok"));
  // The @ makes the value a file name, here one in the working folder.
  ASSERT_EQ(h.run({"-p", "--system-prompt", "@prompt.txt", "q"}).status, 0);
  EXPECT_THAT(system_text(h.request_body(0)), HasSubstr("You are a file prompt."));
  EXPECT_THAT(system_text(h.request_body(0)), HasSubstr("Project rule: be brief."));

  h.server.enqueue(text_answer("ok"));
  ASSERT_EQ(
      h.run({"-p", "-t", "reviewer", "--system-prompt", "ignored", "--append-system-prompt", "Extra.", "q"}).status, 0);
  // The template takes precedence over --system-prompt, while --append-system-prompt is still
  // added to it.
  const std::string templated = system_text(h.request_body(1));
  EXPECT_THAT(templated, HasSubstr("You review."));
  EXPECT_THAT(templated, HasSubstr("Extra."));
  EXPECT_THAT(templated, Not(HasSubstr("ignored")));
  EXPECT_THAT(templated, Not(HasSubstr("Project rule")));

  // A prompt file that cannot be read stops the run; the value is not used as literal text
  // instead.
  RunResult r = h.run({"-p", "--system-prompt", "@missing.txt", "q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: could not read system prompt file 'missing.txt': No such file or directory\n"));

  r = h.run({"-p", "-t", "nosuch", "q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: system prompt template 'nosuch' not found under "));
  // The error lists what could have been named, in the same short form the user would pass to -t.
  EXPECT_THAT(r.err, HasSubstr("Available templates (tamsu --list-templates):\n  reviewer\n"));
  // Both failing runs stopped before a turn.
  EXPECT_EQ(h.server.request_count(), 2u);
}

TEST(StartUp, ListingsVersionAndTheWorkingDirectory) {
  ProgramHarness h;
  RunResult r = h.run({"--list-templates"});
  EXPECT_EQ(r.status, 0);
  // A missing folder is not an error for a listing: the status stays 0 and the text says where
  // templates belong.
  EXPECT_EQ(r.out, "No templates directory. Create templates at:\n  " + (h.store / "system-prompts").string() + "/\n");

  // The listing takes its description from the first line with content: the dashes and the blank
  // line are passed over and the heading's "# " is removed.
  h.dir.write("store/system-prompts/reviewer.md", "---\n\n# Reviewer of code\nYou review.");
  // 80 characters are too long for the description column, which is cut to 57 of them plus "...",
  // 60 in all.
  h.dir.write("store/system-prompts/long.md", std::string(80, 'a'));
  // With both listings asked for, only the templates are shown. They come sorted by name, not in
  // the order they were written.
  r = h.run({"--list-templates", "--list-models"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "  long                 " + std::string(57, 'a') + "...\n  reviewer             Reviewer of code\n");

  r = h.run({"--list-models", "NO-SUCH-MODEL-ANYWHERE"});
  EXPECT_EQ(r.status, 0);
  // A search without a match still prints the header and succeeds.
  EXPECT_EQ(r.out, "provider       model                                 context  max-out  thinking images\n");

  r = h.run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "tamsu 0.0.18\n");

  r = h.run({"-C", (h.dir.path() / "missing").string(), "-p", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: "));

  r = h.run({"-p", "-p"});
  // Status 2 marks a command line that does not parse; failures after parsing, like the missing
  // folder above, give 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("cannot be used multiple times"));
}

// On a terminal the answer shows its control characters, so it can neither
// write the clipboard nor draw over itself; into a pipe its bytes go unchanged.
TEST(PrintMode, AnAnswerShowsItsControlsOnATerminalAndStaysExactInAPipe) {
  ProgramHarness h;
  h.use_local_provider();
  // Mixes a carriage return, escape sequences, a control character from the C1 range (two bytes in
  // UTF-8), a line feed and a tab. The literal is split after \x9b because a hex escape takes as
  // many digits as follow, and the "2" would become part of it.
  const std::string answer =
      "one\r\x1b]52;c;SGVsbG8=\x07\x1b[2J\x1b]0;x\x07 \xc2\x9b"
      "2J two\n\tthree";
  h.server.enqueue(text_answer(answer));
  RunResult piped = h.run({"-p", "hello"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Byte for byte the answer, plus the one line feed print mode adds.
  EXPECT_EQ(piped.out, answer + "\n");

  h.server.enqueue(text_answer(answer));
  testing::PtyOptions options;
  // This run bypasses the harness, so the working folder, the home, the store and the proxy
  // exception have to be passed by hand.
  options.argv = {::tamsu::cli::tamsu_program_path(), "--cwd", h.work.string(), "-p", "hello"};
  options.env = {{"HOME", h.home.string()},
                 {"TAMSU_STORAGE_ROOT", h.store.string()},
                 {"NO_PROXY", "127.0.0.1"},
                 {"LANG", "C.UTF-8"}};
  testing::PtyProcess tty(options);
  // wait_exit gives the raw wait status; 0 stands for a normal exit with status 0.
  ASSERT_EQ(tty.wait_exit(), 0) << tty.output();
  // The terminal turns each line feed into CR LF.
  EXPECT_NE(tty.output().find("one\\r\\x1b]52;c;SGVsbG8=\\x07\\x1b[2J\\x1b]0;x\\x07 \\x9b2J two\r\n\tthree\r\n"),
            std::string::npos)
      << tty.output();
  // Not one raw escape byte may reach the terminal from any part of the output, not just from the
  // answer.
  EXPECT_EQ(tty.output().find('\x1b'), std::string::npos) << tty.output();
  EXPECT_EQ(h.server.request_count(), 2u);
}

// The final "Error: " line carries outside text (a name from the command
// line, a folder's path): on a terminal it shows its controls, so it can
// neither clear the screen nor write the clipboard; into a pipe its bytes go
// unchanged.
TEST(PrintMode, TheFinalErrorLineShowsItsControlsOnATerminalAndStaysExactInAPipe) {
  // The same arguments run twice, once with pipes and once on a terminal, and differ only in how
  // the control characters are shown.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string raw;      // what a pipe gets after "Error: "
    std::string visible;  // what the terminal shows after "Error: "
  };
  // One text comes from an option's value, the other from a path in a system error: both reach the
  // final line by different routes.
  const std::vector<Case> cases = {
      {"an unknown session",
       {"-p", "--session", "ab\x1b]52;c;SGVsbG8=\x07", "hello"},
       "No session matching 'ab\x1b]52;c;SGVsbG8=\x07'",
       "No session matching 'ab\\x1b]52;c;SGVsbG8=\\x07'"},
      {"a missing folder",
       {"-p", "-C", "/nonexistent\x1b[2J\r", "hello"},
       "could not change to '/nonexistent\x1b[2J\r': No such file or directory",
       "could not change to '/nonexistent\\x1b[2J\\r': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so the request count at the end belongs to this case alone.
    ProgramHarness h;
    h.use_local_provider();
    RunResult piped = h.run(c.args);
    ASSERT_EQ(piped.status, 1);
    EXPECT_THAT(piped.err, HasSubstr("Error: " + c.raw + "\n"));

    testing::PtyOptions options;
    options.argv = {::tamsu::cli::tamsu_program_path()};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.env = {{"HOME", h.home.string()},
                   {"TAMSU_STORAGE_ROOT", h.store.string()},
                   {"NO_PROXY", "127.0.0.1"},
                   {"LANG", "C.UTF-8"}};
    testing::PtyProcess tty(options);
    const std::optional<int> status = tty.wait_exit();
    // The status is empty if no exit was seen, so it is tested first; after that the raw wait
    // status is decoded, and a death by signal does not count as status 1.
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << tty.output();
    // The terminal turns the line feed into CR LF.
    EXPECT_THAT(tty.output(), HasSubstr("Error: " + c.visible + "\r\n"));
    EXPECT_EQ(tty.output().find('\x1b'), std::string::npos) << tty.output();
    // Both cases fail during start-up, before a turn could be sent.
    EXPECT_EQ(h.server.request_count(), 0u);
  }
}

}  // namespace
}  // namespace tamsu::cli::program::test

namespace tamsu::cli::program::test {
namespace {

// The model list of a configured server comes from the server itself, asked once at /v1/models,
// and is then narrowed by the search word.
TEST(StartUp, ModelListingAsksAKeylessLocalServerForItsModels) {
  ProgramHarness h;
  h.use_local_provider();
  h.server.enqueue(
      ::tamsu::testing::FakeResponse::json(200, R"({"data": [{"id": "house-coder-7b"}, {"id": "house-chat-13b"}]})"));
  RunResult r = h.run({"--list-models", "house-"});
  // Both ids contain "house-", so both lines must be there; each is checked by itself, so their
  // order does not matter.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nlocal          house-chat-13b "));
  EXPECT_THAT(r.out, HasSubstr("\nlocal          house-coder-7b "));
  ASSERT_EQ(h.server.request_count(), 1u);
  EXPECT_EQ(h.server.requests()[0].path, "/v1/models");
}

TEST(PrintMode, PluginCommandsAndInputHooksRunBeforeTheTurns) {
  ProgramHarness h;
  h.use_local_provider();
  // The plugin covers the three ways a prompt can go: a command that answers itself, a hook that
  // handles the input, and a hook that changes the text and lets it go on.
  h.dir.write("work/p.js", R"(
    module.exports = (api) => {
      api.registerCommand('greet', { description: 'Greets', handler: (args) => ({ message: 'Hello ' + args }) });
      api.on('input', (event) => {
        if (event.text === 'swallow') return { action: 'handled', text: 'swallowed!' };
        if (event.text === 'rewrite') return { action: 'continue', text: 'rewritten prompt' };
        return undefined;
      });
    };)");
  // One answer suffices for three prompts, because only "rewrite" gets as far as the model.
  h.server.enqueue(text_answer("the answer"));
  RunResult r = h.run({"-p", "-e", "p.js", "/greet world", "swallow", "rewrite"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Replies from commands and hooks are all printed, in order, in contrast to model answers, of
  // which only the last one is.
  EXPECT_EQ(r.out, "Hello world\nswallowed!\nthe answer\n");
  ASSERT_EQ(h.server.request_count(), 1u);
  EXPECT_THAT(request_user_texts(h.request_body(0)), ElementsAre("rewritten prompt"));
  // Only the prompt that reached a turn is stored.
  auto rows = h.sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(h.user_texts(rows[0].session_id), ElementsAre("rewritten prompt"));
}

}  // namespace
}  // namespace tamsu::cli::program::test

namespace tamsu::cli::program::test {
namespace {

// An @name inside a prompt brings the file along: text goes into the request as text, an image as
// base64 data.
TEST(PrintMode, FileReferencesAreExpandedAndImagesAttached) {
  ProgramHarness h;
  h.use_local_provider();
  h.dir.write("work/notes.txt", "remember the milk");
  // The base64 form of the bytes below; the two must be changed together.
  const std::string png_base64 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";
  // The length is given because the data contains zero bytes; without it the string would end at
  // the first one.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00"
      "\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9"
      "\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      69);
  h.dir.write("work/dot.png", png);
  h.server.enqueue(text_answer("seen"));
  RunResult r = h.run({"-p", "read @notes.txt and look at @dot.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "seen\n");
  // Searches the raw request, which works because base64 text needs no escaping in JSON.
  const std::string body = h.server.requests().at(0).body;
  EXPECT_THAT(body, HasSubstr("remember the milk"));
  EXPECT_THAT(body, HasSubstr(png_base64));
  // The synthesised local model takes text only: one warning, the image still goes.
  EXPECT_THAT(r.err, HasSubstr("Warning: model 'm1' does not advertise image input support. Attached images may be "
                               "ignored.\n"));
}

}  // namespace
}  // namespace tamsu::cli::program::test

namespace tamsu::cli::program::test {
namespace {

TEST(PrintMode, ATerminationSignalEndsTheTurnWithItsStatus) {
  // A new harness and a new process for each signal, since each one ends the program.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    ProgramHarness h;
    h.use_local_provider();
    // The answer starts and then stalls far longer than the test waits.
    h.server.enqueue(testing::FakeResponse::event_stream(
        {testing::BodyPart{sse_text("partial")}, testing::BodyPart{sse_done(), std::chrono::seconds(60)}}));
    auto child = h.start({"-p", "hello"});
    // Once the request is in, the program is known to be in the middle of a turn and not still
    // starting up.
    ASSERT_TRUE(h.server.wait_for_requests(1, std::chrono::seconds(30)));
    ::kill(child.pid(), signal_number);
    RunResult r = h.finish(child);
    // Follows the shell's convention of 128 plus the signal number: SIGTERM, 15, gives 143.
    EXPECT_EQ(r.status, 128 + signal_number) << r.err;
  }
}

// The syncs of one traced run, by the file synced: "wal", "db", "folder".
std::map<std::string, int> syncs_of_run(ProgramHarness& h, std::vector<std::string> args, RunResult& r) {
  // Both files lie beside the store, not in it, so writing them does not touch what is being
  // measured.
  const std::filesystem::path trace = h.dir / "syncs.trace";
  const std::filesystem::path traced = h.dir / "traced";
  // The harness starts this script with the program and its arguments, which "$@" passes on. -f
  // follows threads and child processes, and -y prints the path behind each descriptor, which the
  // matching below needs.
  tamsu::testing::write_text(
      traced, "#!/bin/sh\nexec strace -f -qq -y -e trace=fsync,fdatasync -o '" + trace.string() + "' \"$@\"\n");
  std::filesystem::permissions(traced, std::filesystem::perms::owner_all);
  h.launcher = traced.string();
  r = h.run(std::move(args));
  // Taken off again so that later runs of this harness are not traced.
  h.launcher.reset();
  std::map<std::string, int> syncs;
  std::istringstream lines(file_bytes(trace));
  for (std::string line; std::getline(lines, line);) {
    // Matches fsync( and fdatasync( alike. A call strace prints in two parts counts once, because
    // the line that resumes it has no opening parenthesis after the name.
    if (line.find("sync(") == std::string::npos) continue;
    // The closing > belongs to the path strace prints; with it, "sessions.db>" cannot match the
    // log's name.
    if (line.find("sessions.db-wal>") != std::string::npos) {
      ++syncs["wal"];
    } else if (line.find("sessions.db>") != std::string::npos) {
      ++syncs["db"];
    } else if (line.find(h.store.filename().string() + ">") != std::string::npos) {
      ++syncs["folder"];
    } else {
      // An unexpected sync is counted under its own trace line, so it fails the comparison and
      // shows up there in full.
      ++syncs[line];
    }
  }
  return syncs;
}

// A turn's prompt and answer reach the disk with one sync of the store's log,
// made when the answer is committed (and one of its folder, for the log made
// anew by each run); the turn is whole in the store afterwards.
TEST(PrintMode, ATurnSyncsTheStoreOnceForItsPromptAndAnswer) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ProgramHarness h;
  h.use_local_provider();
  h.server.enqueue(text_answer("the store is made"));
  // The first run creates the store; its syncs must not be counted with those of an ordinary turn.
  ASSERT_EQ(h.run({"-p", "first"}).status, 0);
  h.server.enqueue(text_answer("kept"));
  RunResult r;
  const std::map<std::string, int> syncs = syncs_of_run(h, {"-p", "second"}, r);
  // strace can be installed and still be forbidden to trace, for example in a container. That is
  // no fault of the program, so it is checked before the status.
  if (r.status != 0 && r.err.find("strace:") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kept\n");
  // Compares the whole map, so a sync of the database file or of any other file fails as well.
  EXPECT_EQ(syncs, (std::map<std::string, int>{{"folder", 1}, {"wal", 1}}));
  auto rows = h.sessions();
  ASSERT_EQ(rows.size(), 2u);
  // Without -c the second run has its own session; the later update time picks it out.
  const auto& newest = rows[0].updated_at > rows[1].updated_at ? rows[0] : rows[1];
  EXPECT_THAT(h.user_texts(newest.session_id), ElementsAre("second"));
}

// One turn reads the global settings file twice (the start's display mode,
// then the session's one reading) and the project's as often, however many
// steps of the preparation ask for them.
TEST(PrintMode, ATurnReadsEachSettingsFileOncePerStep) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ProgramHarness h;
  h.use_local_provider();
  // The project's file has to exist, or the test would not show how often its contents are read.
  h.dir.write("work/.tamsu/settings.json", "{}");
  h.server.enqueue(text_answer("read"));
  const std::filesystem::path trace = h.dir / "opens.trace";
  const std::filesystem::path traced = h.dir / "traced";
  // Traces the opening calls only. strace shortens long strings but prints file names in full, so
  // the complete path can be searched for.
  tamsu::testing::write_text(traced,
                             "#!/bin/sh\nexec strace -f -qq -e trace=open,openat -o '" + trace.string() + "' \"$@\"\n");
  std::filesystem::permissions(traced, std::filesystem::perms::owner_all);
  h.launcher = traced.string();
  RunResult r = h.run({"-p", "hello"});
  h.launcher.reset();
  // As in the sync test, a machine where strace may not trace skips the test rather than failing
  // it.
  if (r.status != 0 && r.err.find("strace:") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "read\n");
  std::map<std::string, int> opens;
  std::istringstream lines(file_bytes(trace));
  for (std::string line; std::getline(lines, line);) {
    // The quotes are part of the search so that only the exact path matches, not a longer name
    // that contains it.
    if (line.find("\"" + (h.store / "settings.json").string() + "\"") != std::string::npos) ++opens["global"];
    if (line.find("\"" + (h.work / ".tamsu" / "settings.json").string() + "\"") != std::string::npos)
      ++opens["project"];
  }
  EXPECT_EQ(opens, (std::map<std::string, int>{{"global", 2}, {"project", 2}}));
}

TEST(PrintMode, AHangUpIgnoredFromTheStartStaysIgnored) {
  ProgramHarness h;
  h.use_local_provider();
  // nohup sets SIGHUP to be ignored and then becomes the program by exec, which keeps both that
  // setting and the process id the signals are sent to.
  h.launcher = "nohup";
  h.server.enqueue(testing::FakeResponse::event_stream(
      {testing::BodyPart{sse_text("partial")}, testing::BodyPart{sse_done(), std::chrono::seconds(60)}}));
  auto child = h.start({"-p", "hello"});
  // Waiting for the request makes sure the program has set up its signal handling before the
  // hang-up comes.
  ASSERT_TRUE(h.server.wait_for_requests(1, std::chrono::seconds(30)));
  // The hang-up comes first; only the SIGTERM after it ends the program.
  ::kill(child.pid(), SIGHUP);
  ::kill(child.pid(), SIGTERM);
  RunResult r = h.finish(child);
  // 143, not the 129 a hang-up would give: the first signal had no effect.
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
}

}  // namespace
}  // namespace tamsu::cli::program::test

namespace tamsu::cli::program::test {
namespace {

TEST(PrintMode, AProgramKilledOutrightTakesItsBusyPluginHostAlong) {
  ProgramHarness h;
  h.use_local_provider();
  // The plugin writes these two files to tell the test its process id and the moment its endless
  // loop begins.
  auto pid_file = h.dir.path() / "node.pid";
  auto busy_file = h.dir.path() / "node.busy";
  // Loads, then keeps node's event loop busy: the start-up event waits on it.
  h.dir.write("work/busy.js", "const fs = require('fs');\nfs.writeFileSync(" +
                                  nlohmann::json(pid_file.string()).dump() +
                                  ", String(process.pid));\n"
                                  "process.on('SIGTERM', () => {});\n"
                                  "module.exports = () => { setImmediate(() => { fs.writeFileSync(" +
                                  nlohmann::json(busy_file.string()).dump() + ", 'busy'); for (;;) {} }); };");
  // The program is killed without dropping its plugin host: the host's script folder must be gone by then.
  auto tmp = h.dir.mkdir("tmp");
  // A temporary folder of its own makes anything the plugin host leaves behind easy to see.
  h.extra_env = {"TMPDIR=" + tmp.string()};
  auto child = h.start({"-p", "-e", "busy.js", "hello"});
  int node = 0;
  // Polls for up to 30 seconds. A missing or empty file reads as 0, which keeps the loop going.
  for (int i = 0; i < 3000 && node == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    node = std::atoi(file_bytes(pid_file).c_str());
  }
  ASSERT_GT(node, 0);
  for (int i = 0; i < 3000 && file_bytes(busy_file).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // From here on node is stuck in its loop and cannot react to a closed pipe by itself.
  ASSERT_EQ(file_bytes(busy_file), "busy");
  ASSERT_TRUE(testing::process_alive(node));
  // node's first line may still be on its way to the program.
  for (int i = 0; i < 1000 && !std::filesystem::is_empty(tmp); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child.pid(), SIGKILL);
  // Collects the killed program; its status is of no interest here.
  h.finish(child);
  bool gone = false;
  // node gets at most about two seconds to disappear after the program's death.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = !testing::process_alive(node);
  }
  EXPECT_TRUE(gone);
  ::kill(node, SIGKILL);
  // SIGKILL leaves no chance to clean up, so the folder can be empty only if it was removed while
  // the program was still running.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(StartUp, LogLinesFollowTheModeAndTheEnvironmentFilter) {
  ProgramHarness h;
  h.use_local_provider();
  h.server.enqueue(text_answer("one"));
  // Creates the session that the later runs continue; continuing it is what produces the log line.
  ASSERT_EQ(h.run({"-p", "first"}).status, 0);
  const std::string id = h.sessions().at(0).session_id;

  // Print mode logs warnings only; a target directive keeps its own level.
  h.server.enqueue(text_answer("two"));
  RunResult quiet = h.run({"-p", "-c", "second"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(quiet.err, Not(HasSubstr("Continuing session")));
  // The filter names a single target and raises only that one to info.
  h.extra_env = {"SPDLOG_LEVEL=tamsu_cli::program=info"};
  h.server.enqueue(text_answer("three"));
  RunResult loud = h.run({"-p", "-c", "third"});
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_THAT(loud.err, HasSubstr("Continuing session " + id));
  // The log goes to standard error, so the answer on standard output stays clean for a pipe even
  // with logging on.
  EXPECT_EQ(loud.out, "three\n");
}

TEST(StartUp, WithoutPrintModeTheTerminalClientNeedsATerminal) {
  ProgramHarness h;
  // Without -p the word is a first message for the interactive client, which cannot run on the
  // harness's redirected streams and has to say so instead of hanging.
  RunResult r = h.run({"hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: standard input and output must be a terminal\n"));
}

}  // namespace
}  // namespace tamsu::cli::program::test
