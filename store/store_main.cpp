/*
 * Runs the store tool on the arguments after argv[0] and exits with its result.
 */
#include <iostream>

#include "platform/Process.h"
#include "store/StoreTool.h"

int main(int argc, char** argv) {
  platform::RestoreChildSignal();
  return store::RunStoreTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
