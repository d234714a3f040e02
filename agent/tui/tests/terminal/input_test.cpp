/*
 * Feeds raw terminal bytes to the decoder and compares the key, mouse, paste and focus events that
 * come out. Whole inputs go through decode_input, while the tests of split reads, long pastes and
 * long runs drive an InputDecoder by hand. Such a decoder holds back an unfinished sequence
 * between calls to feed, and flush settles what is still waiting, as after a quiet spell. The
 * later tests also bound the bytes held back and the time spent on repeated prefixes.
 */
#include "tamsu/tui/terminal/input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tamsu/testing/cpu_time.hpp"

namespace tamsu::tui::terminal {
namespace {

using K = KeyCode;

KeyEvent key(KeyCode code, std::uint8_t mods = 0) { return KeyEvent::key(code, mods); }
KeyEvent ch(char32_t c, std::uint8_t mods = 0) { return KeyEvent::character(c, mods); }
KeyEvent fn(std::uint8_t n, std::uint8_t mods = 0) { return KeyEvent::function(n, mods); }
// Column and row count from 0 here, while the terminal sends them from 1: the SGR report 10;5 is
// expected as 9, 4.
MouseEvent mouse(MouseEventKind kind, MouseButton button, std::uint16_t col, std::uint16_t row, std::uint8_t mods = 0) {
  return {kind, button, col, row, mods};
}

// The bytes are a std::string because some input holds a NUL; those cases pass an explicit length,
// since building from a plain literal would stop at the NUL.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<InputEvent> events;
};

TEST(InputDecoder, ReadsTheFormsOfCommonTerminals) {
  using MK = MouseEventKind;
  using MB = MouseButton;
  // These three events differ from what the helpers build in kind or lock state, so they are
  // prepared here for the kitty case. There the field after the key is the modifier bits plus one,
  // with an optional kind after a colon: 5:3 is 4 for control and a release, 2:2 is shift and a
  // repeat, and 65 is 64 for caps lock, which lands in state and not in the modifiers.
  KeyEvent release = ch('a', CONTROL);
  release.kind = KeyEventKind::Release;
  KeyEvent repeat = key(K::Enter, SHIFT);
  repeat.kind = KeyEventKind::Repeat;
  KeyEvent caps = ch('x');
  caps.state = CAPS_LOCK;
  // Modifiers travel as a bit sum plus one: 2 is shift, 3 alt, 5 control, 9 super, and 6 is shift
  // with control. In SGR mouse reports 18 is 2 for the right button plus 16 for control, and a
  // final m instead of M means release. X10 reports add 32 to each value, so the bytes 0x22 0x2a
  // 0x25 are button 2 at 10;5, expected as 9, 4.
  const std::vector<Case> cases = {
      {"plain text", "hé", {ch('h'), ch(U'é')}},
      {"upper case is shifted", "A", {ch('A', SHIFT)}},
      {"enter, tab, line feed", "\r\t\n", {key(K::Enter), key(K::Tab), ch('j', CONTROL)}},
      {"both backspaces", std::string("\x7f\x08", 2), {key(K::Backspace), key(K::Backspace)}},
      {"control letters", "\x01\x03\x1a", {ch('a', CONTROL), ch('c', CONTROL), ch('z', CONTROL)}},
      {"control space and digits",
       std::string("\x00\x1c\x1f", 3),
       {ch(' ', CONTROL), ch('4', CONTROL), ch('7', CONTROL)}},
      {"ESC as Alt", "\x1bx\x1b\x7f\x1b\x01", {ch('x', ALT), key(K::Backspace, ALT), ch('a', CONTROL | ALT)}},
      {"lone ESC after quiet", "\x1b", {key(K::Esc)}},
      {"ESC [ alone is Alt+[", "\x1b[", {ch('[', ALT)}},
      {"CSI arrows",
       "\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F",
       {key(K::Up), key(K::Down), key(K::Right), key(K::Left), key(K::Home), key(K::End)}},
      {"CSI with modifiers",
       "\x1b[1;5A\x1b[1;2D\x1b[1;3H\x1b[1;9C",
       {key(K::Up, CONTROL), key(K::Left, SHIFT), key(K::Home, ALT), key(K::Right, SUPER)}},
      {"SS3 keys", "\x1bOA\x1bOP\x1bOS\x1bO5Q", {key(K::Up), fn(1), fn(4), fn(2, CONTROL)}},
      {"back tab", "\x1b[Z", {key(K::BackTab, SHIFT)}},
      {"tilde keys",
       "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {key(K::Insert), key(K::Delete), key(K::PageUp), key(K::PageDown), key(K::Home), key(K::End), key(K::Home),
        key(K::End)}},
      {"function keys",
       "\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[24~\x1b[3;5~",
       {fn(1), fn(5), fn(6), fn(10), fn(12), key(K::Delete, CONTROL)}},
      {"Linux console F keys", "\x1b[[A\x1b[[E", {fn(1), fn(5)}},
      {"kitty keys",
       "\x1b[13;2u\x1b[99;5u\x1b[27u\x1b[127;3u\x1b[97;9u",
       {key(K::Enter, SHIFT), ch('c', CONTROL), key(K::Esc), key(K::Backspace, ALT), ch('a', SUPER)}},
      {"kitty shifted letter", "\x1b[111;6u\x1b[97:65;6u", {ch('O', SHIFT | CONTROL), ch('A', SHIFT | CONTROL)}},
      {"kitty kinds and locks", "\x1b[97;5:3u\x1b[13;2:2u\x1b[120;65u", {release, repeat, caps}},
      {"kitty keypad and modifier-only keys", "\x1b[57414u\x1b[57400u\x1b[57441;2u", {key(K::Enter), ch('1')}},
      {"modifyOtherKeys",
       "\x1b[27;2;13~\x1b[27;6;65~\x1b[27;5;105~",
       {key(K::Enter, SHIFT), ch('A', SHIFT | CONTROL), ch('i', CONTROL)}},
      {"SGR mouse",
       "\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<32;11;5M\x1b[<35;12;6M\x1b[<64;1;1M\x1b[<65;1;1M\x1b[<18;3;4M",
       {mouse(MK::Down, MB::Left, 9, 4), mouse(MK::Up, MB::Left, 9, 4), mouse(MK::Drag, MB::Left, 10, 4),
        mouse(MK::Moved, MB::Left, 11, 5), mouse(MK::ScrollUp, MB::Left, 0, 0), mouse(MK::ScrollDown, MB::Left, 0, 0),
        mouse(MK::Down, MB::Right, 2, 3, CONTROL)}},
      {"urxvt mouse", "\x1b[32;10;5M\x1b[35;10;5M", {mouse(MK::Down, MB::Left, 9, 4), mouse(MK::Up, MB::Left, 9, 4)}},
      {"X10 mouse", "\x1b[M !!\x1b[M\x22\x2a\x25", {mouse(MK::Down, MB::Left, 0, 0), mouse(MK::Down, MB::Right, 9, 4)}},
      {"bracketed paste keeps controls and ESC", "\x1b[200~a\r\x1b[Ab\x1b[201~x", {PasteEvent{"a\r\x1b[Ab"}, ch('x')}},
      {"focus", "\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
      {"unknown sequences are dropped",
       "\x1b[?1;2c\x1b[99z\x1b[>0;1u"
       "q",
       {ch('q')}},
  };
  // The lone ESC case shows that decode_input also settles what is left at the end of the input;
  // plain feed would keep it waiting.
  for (const auto& c : cases) EXPECT_EQ(decode_input(c.bytes), c.events) << c.name;
}

TEST(InputDecoder, SequencesSplitAcrossReadsWaitForTheirRest) {
  const std::string all = "\x1b[1;5A\x1b[<0;10;5M\xc3\xa9\x1b[200~pasted\x1b[201~\x1b[13;2u";
  // Each cut leaves at least one byte on both sides, so it falls once at every place inside the
  // arrow, the click, the two-byte letter, the paste markers and the kitty key. No flush comes
  // between the reads, because it would turn a half sequence into keys.
  for (std::size_t cut = 1; cut < all.size(); ++cut) {
    InputDecoder d;
    auto events = d.feed(all.substr(0, cut));
    auto rest = d.feed(all.substr(cut));
    events.insert(events.end(), rest.begin(), rest.end());
    EXPECT_EQ(events, decode_input(all)) << cut;
  }
  InputDecoder d;
  // ESC may be a key or the start of a sequence, so feed reports nothing until flush decides that
  // it was the key.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.has_pending());
  EXPECT_EQ(d.flush(), std::vector<InputEvent>{key(K::Esc)});
  EXPECT_FALSE(d.has_pending());
}

TEST(InputDecoder, PasteWithoutItsEndMarkerIsHandedOverEvery16MiB) {
  InputDecoder d;
  std::vector<InputEvent> events = d.feed("\x1b[200~");
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 17; ++i) {
    auto got = d.feed(chunk);
    events.insert(events.end(), got.begin(), got.end());
  }
  // Of the 17 MiB fed, the first 16 come out as one event without an end marker. The last 1 MiB
  // chunk stays inside the decoder, which is why the next paste event is that chunk plus the
  // carriage return.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<PasteEvent>(events[0]).text.size(), kMaxPasteBytes);
  // The rest is still pasted text up to the end marker; typing works after it.
  const auto tail = d.feed("\r\x1b[201~\r");
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(std::get<PasteEvent>(tail[0]).text, chunk + "\r");
  EXPECT_EQ(tail[1], InputEvent(key(K::Enter)));
}

