#include "runtime/traceback.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>

#ifdef PLYSECT_HAVE_LIBIBERTY
// Declares basename() as glibc does, so that libiberty's header does not
// declare it again.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>
#endif

#ifdef PLYSECT_HAVE_LIBBACKTRACE
#include <atomic>
#include PLYSECT_BACKTRACE_HEADER  // GCC's libbacktrace
#include <dlfcn.h>
#include <link.h>
#include <csetjmp>
#endif

namespace plysect {

#ifdef PLYSECT_HAVE_LIBIBERTY

namespace {

// ---------------------------------------------------------------------------
// Routine names. The debug information names a C++ routine by its mangled
// symbol. libiberty's demangler (the GNU toolchain's own) writes the name
// through a callback without allocating, so it may run in a signal handler
// (the fault may have struck inside the allocator); the name is collected in
// a fixed buffer and only its last component is kept for the 17 columns.
// ---------------------------------------------------------------------------

constexpr std::size_t k_max_demangled_length = 4096;

struct Demangled {
  char bytes[k_max_demangled_length];
  std::size_t size = 0;
  bool overflowed = false;
};

void collect_demangled(const char* piece, std::size_t length, void* opaque) {
  Demangled& out = *static_cast<Demangled*>(opaque);
  if (length > sizeof out.bytes - out.size) {
    out.overflowed = true;
    return;
  }
  std::memcpy(out.bytes + out.size, piece, length);
  out.size += length;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '~';
}

// Longest first, so that the first match is the whole operator.
constexpr std::array<std::string_view, 41> k_operator_symbols{
    "->*", "<=>", "<<=", ">>=", "()", "[]", "->", "<<", ">>", "<=", ">=", "==",   "!=", "&&",
    "||",  "++",  "--",  "+=",  "-=", "*=", "/=", "%=", "&=", "|=", "^=", "\"\"", "+",  "-",
    "*",   "/",   "%",   "&",   "|",  "^",  "~",  "!",  "=",  "<",  ">",  ",",    "?"};

// The operator name at the start of `text` ("operator" and what it
// overloads); empty for a conversion operator, whose type ends the name.
std::string_view operator_name(std::string_view text) {
  std::size_t length = 8;  // "operator"
  const std::string_view rest = text.substr(length);
  if (rest.starts_with(' ')) {
    for (const std::string_view word : {" new", " delete", " co_await"}) {
      if (rest.starts_with(word)) {
        length += word.size();
        if (text.substr(length).starts_with("[]")) length += 2;
        return text.substr(0, length);
      }
    }
    return {};
  }
  for (const std::string_view symbol : k_operator_symbols) {
    if (rest.starts_with(symbol)) return text.substr(0, length + symbol.size());
  }
  return text.substr(0, length);
}

// The routine's own name in a demangled name without parameters: the last
// component outside template arguments and brackets. A component followed by
// a parameter list is the routine that a local entity (a lambda) sits in,
// and names it. Empty when the text reads otherwise.
std::string_view last_component(std::string_view text) {
  std::string_view name;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    std::size_t length = 0;
    if (rest.starts_with("operator") && !(rest.size() > 8 && is_name_char(rest[8]))) {
      length = operator_name(rest).size();
      if (length == 0) return "operator";  // a conversion operator
    } else if (rest.starts_with('(') || rest.starts_with('{')) {
      // "(anonymous namespace)", "{lambda()#1}", "{unnamed type#1}"
      const char close = rest[0] == '(' ? ')' : '}';
      length = rest.find(close);
      if (length == std::string_view::npos) return {};
      ++length;
    } else {
      while (length < rest.size() && is_name_char(rest[length])) ++length;
    }
    if (length == 0) return {};
    name = rest.substr(0, length);
    // The rest of the component: template arguments, an ABI tag.
    i += length;
    int depth = 0;
    for (;;) {
      if (i == text.size()) return name;
      const char c = text[i];
      if (depth == 0 && c == '(') return name;  // the parameters of the routine around
      if (depth == 0 && text.substr(i).starts_with("::")) {
        i += 2;
        break;
      }
      if (c == '<' || c == '[' || c == '(') ++depth;
      if ((c == '>' || c == ']' || c == ')') && depth > 0) --depth;
      ++i;
    }
  }
  return name;
}

}  // namespace

