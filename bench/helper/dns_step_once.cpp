// Runs the helper's DNS step once for the session directory given (its
// openvpn.log says what was pushed and which tun device was opened), as the
// helper runs it between "CONNECTED" and its reply.
#include <iostream>

#include "helper/resolved_link.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dns_step_once SESSION_DIR\n";
    return 2;
  }
  pelmar::applyPushedDNS(argv[1], std::cerr, pelmar::systemClock());
  return 0;
}
