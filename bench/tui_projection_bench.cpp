// The transcript projection of the terminal client on a long history: a
// generated transcript of about 10,000 rows (prompts, markdown answers, tool
// calls with their outputs) at 120 columns. First projection, an unchanged
// re-projection, a streamed delta into the last block, a width change, and
// the tick of a turn with 50 finished calls and one running. Repeated steps
// report their median.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/tui/content_renderer.hpp"
#include "tamsu/tui/markdown/renderer.hpp"
#include "tamsu/tui/projection/projection.hpp"
#include "tamsu/tui/state.hpp"

namespace {

using namespace tamsu::tui;
namespace cmd = events::cmd;
using tamsu::core::types::ContentBlock;
using Clock = std::chrono::steady_clock;

// Markdown through the real renderer; previews as the text a tool returned.
class ProjectionBenchRenderer : public ContentRenderer {
 public:
  // Each call builds a new MarkdownRenderer from a copy of the text, so nothing carries over
  // between calls and any reuse a timing shows comes from the projector. The width is narrowed to
  // 16 bits, which holds the 100 and 120 used here.
  std::vector<std::string> render_markdown(std::string_view text, std::size_t width) const override {
    return markdown::MarkdownRenderer(std::string(text)).render(static_cast<std::uint16_t>(width));
  }
  // substr clamps at the end of the text, so arguments under 60 bytes appear whole and longer ones
  // are cut by bytes, not by characters.
  std::string format_tool_call_title(std::string_view name, std::string_view args) const override {
    return std::string(name) + "(" + std::string(args.substr(0, 60)) + ")";
  }
  std::string format_tool_call_content(std::string_view, std::string_view args, bool) const override {
    return "args: " + std::string(args);
  }
  // Text blocks are joined with no separator and other kinds of content are skipped, so a result
  // without text gives an empty string.
  std::string format_tool_result_content(std::string_view, const std::vector<ContentBlock>& content,
                                         const nlohmann::json*, const std::optional<std::string>&, bool,
                                         bool) const override {
    std::string out;
    for (const auto& block : content) {
      if (const auto* t = std::get_if<ContentBlock::Text>(&block.value)) out += t->text;
    }
    return out;
  }
  std::string format_bash_visual_result_content(const BashVisualResult& r) const override {
    return format_tool_result_content("bash", r.content, r.details, r.artifact_path, r.is_error, r.expanded) +
           "\nTook " + r.elapsed.value_or("");
  }
  std::string format_live_bash_result_content(std::string_view live, bool, std::size_t,
                                              const std::optional<std::string>& elapsed) const override {
    return std::string(live) + "\n" + elapsed.value_or("");
  }
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The call through std::function falls inside the measured span, and it does so for each step
// alike, so the figures stay comparable.
double time_ms(const std::function<void()>& step) {
  auto start = Clock::now();
  step();
  return ms_since(start);
}

// Takes its samples by value, so sorting leaves the caller's vector in order. It needs at least
// one sample; with 101 it picks v[50], the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The text depends on the turn number alone, so runs are repeatable while no two turns share an
// answer. Emphasis, a link, inline code, a list, a fenced block and wrapping paragraphs make the
// markdown renderer do varied work.
std::string answer_text(std::uint32_t turn) {
  std::string t = std::to_string(turn);
  std::string more;
  for (int i = 0; i < 12; ++i) {
    more += "\n\nParagraph " + std::to_string(i) + " of answer " + t +
            " goes on about the design for a while, with *emphasis* and a [link](https://example.test/" + t +
            ") to the notes, long enough to wrap once or twice at this width of the terminal window.";
  }
  return "Here is what I found in turn " + t + ": the **parser** reads `input " + t +
         "` line by line and keeps\nthe state of each block, so the renderer can reuse what did not change.\n\n"
         "- first point " +
         t +
         " with a few words\n- second point, a little longer than the first one\n\n"
         "```python\ndef step_" +
         t + "(x):\n    return x * " + t + "\n```\n\nThat settles it." + more;
}

std::string tool_output(std::uint32_t turn, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "     " + std::to_string(i + 1) + "\tsource line " + std::to_string(i) + " of file_" + std::to_string(turn) +
           ".cpp with some code in it\n";
  }
  return out;
}

// Sends one call through its stages in order, tied together by the id. With finish false it stops
// after ToolRunning, so the call stays live and `lines` is ignored.
void run_tool_call(TuiState& state, const std::string& id, std::uint32_t turn, int lines, bool finish) {
  state.apply_command(cmd::ToolCallStarted{id, "read"});
  state.apply_command(cmd::ToolCallArgsDelta{id, "{\"path\":\"src/file_" + std::to_string(turn) + ".cpp\"}"});
  state.apply_command(cmd::ToolRunning{id});
  if (!finish) return;
  state.apply_command(cmd::ToolResult{id,
                                      {ContentBlock{ContentBlock::Text{tool_output(turn, lines)}}},
                                      std::nullopt,
                                      nlohmann::json{{"durationMs", 120 + turn}},
                                      false});
}

// One turn: a prompt, an answer, two tool calls with outputs.
void add_turn(TuiState& state, std::uint32_t turn) {
  // The prompt goes straight into the transcript as a root block, while the rest of the turn
  // arrives as commands, the way streamed events would change the state.
  state.transcript.append_root_block(
      transcript::NewBlock{"prompt", "Please look at file_" + std::to_string(turn) + ".cpp and explain what it does",
                           false, false, transcript::BlockKind::Prompt});
  state.apply_command(cmd::TurnStarted{turn});
  state.apply_command(cmd::TextDelta{answer_text(turn)});
  // Ids combine turn and call, such as "c3-0" and "c3-1", so they stay unique over the whole
  // history.
  for (int call = 0; call < 2; ++call)
    run_tool_call(state, "c" + std::to_string(turn) + "-" + std::to_string(call), turn, 40, true);
  state.apply_command(cmd::TurnCompleted{});
}

std::unique_ptr<TuiState> make_state(std::uint16_t width) {
  events::TuiAppConfig config;
  config.header = "Tamsu benchmark";
  config.input_placeholder = "Ask anything";
  return std::make_unique<TuiState>(std::move(config), width, 40, std::make_shared<ProjectionBenchRenderer>());
}

// A fresh projector on the same transcript: what every row should be.
std::vector<std::string> reference_rows(TuiState& state, std::size_t width) {
  projection::TranscriptProjector fresh(std::make_shared<ProjectionBenchRenderer>());
  // Projecting a copy keeps whatever the fresh projector does to its transcript argument away from
  // the state being measured.
  auto copy = state.transcript;
  auto p = fresh.project(copy, width, state.expanded_blocks);
  std::vector<std::string> rows;
  for (const auto& r : p.rows()) rows.emplace_back(r.text);
  return rows;
}

// Copies only the text of each row, so a comparison of two results says nothing about other row
// attributes.
std::vector<std::string> texts(const projection::TranscriptProjection& p) {
  std::vector<std::string> rows;
  for (const auto& r : p.rows()) rows.emplace_back(r.text);
  return rows;
}

constexpr int kRepeats = 101;

}  // namespace

