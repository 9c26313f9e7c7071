/*
 * Runs the store tool on the arguments after the program name.
 */
#include <iostream>
#include <string>
#include <vector>

#include "store_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return norv::RunStoreTool(args, std::cout, std::cerr);
}
