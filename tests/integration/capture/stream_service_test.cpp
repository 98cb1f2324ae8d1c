// The stream service over real loopback sockets, with a Beast WebSocket
// client as the page and fake screens and sound behind it, or a portal
// source read from a PipeWire producer of the test's own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "capture/pipewire_source.h"
#include "capture/service.h"
#include "core/fs.h"
#include "core/memory.h"
#include "tests/support/capture_fakes.h"
#include "tests/support/loopback.h"
#include "tests/support/other_user.h"
#include "tests/support/pipewire_fixture.h"
#include "tests/support/wait.h"

namespace tessaron::capture {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The service is started with this origin and PageClient sends it. Its port is the page's and has
// nothing to do with the port the service listens on.
constexpr const char* kOrigin = "http://127.0.0.1:47613";

// Little-endian: the last byte is taken first and shifted up, so 64 00 00 00 in hex gives 100.
// Nothing is checked here, so `m` must reach at least 4 bytes beyond `at`.
std::uint32_t u32_at(const std::vector<std::uint8_t>& m, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | m[at + std::size_t(i)];
  return v;
}

// The same for 8 bytes.
std::uint64_t u64_at(const std::vector<std::uint8_t>& m, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | m[at + std::size_t(i)];
  return v;
}

// The threads of this process.
int thread_count() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// Sends one HTTP request by hand and answers everything the service writes back before closing.
std::string raw_request(std::uint16_t port, const std::string& head) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // MSG_NOSIGNAL turns a connection closed by the other side into a failed send. A SIGPIPE would
  // end the whole test program.
  EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error. Both end the answer with what has
    // arrived so far.
    if (n <= 0) break;
    answer.append(buffer, std::size_t(n));
    // An admitted upgrade stays open: its head is all we want.
    if (answer.rfind("HTTP/1.1 101", 0) == 0 && answer.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return answer;
}

// An absent `host` or `origin` leaves the whole header line out, which is not the same as sending
// it empty. The blank line at the end completes the head.
std::string upgrade_head(const std::string& target, const std::optional<std::string>& host,
                         const std::optional<std::string>& origin) {
  std::string head = "GET " + target + " HTTP/1.1\r\n";
  if (host) head += "Host: " + *host + "\r\n";
  if (origin) head += "Origin: " + *origin + "\r\n";
  head +=
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  return head;
}

// The page's side of one stream.
class PageClient {
 public:
  // Connects and completes the handshake, or throws when the service refuses it, so tests of
  // refusals use raw_request() instead.
  explicit PageClient(std::uint16_t port, const std::string& ticket, int receive_buffer = 0) : ws_(ioc_) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    // Has to come between open and connect: the socket must exist, and the size of the receive
    // window is settled while connecting.
    if (receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    // The decorator is run on the request that handshake() builds, so it must be in place before.
    // Beast sends no Origin by itself.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::origin, kOrigin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/stream/" + ticket);
  }

  // The next message, or none once the connection has ended; `closed` tells a close frame from a broken connection.
  std::optional<std::vector<std::uint8_t>> next(bool* closed = nullptr) {
    beast::flat_buffer buffer;
    beast::error_code error;
    ws_.read(buffer, error);
    if (error) {
      // Beast reports error::closed once a close frame has been received. A reset or a bare end of
      // the stream gives another error and so false.
      if (closed) *closed = error == websocket::error::closed;
      return std::nullopt;
    }
    auto data = static_cast<const std::uint8_t*>(buffer.data().data());
    // Copies the bytes, since the buffer ends with this call.
    return std::vector<std::uint8_t>(data, data + buffer.size());
  }

  // Sends a close frame and waits for the service's answer, discarding messages that are still on
  // their way.
  void close() { ws_.close(websocket::close_code::normal); }

  // Ends the connection the way a dying process does: a reset, no close frame.
  void abort() {
    auto& socket = ws_.next_layer();
    socket.set_option(net::socket_base::linger(true, 0));
    beast::error_code ignored;
    socket.close(ignored);
  }