std::string_view short_routine_name(std::string_view symbol, std::span<char> scratch) {
  if (!symbol.starts_with("_Z") || symbol.size() > k_longest_named_symbol) return symbol;
  // Special names other than thunks (tables, guard variables) are no routine.
  const bool special = symbol.starts_with("_ZT") || symbol.starts_with("_ZG");
  const bool thunk =
      symbol.starts_with("_ZTh") || symbol.starts_with("_ZTv") || symbol.starts_with("_ZTc");
  if (special && !thunk) return symbol;

  char mangled[k_longest_named_symbol + 1];
  std::memcpy(mangled, symbol.data(), symbol.size());
  mangled[symbol.size()] = '\0';
  Demangled demangled;
  if (cplus_demangle_v3_callback(mangled, DMGL_NO_OPTS, collect_demangled, &demangled) == 0 ||
      demangled.overflowed) {
    return symbol;
  }
  std::string_view text(demangled.bytes, demangled.size);
  if (thunk) {
    const std::size_t to = text.find(" to ");
    if (to == std::string_view::npos) return symbol;
    text.remove_prefix(to + 4);
  }
  const std::string_view name = last_component(text);
  if (name.empty()) return symbol;
  const std::size_t length = std::min(name.size(), scratch.size());
  std::memcpy(scratch.data(), name.data(), length);
  return {scratch.data(), length};
}

#else  // no demangler: C++ symbols are shown as they are

std::string_view short_routine_name(std::string_view symbol, std::span<char>) { return symbol; }

#endif

#ifdef PLYSECT_HAVE_LIBBACKTRACE

namespace {

constexpr int k_max_frames = 20;
constexpr std::string_view k_unknown = "Unknown";

// The walker's state: its debug information is read on the first traceback
// and kept. One per process, shared by all threads.
std::atomic<backtrace_state*> g_state{nullptr};

// Errors of the walker (no debug information for a library, say) only mean
// that some values read "Unknown".
void ignore_walker_error(void*, const char*, int) {}

backtrace_state* walker() {
  backtrace_state* state = g_state.load(std::memory_order_acquire);
  if (state != nullptr) return state;
  backtrace_state* fresh = backtrace_create_state(nullptr, 1, ignore_walker_error, nullptr);
  // A state lost to a thread that got there first stays unused: it is small.
  if (g_state.compare_exchange_strong(state, fresh)) return fresh;
  return state;
}

struct Walk {
  DiagnosticText* text;
  std::uintptr_t start_pc;
  bool started;      // the first frame to show has been reached
  int frames;        // frame lines written
  bool cut_short;    // stopped at the frame limit
  bool reached_end;  // the walker found the outermost frame
  bool walking;      // a fault now is a fault of the walk itself
  sigjmp_buf escape;
};

// One walk per thread at a time. Not on the stack: after an escape the
// walk's state is read back, and a stack object changed between sigsetjmp
// and siglongjmp would be indeterminate.
thread_local Walk t_walk;

std::string_view base_name(const char* path) {
  if (path == nullptr || *path == '\0') return k_unknown;
  const std::string_view full(path);
  const std::size_t slash = full.rfind('/');
  return slash == std::string_view::npos ? full : full.substr(slash + 1);
}

void append_line_number(DiagnosticText& text, int line) {
  if (line <= 0) {
    text.append_right(k_unknown, 10);
    return;
  }
  char digits[12];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), line);
  text.append_right(std::string_view(digits, static_cast<std::size_t>(end - digits)), 10);
}

void take_symbol_name(void* data, std::uintptr_t, const char* symbol, std::uintptr_t,
                      std::uintptr_t) {
  *static_cast<const char**>(data) = symbol;
}

// ---------------------------------------------------------------------------
// The images (the executable and its libraries) whose code a frame may lie
// in, found at start-up: dladdr1 takes the loader's lock and is not
// async-signal-safe, so the report of a machine exception, which may strike
// while that lock is held, looks its frames up in this table instead. The
// tool loads no library after start-up (it never calls dlopen), so the table
// stays complete. Each executable segment keeps the name and load bias that
// dladdr1 gives for it.
// ---------------------------------------------------------------------------

struct CodeSegment {
  std::uintptr_t start;
  std::uintptr_t end;
  std::uintptr_t bias;  // subtracted from a code address gives the file's own
  const char* image;    // owned by the loader, as long as the image is loaded
};

constexpr std::size_t k_max_code_segments = 256;
CodeSegment g_code_segments[k_max_code_segments];
std::atomic<std::size_t> g_code_segment_count{0};
std::atomic<bool> g_code_segments_recorded{false};

