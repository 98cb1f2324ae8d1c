// The WebSocket facility over Boost.Beast. Beast's blocking API can't wait
// 2 ms for a message without breaking the stream (it fails the stream on any
// time-out), so the connection thread drives the asynchronous API on an
// io_context of its own: one read stays pending across rounds, and "read
// with a time-out" means running the io_context until that read completes or
// the time is up. A read that didn't complete is never cancelled, so
// partial frames are kept, and pings and the page's close are handled even
// while a send runs. Sends don't block the thread either: a page that stops
// reading for a while leaves one send under way, and the connection decides
// what to do with the messages that arrive meanwhile.
#include "capture/websocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tessaron::capture {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using WsStream = websocket::stream<tcp::socket>;

constexpr std::chrono::milliseconds kCloseFlush{250};

// Runs `ioc` until `done()` holds or `deadline` passes; answers `done()`.
template <typename Done>
bool run_until(net::io_context& ioc, Done&& done, Clock::time_point deadline) {
  while (!done()) {
    if (ioc.stopped()) ioc.restart();
    if (ioc.run_one_until(deadline) == 0 && Clock::now() >= deadline) break;
  }
  return done();
}

bool run_until_set(net::io_context& ioc, const bool& done, Clock::time_point deadline) {
  return run_until(
      ioc, [&] { return done; }, deadline);
}

std::optional<std::string_view> field(const http::request<http::empty_body>& request, http::field name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

class BeastTransport final : public StreamTransport {
 public:
  BeastTransport(net::io_context& ioc, WsStream& ws, const WebSocketLimits& limits)
      : ioc_(ioc), ws_(ws), limits_(limits) {}

  bool is_open() override { return ws_.is_open(); }

  ReadOutcome read_once(std::chrono::milliseconds wait) override {
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      incoming_.clear();
      ws_.async_read(incoming_, [this](beast::error_code ec, std::size_t) {
        read_done_ = true;
        read_error_ = ec;
      });
    }
    const bool was_writing = writing_;
    run_until(
        ioc_, [&] { return read_done_ || (was_writing && !writing_); }, Clock::now() + wait);
    if (!read_done_) return ReadOutcome::Nothing;
    reading_ = false;
    if (read_error_ == websocket::error::closed) return ReadOutcome::Closed;
    if (read_error_) return ReadOutcome::Failed;
    return ReadOutcome::Message;
  }

  void begin_send(std::vector<std::uint8_t> message) override {
    if (writing_ || !ws_.is_open()) {
      write_failed_ = true;
      return;
    }
    outgoing_ = std::move(message);
    writing_ = true;
    write_started_ = Clock::now();
    ws_.binary(true);
    ws_.async_write(net::buffer(outgoing_.data(), outgoing_.size()), [this](beast::error_code ec, std::size_t) {
      writing_ = false;
      if (ec) write_failed_ = true;
    });
  }

  bool sending() override { return writing_; }

  Clock::duration send_age() override { return writing_ ? Clock::now() - write_started_ : Clock::duration::zero(); }

  bool send_failed() override { return write_failed_; }

  bool send_binary(std::span<const std::uint8_t> message) override {
    if (!finish_write() || !ws_.is_open()) return false;
    begin_send(std::vector<std::uint8_t>(message.begin(), message.end()));
    return finish_write();
  }

  void send_close() override {
    if (!ws_.is_open()) return;
    // The close frame may only follow the message under way.
    if (writing_ && !run_until(
                        ioc_, [&] { return !writing_; }, Clock::now() + kCloseFlush)) {
      close_socket();
      return;
    }
    bool done = false;
    ws_.async_close(websocket::close_reason{}, [&](beast::error_code) { done = true; });
    // The close operation also waits for the page's reply; give the frame
    // time to go out, not the page time to answer.
    if (!run_until(
            ioc_, [&] { return done; }, Clock::now() + kCloseFlush))
      close_socket();
    run_until(
        ioc_, [&] { return done; }, Clock::time_point::max());
  }

  // Closes the socket and lets every aborted handler run while this object lives.
  void shut_down() {
    close_socket();
    ioc_.restart();
    ioc_.poll();
  }

 private:
  // Waits for the send under way; true when there is none or it went out.
  bool finish_write() {
    if (writing_ && !run_until(
                        ioc_, [&] { return !writing_; }, write_started_ + limits_.stall)) {
      close_socket();
      run_until(
          ioc_, [&] { return !writing_; }, Clock::time_point::max());
    }
    return !write_failed_;
  }

  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  net::io_context& ioc_;
  WsStream& ws_;
  const WebSocketLimits& limits_;
  beast::flat_buffer incoming_;
  bool reading_ = false;
  bool read_done_ = false;
  beast::error_code read_error_;
  std::vector<std::uint8_t> outgoing_;
  bool writing_ = false;
  bool write_failed_ = false;
  Clock::time_point write_started_;
};

void finish(net::io_context& ioc, WsStream& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
  ioc.restart();
  ioc.poll();
}

}  // namespace

void serve_websocket(ScopedFd socket, std::string_view received, const WebSocketLimits& limits,
                     const std::function<HandshakeVerdict(const HandshakeRequest&)>& check,
                     const std::function<void(StreamTransport&)>& stream) {
  net::io_context ioc(1);
  WsStream ws(ioc);
  beast::error_code error;
  ws.next_layer().assign(tcp::v4(), socket.get(), error);
  if (error) return;  // `socket` still owns the descriptor and closes it
  socket.release();

  // Blocking reads wouldn't honour a receive time-out either; the whole
  // request has one deadline.
  beast::flat_buffer buffer;
  buffer.commit(net::buffer_copy(buffer.prepare(received.size()), net::buffer(received.data(), received.size())));
  http::request<http::empty_body> request;
  bool done = false;
  http::async_read(ws.next_layer(), buffer, request, [&](beast::error_code ec, std::size_t) {
    done = true;
    error = ec;
  });
  if (!run_until_set(ioc, done, Clock::now() + limits.handshake) || error) return finish(ioc, ws);

  const bool upgrade = websocket::is_upgrade(request) && request.count(http::field::sec_websocket_key) != 0 &&
                       request[http::field::sec_websocket_version] == "13";
  HandshakeVerdict verdict = HandshakeVerdict::Admit;
  if (upgrade) {
    const auto target = request.target();
    verdict = check(HandshakeRequest{field(request, http::field::host), field(request, http::field::origin),
                                     std::string_view(target.data(), target.size())});
  }
  if (verdict != HandshakeVerdict::Admit) {
    // A bare status line: no fields, no body.
    http::response<http::empty_body> refusal{
        verdict == HandshakeVerdict::Forbidden ? http::status::forbidden : http::status::not_found, 11};
    done = false;
    http::async_write(ws.next_layer(), refusal, [&](beast::error_code, std::size_t) { done = true; });
    run_until_set(ioc, done, Clock::now() + limits.send);
    return finish(ioc, ws);
  }

  // Not an upgrade: Beast answers with its own refusal and the accept fails.
  ws.auto_fragment(false);
  ws.read_message_max(1 << 20);
  done = false;
  ws.async_accept(request, [&](beast::error_code ec) {
    done = true;
    error = ec;
  });
  if (!run_until_set(ioc, done, Clock::now() + limits.send) || error || !upgrade) return finish(ioc, ws);

  BeastTransport transport(ioc, ws, limits);
  stream(transport);
  transport.shut_down();
}

}  // namespace tessaron::capture
