#include "portal/session.h"

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

class Session : public ::testing::Test {
 protected:
  TempDir tmp;
  // The env over tmp, with this portal (or another, or none).
  Env envFor(std::optional<std::string> portal = "http://127.0.0.1:8080") const {
    return testing::testEnv(systemClock(), EnvSettings{.xdgConfigHome = tmp.path(), .portal = std::move(portal)});
  }
  const Env env = envFor();
  std::string file = tmp / "pelmar/session.json";

  ClientSession valid() const {
    return ClientSession{"http://127.0.0.1:8080", "alice", Secret("c00kie"), std::chrono::system_clock::now() + 1h};
  }
};

TEST_F(Session, SaveWritesCompactRecordAndLoadReturnsIt) {
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  ClientSession s = valid();
  s.ExpiresAt = Time(std::chrono::seconds(4102444800)) + 500ms;  // 2100-01-01
  ASSERT_TRUE(saveSession(env, s));
  EXPECT_EQ(
      testing::readFile(file),
      R"({"origin":"http://127.0.0.1:8080","username":"alice","cookie":"c00kie","expires_at":"2100-01-01T00:00:00.5Z"})");
  EXPECT_EQ(testing::modeOf(file), 0600u);
  EXPECT_EQ(testing::modeOf(tmp / "pelmar"), 0700u);
  auto loaded = loadSession(env);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->Username, "alice");
  EXPECT_EQ(loaded->Cookie, "c00kie");
  EXPECT_EQ(loaded->ExpiresAt, s.ExpiresAt);
}

TEST_F(Session, LoadRefusesUnusableSessions) {
  constexpr const char* kSignIn = "sign in first with: pelmar login";
  constexpr const char* kExpired = "session expired; run: pelmar login";
  constexpr const char* kChanged = "portal changed; run: pelmar login";
  const std::string future = formatRFC3339(std::chrono::system_clock::now() + 1h);
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    unsigned mode;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", "", 0600, kSignIn},
           {"wrong mode",
            R"({"origin":"http://127.0.0.1:8080","username":"a","cookie":"c","expires_at":")" + future + "\"}", 0644,
            kSignIn},
           {"too large", std::string(4097, ' '), 0600, kSignIn},
           {"null", "null", 0600, kExpired},
           {"damaged", "{\"origin\":", 0600, kExpired},
           {"wrong type", R"({"origin":"http://127.0.0.1:8080","username":"a","cookie":"c","expires_at":5})", 0600,
            kExpired},
           {"no cookie", R"({"origin":"http://127.0.0.1:8080","username":"a","expires_at":")" + future + "\"}", 0600,
            kExpired},
           {"no expiry", R"({"origin":"http://127.0.0.1:8080","username":"a","cookie":"c"})", 0600, kExpired},
           {"expired",
            R"({"origin":"http://127.0.0.1:8080","username":"a","cookie":"c","expires_at":"2020-01-01T00:00:00Z"})",
            0600, kExpired},
           {"other origin",
            R"({"origin":"http://localhost:8080","username":"a","cookie":"c","expires_at":")" + future + "\"}", 0600,
            kChanged},
       }) {
    SCOPED_TRACE(c.name);
    std::remove(file.c_str());
    if (!c.content.empty()) testing::writeFile(file, c.content, c.mode);
    ::chmod((tmp / "pelmar").c_str(), 0700);
    auto loaded = loadSession(env);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), c.error);
    if (!c.content.empty()) {
      EXPECT_EQ(testing::readFile(file), c.content) << "a failed load changes nothing";
    }
  }
}

TEST_F(Session, ExpiryEqualToNowIsExpiredAndOriginChangeIsNoticed) {
  ClientSession s = valid();
  s.ExpiresAt = std::chrono::system_clock::now();
  ASSERT_TRUE(saveSession(env, s));
  EXPECT_EQ(loadSession(env).error().text(), "session expired; run: pelmar login");

  ASSERT_TRUE(saveSession(env, valid()));
  ASSERT_TRUE(loadSession(env));
  EXPECT_EQ(loadSession(envFor(std::nullopt)).error().text(), "portal changed; run: pelmar login");
  EXPECT_EQ(loadSession(envFor("http://example.org")).error().text(), "portal changed; run: pelmar login");
}

TEST_F(Session, PathBuildersPassOnTheConfigDirError) {
  const Env rel =
      testing::testEnv(systemClock(), EnvSettings{.xdgConfigHome = "relative", .portal = "http://127.0.0.1:8080"});
  EXPECT_EQ(sessionPath(rel).error().text(), "path in $XDG_CONFIG_HOME is relative");
  EXPECT_EQ(loadSession(rel).error().text(), "path in $XDG_CONFIG_HOME is relative");
  EXPECT_EQ(saveSession(rel, valid()).error().text(), "path in $XDG_CONFIG_HOME is relative");
}

}  // namespace
}  // namespace pelmar
