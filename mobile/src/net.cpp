/*
 * Sends one HTTP request at a time through libcurl and gives back a status with its body, or a
 * Failure that says at which stage it broke. Client owns one curl handle and reuses it, so open
 * connections carry over, while the options are set afresh for each send. curl pulls the request
 * body through read_body and delivers the answer through keep_body. An HTTP error status is a
 * Response, not a Failure. check_server is a separate gate: send does not call it, so callers
 * must.
 */
#include "mobile/net.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mobile/text.hpp"

#if NUPI_TESTING
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace net {

// Building outranks connecting, which outranks timing out, so a connect timeout reads "could not
// connect". A cause already contained in the line is skipped. At the end "HTTP 404" becomes
// "HTTP-404", while "HTTP client" stays as it is.
std::string why(const Failure& f) {
  std::string line = f.building     ? "could not be built"
                     : f.connecting ? "could not connect"
                     : f.timed_out  ? "timed out"
                                    : "no answer";
  for (const auto& cause : f.causes) {
    std::string piece = mobile::text::cut(cause, 180);
    if (piece.empty() || line.find(piece) != std::string::npos) continue;
    line += ": ";
    line += piece;
  }
  line = mobile::text::cut(line, 900);
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line.compare(i, 5, "HTTP ") == 0) {
      bool digit = i + 5 < line.size() && line[i + 5] >= '0' && line[i + 5] <= '9';
      out += digit ? "HTTP-" : "HTTP ";
      i += 5;
    } else {
      out += line[i++];
    }
  }
  return out;
}

bool clean_header_value(std::string_view v) {
  // A line break would let a value begin a header of its own. The length 3 is needed because a
  // view made from the bare literal would end before the NUL.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects an IPv6 host with its brackets, as check_server cuts it out.
bool loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  if (h.starts_with("127.")) {
    // Only a dotted IPv4 literal counts, not a name such as 127.example.org.
    return std::all_of(h.begin(), h.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  }
  return false;
}

}  // namespace

std::expected<void, std::string> check_server(std::string_view base) {
  std::string head = lower(base.substr(0, 8));
  if (head.starts_with("https://")) return {};
  if (head.starts_with("http://")) {
    std::string_view rest = base.substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host = rest;
    if (host.starts_with('[')) {
      host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (loopback_host(host)) return {};
    return std::unexpected(std::string(
        "the server address must begin with https: (plain http: is only allowed to this computer)"));
  }
  return std::unexpected(std::string("the server address must begin with https:"));
}

namespace {

// libcurl's global set-up has to be done before handles are made; call_once makes clients created
// at the same moment wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Body bytes handed to curl a buffer at a time.
struct Feed {
  const Request* request = nullptr;
  std::size_t mem_pos = 0;
  int fd = -1;
  std::uint64_t file_pos = 0;
  std::uint64_t file_left = 0;
  std::string error;
  std::string path_text;
};

std::string file_error(const std::string& path, int err) {
  if (err == ENOENT) return "no audio at " + path + ": " + std::strerror(err);
  return "cannot read " + path + ": " + std::strerror(err);
}

// Returns the bytes written to buf, 0 at the end of the body, or CURL_READFUNC_ABORT. Giving less
// than the room is fine: curl calls again and the positions have moved on.
size_t read_body(char* buf, size_t size, size_t n, void* user) {
  auto* feed = static_cast<Feed*>(user);
  size_t room = size * n;
  if (const auto* s = std::get_if<std::string>(&feed->request->body)) {
    size_t take = std::min(room, s->size() - feed->mem_pos);
    std::memcpy(buf, s->data() + feed->mem_pos, take);
    feed->mem_pos += take;
    return take;
  }
  if (feed->fd < 0 || feed->file_left == 0) return 0;
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(room, feed->file_left));
  for (;;) {
    ssize_t got = ::pread(feed->fd, buf, want, static_cast<off_t>(feed->file_pos));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      feed->error = file_error(feed->path_text, errno);
      return CURL_READFUNC_ABORT;
    }
    // The length was already announced to the server, so a file that ends early has to abort the
    // transfer, not end the body short.
    if (got == 0) {
      feed->error = "cannot read " + feed->path_text + ": unexpected end of file";
      return CURL_READFUNC_ABORT;
    }
    feed->file_pos += static_cast<std::uint64_t>(got);
    feed->file_left -= static_cast<std::uint64_t>(got);
    return static_cast<size_t>(got);
  }
}

size_t keep_body(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // Answers of this service are small; refuse to buffer without bound.
  if (out->size() + size * n > (64u << 20)) return 0;
  out->append(data, size * n);
  return size * n;
}

