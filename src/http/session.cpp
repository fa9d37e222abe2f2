#include "http/session.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>

#include "http/request_reader.hpp"
#include "log/log.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

namespace {

std::string AddressOf(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
  return address.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

Session::Session(asio::ip::tcp::socket socket, ServerState& state)
    : socket_(std::move(socket)), state_(state) {
  state_.sessions.insert(this);
  state_.metrics.ConnectionOpened();
  client_address_ = AddressOf(socket_);
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

Session::~Session() {
  state_.sessions.erase(this);
  state_.metrics.ConnectionClosed();
}

void Session::Start() { ReadHeader(); }

void Session::CloseIfIdle() {
  if (!busy_) Close();
}

void Session::Close() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

void Session::ReadHeader() {
  if (state_.stopping) return Close();
  parser_.emplace();
  ConfigureParser(*parser_, state_.options);
  bhttp::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(beast::error_code ec) {
  if (ec) return OnReadError(ec);
  const auto& req = parser_->get();
  auto expect = req[bhttp::field::expect];
  if (beast::iequals(expect, "100-continue") && req.version() >= 11) {
    auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                        req.version());
    pending_ = interim;
    bhttp::async_write(socket_, *interim,
                       [self = shared_from_this()](beast::error_code wec, std::size_t) {
                         if (wec) return self->Close();
                         self->ReadBody();
                       });
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  bhttp::async_read(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
}

void Session::OnBody(beast::error_code ec) {
  if (ec) return OnReadError(ec);
  Serve(parser_->release());
}

void Session::OnReadError(beast::error_code ec) {
  switch (StatusForReadError(ec)) {
    case 400:
      return WriteThenClose(400, "400 Bad Request");
    case 413:
      return WriteThenClose(413, "413 Request Entity Too Large");
    case 431:
      return WriteThenClose(431, "431 Request Header Fields Too Large");
    default:
      return Close();  // the peer went away, or the message was cut off
  }
}

void Session::WriteThenClose(int status, std::string_view text) {
  Answer a;
  a.status = status;
  a.body = text;
  a.content_type = "text/plain; charset=utf-8";
  Write(std::move(a), false, false);
}

void Session::Serve(BeastRequest req) {
  busy_ = true;
  bool keep_alive = req.keep_alive();
  bool head = req.method() == bhttp::verb::head;
  auto parsed = ToRequest(std::move(req), client_address_);
  if (!parsed) return WriteThenClose(400, "400 Bad Request: invalid URI escape");
  Request request = std::move(*parsed);

  auto dispatch = state_.router.Route(request);
  metrics::RequestProbe probe = state_.metrics.Begin(dispatch.route, request.method);
  if (dispatch.redirect) {
    probe.Finish(dispatch.redirect->status);
    return Write(std::move(*dispatch.redirect), keep_alive, head);
  }

  ++state_.in_flight;
  auto work = [self = shared_from_this(), request = std::move(request),
               dispatch = std::move(dispatch), keep_alive, head, probe]() mutable {
    std::optional<Answer> answer;
    try {
      answer = Router::Run(request, dispatch);
    } catch (const std::exception& e) {
      logging::Printf("{} request {} {} failed: {}", request.client_address, request.method,
                      request.target, e.what());
    } catch (...) {
      logging::Printf("{} request {} {} failed: unknown fault", request.client_address,
                      request.method, request.target);
    }
    asio::post(self->socket_.get_executor(),
               [self, answer = std::move(answer), keep_alive, head, probe]() mutable {
                 --self->state_.in_flight;
                 probe.Finish(answer ? answer->status : 0);
                 if (!answer) return self->Close();
                 self->Write(std::move(*answer), keep_alive, head);
               });
  };
  asio::post(state_.workers, std::move(work));
}

void Session::Write(Answer answer, bool keep_alive, bool head) {
  busy_ = true;
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  res->version(11);
  res->result(static_cast<unsigned>(answer.status));
  for (auto& h : answer.headers) res->set(h.name, h.value);
  if (!answer.content_type.empty()) res->set(bhttp::field::content_type, answer.content_type);
  bool close = !keep_alive || state_.stopping;
  res->keep_alive(!close);
  res->content_length(answer.body.size());
  if (!head) res->body() = std::move(answer.body);
  pending_ = res;
  bhttp::async_write(socket_, *res,
                     [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
                       self->pending_.reset();
                       self->busy_ = false;
                       if (ec || close || self->state_.stopping) return self->Close();
                       self->ReadHeader();
                     });
}

}  // namespace http
