/*
 * Runs a small HTTP/1.1 server on the loopback address, plain or over TLS with a certificate made
 * on the spot. A single thread accepts connections and serves them one after another: it reads one
 * request, records it, picks a reply and closes. Replies come from the queue first, then from the
 * handler, and are a 404 otherwise. The test's thread and the server's share the queue, the
 * handler and the records under one mutex. A pipe ends the server: once a byte is written to it,
 * every poll in the thread sees it.
 */
#include "tests/support/http_fixture.h"

#include "core/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessaron::test {
namespace {

constexpr int kIdleMs = 10000;  // a stuck client is dropped after this
// 1 MiB. A head that grows beyond this without its blank line is dropped as garbage.
constexpr std::size_t kMaxHead = 1 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

[[noreturn]] void die(const std::string& what) { throw std::runtime_error("http fixture: " + what); }

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One accepted connection, plain or TLS.
struct Conn {
  // Declared before ssl, so the TLS object is freed first and the socket it uses is closed after
  // it.
  ScopedFd fd;
  std::unique_ptr<SSL, SslDeleter> ssl;

  // Reads some bytes; 0 on end, error, time-out or stop.
  std::size_t read_some(char* buf, std::size_t n, int stop_fd) {
    // OpenSSL may hold bytes it has already decrypted. The socket would then show nothing new, and
    // polling it could wait for the full time-out with data at hand.
    if (!ssl || SSL_pending(ssl.get()) == 0) {
      pollfd p[2] = {{fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      // The time-out covers each wait, not the whole request. A stop wins even when data has
      // arrived as well.
      if (::poll(p, 2, kIdleMs) <= 0 || (p[1].revents & POLLIN) != 0) return 0;
    }
    if (ssl) {
      const int r = SSL_read(ssl.get(), buf, static_cast<int>(n));
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    for (;;) {
      const ssize_t r = ::recv(fd.get(), buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
  }

  // A single call may take only part of the data, so it loops until everything is handed over;
  // false means that the client can't be reached any more.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl) {
        const int r = SSL_write(ssl.get(), data.data(), static_cast<int>(data.size()));
        if (r <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(r));
      } else {
        const ssize_t r = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(r));
      }
    }
    return true;
  }
};

// Reads one request; nothing when the client went away or sent garbage.
std::optional<RecordedRequest> read_request(Conn& c, int stop_fd) {
  std::string in;
  char buf[16384];
  std::size_t head_end;
  // The blank line may be split over two reads, so the whole buffer is searched again after each.
  // Bytes that came along after it belong to the body.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHead) return std::nullopt;
    const std::size_t n = c.read_some(buf, sizeof buf, stop_fd);
    if (n == 0) return std::nullopt;
    in.append(buf, n);
  }
  RecordedRequest req;
  std::string_view head(in.data(), head_end);
  const auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  // The method ends at the first space and the target at the last. "GET /a HTTP/1.1" has them at 3
  // and 6, which gives "/a"; a line with one space or none is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // Without a line break the head is only the request line, and starting at its end skips the
  // header loop.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    const auto colon = line.find(':');
    // A line without a colon is skipped, not treated as an error. Repeated headers are all kept,
    // in the order they came.
    if (colon != std::string_view::npos) {
      req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    pos = next + 2;
  }
  std::size_t length = 0;
  if (auto cl = req.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  req.body = in.substr(head_end + 4);
  while (req.body.size() < length) {
    const std::size_t n = c.read_some(buf, sizeof buf, stop_fd);
    if (n == 0) return std::nullopt;
    req.body.append(buf, n);
  }
  // Drops what the client sent beyond the announced length. Without a Content-Length the length is
  // 0 and the body ends up empty.
  req.body.resize(length);
  return req;
}

struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // The certificate holds its own reference to the key, so both are freed here. Freeing null is
  // allowed, which covers a failure halfway through.
  ~KeyAndCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void make_self_signed(KeyAndCert& kc) {
  kc.key = EVP_EC_gen("P-256");
  kc.cert = X509_new();
  if (kc.key == nullptr || kc.cert == nullptr) die("couldn't make a key");
  X509* x = kc.cert;
  // The field counts from zero: 2 means version 3, the one that can carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day from now, in seconds.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, kc.key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes it
  // self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // Clients compare the host they connect to with the alternative names, and the IP entry is the
  // one that fits origin(). CA:TRUE lets a client take the certificate itself as its trusted root.
  const std::pair<int, const char*> exts[] = {
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
      {NID_basic_constraints, "critical,CA:TRUE"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) die("couldn't make a certificate extension");
    // Adds a copy, so the extension made here still has to be freed.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, kc.key, EVP_sha256()) == 0) die("couldn't sign the certificate");
}

}  // namespace

// Names compare without regard to case, and the first match wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequal(k, name)) return v;
  }
  return std::nullopt;
}

