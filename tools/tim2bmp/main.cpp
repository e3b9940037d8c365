#include <iostream>
#include <string>
#include <vector>

#include "rtl/CommandLine.h"
#include "tools/tim2bmp/Tim2Bmp.h"

int main(int argc, char** argv) {
  rtl::SetCommandLine(argc, argv);
  std::vector<std::string> args;
  for (int i = 1; i <= rtl::ParamCount(); ++i) args.push_back(rtl::ParamStr(i));
  return tim2bmp::Run(args, std::cerr);
}