 private:
  // Declared before the stream that is built on it, so it is also destroyed after it.
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

class StreamService : public ::testing::Test {
 protected:
  // Screen 1 and window 7 differ in size, so the size in a frame tells which source it came from.
  // The made-up owner 4242 is what the capture of the window's sound must be given.
  void SetUp() override {
    screen_->width = 64, screen_->height = 36;
    window_->width = 100, window_->height = 50;
    window_->owner_pid = 4242;
    capture_->add(1, screen_);
    capture_->add(7, window_);
  }

  CaptureService start(WebSocketLimits limits = {}) {
    auto service = start_capture_service(kOrigin, {capture_, audio_}, limits);
    EXPECT_TRUE(service) << service.error();
    return *service;
  }

  // Sound is off by default, so a stream started without the flag has only video and End messages
  // to send.
  static ShareRequest share(std::string id, bool audio = false) {
    return ShareRequest{std::move(id), 1280, 720, 30, 85, audio};
  }

  // The test and the service share these objects. A test changes a running stream by setting a
  // field, such as `gone`, and watches its end through the counters `open` and `running`.
  std::shared_ptr<testing::FakeCaptureBackend> capture_ = std::make_shared<testing::FakeCaptureBackend>();
  std::shared_ptr<testing::FakeAudioBackend> audio_ = std::make_shared<testing::FakeAudioBackend>();
  std::shared_ptr<testing::FakeSourceState> screen_ = std::make_shared<testing::FakeSourceState>();
  std::shared_ptr<testing::FakeSourceState> window_ = std::make_shared<testing::FakeSourceState>();
};

TEST_F(StreamService, AnswersRefusedHandshakesWithABareStatus) {
  const CaptureService service = start();
  const std::string port = std::to_string(service.port);
  const std::string good_host = "127.0.0.1:" + port;
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
  const std::string not_found = "HTTP/1.1 404 Not Found\r\n\r\n";
  struct Case {
    std::string name;
    std::optional<std::string> host, origin;
    std::string target;  // "{t}" is a fresh ticket
    std::string answer_start;
  };
  // Host and Origin are compared strictly: a missing port or capitals are enough for a refusal,
  // while a query after the ticket does no harm. `port ^ 1` flips the lowest bit and so gives a
  // neighbour that is still a valid port: 65535 becomes 65534, where adding 1 would overflow.
  const Case cases[] = {
      {"localhost", "localhost:" + port, kOrigin, "/stream/{t}", "HTTP/1.1 101 Switching Protocols\r\n"},
      {"query", good_host, kOrigin, "/stream/{t}?a=1", "HTTP/1.1 101 Switching Protocols\r\n"},
      {"host without port", "127.0.0.1", kOrigin, "/stream/{t}", forbidden},
      {"host in capitals", "LOCALHOST:" + port, kOrigin, "/stream/{t}", forbidden},
      {"another port", "localhost:" + std::to_string(service.port ^ 1), kOrigin, "/stream/{t}", forbidden},
      {"no origin", good_host, std::nullopt, "/stream/{t}", forbidden},
      {"foreign origin", good_host, "https://evil.example", "/stream/{t}", forbidden},
      {"unknown ticket", good_host, kOrigin, "/stream/0123", not_found},
      {"empty ticket", good_host, kOrigin, "/stream/", not_found},
      {"no slash", good_host, kOrigin, "/stream", not_found},
      {"further segment", good_host, kOrigin, "/stream/{t}/x", not_found},
  };
  for (const auto& c : cases) {
    std::string target = c.target;
    // Each case gets a ticket of its own. Otherwise a ticket spent by an earlier case could cause
    // a 404 that hides the answer under test.
    if (auto at = target.find("{t}"); at != std::string::npos) {
      target.replace(at, 3, register_share(service, share("screen:1")));
    }
    const std::string answer = raw_request(service.port, upgrade_head(target, c.host, c.origin));
    // Refusals must match to the last byte. An admission has further headers, so only its status
    // line is compared.
    if (c.answer_start == forbidden || c.answer_start == not_found) {
      EXPECT_EQ(answer, c.answer_start) << c.name;
    } else {
      EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << c.name << ": " << answer;
    }
  }

  // A refusal for the Origin leaves the ticket valid; admission spends it.
  const std::string ticket = register_share(service, share("screen:1"));
  // The same ticket three times, in an order that matters: 403 without an Origin, 101 with it,
  // then 404 because it is used up.
  EXPECT_EQ(raw_request(service.port, upgrade_head("/stream/" + ticket, good_host, std::nullopt)), forbidden);
  EXPECT_EQ(raw_request(service.port, upgrade_head("/stream/" + ticket, good_host, kOrigin)).rfind("HTTP/1.1 101", 0),
            0u);
  EXPECT_EQ(raw_request(service.port, upgrade_head("/stream/" + ticket, good_host, kOrigin)), not_found);

  // Not a WebSocket upgrade at all: the facility's own refusal.
  const std::string plain = raw_request(service.port, "GET /stream/x HTTP/1.1\r\nHost: " + good_host + "\r\n\r\n");
  EXPECT_EQ(plain.rfind("HTTP/1.1 400", 0), 0u) << plain;
}

// Peers that connect and never finish their request (another program of
// the user, a page of a hostile site) cost the client no thread each, and
// the page's own stream still gets in behind them.
TEST_F(StreamService, IdleConnectionsCostNoThreadsAndKeepNoStreamOut) {
  WebSocketLimits limits;
  limits.handshake = std::chrono::milliseconds(120000);  // the idle peers outlast the test
  const CaptureService service = start(limits);
  const int threads_before = thread_count();
  std::vector<ScopedFd> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(test::connect_loopback(service.port));
    (void)::send(idle.back().get(), "GET /stream/", 12, MSG_NOSIGNAL);
  }
  PageClient page(service.port, register_share(service, share("screen:1")));
  auto first = page.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 0x01);
  // The idle peers were all taken from the listener before the page was;
  // what runs now is the stream's own few threads.
  EXPECT_LE(thread_count() - threads_before, 8);
  // The oldest of the idle peers has been hung up on to make room (a reset
  // when its bytes were still unread).
  timeval wait{30, 0};
  ASSERT_EQ(::setsockopt(idle.front().get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  char byte;
  const ssize_t got = ::recv(idle.front().get(), &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno;
  page.close();
}

TEST_F(StreamService, SendsFramesAndSoundThenEndsWhenTheWindowCloses) {
  const CaptureService service = start();
  PageClient page(service.port, register_share(service, share("window:7", true)));

  int video = 0, audio = 0;
  std::uint64_t last_video_ts = 0;
  while (video < 3 || audio < 3) {
    auto m = page.next();
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->empty());
    if ((*m)[0] == 0x01) {
      ASSERT_GT(m->size(), 17u);
      EXPECT_EQ(u32_at(*m, 1), 100u);
      EXPECT_EQ(u32_at(*m, 5), 50u);
      EXPECT_GE(u64_at(*m, 9), last_video_ts);
      last_video_ts = u64_at(*m, 9);
      tjhandle d = tjInitDecompress();
      int w = 0, h = 0, sub = 0, space = 0;
      EXPECT_EQ(tjDecompressHeader3(d, m->data() + 17, (unsigned long)(m->size() - 17), &w, &h, &sub, &space), 0);
      tjDestroy(d);
      EXPECT_EQ(w, 100);
      EXPECT_EQ(h, 50);
      ++video;
    } else {
      ASSERT_EQ((*m)[0], 0x02);
      EXPECT_EQ(m->size(), 3857u);
      EXPECT_EQ(u32_at(*m, 1), 48000u);
      EXPECT_EQ(u32_at(*m, 5), 2u);
      ++audio;
    }
  }
  {
    std::lock_guard lock(audio_->mutex);
    ASSERT_EQ(audio_->started.size(), 1u);
    EXPECT_EQ(audio_->started[0].mode, AudioCaptureMode::IncludeProcessTree);
    EXPECT_EQ(audio_->started[0].pid, 4242u);
  }

  // The window goes away while its sound still plays: the End message must still come.
  window_->gone = true;
  std::optional<std::vector<std::uint8_t>> m;
  std::vector<std::uint8_t> last;
  bool closed = false;
  while ((m = page.next(&closed))) last = *m;
  EXPECT_EQ(last, std::vector<std::uint8_t>{0x03});
  EXPECT_TRUE(closed) << "a close frame follows the End message";
  EXPECT_TRUE(test::wait_until([&] { return audio_->running == 0 && window_->open == 0; }));
}

TEST_F(StreamService, PageClosingEndsTheStreamAndItsThreads) {
  const CaptureService service = start();
  {
    PageClient page(service.port, register_share(service, share("screen:1", true)));
    ASSERT_TRUE(page.next());
    page.close();
  }
  EXPECT_TRUE(test::wait_until([&] { return audio_->running == 0 && screen_->open == 0; }));
  std::lock_guard lock(audio_->mutex);
  ASSERT_EQ(audio_->started.size(), 1u);
  EXPECT_EQ(audio_->started[0].mode, AudioCaptureMode::ExcludeProcessTree);
  EXPECT_EQ(audio_->started[0].pid, std::uint32_t(::getpid()));
}

TEST_F(StreamService, UnknownSourceGetsOnlyTheEndMessage) {
  const CaptureService service = start();
  // The ticket is valid although nothing has the id 99: the handshake succeeds, and the missing
  // source shows only once the stream starts.
  PageClient page(service.port, register_share(service, share("window:99")));
  bool closed = false;
  EXPECT_EQ(page.next(), std::vector<std::uint8_t>{0x03});
  EXPECT_FALSE(page.next(&closed));
  EXPECT_TRUE(closed);
}

TEST_F(StreamService, AThirdStreamIsClosedUntilOneEnds) {
  const CaptureService service = start();
  auto first = std::make_unique<PageClient>(service.port, register_share(service, share("screen:1")));
  PageClient second(service.port, register_share(service, share("window:7")));
  // Both streams must have sent something before the third comes, so that both slots are surely
  // taken.
  ASSERT_TRUE(first->next());
  ASSERT_TRUE(second.next());
  {
    PageClient third(service.port, register_share(service, share("screen:1")));
    bool closed = false;
    // The third client gets through the handshake and is turned away afterwards, with a close
    // frame and no End message.
    EXPECT_FALSE(third.next(&closed)) << "nothing but a close frame";
    EXPECT_TRUE(closed);
  }
  first->close();
  first.reset();
  // The slot frees once the first stream's thread has ended; a new pick may race it, so try a few.
  bool admitted = false;
  // Every attempt needs a new ticket, because a stream that is turned away has spent its own. The
  // pauses add up to one second at most.
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    PageClient next(service.port, register_share(service, share("screen:1")));
    auto m = next.next();
    // A client that was turned away has no message at all, so `m` is tested before its first byte.
    admitted = m && (*m)[0] == 0x01;
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(admitted);
}

// A page that stops reading (an alert() open, a busy script) for longer
// than any send should take keeps its share, and what it reads next is the
// current picture, not a backlog.
TEST_F(StreamService, APausedPageKeepsItsShareAndGetsTheNewestPicture) {
  screen_->width = 1280, screen_->height = 720;
  screen_->noise = true;  // large frames fill the socket quickly
  const CaptureService service = start();
  PageClient page(service.port, register_share(service, share("screen:1")), 64 * 1024);
  auto first = page.next();
  ASSERT_TRUE(first);
  const std::uint64_t first_ts = u64_at(*first, 9);
  const auto paused = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(7));  // the pause is what is tested
  const auto resumed_after = std::uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - paused).count());
  EXPECT_EQ(screen_->open, 1) << "the grabber still runs";
  int old_pictures = 0;
  for (;;) {
    auto m = page.next();
    ASSERT_TRUE(m) << "the stream ended during the pause";
    if ((*m)[0] != 0x01) continue;
    if (u64_at(*m, 9) >= first_ts + resumed_after) break;
    ++old_pictures;
  }
  // What the sockets' buffers held when the page paused, and the one picture
  // kept waiting; a backlog would be the whole queue.
  EXPECT_LT(old_pictures, int(kStreamQueueCapacity) / 2);
  page.close();
  EXPECT_TRUE(test::wait_until([&] { return screen_->open == 0; }));
}

