// Helpers shared by the tests: a fresh directory per test, whole-file reads
// and writes, starting processes (the real plysect binary with answers on
// stdin, a forked child) and reading how they ended.
#pragma once

#include <sys/types.h>
#include <array>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace plysect::testing {

// Whether the tests run under AddressSanitizer, which cannot work within a
// small address-space limit and makes large inputs slow.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool k_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool k_address_sanitizer = true;
#else
inline constexpr bool k_address_sanitizer = false;
#endif
#else
inline constexpr bool k_address_sanitizer = false;
#endif

// The console events as signals: the event word of the diagnostic 200 line
// and the exit status of each.
struct EventCase {
  int signal;
  const char* word;
  int status;
};

inline constexpr EventCase k_events[] = {
    {SIGINT, "control-C", 130},
    {SIGQUIT, "control-BREAK", 1},
    {SIGHUP, "window-CLOSE", 2},
    {SIGTERM, "SIGTERM", 143},
};

// The diagnostic line of console event `word` ("control-C", ...).
std::string event_line(std::string_view word);

// Expects standard error `err` to start with `lines` (the system error line
// where there is one, then the diagnostic line; a traceback may follow), or
// to be empty when `lines` is.
void expect_diagnostic(const std::string& err, const std::string& lines);

// `bytes` with line ends and tabs spelled out (\n, \r, \t), other control
// characters as \x and their decimal code, and cut after 30 bytes when longer
// than 60: a failing row that shows its input can be read.
std::string escaped(std::string_view bytes);

// `size` bytes that differ from their neighbours (one pattern for each
// seed), so that a shifted or repeated piece shows.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

// Whether `program` is found on PATH.
bool on_path(const std::string& program);

// The Python 3 that imports `modules` ("netCDF4, xarray", as an import
// statement lists them): /usr/bin/python3, where the system's packages are,
// else python3 on PATH; empty when neither does.
const std::string& python_with(const std::string& modules);

// Whether the tool was built with NetCDF output: a build without it refuses
// the format before it opens the input.
bool built_with_netcdf();

// The slow tests (gigabytes of files, CTest label "slow") run only when the
// environment sets PLYSECT_SLOW_TESTS=1:
//   PLYSECT_SLOW_TESTS=1 ctest --test-dir build -L slow
// Otherwise they skip, so that the default run stays quick.
bool slow_tests_enabled();
inline constexpr const char* k_slow_test_skip =
    "slow test: PLYSECT_SLOW_TESTS=1 ctest -L slow runs it";

// A fresh directory, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string file(std::string_view name) const { return m_path + "/" + std::string(name); }

 private:
  std::string m_path;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
bool file_exists(const std::string& path);

struct RunResult {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error, byte for byte
  int status = -1;  // exit status (low 8 bits), or 128 + signal when killed
};

// Runs the plysect binary with `args` (argument 1 onwards), `input` on stdin
// (a regular file), in directory `cwd` (the current one when empty).
RunResult run_plysect(const std::vector<std::string>& args, std::string_view input,
                      const std::string& cwd = "");

// Runs `argv` (a full command, argv[0] looked up on PATH) like run_plysect.
RunResult run_command(const std::vector<std::string>& argv, std::string_view input,
                      const std::string& cwd = "");

// How a process is started: each standard stream (input, output, error) is
// our descriptor `fds[i]` when that is set, else the file `paths[i]` (input
// opened read-only, output and error created or truncated), else inherited.
// The process starts with default signal dispositions and nothing blocked.
struct SpawnSetup {
  std::vector<std::string> argv;  // argv[0] looked up on PATH
  std::array<std::string, 3> paths;
  std::array<int, 3> fds{-1, -1, -1};
  std::string cwd;               // the current one when empty
  std::vector<std::string> env;  // NAME=value entries added to the environment
  bool new_session = false;      // starts a session of its own, without a terminal
};

