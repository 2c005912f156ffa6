#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devportal.h"

namespace pelmar::testing {

// An in-process development portal on loopback with one plain user account
// ("alice", fixed code "123456") and two servers.
inline devportal::Options portalOptions() {
  devportal::Options o;
  o.Accounts = {{"alice", "alice-pw", "user", {}}, {"bob", "bob-pw", "user", {}}};
  o.Servers = {{"vpn-one", "VPN One", "127.0.0.1", 1194, "vpn-one.example"},
               {"vpn-two", "VPN Two", "vpn2.example", 443, "vpn-two.example"}};
  o.FixedCode = "123456";
  return o;
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = devportal::DevPortal::start(portalOptions());
    ASSERT_TRUE(p) << p.error().text();
    portal = std::move(*p);
    auto c = portal->createSession("alice");
    ASSERT_TRUE(c) << c.error().text();
    cookie = *c;
  }
  std::unique_ptr<devportal::DevPortal> portal;
  std::string cookie;
};

}  // namespace pelmar::testing
