#include "server.hpp"

#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "protocol.hpp"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One WebSocket. Owned by its pending asynchronous operations; the server keeps a plain
// pointer while it is registered (everything runs on one thread).
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server& server, SessionId id, tcp::socket socket)
        : server_(server), id_(id), ws_(std::move(socket)) {}

    SessionId id() const { return id_; }
    bool open() const { return open_; }
    Clock::time_point last_activity() const { return last_activity_; }

    void run() {
        const auto& o = server_.options_;
        ws_.read_message_max(o.max_message_bytes);
        ws_.auto_fragment(false);  // unmasked server frames can go out straight from the queue
        websocket::stream_base::timeout t{};
        t.handshake_timeout = o.handshake_timeout;  // also bounds the closing handshake
        t.idle_timeout = websocket::stream_base::none();  // idleness is the server's sweep
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.async_accept([self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void send(std::shared_ptr<const std::string> text) {
        if (ended_ || closing_) return;
        queued_bytes_ += text->size();
        if (queued_bytes_ > server_.options_.max_queued_bytes) {
            abort();  // a socket that does not read cannot make the relay hold its backlog
            return;
        }
        queue_.push_back(std::move(text));
        if (queue_.size() == 1) write_front();
    }

    // Ends the WebSocket politely; the pending read then completes and ends the session.
    void close() {
        if (ended_ || closing_) return;
        closing_ = true;
        ws_.async_close(websocket::close_code::going_away,
                        [self = shared_from_this()](beast::error_code) {});
    }

    // Drops the connection at once.
    void abort() {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).close(ec);
        end();
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) return end();
        open_ = true;
        last_activity_ = Clock::now();
        read();
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        // A frame over the size limit fails here too: it ends this connection only.
        if (ec) return end();
        if (ws_.got_text() && !closing_) {
            std::string text = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            buffer_.shrink_to_fit();  // idle sockets hold no read buffer
            // Only a message that reached someone counts as activity: a socket cannot keep
            // its place by sending what goes nowhere.
            if (server_.on_message(*this, std::move(text))) last_activity_ = Clock::now();
        } else {
            buffer_.consume(buffer_.size());
            buffer_.shrink_to_fit();
        }
        if (!ended_) read();
    }

    void write_front() {
        ws_.text(true);
        ws_.async_write(asio::buffer(*queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        if (ended_) return;
        if (ec) return abort();
        queued_bytes_ -= queue_.front()->size();
        queue_.pop_front();
        if (!queue_.empty()) write_front();
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        server_.on_closed(*this);
    }

    Server& server_;
    SessionId id_;
    websocket::stream<tcp::socket, false> ws_;  // no compression: messages are small and memory per socket matters
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queued_bytes_ = 0;
    Clock::time_point last_activity_{};
    bool open_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

Server::Server(asio::io_context& io, ServerOptions options)
    : io_(io), options_(std::move(options)), acceptor_(io), sweep_timer_(io), accept_pause_(io), rooms_(options_.rooms) {}

Server::~Server() = default;

void Server::start() {
    const tcp::endpoint ep(asio::ip::make_address(options_.host), options_.port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    accept();
    sweep();
}

tcp::endpoint Server::local_endpoint() const { return acceptor_.local_endpoint(); }

void Server::stop() {
    if (stopped_) return;
    stopped_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    sweep_timer_.cancel();
    accept_pause_.cancel();
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(sessions_.size());
    for (auto& [id, s] : sessions_) all.push_back(s->shared_from_this());
    for (auto& s : all) s->abort();
}

void Server::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (stopped_) return;
        if (!ec) {
            if (connections_ >= options_.max_connections) {
                socket.close(ec);
            } else {
                socket.set_option(tcp::no_delay(true), ec);  // offers are latency-bound
                const SessionId id = next_id_++;
                auto s = std::make_shared<Session>(*this, id, std::move(socket));
                sessions_.emplace(id, s.get());
                ++connections_;
                s->run();
            }
        }
        if (ec && ec != asio::error::operation_aborted) {
            // Out of descriptors, most likely: the listening socket stays readable, so
            // accepting again at once would spin. Pause while sockets close.
            accept_pause_.expires_after(std::chrono::milliseconds(100));
            accept_pause_.async_wait([this](beast::error_code e) {
                if (!e && !stopped_) accept();
            });
            return;
        }
        accept();
    });
}

void Server::sweep() {
    // Checking a few times per idle period keeps the overshoot small without a timer per socket.
    auto period = options_.idle_timeout / 8;
    if (period < std::chrono::milliseconds(50)) period = std::chrono::milliseconds(50);
    if (period > std::chrono::seconds(30)) period = std::chrono::seconds(30);
    sweep_timer_.expires_after(period);
    sweep_timer_.async_wait([this](beast::error_code ec) {
        if (ec || stopped_) return;
        const auto cutoff = Clock::now() - options_.idle_timeout;
        std::vector<Session*> idle;
        for (auto& [id, s] : sessions_)
            if (s->open() && s->last_activity() < cutoff) idle.push_back(s);
        for (Session* s : idle) s->close();
        sweep();
    });
}

bool Server::on_message(Session& s, std::string&& text) {
    auto msg = parse_client_message(text);
    if (!msg) return false;
    std::vector<Delivery> out;
    if (auto* join = std::get_if<JoinMessage>(&*msg)) {
        out = rooms_.join(s.id(), join->room, join->password).deliveries;
    } else if (auto* offer = std::get_if<OfferMessage>(&*msg)) {
        out = rooms_.offer(s.id(), offer->to, std::make_shared<const std::string>(std::move(text)));
    } else {
        out = rooms_.answer(s.id(), std::make_shared<const std::string>(std::move(text)));
    }
    const bool routed = !out.empty();
    deliver(std::move(out));
    return routed;
}

void Server::on_closed(Session& s) {
    sessions_.erase(s.id());
    --connections_;
    deliver(rooms_.leave(s.id()));
}

void Server::deliver(std::vector<Delivery>&& out) {
    // A notice about one client to a whole room (peer_joined, peer_left) is built once.
    std::shared_ptr<const std::string> notice;
    Delivery::Kind notice_kind = Delivery::Kind::forward;
    std::string notice_id;
    for (Delivery& d : out) {
        std::shared_ptr<const std::string> text;
        if (d.kind == Delivery::Kind::forward) {
            text = std::move(d.text);
        } else if (d.kind == Delivery::Kind::error) {
            text = std::make_shared<const std::string>(error_message(d.error));
        } else {
            if (!notice || notice_kind != d.kind || notice_id != d.client_id) {
                switch (d.kind) {
                    case Delivery::Kind::welcome: notice = std::make_shared<const std::string>(welcome_message(d.client_id)); break;
                    case Delivery::Kind::peer_joined: notice = std::make_shared<const std::string>(peer_joined_message(d.client_id)); break;
                    default: notice = std::make_shared<const std::string>(peer_left_message(d.client_id)); break;
                }
                notice_kind = d.kind;
                notice_id = d.client_id;
            }
            text = notice;
        }
        // The receiver may have gone while earlier deliveries of this batch went out.
        if (auto it = sessions_.find(d.to); it != sessions_.end()) it->second->send(std::move(text));
    }
}

}  // namespace relay
