// The update probe and the updater's check against the fake update server
// over TLS with the throw-away test authority.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "fake.hpp"
#include "idle_holds.hpp"
#include "shell/updater.hpp"

using namespace testing_fake;
using namespace std::chrono_literals;

namespace {

// Runs the update probe and the updater's check against one HTTPS fake that the whole suite
// shares. Suite set-up makes the certificates, publishes the authority through NUPI_TEST_CA_FILE
// and starts the fake; tear-down undoes this in reverse. The fake's request log and its configured
// latest version carry over from test to test. The first test compares the full list of paths
// asked, so a test placed before it must not reach the update routes.
struct Update : ::testing::Test {
  static void SetUpTestSuite() {
    certs = new TempDir();
    const std::string cmd = (source_dir() / "tests/fakes/make_test_ca.sh").string() + " " + certs->path.string();
    // The script has to succeed before the fake starts, because the fake is handed paths to the
    // certificate and key it leaves in the directory.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ::setenv("NUPI_TEST_CA_FILE", (certs->path / "ca.pem").c_str(), 1);
    fake = new Fake({"--routes", "update", "--tls-cert", (certs->path / "server.pem").string(), "--tls-key",
                     (certs->path / "server.key").string()},
                    "https");
  }
  static void TearDownTestSuite() {
    delete fake;
    delete certs;
    ::unsetenv("NUPI_TEST_CA_FILE");
  }
  static std::string base() { return fake->base() + "/updates/"; }
  // The base goes in as the second argument, the address the URL is checked against. Tests that
  // need a foreign URL or another base call update_probe directly.
  static std::string probe(const std::string& path, std::chrono::milliseconds limit = 20s) {
    return idle_holds::update_probe(fake->base() + path, base(), limit);
  }
  static TempDir* certs;
  static Fake* fake;
};
TempDir* Update::certs = nullptr;
Fake* Update::fake = nullptr;

TEST_F(Update, ProbeAnswersTheStatusAndFollowsNoRedirect) {
  EXPECT_EQ(probe("/updates/missing/x86_64/0.2.302"), "\tanswered 404");
  EXPECT_EQ(probe("/updates/moved/x86_64/0.2.302"), "\tanswered 301");
  EXPECT_EQ(probe("/updates/linux/x86_64/0.2.302"), "\tanswered 204");
  // Three probes must leave exactly three paths. A followed 301 would show up here as a fourth.
  const Json asked = fake->call("GET", "/__fake/state")["update"]["asked"];
  EXPECT_EQ(asked, Json::array({"/updates/missing/x86_64/0.2.302", "/updates/moved/x86_64/0.2.302",
                                "/updates/linux/x86_64/0.2.302"}));
}

TEST_F(Update, ProbeSendsNothingOffTheUpdateServer) {
  // The three URLs differ from the base in scheme, in path and in host name. The unchanged request
  // count shows they were turned down before anything was sent.
  const auto before = fake->requests().size();
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(fake->port()) + "/updates/linux/x",
                                fake->base() + "/other/linux/x", "https://localhost:" + std::to_string(fake->port()) +
                                                                     "/updates/linux/x"})
    EXPECT_EQ(idle_holds::update_probe(url, base(), 5s), "not probed: not the update server") << url;
  EXPECT_EQ(fake->requests().size(), before);
}

TEST_F(Update, ProbeFailuresAreTheNetworkTexts) {
  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays zero from the value initialisation, so bind picks a free one and getsockname
  // reads it back. The socket never listens, and after the close a connection there is refused.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/updates/";
  ::close(s);
  // The closed address is also passed as the base; otherwise the answer would be "not probed" and
  // no connection would be tried.
  const auto refused = idle_holds::update_probe(closed + "linux/x86_64/0.2.302", closed, 5s);
  EXPECT_TRUE(refused.starts_with("could not connect")) << refused;
  const auto hung = probe("/updates/hang/x86_64/0.2.302", 1500ms);
  EXPECT_TRUE(hung.starts_with("timed out")) << hung;
}

TEST_F(Update, UpdaterCheckAsksTheConfiguredServer) {
  shell::updater::Config c;
  c.endpoints = {fake->base() + "/updates/{{target}}/{{arch}}/{{current_version}}"};
  c.current_version = "0.2.302";
  EXPECT_EQ(shell::updater::fill(c.endpoints[0], c), fake->base() + "/updates/linux/x86_64/0.2.302");
  auto none = shell::updater::check(c);
  ASSERT_TRUE(none) << none.error();
  // No update is a success holding JSON null, not an error.
  EXPECT_TRUE(none->is_null());
  fake->call("POST", "/__fake/update/config", Json{{"latest", "0.2.303"}});
  auto found = shell::updater::check(c);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["version"], "0.2.303");
  EXPECT_EQ((*found)["currentVersion"], "0.2.302");
  EXPECT_EQ((*found)["body"], "fake release");
  // A literal "missing" takes the place of the target, which leads to the route that answers 404.
  c.endpoints = {fake->base() + "/updates/missing/{{arch}}/{{current_version}}"};
  auto missing = shell::updater::check(c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the update server answered 404");
  // Puts the shared fake back to offering no release.
  fake->call("POST", "/__fake/update/config", Json{{"latest", nullptr}});
}

}  // namespace