struct HttpFixture::Impl {
  Transport transport;
  ScopedFd listener;
  // The two ends of the stop pipe. The byte is never read out, so the read end stays readable for
  // every later poll.
  ScopedFd stop_read, stop_write;
  std::uint16_t port = 0;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ssl_ctx;
  fs::path temp_dir;
  fs::path cert_file;

  // Guards queue, handler and recorded. It is mutable so that requests() can lock it while const.
  mutable std::mutex mu;
  std::deque<HttpReply> queue;
  std::function<HttpReply(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> recorded;
  std::atomic<std::size_t> accepted{0};
  std::vector<Conn> held;  // silent connections; server thread only

  std::thread thread;

  HttpReply next_reply(const RecordedRequest& req) {
    std::function<HttpReply(const RecordedRequest&)> h;
    {
      std::lock_guard lock(mu);
      // Recorded before any reply goes out, so a client that has its answer can already find its
      // request in requests().
      recorded.push_back(req);
      if (!queue.empty()) {
        HttpReply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      // Copied, so that the handler runs without the lock and may itself call push_reply() or
      // requests() without a deadlock.
      h = handler;
    }
    if (h) return h(req);
    HttpReply not_found;
    not_found.status = 404;
    return not_found;
  }

  // Owns the connection, so every return closes it, except for a silent reply, which moves it into
  // held.
  void serve_one(Conn c) {
    const int stop_fd = stop_read.get();
    if (ssl_ctx) {
      c.ssl.reset(SSL_new(ssl_ctx.get()));
      if (!c.ssl) return;
      SSL_set_fd(c.ssl.get(), c.fd.get());
      // A client that connects but never starts the handshake would otherwise block the only
      // server thread in SSL_accept.
      pollfd p[2] = {{c.fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(p, 2, kIdleMs) <= 0 || (p[1].revents & POLLIN) != 0) return;
      if (SSL_accept(c.ssl.get()) != 1) {
        // OpenSSL's error queue belongs to the thread, so leftovers from this client could be
        // mistaken for errors of the next one.
        ERR_clear_error();
        return;
      }
    }
    auto req = read_request(c, stop_fd);
    if (!req) {
      ERR_clear_error();
      return;
    }
    HttpReply reply = next_reply(*req);
    if (reply.silent) {
      // Keeps the socket open without an answer while the thread goes on to other clients. The
      // silent client sees it close only when the server stops.
      held.push_back(std::move(c));
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      has_length = has_length || ascii_iequal(k, "Content-Length");
      out += k + ": " + v + "\r\n";
    }
    // Always the full size, even when the body is cut: 10 bytes with cut_after 4 announce 10 and
    // send 4, so the client can tell that the rest is missing. A length among the reply's own
    // headers takes precedence.
    if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // A HEAD request gets the same headers, length included, but no body.
    const bool head_only = req->method == "HEAD";
    if (!head_only) {
      out += reply.cut_after ? reply.body.substr(0, std::min(*reply.cut_after, reply.body.size())) : reply.body;
    }
    c.write_all(out);
    // A cut reply also goes without the TLS closing message, so it looks like a broken connection
    // and not like a proper end.
    if (c.ssl && !reply.cut_after) SSL_shutdown(c.ssl.get());
    ERR_clear_error();
  }

  void run() {
    for (;;) {
      pollfd p[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked before the listener, so a stop isn't put off by clients still waiting to be
      // accepted.
      if ((p[1].revents & POLLIN) != 0) break;
      if ((p[0].revents & POLLIN) == 0) continue;
      Conn c;
      c.fd.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.fd.valid()) continue;
      ++accepted;
      // An exception that left the thread would end the whole test process. One thrown by a
      // handler costs only its own connection, which closes unanswered.
      try {
        serve_one(std::move(c));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http fixture: %s\n", e.what());
      }
    }
    held.clear();
  }
};

HttpFixture::HttpFixture(Transport transport) : impl_(std::make_unique<Impl>()) {
  // A client that hangs up mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  Impl& m = *impl_;
  m.transport = transport;
  m.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!m.listener.valid()) die("socket: " + errno_text(errno));
  const int one = 1;
  ::setsockopt(m.listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname() below reads back which it was.
  addr.sin_port = 0;
  if (::bind(m.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind: " + errno_text(errno));
  // From here on the system queues connections, so a client may connect as soon as the constructor
  // returns, even if the thread isn't running yet.
  if (::listen(m.listener.get(), 64) != 0) die("listen: " + errno_text(errno));
  socklen_t len = sizeof addr;
  ::getsockname(m.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  m.port = ntohs(addr.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe: " + errno_text(errno));
  m.stop_read.reset(pipe_fds[0]);
  m.stop_write.reset(pipe_fds[1]);

  if (transport == Transport::Tls) {
    // The context takes its own references to both, so they can be freed at the end of this block.
    KeyAndCert kc;
    make_self_signed(kc);
    m.ssl_ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!m.ssl_ctx || SSL_CTX_use_certificate(m.ssl_ctx.get(), kc.cert) != 1 ||
        SSL_CTX_use_PrivateKey(m.ssl_ctx.get(), kc.key) != 1) {
      die("couldn't set up TLS");
    }
    char templ[] = "/tmp/tessaron-http-fixture-XXXXXX";
    if (::mkdtemp(templ) == nullptr) die("mkdtemp: " + errno_text(errno));
    m.temp_dir = templ;
    m.cert_file = m.temp_dir / "certificate.pem";
    // The "e" is glibc's close-on-exec flag, which keeps the file out of programs the test starts.
    FILE* f = std::fopen(m.cert_file.c_str(), "we");
    if (f == nullptr) die("couldn't write the certificate");
    const bool written = PEM_write_X509(f, kc.cert) == 1;
    std::fclose(f);
    if (!written) die("couldn't write the certificate");
  }
  // Started last, when everything it reads is set up. The reference stays valid because Impl lives
  // on the heap until the destructor has joined the thread.
  m.thread = std::thread([&m] { m.run(); });
}

HttpFixture::~HttpFixture() {
  const char byte = 1;
  // Wakes the thread from whichever poll it is in. A handler that is running is waited for by the
  // join.
  [[maybe_unused]] ssize_t n = ::write(impl_->stop_write.get(), &byte, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!impl_->temp_dir.empty()) {
    std::error_code ec;
    fs::remove_all(impl_->temp_dir, ec);
  }
}

std::uint16_t HttpFixture::port() const { return impl_->port; }

std::string HttpFixture::origin() const {
  return std::string(impl_->transport == Transport::Tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpFixture::url(std::string_view path) const { return origin() + std::string(path); }

void HttpFixture::push_reply(HttpReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

void HttpFixture::set_handler(std::function<HttpReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpFixture::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// Counts every accepted connection, also one that failed the handshake or sent no full request, so
// it can be higher than the number of requests.
std::size_t HttpFixture::connections() const { return impl_->accepted.load(); }

const fs::path& HttpFixture::certificate_file() const { return impl_->cert_file; }

// Binds to port 0 to have a free port chosen, but never listens on it. The socket closes on
// return, which gives the port back.
std::uint16_t unused_local_port() {
  ScopedFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!s.valid() || ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die("bind: " + errno_text(errno));
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace tessaron::test
