// The real binary reaches the approved origin over TLS, with the system's
// trust store and name resolution swapped inside a private mount namespace
// (and a private network namespace, so port 443 is ours alone).

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "portal/api.h"
#include "portal/portal_origin.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

// $1: "trusted" or "untrusted"; $2: the name the portal's certificate carries.
constexpr const char* kScript = R"SH(set -eu
work="$WORK"
ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$APPROVED_HOST" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
: > "$work/portal.out"
printf 'alice:alice-pw\n' | "$DEVPORTAL" --listen 127.0.0.1:443 --https --tls-name "$2" --state-dir "$work/state" \
  --accounts - --fixed-code 123456 --server vpn-one:'VPN One':127.0.0.1:1194:vpn-one.example \
  > "$work/portal.out" 2> "$work/portal.err" &
portal=$!
trap 'kill $portal; wait $portal || true' EXIT
for i in $(seq 600); do grep -q '^url ' "$work/portal.out" && break; sleep 0.05; done
grep -q '^url ' "$work/portal.out" || { cat "$work/portal.err" >&2; exit 90; }
if [ "$1" = trusted ]; then mount --bind "$work/state/portal-ca.crt" "$CA_BUNDLE"; fi
cookie=not-signed-in
if [ "$1" = trusted ] && [ "$2" = "$APPROVED_HOST" ]; then
  cookie=$(curl -s -m 10 -D - -o /dev/null -d '{"code":"123456","password":"alice-pw","username":"alice"}' \
    "$ORIGIN/api/login" | sed -n 's/^[Ss]et-[Cc]ookie: swf_session=\([^;]*\);.*/\1/p')
fi
mkdir -m 700 "$work/config/pelmar"
printf '{"origin":"%s","username":"alice","cookie":"%s","expires_at":"2200-01-01T00:00:00Z"}' \
  "$ORIGIN" "$cookie" > "$work/config/pelmar/session.json"
chmod 600 "$work/config/pelmar/session.json"
set +e
env -i PATH=/usr/bin:/bin XDG_CONFIG_HOME="$work/config" "$PELMAR" servers
echo "status $?"
env -i PATH=/usr/bin:/bin XDG_CONFIG_HOME="$work/config" "$PELMAR" doctor > "$work/doctor.out" 2>&1
grep "Portal " "$work/doctor.out"
)SH";

std::string hostOf(const std::string& origin) {
  return origin.substr(origin.find("://") + 3);
}

// Runs the script above in new mount and network namespaces; trust and tlsName become its $1 and
// $2. The private propagation keeps its bind mounts over /etc/hosts and the CA bundle from
// reaching the host. The result's out holds the output of "servers", its status line and doctor's
// portal line. Its err holds what "servers" complained about, because doctor's and the portal's
// own messages go to files, the latter shown only when the portal fails to start.
ProcessResult runInNamespace(const std::string& trust, const std::string& tlsName) {
  TempDir work;
  // The script creates config/pelmar with a plain mkdir under set -e, so the config directory has
  // to exist before it runs.
  writeFile(work / "run.sh", kScript, 0700);
  ::mkdir((work / "config").c_str(), 0700);
  const std::string origin = approvedPortalOrigin;
  // The script may wait 600 times 0.05 s, about 30 s, for the portal's url line. The 40 s here
  // must stay above that, or a slow start would end without the script's own report and its exit
  // code 90.
  return runProcess("/usr/bin/unshare",
                    {"--mount", "--net", "--propagation", "private", "/bin/sh", work / "run.sh", trust, tlsName},
                    {baseEnv({"WORK=" + work.path(), "ORIGIN=" + origin, "APPROVED_HOST=" + hostOf(origin),
                              "CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt",
                              "DEVPORTAL=" + binaryPath("pelmar-devportal"), "PELMAR=" + pelmarBinary()}),
                     "", std::chrono::seconds(40)});
}

class ApprovedOriginOverTls : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so without root these tests count as
  // skipped, not failed.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount and network namespaces";
  }
};

// The script first signs in with curl and writes the cookie it got into session.json. The list of
// servers therefore shows that both the certificate and the session were accepted.
TEST_F(ApprovedOriginOverTls, ReachesThePortalWhenItsCAIsTrusted) {
  const std::string host = hostOf(approvedPortalOrigin);
  ProcessResult r = runInNamespace("trusted", host);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "vpn-one  VPN One\nstatus 0\n\u2713 Portal " + std::string(approvedPortalOrigin) + " answers over TLS\n");
}

// In both cases the script skips the sign-in and the session file holds a cookie the portal never
// issued. That does not matter: the TLS handshake fails before any request is sent, so no 401 can
// come into play.
TEST_F(ApprovedOriginOverTls, RefusesAnUntrustedCAOrAnotherName) {
  const std::string origin = approvedPortalOrigin;
  const std::string host = hostOf(origin);
  struct Case {
    const char* trust;
    std::string tlsName;
    std::string err;
    std::string doctor;  // doctor's portal line
  };
  const Case cases[] = {
      // The certificate authority is at fault, not the network: both say which CA step helps.
      {"untrusted", host,
       "pelmar: GET " + origin + "/api/servers: SSL certificate problem: unable to get local issuer certificate\n" +
           std::string(kUntrustedCAStep) + "\n",
       "\u2717 Portal " + origin + " sent a certificate that this computer does not trust: GET " + origin +
           "/api/servers: SSL certificate problem: unable to get local issuer certificate; ask your administrator to "
           "add the organisation's CA certificate to the system store (copy it to /usr/local/share/ca-certificates/ "
           "as a .crt file, then run: sudo update-ca-certificates)\n"},
      // A certificate for another name is no CA problem.
      {"trusted", "other.example",
       "pelmar: GET " + origin +
           "/api/servers: SSL: certificate subject name 'other.example' does not match target host name '" + host +
           "'\n",
       "\u2717 Portal " + origin + " is not reachable: GET " + origin +
           "/api/servers: SSL: certificate subject name 'other.example' does not match target host name '" + host +
           "'; check the network connection and any proxy or firewall, then run: pelmar doctor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tlsName);
    ProcessResult r = runInNamespace(c.trust, c.tlsName);
    EXPECT_EQ(r.err, c.err);
    // The "status 1" is the exit status of "servers", printed by the script; the script's own exit
    // status is not compared.
    EXPECT_EQ(r.out, "status 1\n" + c.doctor);
  }
}

}  // namespace
}  // namespace pelmar::testing
