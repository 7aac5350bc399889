// Start-up of the process, in one place: what the real entry point and the
// fuzz harness both do before anything else runs.
#pragma once

#include "runtime/events.h"

namespace plysect {

// Call first thing in main, before any file is opened or thread started:
// - each of descriptors 0, 1 and 2 that is closed is opened on /dev/null (0
//   for reading, 1 and 2 for writing), so no file the run opens later can
//   take a standard descriptor and receive console text or a diagnostic;
// - the console events and the machine-exception report are installed;
// - SIGPIPE and SIGXFSZ are ignored, so a closed pipe or a file grown past
//   the size limit fails the write (EPIPE, EFBIG), which is reported as a
//   diagnostic, instead of killing the process silently;
// - memory refused to any allocation ends the run with the fatal diagnostic
//   41, and an exception that nothing catches with the fatal diagnostic 8,
//   each with its traceback, instead of an abort without a word.
void prepare_process(FaultReport faults = FaultReport::report);

// Call first thing in a helper process forked from the run, which holds only
// what the run hands it at the fork: console events left to the run
// (leave_events_to_the_run), its standard streams on /dev/null (a pipe that
// reads the run's output ends with the run), no descriptor but `keep` (none
// when negative), an allocation refused is an exception that the helper
// handles (std::bad_alloc, not the run's diagnostic), and `name` as its
// name in the process list.
void prepare_helper_process(int keep, const char* name) noexcept;

}  // namespace plysect