int main() {
  auto state = make_state(120);
  std::uint32_t turns = 0;
  // A reference, not a copy: the counts read from it later must come from the projector that the
  // state itself uses.
  auto& projector = state->projector;
  // Build the history, then the first projection of all of it.
  for (; turns < 70; ++turns) add_turn(*state, turns);
  projection::TranscriptProjection p;
  double first = time_ms([&] { p = projector.project(state->transcript, 120, state->expanded_blocks); });
  std::printf("transcript: %zu blocks, %zu rows at 120 columns\n", state->transcript.blocks().size(), p.row_count);
  std::printf("%-52s %9.3f ms\n", "first projection", first);

  std::vector<double> times;
  bool shared = true;
  for (int i = 0; i < kRepeats; ++i) {
    // Declared outside the timed step, so destroying the previous result is not measured. `p`
    // keeps the first projection alive as the baseline for the sharing check.
    projection::TranscriptProjection again;
    times.push_back(time_ms([&] { again = projector.project(state->transcript, 120, state->expanded_blocks); }));
    shared = shared && again.shares_rows_with(p);
  }
  std::printf("%-52s %9.3f ms (rows shared: %s)\n", "unchanged re-projection (median)", median(times),
              shared ? "yes" : "no");

  // A live turn whose answer grows a word at a time.
  state->apply_command(cmd::TurnStarted{turns});
  state->apply_command(cmd::TextDelta{answer_text(turns) + "\n\nAnd now the next part starts"});
  // This untimed projection takes in the long opening text, so the first sample below measures one
  // small delta like the others.
  projector.project(state->transcript, 120, state->expanded_blocks);
  // Copies the block's id out of the active turn. The optional is set by then because the text
  // delta above has already opened the response.
  const auto response = *state->active_turn->response_block;
  times.clear();
  std::vector<double> block_alone;
  std::size_t rendered = 0;
  for (int i = 0; i < kRepeats; ++i) {
    // Nine deltas extend a paragraph and the tenth (i = 9, 19, up to 99) ends it with a blank
    // line, so the samples cover both growth inside a block and the start of a new one.
    state->apply_command(cmd::TextDelta{i % 10 == 9 ? " words.\n\n" : " more"});
    times.push_back(time_ms([&] { projector.project(state->transcript, 120, state->expanded_blocks); }));
    // Keeps the maximum over the repeats, since a median would hide a single delta that made the
    // projector render more blocks.
    rendered = std::max(rendered, projector.last_rendered_blocks());
    const auto& block = *state->transcript.block(response);
    // Renders the same block at the same width without the projector. The gap between this median
    // and the one above is roughly the cost of the projection around it.
    block_alone.push_back(time_ms([&] { projection::render_content_lines(block, 120, 0, projector.renderer()); }));
  }
  std::printf("%-52s %9.3f ms (blocks rendered: %zu)\n", "streamed delta into the last block (median)", median(times),
              rendered);
  std::printf("%-52s %9.3f ms\n", "  that block's rendering alone (median)", median(block_alone));
  // Ending the turn and projecting once more, untimed, keeps that change out of the width figures.
  state->apply_command(cmd::TurnCompleted{});
  projector.project(state->transcript, 120, state->expanded_blocks);

  // Each width change is timed once, because a second run at the same width would measure an
  // unchanged re-projection instead.
  double narrow = time_ms([&] { p = projector.project(state->transcript, 100, state->expanded_blocks); });
  std::printf("%-52s %9.3f ms (%zu rows)\n", "width change 120 -> 100", narrow, p.row_count);
  double wide = time_ms([&] { p = projector.project(state->transcript, 120, state->expanded_blocks); });
  std::printf("%-52s %9.3f ms\n", "width change back to 120", wide);

  // A turn of 50 finished calls and one still running; ticks move its clock.
  state->apply_command(cmd::TurnStarted{++turns});
  // `turns` is 71 here: 0 to 69 built the history and 70 was the streamed answer. The calls get
  // ids "t0" to "t49" and six lines of output each.
  for (int call = 0; call < 50; ++call) run_tool_call(*state, "t" + std::to_string(call), turns, 6, true);
  run_tool_call(*state, "t-running", turns, 0, false);
  state->apply_command(cmd::ToolOutput{"t-running", "building...\n"});
  // Brings the 50 finished calls into the projection before timing starts, so the loop measures
  // ticks and not their first rendering.
  state->refresh_projection(false);
  times.clear();
  std::vector<double> projected;
  rendered = 0;
  for (int i = 0; i < kRepeats; ++i) {
    // The order matters: the tick comes first, then the running call's visuals are refreshed, and
    // only then can the projection pick up the changed rows. The last two are timed apart.
    state->on_tick();
    times.push_back(time_ms([&] { state->refresh_running_tool_visuals(); }));
    projected.push_back(time_ms([&] { state->refresh_projection(false); }));
    rendered = std::max(rendered, projector.last_rendered_blocks());
  }
  // Checks the rows left by the repeated refreshes against a projection made from nothing. Both
  // use the width of the state's projection, as another width would wrap differently and fail the
  // comparison.
  bool same = texts(state->projection) == reference_rows(*state, state->projection.width);
  std::printf("%-52s %9.3f ms\n", "refresh_running_tool_visuals, 50 done + 1 running", median(times));
  std::printf("%-52s %9.3f ms (blocks rendered: %zu, rows as a fresh projection: %s)\n",
              "  then the projection refresh (median)", median(projected), rendered, same ? "yes" : "no");
}