TEST_F(StreamService, APageThatNeverReadsAgainIsDroppedAfterTheStallLimit) {
  screen_->width = 1280, screen_->height = 720;
  screen_->noise = true;
  WebSocketLimits limits;
  limits.stall = std::chrono::milliseconds(1000);
  const CaptureService service = start(limits);
  PageClient page(service.port, register_share(service, share("screen:1")), 64 * 1024);
  ASSERT_TRUE(page.next());
  // Not reading: the service's sends block, then time out and end the stream.
  EXPECT_TRUE(test::wait_until([&] { return screen_->open == 0; }));
  std::optional<std::vector<std::uint8_t>> m;
  bool closed = true;
  while ((m = page.next(&closed))) EXPECT_EQ((*m)[0], 0x01) << "no End message after a stalled send";
  EXPECT_FALSE(closed) << "the connection is dropped, not closed";
}

// A page whose process dies mid-send resets the connection: the stream ends
// at once, not after the stall limit.
TEST_F(StreamService, APageThatDiesDuringAStalledSendEndsTheStream) {
  screen_->width = 1280, screen_->height = 720;
  screen_->noise = true;
  const CaptureService service = start();  // the stall limit is much longer than the wait below
  PageClient page(service.port, register_share(service, share("screen:1")), 64 * 1024);
  ASSERT_TRUE(page.next());
  const int grabs = screen_->grabs;
  ASSERT_TRUE(test::wait_until([&] { return screen_->grabs > grabs + 30; }));  // the sockets are full by now
  const auto died = std::chrono::steady_clock::now();
  page.abort();
  EXPECT_TRUE(test::wait_until([&] { return screen_->open == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - died, std::chrono::seconds(20));
}

// A share of what the portal handed over, as the shell registers it.
class PortalStreamService : public StreamService {
 protected:
  void SetUp() override {
    StreamService::SetUp();
    ASSERT_EQ(daemon_.error(), "") << "the PipeWire daemon didn't start";
    ASSERT_TRUE(producer_.node_id()) << "the producer made no node (see " << daemon_.dir() << ")";
  }

  std::string register_node(SourceKind kind) {
    return register_portal_source(
        PortalStream{daemon_.connect(), *producer_.node_id(), kind, [ends = ends_] { ++*ends; }});
  }

  // Reads until a picture of the producer's size has come.
  static void expect_picture(PageClient& page) {
    for (;;) {
      auto m = page.next();
      ASSERT_TRUE(m) << "the stream ended before a picture";
      ASSERT_FALSE(m->empty());
      if ((*m)[0] != 0x01) continue;
      EXPECT_EQ(u32_at(*m, 1), 64u);
      EXPECT_EQ(u32_at(*m, 5), 48u);
      return;
    }
  }

  static void expect_end(PageClient& page) {
    std::optional<std::vector<std::uint8_t>> m;
    std::vector<std::uint8_t> last;
    bool closed = false;
    while ((m = page.next(&closed))) last = *m;
    EXPECT_EQ(last, std::vector<std::uint8_t>{0x03});
    EXPECT_TRUE(closed);
  }

  test::PipeWireDaemon daemon_;
  test::PipeWireProducer producer_{daemon_, test::ProducerPicture{}};
  std::shared_ptr<std::atomic<int>> ends_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(PortalStreamService, SendsTheNodesPicturesThenEndsWithItOrWithThePortalsSession) {
  struct Case {
    const char* ending;
    bool node_goes;  // else the portal closes the session
  };
  for (const Case c : {Case{"the node goes", true}, Case{"the portal closes the session", false}}) {
    SCOPED_TRACE(c.ending);
    std::optional<test::PipeWireProducer> own;
    if (c.node_goes) own.emplace(daemon_, test::ProducerPicture{});
    const std::uint32_t node = c.node_goes ? own->node_id().value_or(0) : *producer_.node_id();
    ends_->store(0);
    const std::string id =
        register_portal_source(PortalStream{daemon_.connect(), node, SourceKind::Screen, [ends = ends_] { ++*ends; }});
    EXPECT_TRUE(id.starts_with("portal:")) << id;
    const CaptureService service = start();
    PageClient page(service.port, register_share(service, share(id)));
    expect_picture(page);
    EXPECT_EQ(ends_->load(), 0) << "the shell hears of the end only once it came";
    if (c.node_goes) {
      ASSERT_TRUE(own->stop());
    } else {
      end_portal_source(id);
    }
    expect_end(page);
    EXPECT_TRUE(test::wait_until([&] { return ends_->load() == 1; }));
    EXPECT_EQ(portal_source_kind(id), std::nullopt) << "the registry let go of it";
  }
}

TEST_F(PortalStreamService, AScreenSharesAllButOurSoundAndAWindowNone) {
  struct Case {
    SourceKind kind;
    bool sound;
  };
  for (const Case c : {Case{SourceKind::Screen, true}, Case{SourceKind::Window, false}}) {
    SCOPED_TRACE(c.kind == SourceKind::Screen ? "screen" : "window");
    {
      std::lock_guard lock(audio_->mutex);
      audio_->started.clear();
    }
    ends_->store(0);
    const CaptureService service = start();
    {
      PageClient page(service.port, register_share(service, share(register_node(c.kind), true)));
      expect_picture(page);
      page.close();
    }
    EXPECT_TRUE(test::wait_until([&] { return ends_->load() == 1 && audio_->running == 0; }));
    std::lock_guard lock(audio_->mutex);
    ASSERT_EQ(audio_->started.size(), c.sound ? 1u : 0u);
    if (!c.sound) continue;
    EXPECT_EQ(audio_->started[0].mode, AudioCaptureMode::ExcludeProcessTree);
    EXPECT_EQ(audio_->started[0].pid, std::uint32_t(::getpid()));
  }
}

TEST_F(PortalStreamService, TwoSharesOfOneSourceBothGetItsPicturesAndItsEnd) {
  const std::string id = register_node(SourceKind::Screen);
  const CaptureService service = start();
  PageClient first(service.port, register_share(service, share(id)));
  PageClient second(service.port, register_share(service, share(id)));
  expect_picture(first);
  expect_picture(second);
  end_portal_source(id);
  expect_end(first);
  expect_end(second);
  EXPECT_TRUE(test::wait_until([&] { return ends_->load() == 1; }));
}

TEST_F(PortalStreamService, ASourceThatEndsBeforeUseOrCantOpenGetsOnlyTheEnd) {
  for (const bool ended_first : {true, false}) {
    SCOPED_TRACE(ended_first ? "the portal closed the session first" : "the descriptor is no PipeWire socket");
    ends_->store(0);
    std::string id;
    if (ended_first) {
      id = register_node(SourceKind::Screen);
      end_portal_source(id);
      EXPECT_EQ(ends_->load(), 1);
      end_portal_source(id);
      EXPECT_EQ(ends_->load(), 1) << "once";
    } else {
      id = register_portal_source(PortalStream{::open("/dev/null", O_RDONLY | O_CLOEXEC), *producer_.node_id(),
                                               SourceKind::Screen, [ends = ends_] { ++*ends; }});
    }
    const CaptureService service = start();
    PageClient page(service.port, register_share(service, share(id)));
    bool closed = false;
    EXPECT_EQ(page.next(), std::vector<std::uint8_t>{0x03});
    EXPECT_FALSE(page.next(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(ends_->load(), 1);
  }
}

// A pick whose page never comes must not keep the portal's session (and
// the desktop's sharing indicator) for the rest of the session; one whose
// share began stays.
TEST_F(PortalStreamService, AnUnusedSourceIsDroppedAfterItsLifetimeAndAUsedOneStays) {
  constexpr std::chrono::milliseconds lifetime{300};
  const std::string unused = register_portal_source(
      PortalStream{daemon_.connect(), *producer_.node_id(), SourceKind::Screen, [ends = ends_] { ++*ends; }}, lifetime);
  EXPECT_TRUE(test::wait_until([&] { return ends_->load() == 1; }));
  EXPECT_EQ(portal_source_kind(unused), std::nullopt);

  auto used_ends = std::make_shared<std::atomic<int>>(0);
  const std::string used = register_portal_source(
      PortalStream{daemon_.connect(), *producer_.node_id(), SourceKind::Screen, [used_ends] { ++*used_ends; }},
      lifetime);
  const CaptureService service = start();
  PageClient page(service.port, register_share(service, share(used)));
  expect_picture(page);
  std::this_thread::sleep_for(lifetime * 2);  // past the lifetime is what is tested
  expect_picture(page);
  EXPECT_EQ(used_ends->load(), 0);
  page.close();
  EXPECT_TRUE(test::wait_until([&] { return used_ends->load() == 1; }));
}

// What the portal hands over is given back: a share that has ended leaves
// none of its descriptors (the PipeWire socket, the stream's own) behind.
TEST_F(PortalStreamService, AnEndedShareLeavesNoDescriptorBehind) {
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const CaptureService service = start();
  auto share_once = [&] {
    ends_->store(0);
    PageClient page(service.port, register_share(service, share(register_node(SourceKind::Screen))));
    expect_picture(page);
    page.close();
    EXPECT_TRUE(test::wait_until([&] { return ends_->load() == 1; }));
  };
  share_once();  // what is made once per process (PipeWire's own set-up) is made now
  const auto before = open_descriptors();
  share_once();
  EXPECT_TRUE(test::wait_until([&] { return open_descriptors() <= before; }))
      << open_descriptors() << " open, " << before << " before";
}

#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own allocator keeps what it likes
// A client left running all day shares its screen again and again while
// the rest of the program starts threads of its own (here one after every
// fourth share; each takes one of the allocator's pools that an ended
// stream's threads left behind); what a stream took goes back when it
// ends, instead of growing with each share.
TEST_F(StreamService, MemoryGoesBackWhenStreamsEnd) {
  screen_->width = 1920, screen_->height = 1080;
  const CaptureService service = start();
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::vector<std::thread> others;
  int shares = 0;
  const auto share_once = [&] {
    const int threads_idle = thread_count();
    {
      PageClient page(service.port, register_share(service, ShareRequest{"screen:1", 1920, 1080, 60, 85, false}));
      for (int pictures = 0; pictures < 5;) {
        auto m = page.next();
        if (!m) return false;
        pictures += (*m)[0] == 0x01;
      }
      page.close();
    }
    if (!test::wait_until([&] { return screen_->open == 0 && thread_count() == threads_idle; })) return false;
    if (++shares % 4 != 0) return true;
    others.emplace_back([&] {
      std::unique_lock lock(mutex);
      auto* held = new std::string(100, 'x');  // what any thread allocates
      ended.wait(lock, [&] { return done; });
      delete held;
    });
    return true;
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(share_once());
  const auto warm = private_memory_bytes();
  ASSERT_TRUE(warm);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(share_once());
  const auto after = private_memory_bytes();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  for (auto& t : others) t.join();
  ASSERT_TRUE(after);
  EXPECT_LE(*after, *warm + 20 * 1024 * 1024)
      << "private memory after 10 shares: " << *warm / 1024 << " KiB, after 100 more: " << *after / 1024 << " KiB";
}
#endif

// Another user of the machine can reach the loopback port too; the page's
// socket always comes from the user's own engine.
class StreamServiceUsers : public StreamService {};

TEST_F(StreamServiceUsers, AnotherUsersPageIsHungUpOnUnheard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const CaptureService service = start();
  const std::string ticket = register_share(service, share("screen:1"));
  const std::string head =
      upgrade_head("/stream/" + ticket, "127.0.0.1:" + std::to_string(service.port), std::string(kOrigin));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!test::become_other_user()) ::_exit(test::kNoSetuid);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Any answer at all (an admitted stream would go on) is a failure.
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == test::kNoSetuid) GTEST_SKIP() << "can't change user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's request was answered";
  // Its request was never looked at: the ticket still admits the page.
  PageClient page(service.port, ticket);
  auto first = page.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 0x01);
}

}  // namespace
}  // namespace tessaron::capture
