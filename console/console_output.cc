/*
 * Builds each console line as a string and hands it whole to standard output, ending the run when
 * the write is refused. The pure renderers build the text: integer and text fields, field layouts
 * and free-format lines. The write calls pass it to hand_to_console, which makes one write_console
 * call per line or prompt. format_fixed_text reuses render_fields but returns its text instead of
 * writing it.
 */
#include "console/console_output.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "runtime/console_stream.h"
#include "runtime/termination.h"

namespace plysect {

namespace {

constexpr std::string_view k_line_end = "\r\n";
constexpr std::string_view k_console_output_name = "CONOUT$";

// Every write goes through here, so any refused write ends the run with the same diagnostic, unit
// and file name, carrying the error number returned by write_console.
void hand_to_console(std::string_view text) {
  if (const int err = write_console(text); err != 0) {
    raise_fatal(k_error_during_write, k_console_output_unit, k_console_output_name, err);
  }
}

}  // namespace

void write_console_text(std::string_view text) { hand_to_console(text); }

std::string render_integer_field(std::int32_t value, int width) {
  // Widened to 64 bits so that negating -2147483648 cannot overflow. For example, -42 in width 4
  // gives " -42", and in width 2 gives "**".
  const std::int64_t wide = value;
  std::string shown = wide < 0 ? "-" : "";
  shown += std::to_string(wide < 0 ? -wide : wide);
  if (static_cast<int>(shown.size()) > width)
    return std::string(static_cast<std::size_t>(width), '*');
  return std::string(static_cast<std::size_t>(width) - shown.size(), ' ') + shown;
}

int widened_width(int width, std::int32_t value) {
  // to_string counts the minus sign, so -5 with width 1 gives 2.
  return std::max(width, static_cast<int>(std::to_string(value).size()));
}

std::string render_text_field(std::string_view text, int width) {
  const auto w = static_cast<std::size_t>(width);
  // A text at least as long as the field is cut, so "abcdef" in width 3 gives "abc"; a shorter one
  // is padded with blanks on the left.
  if (text.size() >= w) return std::string(text.substr(0, w));
  return std::string(w - text.size(), ' ').append(text);
}

std::string render_fields(std::span<const Field> layout, std::span<const Item> items) {
  // Each item must also hold the type its field kind reads, or std::get throws.
  if (layout.size() != items.size()) std::abort();  // a layout mismatch is a bug
  std::string out;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const Field& field = layout[i];
    switch (field.kind) {
      case FieldKind::text:
        out += render_text_field(std::get<std::string_view>(items[i]), field.width);
        break;
      case FieldKind::natural_text:
        out += std::get<std::string_view>(items[i]);
        break;
      case FieldKind::integer:
        out += render_integer_field(std::get<std::int32_t>(items[i]), field.width);
        break;
    }
  }
  return out;
}

std::string render_free_line(std::span<const Item> items) {
  std::string out;
  int column = 0;           // columns used on the current output line
  bool after_text = false;  // the previous item was a text
  for (const Item& item : items) {
    if (const auto* value = std::get_if<std::int32_t>(&item)) {
      // An integer that does not fit ends the line and begins the next one.
      if (column > 0 && column + k_free_integer_width > k_free_line_width) {
        out += k_line_end;
        column = 0;
      }
      out += render_integer_field(*value, k_free_integer_width);
      column += k_free_integer_width;
      after_text = false;
      continue;
    }
    // A text that starts the line or follows an integer gets a leading blank; a text after a text
    // joins it directly.
    std::string piece = after_text ? "" : " ";
    piece += std::get<std::string_view>(item);
    // A text that does not fit is carried on to following lines, each of
    // which begins with a blank.
    std::size_t done = 0;
    for (;;) {
      const std::size_t room = static_cast<std::size_t>(k_free_line_width - column);
      const std::size_t take = std::min(room, piece.size() - done);
      out.append(piece, done, take);
      column += static_cast<int>(take);
      done += take;
      if (done == piece.size()) break;
      out += k_line_end;
      out += ' ';
      // Continuation lines start with their blank, leaving 79 columns for the text.
      column = 1;
    }
    after_text = true;
  }
  // With no items the line is a single blank before CR LF.
  if (out.empty()) out.push_back(' ');
  out += k_line_end;
  return out;
}

void write_free_line(std::initializer_list<Item> items) {
  hand_to_console(render_free_line(std::span<const Item>(items.begin(), items.size())));
}

// No line end is added, so the answer is typed on the prompt's line.
void write_prompt(std::initializer_list<Field> layout, std::initializer_list<Item> items) {
  hand_to_console(render_fields(std::span<const Field>(layout.begin(), layout.size()),
                                std::span<const Item>(items.begin(), items.size())));
}

void write_field_line(std::initializer_list<Field> layout, std::initializer_list<Item> items) {
  std::string line = render_fields(std::span<const Field>(layout.begin(), layout.size()),
                                   std::span<const Item>(items.begin(), items.size()));
  line += k_line_end;
  hand_to_console(line);
}

std::string format_fixed_text(std::initializer_list<Field> layout,
                              std::initializer_list<Item> items, std::size_t length) {
  std::string text = render_fields(std::span<const Field>(layout.begin(), layout.size()),
                                   std::span<const Item>(items.begin(), items.size()));
  // Pads with blanks, or cuts a longer rendering, to exactly `length` characters.
  text.resize(length, ' ');
  return text;
}

}  // namespace plysect
