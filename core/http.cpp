#include "core/http.h"

#include <curl/curl.h>

#include <mutex>

#include "core/library.h"
#include "core/text.h"
#include "core/version.h"

namespace tessaron::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// clang-format off
#define TESSARON_CURL_FUNCTIONS(X)\
  X(curl_, global_init)    \
  X(curl_, easy_init)      \
  X(curl_, easy_cleanup)   \
  X(curl_, easy_reset)     \
  X(curl_, easy_setopt)    \
  X(curl_, easy_perform)   \
  X(curl_, easy_getinfo)   \
  X(curl_, easy_strerror)  \
  X(curl_, slist_append)   \
  X(curl_, slist_free_all)
// clang-format on
TESSARON_LIBRARY_TABLE(CurlApi, TESSARON_CURL_FUNCTIONS)

// Opened by the first request, on a service's thread: the library and its
// TLS stack are not needed before the window's page is asked for.
const Result<CurlApi>& curl_api() {
  static const auto* api = [] {
    auto* loaded = new Result<CurlApi>(load_library_table<CurlApi>("libcurl.so.4"));
    if (loaded->ok()) (**loaded).global_init(CURL_GLOBAL_DEFAULT);
    return loaded;
  }();
  return *api;
}

// Only where curl_api() has answered a table.
const CurlApi& libcurl() { return *curl_api(); }

struct SlistDeleter {
  void operator()(curl_slist* list) const { libcurl().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the curl callbacks fill in during one transfer.
struct Transfer {
  Response response;
  const StreamHandlers* handlers = nullptr;  // nullptr: keep the body
  std::uint64_t max_body = 0;
  // Counts body bytes in both modes, so the limit also holds when nothing is stored.
  std::uint64_t received = 0;
  bool head_delivered = false;
  bool too_large = false;
  bool callback_failed = false;
  // The read time-out: curl's own low-speed check averages over several
  // seconds (an upload keeps it happy long after the last byte), so idle
  // time is measured here.
  CURL* curl = nullptr;
  std::chrono::milliseconds read_timeout{0};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  // No real counter is -1, so the first progress call counts as activity and restarts the idle
  // clock.
  curl_off_t last_down = -1, last_up = -1;
  bool idle_timeout = false;

  // False when the handler wants the transfer to end.
  bool deliver_head() {
    // The end of the head, each body chunk and the end of run all ask for delivery; the flag is
    // set before the call so the handler runs at most once. A refusal is returned only that one
    // time, so the caller must act on it.
    if (head_delivered) return true;
    head_delivered = true;
    if (handlers == nullptr || !handlers->on_head) return true;
    if (!handlers->on_head(response)) {
      response.stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new answer (after an interim 1xx): only the last one counts.
      t->response.headers.clear();
      const auto sp = line.find(' ');
      long status = 0;
      for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 1000; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->response.status = status;
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      // The end of a head; interim 1xx heads are not the answer.
      if (t->response.status >= 200 && !t->deliver_head()) return 0;
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    t->response.headers.push_back(
        Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  } catch (...) {
    t->callback_failed = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    // Usually does nothing, as on_header has already shown the head; it keeps the order of head
    // before body in any case.
    if (!t->deliver_head()) return 0;
    t->received += n;
    // Tested before the chunk is passed on: with a limit of 100 and 90 bytes received, a chunk of
    // 20 makes 110 and is neither stored nor handed over. A body of exactly 100 passes.
    if (t->received > t->max_body) {
      t->too_large = true;
      return 0;
    }
    if (t->handlers == nullptr) {
      t->response.body.append(data, n);
    } else if (t->handlers->on_body && !t->handlers->on_body(std::string_view(data, n))) {
      t->response.stopped = true;
      return 0;
    }
  } catch (...) {
    t->callback_failed = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  curl_off_t connected = 0;
  libcurl().easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connected);
  // Connecting has its own time-out.
  if (connected == 0 || down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->read_timeout) {
    t->idle_timeout = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct Client::Impl {
  ClientOptions options;
  // Null when curl_easy_init failed; the constructor stays silent and run reports it.
  CURL* curl = nullptr;

  ~Impl() {
    if (curl != nullptr) libcurl().easy_cleanup(curl);
  }

  Result<Response> run(const Request& request, const StreamHandlers* handlers) {
    for (const auto& h : request.headers) {
      if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value) ||
          h.name.find(':') != std::string::npos) {
        return fail("The request header \"" + h.name + "\" is not valid");
      }
    }
    if (const auto& api = curl_api(); !api) return fail("The request failed (" + api.error() + ")");
    if (curl == nullptr) return fail("The request failed (curl could not be started)");
    // A reset keeps the connection cache, so one client reuses connections.
    libcurl().easy_reset(curl);

    Transfer t;
    t.handlers = handlers;
    t.max_body = options.max_body_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};

    Slist headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* next = libcurl().slist_append(headers.get(), line.c_str());
      if (next == nullptr) return false;
      headers.release();
      headers.reset(next);
      return true;
    };
    // Without this curl may wait for "100 Continue" before sending a body.
    bool headers_ok = add_header("Expect:");
    for (const auto& h : request.headers) {
      headers_ok = headers_ok && add_header(h.name + (h.value.empty() ? ";" : ": " + h.value));
    }
    if (!headers_ok) return fail("The request failed (out of memory)");

    std::string range;
    if (request.range) {
      range = std::to_string(request.range->first) + "-";
      if (request.range->last) range += std::to_string(*request.range->last);
    }

    libcurl().easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    libcurl().easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // kUserAgent views a string literal, so data() ends with a NUL.
    libcurl().easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent.data());
    libcurl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    libcurl().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's "200 Connection established" is not the answer.
    libcurl().easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    libcurl().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    libcurl().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) libcurl().easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());
    libcurl().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    t.curl = curl;
    t.read_timeout = options.read_timeout;
    libcurl().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    libcurl().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    libcurl().easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    libcurl().easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
    libcurl().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    libcurl().easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    libcurl().easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    libcurl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    libcurl().easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (!range.empty()) libcurl().easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    switch (request.method) {
      case Method::Get: libcurl().easy_setopt(curl, CURLOPT_HTTPGET, 1L); break;
      case Method::Head: libcurl().easy_setopt(curl, CURLOPT_NOBODY, 1L); break;
      case Method::Post:
        libcurl().easy_setopt(curl, CURLOPT_POST, 1L);
        libcurl().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        libcurl().easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        break;
    }

    const CURLcode code = libcurl().easy_perform(curl);
    libcurl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    if (t.response.stopped) return std::move(t.response);
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return fail("The response is larger than " + std::to_string(options.max_body_bytes) + " bytes");
    }
    if (t.callback_failed) return fail("The request failed (out of memory)");
    if (t.idle_timeout) {
      return fail("The request failed (Operation timed out: nothing received for " +
                  std::to_string(options.read_timeout.count()) + " ms)");
    }
    if (code != CURLE_OK) {
      std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(libcurl().easy_strerror(code));
      return fail("The request failed (" + why + ")");
    }
    // An answer without body bytes still shows its head to the handler.
    t.deliver_head();
    return std::move(t.response);
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (curl_api()) impl_->curl = libcurl().easy_init();
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Client::~Client() = default;
// The source is left without an Impl, so it may only be destroyed or assigned to afterwards.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response> Client::send(const Request& request) { return impl_->run(request, nullptr); }

Result<Response> Client::send_streaming(const Request& request, const StreamHandlers& handlers) {
  return impl_->run(request, &handlers);
}

}  // namespace tessaron::http
