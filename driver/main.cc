#include "driver/driver.h"
#include "runtime/process.h"

int main(int argc, char** argv) {
  // The safety frame comes first, before anything is opened or printed.
  plysect::prepare_process();
  plysect::run_plysect(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
