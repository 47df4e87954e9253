/*
 * Hands argv, program name included, to run_main as owned strings.
 */
#include <string>
#include <vector>

#include "main/app_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return corvana::run_main(std::move(args));
}
