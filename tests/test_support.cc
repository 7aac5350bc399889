/*
 * Starts and watches processes for the tests and keeps their files in directories of their own.
 * Each start goes through spawn_process (posix_spawnp with the streams, directory, environment and
 * default signals from a SpawnSetup), and each end is reaped with waitpid and turned into a
 * RunResult status by exit_status_of. run_command passes input and output through files in a
 * TempDir and has no time limit. run_forked and RunningCommand poll every few milliseconds against
 * a deadline and kill the child with SIGKILL when it passes. RunningCommand keeps a pipe on each
 * side, reads its output without blocking, and feeds the /proc samplers at the end of the file.
 */
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "netcdf/netcdf_library.h"

// The process environment, which environment_with copies before adding its entries.
extern char** environ;

namespace plysect::testing {

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so the string must be writable, and m_path is set only
  // after it succeeds.
  std::string pattern = (std::filesystem::temp_directory_path() / "plysect-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind.
  std::filesystem::remove_all(m_path, ignored);
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty string; wait_until_signal_blocked treats that as a
  // process that has gone.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling symlink counts as existing; a missing path
  // gives a not-found status and false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

std::string plysect_binary() { return PLYSECT_BINARY; }

namespace {

// Copies `program` into `dir`/bin (made where missing); returns the copy.
std::string copy_into_bin(const std::string& program, const TempDir& dir) {
  const std::filesystem::path folder = dir.file("bin");
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / std::filesystem::path(program).filename();
  // copy_file with default options throws when the copy already exists, so each program name can
  // be copied into a directory once.
  std::filesystem::copy_file(program, copy);
  return copy.string();
}

}  // namespace

WithoutNetcdf without_netcdf(const std::string& program, const TempDir& dir) {
  if (!netcdf_available()) return {program, "this plysect was built without NetCDF"};
  const std::string copy = copy_into_bin(program, dir);
  const std::string folder = dir.file("bin");
  // PLYSECT_NETCDF_MODULE_DIR is joined to the "/" by literal concatenation, so the reason names
  // both places the copy looks in.
  return {copy, "the NetCDF module plysect_netcdf.so is missing (looked in " + folder + " and " +
                    folder + "/" PLYSECT_NETCDF_MODULE_DIR ")"};
}

std::string plysect_copy_with_module(const TempDir& dir) {
  const std::string copy = copy_into_bin(plysect_binary(), dir);
  if (netcdf_available()) {
    const std::filesystem::path binary(plysect_binary());
    // The module goes into the same bin folder, beside the copied binary.
    copy_into_bin((binary.parent_path() / "plysect_netcdf.so").string(), dir);
  }
  return copy;
}

RunResult run_command(const std::vector<std::string>& argv, std::string_view input,
                      const std::string& cwd) {
  // io outlives the child, so the output files are read before the directory is removed.
  TempDir io;
  write_file(io.file("stdin"), input);
  SpawnSetup setup;
  setup.argv = argv;
  setup.paths = {io.file("stdin"), io.file("stdout"), io.file("stderr")};
  setup.cwd = cwd;
  // Output goes to regular files rather than pipes, so a chatty child cannot block; nothing limits
  // how long this waits.
  const int status = wait_for_status(spawn_process(setup));
  RunResult result;
  result.out = read_file(io.file("stdout"));
  result.err = read_file(io.file("stderr"));
  result.status = status;
  return result;
}

RunResult run_plysect(const std::vector<std::string>& args, std::string_view input,
                      const std::string& cwd) {
  std::vector<std::string> argv{plysect_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, input, cwd);
}

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
  // The double is cast to the clock's own duration; 0.5 gives a deadline 500 ms away.
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// Fills the pipe behind `fd` (shrunk to one page) until a write would block.
std::size_t fill_pipe(int fd) {
  ::fcntl(fd, F_SETPIPE_SZ, 4096);
  // The old flags are kept so that blocking writes can come back once the pipe is full.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t filled = 0;
  const std::string chunk(4096, 'x');
  // Two passes: whole 4096-byte chunks until one fails, then single bytes, because a chunk fails
  // outright when less than 4096 bytes are free, and the remaining space would stay open.
  for (std::size_t size : {chunk.size(), std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, chunk.data(), size);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
  }
  // The process must block in its write, not fail it.
  ::fcntl(fd, F_SETFL, flags);
  return filled;
}

}  // namespace

std::string event_line(std::string_view word) {
  return "plysect: error (200): program aborting due to " + std::string(word) + " event\n";
}

void expect_diagnostic(const std::string& err, const std::string& lines) {
  // An empty expectation asks for no standard error at all; otherwise only the start of err is
  // compared.
  if (lines.empty()) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(err.substr(0, lines.size()), lines) << "whole standard error:\n" << err;
  }
}