int record_code_segments(dl_phdr_info* info, std::size_t, void*) {
  std::size_t count = g_code_segment_count.load(std::memory_order_relaxed);
  for (int i = 0; i < info->dlpi_phnum && count < k_max_code_segments; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    Dl_info found{};
    link_map* map = nullptr;
    // The segment's start is an address read from the program headers.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const bool named = ::dladdr1(reinterpret_cast<void*>(start), &found,
                                 reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0;
    g_code_segments[count++] = {start, start + header.p_memsz,
                                named && map != nullptr ? map->l_addr : 0,
                                named ? found.dli_fname : nullptr};
  }
  g_code_segment_count.store(count, std::memory_order_release);
  return 0;
}

// Once, outside any signal handler (start-up, or else the first traceback).
void record_images() {
  if (g_code_segments_recorded.exchange(true)) return;
  ::dl_iterate_phdr(record_code_segments, nullptr);
}

// The segment that holds `pc`, or nullptr.
const CodeSegment* code_segment_of(std::uintptr_t pc) {
  const std::size_t count = g_code_segment_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (pc >= g_code_segments[i].start && pc < g_code_segments[i].end) return &g_code_segments[i];
  }
  return nullptr;
}

void append_frame_line(DiagnosticText& text, std::uintptr_t pc, const char* source, int line,
                       const char* function) {
  std::string_view image = k_unknown;
  std::uintptr_t address = pc;
  if (const CodeSegment* segment = code_segment_of(pc); segment != nullptr) {
    if (segment->image != nullptr) image = base_name(segment->image);
    // The address as the file's own tables have it: a position-independent
    // image is loaded at a bias, a fixed-address one is not.
    address = pc - segment->bias;
  }
  // Code without debug information may still be named by the symbol table.
  if (function == nullptr) {
    backtrace_syminfo(walker(), pc, take_symbol_name, ignore_walker_error, &function);
  }
  char scratch[20];
  const std::string_view routine =
      function != nullptr ? short_routine_name(function, scratch) : k_unknown;

  text.append_left(image, 19, 17);
  // An address beyond 32 bits shows its low eight digits.
  text.append_upper_hex(static_cast<std::uint32_t>(address));
  text.append("  ");
  text.append_left(routine.empty() ? k_unknown : routine, 19, 17);
  append_line_number(text, line);
  text.append("  ");
  text.append(base_name(source));
  text.append('\n');
}

int on_frame(void* data, std::uintptr_t pc, const char* source, int line, const char* function) {
  Walk& walk = *static_cast<Walk*>(data);
  // The walker's last call marks the outermost frame's zero return address.
  if (pc == static_cast<std::uintptr_t>(-1)) {
    walk.reached_end = true;
    return 0;
  }
  if (!walk.started) {
    if (pc != walk.start_pc) return 0;  // the walker's and the diagnostic's own frames
    walk.started = true;
  }
  if (walk.frames == k_max_frames) {
    walk.cut_short = true;
    return 1;
  }
  append_frame_line(*walk.text, pc, source, line, function);
  ++walk.frames;
  return 0;
}

}  // namespace

void prepare_traceback() {
  record_images();
  walker();
}

bool append_traceback(DiagnosticText& text, std::uintptr_t start_pc) {
  record_images();
  backtrace_state* state = walker();
  if (state == nullptr) return false;
  text.append_left("Image", 19, 19);
  text.append_left("PC", 10, 10);
  text.append_left("Routine", 19, 19);
  text.append_left("Line", 12, 12);
  text.append_left("Source", 19, 19);
  text.append('\n');

  Walk& walk = t_walk;
  walk.text = &text;
  walk.start_pc = start_pc;
  walk.started = start_pc == 0;
  walk.frames = 0;
  walk.cut_short = false;
  walk.reached_end = false;
  bool abandoned = false;
  if (sigsetjmp(walk.escape, 1) == 0) {
    walk.walking = true;
    backtrace_full(state, 0, on_frame, ignore_walker_error, &walk);
    walk.walking = false;
  } else {
    abandoned = true;  // the walker faulted on a damaged stack
  }
  if (walk.cut_short) return false;
  if (!walk.started && start_pc != 0 && !abandoned) {
    // The walk never met the faulting frame: show that frame on its own.
    walk.started = true;
    backtrace_pcinfo(state, start_pc, on_frame, ignore_walker_error, &walk);
    walk.reached_end = false;
  }
  if (abandoned || !walk.reached_end) text.append("Stack trace terminated abnormally.\n");
  return true;
}

void abandon_traceback_after_fault() {
  Walk& walk = t_walk;
  if (!walk.walking) return;
  walk.walking = false;
  siglongjmp(walk.escape, 1);
}

#else  // no stack walker: the traceback is left out

void prepare_traceback() {}
bool append_traceback(DiagnosticText&, std::uintptr_t) { return false; }
void abandon_traceback_after_fault() {}

#endif

}  // namespace plysect
