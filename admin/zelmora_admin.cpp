// zelmora-admin: manages the domains and accounts of a base directory while no server runs.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "admin/VAdminCommand.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  char host[HOST_NAME_MAX + 1] = {};
  const std::string hostName =
      gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "localhost.localdomain";
  VAdminCommand command(std::move(arguments), std::cin, std::cout, std::cerr);
  return command.run(getenv("ZelmBase"), hostName);
}
