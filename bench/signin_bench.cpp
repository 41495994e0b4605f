// From the browser's return to the sign-in answer: the token exchange and
// the account read over TLS to the local fake, p50/p95 over N runs, beside
// one curl invocation making the same POST and GET (--next) in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "fake.hpp"
#include "mobile/signin.hpp"

using namespace testing_fake;
using Clock = std::chrono::steady_clock;

namespace {

// Walks the pairs after the question mark and returns the first match, decoded, or an empty
// string. The key is compared together with its equals sign, so "state" does not match
// "state_id=1"; in "u?a=1&state=x" the first piece is skipped and x is returned.
std::string query_value(std::string_view url, std::string_view key) {
  // Without a question mark, npos + 1 wraps to 0 and the whole text is scanned.
  std::string_view rest = url.substr(url.find('?') + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    if (piece.starts_with(std::string(key) + "=")) return signin::urldecode(piece.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// Plays the browser's part of the return: one plain GET to the loopback port on which sign_in
// waits.
void send_return(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // The answer is read and thrown away. The request does not ask for the connection to be
    // closed, so this thread stays here until the listener closes it or the read fails.
    char buf[2048];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
}

// The fake mints a code for an authorize request; the answer's 302 is not followed.
std::string mint_code(Fake& fake, const std::string& url) {
  auto client = net::Client::make({std::chrono::seconds(5), std::chrono::seconds(20)});
  if (!client) return {};
  (void)client->send(net::Request{"GET", url, {}, {}});
  // The code is picked up from the fake's state as the last one minted, so two authorize requests
  // must not overlap.
  return fake.call("GET", "/__fake/state")["oauth"]["last_code"].get<std::string>();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  TempDir certs;
  if (std::system(((source_dir() / "tests/fakes/make_test_ca.sh").string() + " " + certs.path.string() +
                   " >/dev/null")
                      .c_str()) != 0)
    return 1;
  // The path goes into the environment before the fake and the first client are made.
  const std::string ca = (certs.path / "ca.pem").string();
  ::setenv("NUPI_TEST_CA_FILE", ca.c_str(), 1);
  Fake fake({"--routes", "product,oauth", "--tls-cert", (certs.path / "server.pem").string(), "--tls-key",
             (certs.path / "server.key").string()},
            "https");

  // What our client trusts: the system store and the test authority.
  const std::string both = (certs.path / "system-and-test.pem").string();
  // PEM certificates can simply be joined, so one file serves as the bundle for the second curl
  // measurement.
  if (std::system(fmt::format("cat /etc/ssl/certs/ca-certificates.crt '{}' > '{}'", ca, both).c_str()) != 0) return 1;

  std::vector<double> ours, curl, curl_store;
  // Holds the clock's raw tick count, which is turned back into a time point once sign_in has
  // answered.
  for (int i = 0; i < runs; ++i) {
    std::atomic<Clock::rep> returned{0};  // written by the browser thread
    std::thread browser;
    signin::Hands hands;
    hands.open = [&](const std::string& url) -> std::expected<void, std::string> {
      // The browser's part gets its own thread so that open returns at once and sign_in can go on
      // to receive the callback. The url is copied because the thread outlives the reference
      // passed in.
      browser = std::thread([&, url] {
        std::string code = mint_code(fake, url);
        std::string redirect = query_value(url, "redirect_uri");
        auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
        // The clock starts only now, after the code is minted, so the authorize request is not
        // part of the measured time.
        returned = Clock::now().time_since_epoch().count();
        send_return(port, "/callback?code=" + code + "&state=" + query_value(url, "state"));
      });
      return {};
    };
    auto r = signin::sign_in(hands, fake.base(), "bench", "google", std::nullopt);
    double took = ms_since(Clock::time_point(Clock::duration(returned.load())));
    // Joined before the curl half mints its own codes, since mint_code reads whichever code came
    // last.
    browser.join();
    if (!r) {
      std::fprintf(stderr, "sign-in failed: %s\n", r.error().c_str());
      return 1;
    }
    ours.push_back(took);

    // curl: the same form to /oauth/token, then /v1/me, in one invocation.
    const std::string verifier = *signin::rand_b64(48);
    // Nothing here listens on this port. The redirect is not followed, so the address only has to
    // be the same in the authorize request and in the token form.
    const std::string redirect = "http://127.0.0.1:53170/callback";
    std::string code = mint_code(
        fake, signin::url_with(fake.base() + "/oauth/authorize", {{"client_id", "nupi-desktop"},
                                                                  {"redirect_uri", redirect},
                                                                  {"response_type", "code"},
                                                                  {"code_challenge", signin::challenge_of(verifier)},
                                                                  {"code_challenge_method", "S256"},
                                                                  {"state", *signin::rand_b64(16)},
                                                                  {"provider", "google"}}));
    // The verifier goes out in the form, while the authorize request carried only its S256
    // challenge. The redirect is encoded because its colons and slashes sit inside a form value.
    std::string form = fmt::format(
        "grant_type=authorization_code&code={}&code_verifier={}&client_id=nupi-desktop&redirect_uri={}&device_name=bench",
        code, verifier, signin::urlencode(redirect));
    // Options do not carry over past --next, so the certificate and the flags are given twice.
    // With -f an HTTP error status makes curl exit non-zero, which the check on rc relies on.
    std::string cmd = fmt::format(
        "curl -sf -o /dev/null --cacert '{0}' -H 'content-type: application/x-www-form-urlencoded' --data '{1}' "
        "'{2}/oauth/token' --next -sf -o /dev/null --cacert '{0}' -H 'authorization: Bearer tok-session' '{2}/v1/me'",
        ca, form, fake.base());
    // Minting is already done, but starting the shell and the curl process does count.
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    curl.push_back(ms_since(t0));
    if (rc != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    // The same with the whole system store loaded, as our client does.
    code = mint_code(fake, signin::url_with(fake.base() + "/oauth/authorize",
                                            {{"client_id", "nupi-desktop"},
                                             {"redirect_uri", redirect},
                                             {"response_type", "code"},
                                             {"code_challenge", signin::challenge_of(verifier)},
                                             {"code_challenge_method", "S256"},
                                             {"state", *signin::rand_b64(16)},
                                             {"provider", "google"}}));
    // Built again because the form holds the code, and an authorization code is good for one
    // exchange. The verifier can stay, as the new challenge was derived from it too.
    form = fmt::format(
        "grant_type=authorization_code&code={}&code_verifier={}&client_id=nupi-desktop&redirect_uri={}&device_name=bench",
        code, verifier, signin::urlencode(redirect));
    cmd = fmt::format(
        "curl -sf -o /dev/null --cacert '{0}' -H 'content-type: application/x-www-form-urlencoded' --data '{1}' "
        "'{2}/oauth/token' --next -sf -o /dev/null --cacert '{0}' -H 'authorization: Bearer tok-session' '{2}/v1/me'",
        both, form, fake.base());
    t0 = Clock::now();
    rc = std::system(cmd.c_str());
    curl_store.push_back(ms_since(t0));
    if (rc != 0) {
      std::fprintf(stderr, "curl with the system store failed\n");
      return 1;
    }
  }
  std::printf("runs %d\n", runs);
  std::printf("return -> sign_in answer: p50 %.2f ms  p95 %.2f ms\n", pct(ours, 0.5), pct(ours, 0.95));
  std::printf("curl POST + GET (--next): p50 %.2f ms  p95 %.2f ms\n", pct(curl, 0.5), pct(curl, 0.95));
  std::printf("curl, system store + test CA: p50 %.2f ms  p95 %.2f ms\n", pct(curl_store, 0.5),
              pct(curl_store, 0.95));
  // Above 1 means that sign_in was slower at the median: 30 ms against 20 ms prints 1.50.
  std::printf("ratio p50 %.2f (test CA only), %.2f (system store)\n", pct(ours, 0.5) / pct(curl, 0.5),
              pct(ours, 0.5) / pct(curl_store, 0.5));
  return 0;
}
