/*
 * Asks the configured endpoints whether a newer version exists and gives the answer to the page as
 * a plugin command. check() fills the placeholders of an endpoint, fetches it over HTTPS and lets
 * read_manifest() compare versions, going on to the next endpoint after a failure. A null result
 * means no update, an object describes one, and an error means that no endpoint gave a usable
 * answer. Nothing is downloaded or installed here: those commands are refused with a fixed
 * message.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/records.hpp"

namespace shell::updater {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains the placeholder itself
  // cannot cause an endless loop.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

struct Got {
  long status = 0;
  std::string body;
};

// libcurl may call this many times for one answer. Returning a count other than the one offered
// makes it abort with a write error, which get() reports; the limit is 1048576 bytes in total.
std::size_t keep(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // An update manifest is small; a flood ends the transfer.
  if (body->size() + size * n > (1u << 20)) return 0;
  body->append(data, size * n);
  return size * n;
}

std::expected<Got, std::string> get(const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::unexpected(std::string("the update check could not start"));
  Got got;
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
  // Keeps libcurl from using signals for timeouts, which matters because check() runs on a worker
  // thread.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is not followed, so its 3xx status reaches check() and counts as a failure of that
  // endpoint.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, 15'000L);
  // Covers the whole transfer, connecting included. It holds per endpoint, so three silent ones
  // can take 90 seconds.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 30'000L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &got.body);
#ifdef NUPI_TESTING
  // Test builds trust the throw-away authority of the local fakes.
  if (const char* ca = std::getenv("NUPI_TEST_CA_FILE"); ca && *ca) curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca);
#endif
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(h.get());
  // libcurl does not copy the list, so it may be freed only after the transfer.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return std::unexpected(fmt::format("update check failed: {}", err[0] ? err : curl_easy_strerror(rc)));
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &got.status);
  return got;
}

// major.minor.patch with an optional pre-release or build suffix ignored.
bool newer_than(std::string_view a, std::string_view b) {
  auto nums = [](std::string_view v, unsigned long long out[3]) {
    if (v.starts_with('v')) v.remove_prefix(1);
    const char* p = v.data();
    const char* end = v.data() + v.size();
    for (int i = 0; i < 3; ++i) {
      if (p == end || *p < '0' || *p > '9') return false;
      auto [next, ec] = std::from_chars(p, end, out[i]);
      if (ec != std::errc()) return false;
      p = next;
      if (i < 2) {
        if (p == end || *p != '.') return false;
        ++p;
      }
    }
    return p == end || *p == '-' || *p == '+';
  };
  unsigned long long x[3], y[3];
  // An unreadable version on either side counts as not newer, so read_manifest() then reports no
  // update and not an error.
  if (!nums(a, x) || !nums(b, y)) return false;
  // The first differing number decides: 1.10.0 is newer than 1.9.5 since 10 > 9. 1.2.3-beta and
  // 1.2.3 compare as equal.
  for (int i = 0; i < 3; ++i)
    if (x[i] != y[i]) return x[i] > y[i];
  return false;
}

}  // namespace

std::expected<Json, std::string> check(const Config& c) {
  if (c.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  std::string last;
  for (const auto& e : c.endpoints) {
    auto got = get(fill(e, c));
    if (!got) {
      last = got.error();
      continue;
    }
    // 204 is a full answer meaning no update, so the remaining endpoints are not asked.
    if (got->status == 204) return Json(nullptr);
    if (got->status != 200) {
      last = fmt::format("the update server answered {}", got->status);
      continue;
    }
    auto manifest = read_manifest(got->body, c.current_version);
    if (!manifest) {
      last = manifest.error();
      continue;
    }
    // Also reached with null for a version that is not newer: the first readable manifest settles
    // the matter.
    return manifest;
  }
  // Only the last endpoint's failure is reported.
  return std::unexpected(last);
}

std::expected<Json, std::string> read_manifest(std::string_view body, std::string_view current_version) {
  auto doc = base::records::parse(body);
  if (!doc || !doc->is_object() || !doc->contains("version") || !(*doc)["version"].is_string())
    return std::unexpected(std::string("the update server's answer is not an update manifest"));
  const auto version = (*doc)["version"].get<std::string>();
  if (!newer_than(version, current_version)) return Json(nullptr);
  Json out = Json::object();
  out["currentVersion"] = current_version;
  out["version"] = version;
  out["date"] = doc->contains("pub_date") ? (*doc)["pub_date"] : Json(nullptr);
  out["body"] = doc->contains("notes") ? (*doc)["notes"] : Json(nullptr);
  // Moved last, because the fields above are still read from the document.
  out["rawJson"] = std::move(*doc);
  return out;
}

// The passes run one after another, so a target containing {{arch}} would have that replaced too.
std::string fill(std::string_view endpoint, const Config& config) {
  std::string s(endpoint);
  replace_all(s, "{{target}}", config.target);
  replace_all(s, "{{arch}}", config.arch);
  replace_all(s, "{{current_version}}", config.current_version);
  return s;
}

Plugin plugin(Config config) {
  // Shared, because the handler and its background jobs may outlive this call.
  auto c = std::make_shared<const Config>(std::move(config));
  Plugin p;
  p.name = std::string(PLUGIN);
  p.on_command = [c](App& app, const Invoke& call, Responder reply) {
    if (call.command == "check") {
      // get() blocks until the transfer ends, so it runs off the calling thread; the copied reply
      // carries the result back.
      app.runtime().spawn_blocking([c, reply] { reply.result(check(*c)); });
      return;
    }
    if (call.command == "download" || call.command == "install" || call.command == "download_and_install")
      return reply.fail(std::string(PACKAGE_MANAGER));
    reply.fail(fmt::format("Command plugin:updater|{} not found", call.command));
  };
  return p;
}

}  // namespace shell::updater