// Appends whole units until the length is reached, so the result can overshoot by less than one
// unit. The unit must not be empty, or the loop would not end.
std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out.append(unit);
  return out;
}

// The bytes fed in one read, or one read per byte; what the decoder holds
// back for an unfinished sequence is checked after every read.
std::vector<InputEvent> feed(const std::string& bytes, bool bytewise) {
  InputDecoder d;
  std::vector<InputEvent> events;
  auto take = [&](std::vector<InputEvent> got) { events.insert(events.end(), got.begin(), got.end()); };
  if (!bytewise) {
    take(d.feed(bytes));
    EXPECT_LE(d.pending_bytes(), kMaxPendingBytes);
  } else {
    for (char c : bytes) {
      // The view covers only the loop variable, which is gone after this step, so the decoder has
      // to keep its own copy of bytes it holds back.
      take(d.feed(std::string_view(&c, 1)));
      if (d.pending_bytes() > kMaxPendingBytes) {
        // One report is enough: without the break a long run could add a failure for every further
        // byte. ASSERT macros are no option here, as they need a function that returns void.
        ADD_FAILURE() << d.pending_bytes() << " bytes pending";
        break;
      }
    }
  }
  take(d.flush());
  return events;
}

TEST(InputDecoder, ARunOfEscapeBytesIsReadAPairAtATime) {
  // ESC ESC is Alt+Esc, as before; a run of them is read a pair at a time.
  const std::string run(200000, '\x1b');
  for (bool bytewise : {false, true}) {
    const auto events = feed(run, bytewise);
    ASSERT_EQ(events.size(), run.size() / 2) << bytewise;
    EXPECT_EQ(events.front(), InputEvent(key(K::Esc, ALT))) << bytewise;
    EXPECT_EQ(events.back(), InputEvent(key(K::Esc, ALT))) << bytewise;
  }
  EXPECT_EQ(decode_input("\x1b\x1b\x1b"), (std::vector<InputEvent>{key(K::Esc, ALT), key(K::Esc)}));
  // The second ESC pairs with the first only if it does not itself open a sequence: ESC ESC [ A is
  // Alt+Up, while the next two ESC before x are Alt+Esc.
  EXPECT_EQ(decode_input("\x1b\x1b[A\x1b\x1bx"), (std::vector<InputEvent>{key(K::Up, ALT), key(K::Esc, ALT), ch('x')}));
}

