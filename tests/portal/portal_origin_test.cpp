#include "portal/portal_origin.h"

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "support/temp_dir.h"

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

TEST(PortalOrigin, ReadsTheEnvironment) {
  {
    testing::ScopedEnv env("PELMAR_PORTAL", "http://localhost:8080");
    EXPECT_EQ(*portalOrigin(), "http://localhost:8080");
  }
  {
    testing::ScopedEnv env("PELMAR_PORTAL", nullptr);
    EXPECT_EQ(*portalOrigin(), approvedPortalOrigin);
  }
  {
    testing::ScopedEnv env("PELMAR_PORTAL", "http://10.0.0.1");
    EXPECT_EQ(portalOrigin().error().text(), kRule);
  }
}

}  // namespace
}  // namespace pelmar