#if NUPI_TESTING
// Test builds also trust the throw-away authority named by NUPI_TEST_CA_FILE,
// on top of the system store.
CURLcode add_test_ca(CURL*, void* ssl_ctx, void*) {
  const char* file = std::getenv("NUPI_TEST_CA_FILE");
  if (!file || !*file) return CURLE_OK;
  BIO* bio = BIO_new_file(file, "r");
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  // The store takes its own reference, so each certificate is freed here. If the named file adds
  // none, the connection fails instead of going on with the system store alone.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}
#endif

bool is_connect_code(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

}  // namespace

Client::Client(void* handle, Limits limits) : handle_(handle), limits_(limits) {}
// The source keeps a null handle, so the handle is not cleaned up twice and a send on the
// moved-from client fails with a message.
Client::Client(Client&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), limits_(o.limits_) {}
Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = std::exchange(o.handle_, nullptr);
    limits_ = o.limits_;
  }
  return *this;
}
Client::~Client() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::expected<Client, Failure> Client::make(Limits limits) {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(Failure{.building = true, .causes = {"the HTTP client could not start"}});
  return Client(h, limits);
}

std::expected<Response, Failure> Client::send(const Request& req) {
  CURL* h = static_cast<CURL*>(handle_);
  if (!h) return std::unexpected(Failure{.building = true, .causes = {"the HTTP client is gone"}});

  for (const auto& [name, value] : req.headers) {
    // A colon, blank or semicolon in a name would change the meaning of the header line built
    // below, where `;` marks an empty value.
    bool bad_name = name.empty() || !clean_header_value(name) || name.find_first_of(": ;") != std::string::npos;
    if (bad_name) return std::unexpected(Failure{.building = true, .causes = {"a header name is not valid"}});
    // Named, but never shown: the value may be the token.
    if (!clean_header_value(value))
      return std::unexpected(Failure{.building = true, .causes = {"the header " + name + " holds a line break"}});
  }

  curl_easy_reset(h);  // keeps the connection cache
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string answer;
  Feed feed;
  feed.request = &req;
  // Closes the body file on each way out, early returns included. It refers to feed.fd, so it can
  // be set up while that is still -1.
  struct FdGuard {
    int& fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{feed.fd};

  std::uint64_t body_len = 0;
  bool has_body = !std::holds_alternative<std::monostate>(req.body);
  if (const auto* s = std::get_if<std::string>(&req.body)) body_len = s->size();
  if (const auto* r = std::get_if<FileRange>(&req.body)) {
    feed.path_text = r->path.string();
    feed.fd = ::open(r->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (feed.fd < 0) {
      Failure f{.building = true, .causes = {file_error(feed.path_text, errno)}};
      f.body_error = f.causes[0];
      return std::unexpected(f);
    }
    feed.file_pos = r->offset;
    feed.file_left = r->length;
    body_len = r->length;
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which does not go together with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.whole.count()));
  // A redirect comes back as its 3xx status, so the headers and body do not travel on to another
  // address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // This computer is never reached through a proxy; the user's own
  // exceptions still hold.
  std::string no_proxy = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"})
    if (const char* v = std::getenv(name); v && *v) {
      no_proxy = std::string(v) + "," + no_proxy;
      break;
    }
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(h, CURLOPT_READDATA, &feed);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
#if NUPI_TESTING
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_test_ca);
#endif

  // With no CURLOPT_POSTFIELDS set, curl takes a POST body from read_body just as for PUT, and the
  // explicit size gives a Content-Length, even of 0. GET is the state after the reset. Other
  // methods send no body, even if the request holds one.
  if (req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_len));
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(has_body ? body_len : 0));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* list = nullptr;
  bool typed = false;
  for (const auto& [name, value] : req.headers) {
    // "name;" sends an empty value; "name:" would drop the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
    if (lower(name) == "content-type") typed = true;
  }
  // A name with nothing after the colon removes curl's own header. Without Expect there is no wait
  // for a 100 answer before the body, and without Content-Type an untyped POST is not labelled as
  // a form.
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  if (!typed) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(list);
  // errbuf ends with this call while the handle lives on.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (code != CURLE_OK) {
    Failure f;
    if (!feed.error.empty()) {
      f.building = true;
      f.body_error = feed.error;
      f.causes = {feed.error};
      return std::unexpected(f);
    }
    curl_off_t pre = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
    f.building = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
                 code == CURLE_BAD_FUNCTION_ARGUMENT || code == CURLE_NOT_BUILT_IN;
    f.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    // A timeout with no pre-transfer time came before the request could start, so it counts as
    // connecting; one while waiting for the answer does not.
    f.connecting = is_connect_code(code) || (f.timed_out && pre == 0);
    f.causes.emplace_back(curl_easy_strerror(code));
    if (errbuf[0]) f.causes.emplace_back(errbuf);
    return std::unexpected(f);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return Response{static_cast<std::uint16_t>(status), std::move(answer)};
}

}  // namespace net
