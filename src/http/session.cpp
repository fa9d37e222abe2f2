#include "http/session.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/write.hpp>

#include <exception>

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

// Splits the request target into the raw target and the decoded path.
std::optional<std::string> DecodedPath(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto rest = target.substr(target.find("//") + 2);
    auto slash = rest.find('/');
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  return PercentDecode(target);
}

}  // namespace

Session::Session(asio::ip::tcp::socket socket, ServerState& state)
    : socket_(std::move(socket)), state_(state) {
  state_.sessions.insert(this);
  client_address_ = AddressOf(socket_);
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

Session::~Session() { state_.sessions.erase(this); }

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
  parser_->header_limit(static_cast<std::uint32_t>(state_.options.max_header_bytes));
  parser_->body_limit(state_.options.max_body_bytes);
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->OnHeader(ec);
                           });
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
  bhttp::async_read(socket_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->OnBody(ec);
                    });
}

void Session::OnBody(beast::error_code ec) {
  if (ec) return OnReadError(ec);
  Serve(parser_->release());
}

void Session::OnReadError(beast::error_code ec) {
  if (ec == bhttp::error::header_limit) {
    return WriteThenClose(431, "431 Request Header Fields Too Large");
  }
  if (ec == bhttp::error::body_limit) {
    return WriteThenClose(413, "413 Request Entity Too Large");
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
      ec != bhttp::error::need_more && ec != bhttp::error::buffer_overflow) {
    return WriteThenClose(400, "400 Bad Request");
  }
  Close();  // the peer went away, or the message was cut off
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
  Request request;
  request.method = req.method_string();
  request.target = req.target();
  auto path = DecodedPath(request.target);
  if (!path) return WriteThenClose(400, "400 Bad Request: invalid URI escape");
  request.path = std::move(*path);
  request.headers.reserve(8);
  for (const auto& field : req) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(req.body());
  request.client_address = client_address_;
  bool keep_alive = req.keep_alive();
  bool head = req.method() == bhttp::verb::head;

  auto dispatch = state_.router.Route(request);
  if (dispatch.redirect) return Write(std::move(*dispatch.redirect), keep_alive, head);

  ++state_.in_flight;
  auto work = [self = shared_from_this(), request = std::move(request),
               dispatch = std::move(dispatch), keep_alive, head]() mutable {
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
               [self, answer = std::move(answer), keep_alive, head]() mutable {
                 --self->state_.in_flight;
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
