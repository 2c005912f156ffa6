#include "portal/portal_origin.h"

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace pelmar {
namespace {

constexpr const char* kRule = "portal must be an HTTPS origin or a loopback development URL";
constexpr const char* kNotApproved = "portal is not the approved Pelmar origin";

TEST(PortalOrigin, AcceptsOnlyApprovedOrLoopback) {
  const std::string approved = approvedPortalOrigin;
  std::string upper = approved;
  upper.replace(0, 5, "HTTPS");
  struct Case {
    std::string env;
    std::string want;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"", approved, nullptr},
           {approved, approved, nullptr},
           {upper, approved, nullptr},
           {approved + ":443", "", kNotApproved},
           {approved + "/", "", kRule},
           {"https://other.example", "", kNotApproved},
           {"https://ACCESS.pelmar.example", "", kNotApproved},
           {"http://localhost:8080", "http://localhost:8080", nullptr},
           {"http://127.0.0.1", "http://127.0.0.1", nullptr},
           {"HTTP://127.0.0.1:9", "http://127.0.0.1:9", nullptr},
           {"http://127.0.0.1:8080/", "", kRule},
           {"http://[::1]:8080", "", kRule},
           {"http://LOCALHOST", "", kRule},
           {"http://localhost.example", "", kRule},
           {"http://user@localhost", "", kRule},
           {"http://localhost?x=1", "", kRule},
           {"http://localhost#top", "", kRule},
           {"http://localhost/api", "", kRule},
           {"ftp://localhost", "", kRule},
           {"localhost:8080", "", kRule},
           {"not a url", "", kRule},
           {"http://", "", kRule},
           {"http://localhost:80a", "", kRule},
       }) {
    SCOPED_TRACE(c.env);
    auto origin = portalOriginFrom(c.env);
    if (c.error == nullptr) {
      ASSERT_TRUE(origin) << origin.error().text();
      EXPECT_EQ(*origin, c.want);
    } else {
      ASSERT_FALSE(origin) << *origin;
      EXPECT_EQ(origin.error().text(), c.error);
    }
  }
}

TEST(PortalOrigin, ReadsTheEnvsSetting) {
  const auto originOf = [](std::optional<std::string> setting) {
    return portalOrigin(testing::testEnv(systemClock(), EnvSettings{.portal = std::move(setting)}));
  };
  EXPECT_EQ(*originOf("http://localhost:8080"), "http://localhost:8080");
  EXPECT_EQ(*originOf(std::nullopt), approvedPortalOrigin);
  EXPECT_EQ(*originOf(""), approvedPortalOrigin);
  EXPECT_EQ(originOf("http://10.0.0.1").error().text(), kRule);
}

}  // namespace
}  // namespace pelmar
