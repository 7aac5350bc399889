/*
 * Drives the tool's interactive dialogue through run_plysect, with answers on standard input. It
 * checks the exact prompts on standard output, the refusals on standard error, the exit status and
 * the files left in the working directory. Helpers rebuild the expected text: counts_dialogue for
 * the two count prompts, and dialogue_to_map for those plus one layer prompt per map. Refusals
 * must give status 1 and leave the directory empty. Accepted answers are checked only up to the
 * last layer prompt.
 */
#include "settings/dialogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace plysect {
namespace {

const std::string k_empty_line = " \r\n";
const std::string k_layers_prompt = " Give total number of WQ layers : ";
const std::string k_maps_prompt = " Give  number of desired 2D map files : ";

std::string layer_prompt(int i) {
  const std::string number = std::to_string(i);
  // The map number is right-aligned in two columns, so 1 gives 'no 1 :' and 10 gives 'no10 :'.
  return " Give lay number for 2D map no" + std::string(2 - number.size(), ' ') + number + " : ";
}

// What the tool shows up to the first layer prompt.
std::string counts_dialogue() {
  // An empty line comes before each count prompt, and the prompts themselves carry no line end.
  return k_empty_line + k_layers_prompt + k_empty_line + k_maps_prompt;
}

// The dialogue with the prompts of maps 1 to `maps`.
std::string dialogue_to_map(int maps) {
  // One empty line separates the count prompts from the layer prompts; with zero maps, only that
  // line follows.
  std::string out = counts_dialogue() + k_empty_line;
  for (int i = 1; i <= maps; ++i) out += layer_prompt(i);
  return out;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  // directory_iterator gives no set order, which is enough for the emptiness check and the
  // one-name comparison below.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(Dialogue, PromptsAreExactlyTheirTexts) {
  EXPECT_EQ(k_layers_prompt.size(), 34u);
  EXPECT_EQ(k_maps_prompt.size(), 40u);
  EXPECT_EQ(layer_prompt(1), " Give lay number for 2D map no 1 : ");
  EXPECT_EQ(layer_prompt(10), " Give lay number for 2D map no10 : ");
}

// Each refusal: the prompts shown up to the refused answer, the message as the
// only bytes on standard error, status 1, and no file left behind.
TEST(Dialogue, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::string answers;
    std::string out;
    std::string err;
  };
  const std::string too_large = " Nr layers too large !\r\n";
  const std::string too_small = " Nr layers too small !\r\n";
  const std::string too_many_maps = " Nr maps too large !\r\n";
  const std::string same_layer = " Same lay number for two 2D maps !\r\n";
  // The rows fix the order of checks. The layer count is judged only after the map count is read,
  // but before the map count, and must lie from 1 to 20. Each layer answer is judged when it is
  // given: first against 1 and the layer count, then against earlier answers. An answer with no
  // value, such as ',' or '/', is refused as too small.
  const std::vector<Case> cases = {
      {"21 layers, judged after the map count", "21\n5\n", counts_dialogue(), too_large},
      {"0 layers", "0\n5\n", counts_dialogue(), too_small},
      {"-3 layers", "-3\n5\n", counts_dialogue(), too_small},
      {"no value for the layer count", ",\n5\n", counts_dialogue(), too_small},
      {"21 maps", "5\n21\n", counts_dialogue(), too_many_maps},
      {"21 layers before 21 maps", "21\n21\n", counts_dialogue(), too_large},
      {"0 layers before 21 maps", "0\n21\n", counts_dialogue(), too_small},
      {"layer 6 of 5 for map 2", "5\n3\n1\n6\n2\n", dialogue_to_map(2), too_large},
      {"layer 21 of 20", "20\n1\n21\n", dialogue_to_map(1), too_large},
      {"layer 0", "5\n2\n0\n", dialogue_to_map(1), too_small},
      {"layer -1", "5\n2\n3\n-1\n", dialogue_to_map(2), too_small},
      {"no value for a layer", "5\n2\n/\n", dialogue_to_map(1), too_small},
      {"map 10 of 10", "9\n10\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", dialogue_to_map(10), too_large},
      {"layer 3 twice", "4\n2\n3\n3\n", dialogue_to_map(2), same_layer},
      {"layer 1 again for map 3", "5\n4\n1\n2\n1\n5\n", dialogue_to_map(3), same_layer},
      {"a second layer too large before it repeats", "4\n2\n3\n9\n", dialogue_to_map(2), too_large},
      {"a second layer 0 before it repeats", "4\n3\n0\n0\n", dialogue_to_map(1), too_small},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto run = testing::run_plysect({"run.map"}, c.answers, dir.path());
    // Standard output holds exactly the prompts shown so far, because a refusal ends the dialogue
    // at the answer it refuses.
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
    // An empty directory shows that no input was read into a file and no layer map was created
    // before the refusal.
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
}

// A layer asked for twice is refused before any file is touched: a layer map
// left by an earlier run keeps its contents, and the input is not opened.
TEST(Dialogue, SameLayerTwiceLeavesAnEarlierLayerMapAlone) {
  testing::TempDir dir;
  const std::string earlier(5000, 'e');
  testing::write_file(dir.file("run-lay-3.map"), earlier);
  // The answers are 4 layers, 2 maps and layer 3 for both maps, so the second layer prompt is
  // refused.
  const auto run = testing::run_plysect({"run.map"}, "4\n2\n3\n3\n", dir.path());
  EXPECT_EQ(run.err, " Same lay number for two 2D maps !\r\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testing::read_file(dir.file("run-lay-3.map")), earlier);
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"run-lay-3.map"});
}

// Accepted answers: the dialogue ends with the last layer prompt answered, and
// no refusal follows. (What comes after the dialogue is the header pass.)
TEST(Dialogue, AcceptedAnswers) {
  struct Case {
    const char* what;
    std::string answers;
    std::string out;
  };
  std::string twenty_layers;
  // Layers run from 20 down to 1, one per map, so all twenty prompts get distinct layers in range.
  for (int i = 20; i >= 1; --i) twenty_layers += std::to_string(i) + "\n";
  // A map count of 0, a negative count or '/' asks for no layer. Blank lines and CR LF endings
  // bring no new prompt, and anything on an answer line after its first value is dropped.
  const std::vector<Case> cases = {
      {"two maps", "20\n2\n20\n1\n", dialogue_to_map(2)},
      {"twenty maps", "20\n20\n" + twenty_layers, dialogue_to_map(20)},
      {"no map", "5\n0\n", dialogue_to_map(0)},
      {"a negative map count", "5\n-4\n", dialogue_to_map(0)},
      {"a slash for the map count", "5\n/\n", dialogue_to_map(0)},
      {"empty lines and CR LF bring no new prompt", "\n\n3\r\n \r\n1\r\n\t\n3\r\n",
       dialogue_to_map(1)},
      {"the rest of a line is discarded", "3 9 9\n1,7\n2/5\n", dialogue_to_map(1)},
      {"floats, repeat forms, parentheses", "4.9\n(2*1.9\n3*4\n", dialogue_to_map(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto run = testing::run_plysect({"run.map"}, c.answers, dir.path());
    // Only the prefix is compared because output goes on past the dialogue; the search from its
    // end checks that no further prompt appears.
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(run.out.find("Give", c.out.size()), std::string::npos);
    // Each range refusal begins with ' Nr ', so none may appear for these answers.
    EXPECT_EQ(run.err.find(" Nr "), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace plysect
