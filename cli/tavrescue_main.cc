// Entry point of the rescue program tavrescue (its terminal face); the flows live in rescue/.
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/tavrescue_run.h"
#include "core/crc32.h"
#include "core/language.h"

// Sets up the CRC table and the language before any flow runs; an exception leaving the run
// becomes one line on stderr and exit status kExitFailure. The program name is not passed on.
int main(int argc, char** argv) {
  try {
    libtavpub_crc32_reset(tav::kCrc32Polynomial);
    tav::init_core_language();
    const int status = tav::cli::run_tavrescue(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    std::cout.flush();
    return status;
  } catch (const std::bad_alloc&) {
    std::cerr << "tavrescue: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "tavrescue: internal error: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "tavrescue: internal error\n";
  }
  return tav::cli::kExitFailure;
}
