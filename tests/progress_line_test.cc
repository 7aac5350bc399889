/*
 * Checks that render_progress turns a ProgressState into one console line no wider than
 * k_progress_width, and that ProgressLine, fed by a hand-moved clock and a recording sink, limits
 * how often it redraws. Each drawing begins with a carriage return so it overwrites the last one;
 * the final drawing, from finish(), ends the row with "\r\n" and is marked closed.
 */
#include "console/progress_line.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace plysect {
namespace {

using namespace std::chrono_literals;

TEST(ProgressLine, RenderedStates) {
  struct Case {
    const char* what;
    ProgressState state;
    std::string line;
    // When set, only the start of the output is compared, and the output must be exactly
    // k_progress_width long.
    bool cut = false;  // `line` begins the state, which fills k_progress_width
  };
  const std::int64_t max = INT64_MAX;
  // For "under way": 7200480 bytes over 2 s is 3600240 B/s, or 3.4 MiB/s; 120 blocks in 2 s is 60
  // per second, so the 245 still to go take about 4 s.
  const Case cases[] = {
      {"before the first block", {0, 365, std::nullopt, 0, 0, false}, "block 0 of 365"},
      {"under way",
       {120, 365, {{119, 0}}, 7200480, 2.0, false},
       "block 120 of 365  day 119 hour 0  3.4 MiB/s  0:00:04 left"},
      {"blocks kept not known (a pipe)",
       {120, std::nullopt, {{5, 3}}, 1000, 0.5, false},
       "block 120  day 5 hour 3  2.0 KiB/s"},
      {"the last state",
       {365, 365, {{364, 0}}, 365 * 1048576ULL, 3725, true},
       "block 365 of 365  day 364 hour 0  100.3 KiB/s  done in 1:02:05"},
      {"a negative time",
       {1, 1, {{-1, -1}}, 10, 1, false},
       "block 1 of 1  day -1 hour -1  10 B/s  0:00:00 left"},
      {"no time passed yet", {3, 10, {{0, 2}}, 500, 0, false}, "block 3 of 10  day 0 hour 2"},
      {"bytes per second", {1, std::nullopt, std::nullopt, 1023, 1, false}, "block 1  1023 B/s"},
      {"a kibibyte per second",
       {1, std::nullopt, std::nullopt, 1024, 1, false},
       "block 1  1.0 KiB/s"},
      {"gibibytes per second",
       {1, std::nullopt, std::nullopt, 5905580032ULL, 1, false},
       "block 1  5.5 GiB/s"},
      {"a time left beyond estimate",
       {1, 1000000, std::nullopt, 1, 3600, false},
       "block 1 of 1000000  0 B/s  99999:00:00 left"},
      {"more blocks done than kept",
       {6, 5, std::nullopt, 60, 1, false},
       "block 6 of 5  60 B/s  0:00:00 left"},
      // Cut to 79 columns: a full row of 80 would wrap, and the carriage
      // return would then rewrite only its second row.
      {"the widest numbers",
       {max - 1, max, {{-24855, -3}}, UINT64_MAX, 1e-9, false},
       "block 9223372036854775806 of 9223372036854775807  day -24855 hour -3  ",
       true},
  };
  // Every line must fit the width whether or not it was cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = render_progress(c.state);
    EXPECT_LE(line.size(), k_progress_width);
    if (c.cut) {
      EXPECT_EQ(line.size(), k_progress_width);
      EXPECT_TRUE(line.starts_with(c.line)) << line;
    } else {
      EXPECT_EQ(line, c.line);
    }
  }
}

// A clock that stands still until the test moves it, and a sink that keeps
// every state handed out.
struct Fixture {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::pair<std::string, bool>> drawn;

  // The lambdas capture this, so the fixture must outlive the ProgressLine it returns.
  ProgressLine line(std::optional<std::int64_t> kept) {
    return ProgressLine(
        kept, [this] { return now; },
        [this](std::string_view text, bool open) { drawn.emplace_back(text, open); });
  }
};

TEST(ProgressLine, RedrawsAtMostTenTimesASecond) {
  Fixture f;
  ProgressLine progress = f.line(5);
  progress.update(1, {0, 1}, 100);  // the first state is drawn at once
  f.now += 50ms;
  progress.update(2, {0, 2}, 200);
  f.now += 49ms;
  // Only 99 ms since the first drawing, so states 2 and 3 are skipped.
  progress.update(3, {0, 3}, 300);
  f.now += 1ms;  // 100 ms after the last drawing
  // Drawn: 400 bytes in 0.1 s is 4000 B/s, or 3.9 KiB/s.
  progress.update(4, {0, 4}, 400);
  f.now += 99ms;
  progress.update(5, {0, 5}, 500);
  f.now += 51ms;
  // At 0.25 s, 500 bytes gives 2000 B/s, shown as 2.0 KiB/s.
  progress.finish();  // the last state, whatever the time
  // After finish() neither this update nor the second finish() draws anything.
  progress.update(6, {0, 6}, 600);
  progress.finish();

  const std::vector<std::pair<std::string, bool>> expected = {
      {"\rblock 1 of 5  day 0 hour 1", true},
      {"\rblock 4 of 5  day 0 hour 4  3.9 KiB/s  0:00:00 left", true},
      {"\rblock 5 of 5  day 0 hour 5  2.0 KiB/s  done in 0:00:00\r\n", false},
  };
  EXPECT_EQ(f.drawn, expected);
}

TEST(ProgressLine, BlanksOverTheRestOfALongerState) {
  Fixture f;
  ProgressLine progress = f.line(std::nullopt);
  f.now += 100ms;
  progress.update(1, {0, 0}, 1024);  // 10240 bytes per second
  f.now += 100ms;
  // 2000 bytes in 0.2 s is 10000 B/s, shown as 9.8 KiB/s; the line is one column shorter than the
  // last, so a trailing space blanks the leftover character.
  progress.update(2, {0, 0}, 2000);  // 10000
  progress.finish();
  const std::vector<std::pair<std::string, bool>> expected = {
      {"\rblock 1  day 0 hour 0  10.0 KiB/s", true},
      {"\rblock 2  day 0 hour 0  9.8 KiB/s ", true},
      {"\rblock 2  day 0 hour 0  9.8 KiB/s  done in 0:00:00\r\n", false},
  };
  EXPECT_EQ(f.drawn, expected);
}

TEST(ProgressLine, AnInputWithoutBlocks) {
  Fixture f;
  ProgressLine progress = f.line(0);
  f.now += 2s;
  // With no update at all, finish() alone draws the closing line with a rate of 0 B/s and the 2 s
  // elapsed.
  progress.finish();
  const std::vector<std::pair<std::string, bool>> expected = {
      {"\rblock 0 of 0  0 B/s  done in 0:00:02\r\n", false},
  };
  EXPECT_EQ(f.drawn, expected);
}

}  // namespace
}  // namespace plysect
