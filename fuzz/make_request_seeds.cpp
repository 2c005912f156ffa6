// Wraps each seed profile of make_profile_seeds into a helper request.
// Usage: make_request_seeds PROFILE_DIR REQUEST_DIR

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "rootcheck/helper_records.h"

// Puts the text of each entry in PROFILE_DIR unaltered into a request whose other fields are
// fixed, so the seeds differ only in their profile.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_request_seeds PROFILE_DIR REQUEST_DIR\n");
    return 2;
  }
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    pelmar::privilegedProfileRequest r;
    r.Profile = text.str();
    r.Username = "alice";
    r.Grant = std::string(43, 'g');
    r.PortalOrigin = "http://127.0.0.1:8080";
    r.Cookie = std::string(43, 'c');
    r.ServerID = "vpn1";
    // Same number as the DeviceID the profile seeds are issued with.
    r.DeviceID = 7;
    // good.ovpn becomes good.json. REQUEST_DIR must already exist, as opening a file does not
    // create it.
    std::ofstream out(std::string(argv[2]) + "/" + entry.path().stem().string() + ".json", std::ios::binary);
    out << pelmar::encodeJson(r);
    if (!out) return 1;
  }
  return 0;
}
