// make_completion: writes the bash completion script of plysect from its
// template and the tool's own table of options, so that the completion knows
// every option that the tool knows.
//
//   make_completion TEMPLATE OUT
//
// In the template, @OPTIONS@ becomes the words offered for an argument that
// starts with a dash, and @VALUE_CASES@ the arms of a case statement on
// $option that complete an option's value.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli/invocation.h"

namespace {

std::string option_words() {
  std::string words;
  std::string shorts;
  for (const plysect::OptionRow& row : plysect::option_table()) {
    words.append("--").append(row.name).append(row.value_name.empty() ? " " : "= ");
    if (row.short_name != '\0') shorts.append("-").append(1, row.short_name).append(" ");
  }
  return words + shorts + "--";
}

std::string value_cases() {
  std::string cases;
  for (const plysect::OptionRow& row : plysect::option_table()) {
    if (row.value_name.empty()) continue;
    cases.append("    --").append(row.name).append(")\n");
    switch (row.completion) {
      case plysect::ValueCompletion::folder:
        cases += "      local IFS=$'\\n'\n";
        cases += "      COMPREPLY=($(compgen -P \"$lead\" -d -- \"$value\"))\n";
        cases += "      compopt -o filenames 2>/dev/null\n";
        break;
      case plysect::ValueCompletion::words:
        cases.append("      COMPREPLY=($(compgen -P \"$lead\" -W \"")
            .append(row.value_words)
            .append("\" -- \"$value\"))\n");
        break;
      case plysect::ValueCompletion::substances:
        cases.append("      _plysect_substances \"$lead\" \"$value\" \"")
            .append(row.value_words)
            .append("\"\n");
        break;
      case plysect::ValueCompletion::nothing:
        break;
    }
    cases += "      return 0\n      ;;\n";
  }
  return cases;
}

void replace(std::string& text, const std::string& key, const std::string& by) {
  for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += by.size()) {
    text.replace(at, key.size(), by);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_completion TEMPLATE OUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "make_completion: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string script = text.str();
  replace(script, "@OPTIONS@", option_words());
  replace(script, "@VALUE_CASES@", value_cases());
  std::ofstream out(argv[2]);
  out << script;
  out.close();
  if (!out) {
    std::cerr << "make_completion: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