// Starts the process; throws std::runtime_error when it cannot.
pid_t spawn_process(const SpawnSetup& setup);
// For a process started by hand (fork, then exec): the environment with
// `extra` NAME=value entries added or replaced, the texts as an argv or envp
// array, and, in the child, default signal dispositions with nothing blocked.
std::vector<std::string> environment_with(const std::vector<std::string>& extra);
std::vector<char*> pointers_to(const std::vector<std::string>& texts);
void reset_signals_in_child();
// The status as RunResult gives it, from a wait status.
int exit_status_of(int wait_status);
// Waits for the end of `pid`; returns its status as exit_status_of gives it.
int wait_for_status(pid_t pid);

// Runs `body` in a child forked from the test process, with default signal
// dispositions, nothing blocked, standard input from /dev/null and standard
// output and error captured: for code that ends the process. A body that
// returns ends with status 255; one still running after `seconds` is killed
// and the status is -1.
RunResult run_forked(const std::function<void()>& body, double seconds = 20);

// The path of the plysect binary under test.
std::string plysect_binary();

// A program of this build (the binary, a probe) without NetCDF output, and
// what it says when NetCDF is asked for: in a build without NetCDF, the
// program itself; otherwise a copy of it in `dir`/bin, which finds no NetCDF
// module beside it nor where an install keeps the module.
struct WithoutNetcdf {
  std::string program;
  std::string reason;
};
WithoutNetcdf without_netcdf(const std::string& program, const TempDir& dir);

// A copy of the plysect binary, with its NetCDF module where the build has
// one, in `dir`/bin: for a run as another user, who may not reach the build
// folder (a clone in /root, say).
std::string plysect_copy_with_module(const TempDir& dir);

// A command left running while the test acts on it (sends signals, waits for
// a prompt). Its standard input is a pipe that the test holds open, so the
// process never meets the end of its input unless the test closes it; its
// standard output a pipe that the test reads on request; its standard error
// a file. It starts with default signal dispositions and nothing blocked.
// A process still running at the end of the scope is killed.
class RunningCommand {
 public:
  struct Options {
    std::vector<std::string> env;  // NAME=value entries added to the environment
    std::string cwd;               // the current one when empty
    // The output pipe starts full, so the process blocks in its first write
    // to standard output until the test reads.
    bool full_output_pipe = false;
  };

  RunningCommand(const std::vector<std::string>& argv, const Options& options);
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  int pid() const { return m_pid; }
  void send_input(std::string_view bytes);
  void close_input();
  void send_signal(int signal);

  // Reads standard output until it holds `text` `times` times; false after
  // `seconds`.
  bool wait_for_output(std::string_view text, std::size_t times = 1, double seconds = 20);
  // Waits until the main thread sits in one of the system calls `numbers`
  // (SYS_read, SYS_write, ...), that is, blocks in it; false after `seconds`.
  bool wait_until_blocked_in(std::initializer_list<long> numbers, double seconds = 20);
  // Waits until the main thread holds `signal` blocked, as it does once its
  // start-up hands the console events to the event thread, or until it has
  // ended; false after `seconds`.
  bool wait_until_signal_blocked(int signal, double seconds = 20);
  // Waits for the end of the process without reading its output (a process
  // blocked in a write stays blocked); false after `seconds`.
  bool wait_for_exit(double seconds = 20);
  // Reads standard output while waiting for the end of the process. After
  // `seconds` the process is killed and the status is -1.
  RunResult finish(double seconds = 20);

 private:
  void read_available_output();

  int m_pid = -1;
  int m_input = -1;
  int m_output = -1;
  std::string m_out;
  std::size_t m_fill = 0;  // bytes that filled the output pipe at the start
  TempDir m_dir;
  bool m_exited = false;
  int m_wait_status = 0;
};

// The memory of a running command and the processes it starts, sampled
// every few milliseconds until it ends (which it then has): the peak of the
// sum of their proportional set sizes (each page shared by n processes counts
// 1/n in each: the memory the machine gives them), the peak of the sum of
// their resident sets (a shared page counts in each), and the largest peak
// resident set of one of them (VmHWM), in KiB.
struct TreeMemory {
  long peak_pss_kib = 0;
  long peak_rss_sum_kib = 0;
  long largest_peak_rss_kib = 0;
  std::size_t processes = 0;
};
TreeMemory sample_tree_memory(RunningCommand& command, double seconds = 60);

// The processes that `pid` started and that still run, and theirs.
std::vector<pid_t> descendants_of(pid_t pid);

}  // namespace plysect::testing