std::string escaped(std::string_view bytes) {
  // Example: 100 bytes give the escaped first 30 followed by "...(100 bytes)".
  if (bytes.size() > 60) {
    return escaped(bytes.substr(0, 30)) + "...(" + std::to_string(bytes.size()) + " bytes)";
  }
  std::string out;
  for (const char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
      // The code is written in decimal, so byte 7 becomes "\x7" and byte 200 becomes "\x200".
      out += "\\x" + std::to_string(static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& c : bytes) {
    // A linear congruential step that wraps modulo 2^32 in the uint32_t; the char keeps bits 23 to
    // 30 of the state, and the same seed always gives the same bytes.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  return bytes;
}

bool on_path(const std::string& program) {
  // The name goes into the shell text unquoted, and the shell's own command -v does the PATH
  // search.
  return run_command({"sh", "-c", "command -v " + program + " >/dev/null"}, "").status == 0;
}

const std::string& python_with(const std::string& modules) {
  // One cache entry per modules string, an empty result included, so a failing probe runs once;
  // std::map nodes do not move, so the returned references stay valid.
  static std::map<std::string, std::string> found;
  const auto known = found.find(modules);
  if (known != found.end()) return known->second;
  std::string python;
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    if (run_command({candidate, "-c", "import " + modules}, "").status == 0) {
      python = candidate;
      break;
    }
  }
  return found.emplace(modules, python).first->second;
}

bool built_with_netcdf() {
  // Computed once. Only status 1 counts as the refusal; any other status, such as a failure to
  // open the missing map file, means the format was accepted.
  static const bool with =
      run_plysect({"--format=netcdf", "--layers=1", "--lay=1", "/nonexistent/x.map"}, "").status !=
      1;
  return with;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The name keeps its '=', so an extra "PATH=/x" replaces "PATH=..." but leaves "PATHS=..."
    // alone; the extra entries are appended after the inherited ones.
    const std::string_view name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const auto& added : extra) replaced = replaced || added.starts_with(name);
    if (!replaced) result.emplace_back(text);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  // The pointers refer into `texts`, which must outlive the array; the exec interfaces take char*,
  // hence the const_cast, and the final nullptr ends the array.
  for (const auto& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

void reset_signals_in_child() {
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  // sigaction fails for SIGKILL and SIGSTOP; those failures are ignored.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &fresh, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool slow_tests_enabled() {
  const char* wanted = std::getenv("PLYSECT_SLOW_TESTS");
  // Only the exact value "1" enables the slow tests; "true" or "yes" does not.
  return wanted != nullptr && std::string_view(wanted) == "1";
}

pid_t spawn_process(const SpawnSetup& setup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A descriptor in fds takes precedence over a path for the same stream, and a stream with
  // neither is inherited.
  for (int stream = 0; stream < 3; ++stream) {
    const auto i = static_cast<std::size_t>(stream);
    if (setup.fds[i] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, setup.fds[i], stream);
    } else if (!setup.paths[i].empty()) {
      const int flags = stream == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
      posix_spawn_file_actions_addopen(&actions, stream, setup.paths[i].c_str(), flags, 0644);
    }
  }
  // addchdir_np is a glibc extension; the child changes directory before exec, so a relative
  // argv[0] or relative paths resolve from cwd.
  if (!setup.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Every signal is reset to its default and the mask is emptied, so dispositions the test process
  // has changed do not reach the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (setup.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  const std::vector<std::string> env = environment_with(setup.env);
  pid_t pid = 0;
  // The pointers_to temporaries last until the end of this full expression, which covers the call;
  // env is a named local for the same reason.
  const int rc = posix_spawnp(&pid, setup.argv[0].c_str(), &actions, &attr,
                              pointers_to(setup.argv).data(), pointers_to(env).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + setup.argv[0] + ": " + std::strerror(rc));
  return pid;
}

int exit_status_of(int wait_status) {
  // Example: a child killed by SIGKILL (9) reports 137, as a shell would.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

int wait_for_status(pid_t pid) {
  int wait_status = 0;
  // The loop repeats waitpid only while a signal interrupts it.
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return exit_status_of(wait_status);
}

RunResult run_forked(const std::function<void()>& body, double seconds) {
  TempDir io;
  const std::string out_path = io.file("stdout");
  const std::string err_path = io.file("stderr");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // These run in the forked child, so the parent's own descriptors stay untouched.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(254);
    }
    reset_signals_in_child();
    // The body is expected to end the process itself; one that returns falls through to status
    // 255.
    body();
    ::_exit(255);
  }
  const auto deadline = deadline_after(seconds);
  int wstatus = 0;
  bool timed_out = false;
  // WNOHANG with a 10 ms pause lets the deadline be checked between polls.
  while (::waitpid(pid, &wstatus, WNOHANG) != pid) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      timed_out = true;
      break;
    }
    pause_briefly();
  }
  RunResult result;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  result.status = timed_out ? -1 : exit_status_of(wstatus);
  return result;
}