// Long runs of every prefix, whole and a byte at a time: twice the run takes
// about twice the time (the fastest of three, in this thread's CPU time; a
// generous factor for a loaded machine), and typing works right after it.
TEST(InputDecoder, LongRunsOfPrefixesTakeLinearTime) {
  const std::vector<std::string> units = {
      "\x1b",      "\x1b[",      "\x1bO",  "\x1b]",  "\x1bP",    "\xf0",      "\xf0\x9f",
      "\xe2",      "\xc3",       "\x1b[<", "\x1b[M", "\x1b[<0;", "\x1b[1;",   "1;",
      "\x1b\x1b[", "\x1b[200~x", "\x1b[[", "\x1bO5", "\x1b\xf0", "\x1b[201~", "\x1b\x1b[" + std::string(80, '1'),
  };
  auto cost = [](const std::string& bytes, bool bytewise) {
    std::chrono::nanoseconds best = std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) {
      const auto start = tamsu::testing::thread_cpu_time();
      feed(bytes, bytewise);
      best = std::min(best, tamsu::testing::thread_cpu_time() - start);
    }
    return best;
  };
  for (const auto& unit : units) {
    for (bool bytewise : {false, true}) {
      // Bytewise runs are shorter because each byte costs its own call to feed and its own check
      // of the pending size.
      const std::size_t n = bytewise ? 20000 : 100000;
      const auto once = cost(repeat(unit, n), bytewise);
      const auto twice = cost(repeat(unit, 2 * n), bytewise);
      // The fixed 20 ms keeps timer noise from deciding very short runs: a first cost of 5 ms
      // allows 40 ms for the doubled run.
      EXPECT_LT(twice, 4 * once + std::chrono::milliseconds(20))
          << ::testing::PrintToString(unit) << (bytewise ? " bytewise" : "");
    }
    // After the run and a quiet spell, keys read as keys again (a paste that
    // never ended stays a paste).
    InputDecoder d;
    d.feed(repeat(unit, 1000));
    d.flush();
    // The end marker closes the paste that the "\x1b[200~x" unit leaves open, since flush does not
    // end it. That paste may come out first, so only the last event is compared, and the check for
    // an empty result must come before back().
    const auto events = d.feed("\x1b[201~q");
    ASSERT_FALSE(events.empty()) << ::testing::PrintToString(unit);
    EXPECT_EQ(events.back(), InputEvent(ch('q'))) << ::testing::PrintToString(unit);
  }
}

}  // namespace
}  // namespace tamsu::tui::terminal