RunningCommand::RunningCommand(const std::vector<std::string>& argv, const Options& options) {
  int input[2];
  int output[2];
  // O_CLOEXEC keeps the test's pipe ends out of this and later children; the dup2 done by the
  // spawn clears the flag on the child's standard streams.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  m_input = input[1];
  m_output = output[0];
  // Filled before the spawn, so the first write the process makes blocks; m_fill records the
  // filler bytes that reads later skip.
  if (options.full_output_pipe) m_fill = fill_pipe(output[1]);
  ::fcntl(m_output, F_SETFL, ::fcntl(m_output, F_GETFL) | O_NONBLOCK);

  SpawnSetup setup;
  setup.argv = argv;
  setup.fds = {input[0], output[1], -1};
  setup.paths[2] = m_dir.file("stderr");
  setup.cwd = options.cwd;
  setup.env = options.env;
  try {
    m_pid = spawn_process(setup);
  } catch (const std::runtime_error&) {
    // The destructor does not run when the constructor throws, so all four ends are closed here.
    for (const int fd : {input[0], output[1], m_input, m_output}) ::close(fd);
    throw;
  }
  ::close(input[0]);
  ::close(output[1]);
}

RunningCommand::~RunningCommand() {
  // A child not yet reaped is killed and then reaped, so no zombie remains.
  if (!m_exited) {
    ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, &m_wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  if (m_input >= 0) ::close(m_input);
  ::close(m_output);
}

void RunningCommand::send_input(std::string_view bytes) {
  if (m_input < 0) throw std::runtime_error("input already closed");
  // A process that has ended must fail the test, not kill it with SIGPIPE.
  sigset_t pipe_signal, saved;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
  const ssize_t n = ::write(m_input, bytes.data(), bytes.size());
  if (n < 0 && errno == EPIPE) {
    // The pending SIGPIPE is taken with a zero timeout, so it is not delivered when the old mask
    // comes back.
    const timespec now{0, 0};
    ::sigtimedwait(&pipe_signal, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // A short write throws as well, since the rest of the bytes were never sent.
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot send input");
}

void RunningCommand::close_input() {
  if (m_input >= 0) ::close(m_input);
  m_input = -1;
}

// The signal goes to the child's pid only, not to any processes it started.
void RunningCommand::send_signal(int signal) { ::kill(m_pid, signal); }

void RunningCommand::read_available_output() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(m_output, buffer, sizeof buffer);
    // The descriptor does not block: EAGAIN when the pipe is empty, or 0 at its end, stops the
    // loop.
    if (n <= 0) return;
    m_out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool RunningCommand::wait_for_output(std::string_view text, std::size_t times, double seconds) {
  const auto deadline = deadline_after(seconds);
  for (;;) {
    read_available_output();
    std::size_t found = 0;
    // Counting starts after the filler bytes and moves one byte past each match, so overlapping
    // copies count: "aa" occurs twice in "aaa".
    for (auto at = m_out.find(text, m_fill); at != std::string::npos;
         at = m_out.find(text, at + 1)) {
      ++found;
    }
    if (found >= times) return true;
    if (Clock::now() > deadline) return false;
    // poll waits up to 10 ms for data, so the loop neither spins nor misses the deadline by much.
    pollfd ready{m_output, POLLIN, 0};
    ::poll(&ready, 1, 10);
  }
}

bool RunningCommand::wait_until_blocked_in(std::initializer_list<long> numbers, double seconds) {
  const auto deadline = deadline_after(seconds);
  while (Clock::now() <= deadline) {
    // The first field of /proc/<pid>/syscall is the number of the system call the main thread is
    // in, followed by a space.
    const std::string now = read_file("/proc/" + std::to_string(m_pid) + "/syscall");
    for (const long number : numbers) {
      if (now.starts_with(std::to_string(number) + " ")) return true;
    }
    pause_briefly();
  }
  return false;
}

bool RunningCommand::wait_until_signal_blocked(int signal, double seconds) {
  const auto deadline = deadline_after(seconds);
  // SigBlk is a hexadecimal mask in which signal n is bit n-1; SIGINT (2) is the value 0x2.
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  while (Clock::now() <= deadline) {
    const std::string status = read_file("/proc/" + std::to_string(m_pid) + "/status");
    // An ended process has nothing left to wait for.
    if (status.empty() || status.find("\nState:\tZ") != std::string::npos) return true;
    const std::size_t at = status.find("\nSigBlk:");
    if (at == std::string::npos) return true;
    // The offset 8 skips "\nSigBlk:"; strtoull skips the tab before the hex digits.
    const std::uint64_t blocked = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    if ((blocked & bit) != 0) return true;
    pause_briefly();
  }
  return false;
}

bool RunningCommand::wait_for_exit(double seconds) {
  const auto deadline = deadline_after(seconds);
  while (!m_exited) {
    // After a successful reap m_exited is set, so neither the destructor nor finish waits again;
    // with 0 seconds this checks once and returns.
    const pid_t done = ::waitpid(m_pid, &m_wait_status, WNOHANG);
    if (done == m_pid) {
      m_exited = true;
    } else if (Clock::now() > deadline) {
      return false;
    } else {
      pause_briefly();
    }
  }
  return true;
}

RunResult RunningCommand::finish(double seconds) {
  const auto deadline = deadline_after(seconds);
  bool timed_out = false;
  while (!m_exited) {
    // Reading while waiting lets a process blocked on a full output pipe carry on.
    read_available_output();
    if (::waitpid(m_pid, &m_wait_status, WNOHANG) == m_pid) {
      m_exited = true;
    } else if (Clock::now() > deadline) {
      ::kill(m_pid, SIGKILL);
      while (::waitpid(m_pid, &m_wait_status, 0) < 0 && errno == EINTR) {
      }
      m_exited = true;
      timed_out = true;
    } else {
      pollfd ready{m_output, POLLIN, 0};
      ::poll(&ready, 1, 10);
    }
  }
  // One last read takes what the process wrote just before it ended.
  read_available_output();
  RunResult result;
  // m_out begins with the filler bytes read back from the pipe; std::min guards a buffer shorter
  // than the filler.
  result.out = m_out.substr(std::min(m_fill, m_out.size()));
  result.err = read_file(m_dir.file("stderr"));
  result.status = timed_out ? -1 : exit_status_of(m_wait_status);
  return result;
}

namespace {

// `pid` and the processes below it.
void add_tree(pid_t pid, std::vector<pid_t>& pids) {
  // Each thread of pid lists its own children, so every thread's file is read; a process that has
  // gone gives an empty iteration through the error_code.
  pids.push_back(pid);
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    pid_t child;
    while (children >> child) add_tree(child, pids);
  }
}

// The KiB of `field` ("Pss:", "VmRSS:") in the /proc file `file` of `pid`.
long proc_kib(pid_t pid, const char* file, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    // atol skips the spaces after the field name and stops at " kB"; a field that is not found
    // gives 0.
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return 0;
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> pids;
  add_tree(pid, pids);
  // add_tree pushes pid itself first, so removing the first element leaves only its descendants.
  pids.erase(pids.begin());
  return pids;
}

TreeMemory sample_tree_memory(RunningCommand& command, double seconds) {
  TreeMemory memory;
  std::map<pid_t, long> peaks;
  const auto deadline = deadline_after(seconds);
  // wait_for_exit(0) reaps the command once it has ended, which ends sampling; the deadline stops
  // it otherwise.
  while (!command.wait_for_exit(0) && Clock::now() < deadline) {
    std::vector<pid_t> pids;
    add_tree(command.pid(), pids);
    long pss = 0;
    long rss = 0;
    for (const pid_t pid : pids) {
      pss += proc_kib(pid, "smaps_rollup", "Pss:");
      rss += proc_kib(pid, "status", "VmRSS:");
      // Each pid keeps the largest VmHWM seen, so a process that ends between samples keeps its
      // peak, and processes counts every pid sampled, the command itself included.
      peaks[pid] = std::max(peaks[pid], proc_kib(pid, "status", "VmHWM:"));
    }
    memory.peak_pss_kib = std::max(memory.peak_pss_kib, pss);
    memory.peak_rss_sum_kib = std::max(memory.peak_rss_sum_kib, rss);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const auto& [pid, peak] : peaks) {
    memory.largest_peak_rss_kib = std::max(memory.largest_peak_rss_kib, peak);
  }
  memory.processes = peaks.size();
  return memory;
}

}  // namespace plysect::testing
