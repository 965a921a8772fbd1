/*
 * Serves HTTP with one I/O thread that owns every socket and timer, and a pool of worker threads
 * that serve one connection each. Bind takes the address and port, and Start queues the first
 * accept before it runs the io_context and starts the workers. Accepted connections wait in a
 * bounded queue until a worker takes one. The worker then reads and answers request after request,
 * blocking while Within or OnIo run each socket step on the I/O thread under the connection's
 * timer. Stop cancels every live connection, joins the workers, closes what is still queued and
 * joins the I/O thread last.
 */
#include "tools/board/web_server.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/hex_text.h"
#include "tools/board/web_bind.h"

namespace klv::tools {

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using Tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// Connections accepted while every thread is busy wait here; more than this are closed.
constexpr size_t kMaxWaiting = 64;

// %XX decoded; a '%' without two hex digits stays as it is.
std::string Decode(const std::string& text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    // Example: for "%41", i + 2 = 2 < 3 and both digits are valid, so the two become one byte, the
    // first digit giving its high four bits, and i skips them. A trailing "%4" fails i + 2 < size
    // and is copied as it is.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
            HexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Example: "/a?x=1&&x=2&y" gives path "/a" and params x = "1" and y = "". The empty pair is
// skipped, the second x is dropped, and a name without '=' gets an empty value.
void ParseTarget(const std::string& target, WebRequest& request) {
    const size_t question = target.find('?');
    request.path = Decode(target.substr(0, question), false);
    if (question == std::string::npos) {
        return;
    }
    std::istringstream query(target.substr(question + 1));
    std::string pair;
    // Pairs are split before they are decoded, so an encoded '&' or '=' stays inside its name or
    // value.
    while (std::getline(query, pair, '&')) {
        if (pair.empty()) {
            continue;
        }
        const size_t equals = pair.find('=');
        const std::string name = Decode(pair.substr(0, equals), true);
        const std::string value =
            equals == std::string::npos ? std::string() : Decode(pair.substr(equals + 1), true);
        request.params.emplace(name, value);  // the first of each name stays
    }
}

// Lower-case hex without a prefix, as a chunk size line needs: 300 gives "12c".
std::string Hex(size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

// A connection and the timer that keeps its time limits. Its socket and timer are touched
// on the I/O thread only; the thread that serves it waits for each step there.
struct Connection {
    explicit Connection(Tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    Tcp::socket socket;
    net::steady_timer timer;
    bool stopped = false;  // the server stops: every step from now on fails at once
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace

// The threads capture this by reference, so every one of them must be joined before it is
// destroyed; the destructor ensures this through Stop.
struct WebServer::Impl {
    Impl(WebServerSettings s, Handler h)
        : settings(std::move(s)), handler(std::move(h)), acceptor(io) {}

    void Accept();
    void Work();
    void Serve(Connection& c);
    // Runs one asynchronous step on the I/O thread and waits for it; the step is cancelled
    // when ms pass (timedOut is then true). begin gets the callback to call once, with the
    // step's error.
    template <class Begin>
    ErrorCode Within(Connection& c, int ms, Begin begin, bool& timedOut);
    bool WriteAll(Connection& c, const std::string& bytes);
    // Sends a refusal made here (not by the handler) and asks for the connection to close.
    void Refuse(Connection& c, int status, const std::string& text,
                const std::vector<std::pair<std::string, std::string>>& extra = {});
    http::response_header<> Head(int status, const std::string& contentType,
                                 const std::vector<std::pair<std::string, std::string>>& extra,
                                 bool keepAlive) const;
    // Runs step on the I/O thread and blocks until it has run. It must be called from another
    // thread, because the I/O thread would wait on itself.
    void OnIo(std::function<void()> step);

    // One open event stream: chunks for HTTP/1.1, the bytes as they are (and the close as
    // the end) for HTTP/1.0.
    class Stream final : public WebStream {
      public:
        // Built on Serve's stack for one stream function, so its references are valid only while
        // that function runs.
        Stream(Impl& server, Connection& c, bool chunked)
            : server(server), c(c), chunked(chunked) {}
        bool Write(const std::string& bytes) override;
        // HTTP/1.0 needs no closing chunk, because closing the connection ends the stream.
        void Finish() {
            if (chunked && !broken) {
                broken = !server.WriteAll(c, "0\r\n\r\n");
            }
        }

      private:
        Impl& server;
        Connection& c;
        bool chunked;
        // Set by the first failed write; after that, Write and Finish send nothing.
        bool broken = false;
    };

    WebServerSettings settings;
    Handler handler;
    // Zero until Bind succeeds, and Start does nothing while it is zero.
    int port = 0;
    bool loopback = true;

    net::io_context io;
    Tcp::acceptor acceptor;
    // Delays the next accept after an accept error; Stop cancels it.
    net::steady_timer retry{io};
    // Keeps io.run from returning while nothing is pending. Stop resets it so the I/O thread can
    // end.
    std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread ioThread;
    std::vector<std::thread> workers;
    // Atomic because workers and streams read it off the I/O thread. started and stopped are used
    // only by Start and Stop.
    std::atomic<bool> stopping{false};
    bool started = false;
    bool stopped = false;

    std::set<ConnectionPtr> live;  // on the I/O thread only

    std::mutex queueMutex;
    std::condition_variable queued;
    // Accepted connections that no worker has taken yet, at most kMaxWaiting, guarded by
    // queueMutex.
    std::deque<ConnectionPtr> waiting;
};

bool WebServer::Impl::Stream::Write(const std::string& bytes) {
    if (broken || server.stopping.load()) {
        return false;
    }
    if (bytes.empty()) {
        return true;  // an empty chunk would end the stream
    }
    // Example: "hello" goes out as the chunk "5\r\nhello\r\n" over HTTP/1.1, and as plain "hello"
    // over HTTP/1.0.
    broken = !server.WriteAll(c, chunked ? Hex(bytes.size()) + "\r\n" + bytes + "\r\n" : bytes);
    return !broken;
}

WebServer::WebServer(WebServerSettings settings, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(handler))) {}

WebServer::~WebServer() {
    Stop();
}

int WebServer::Port() const {
    return impl_->port;
}

// Each step runs only while ec is clear, so the first failure skips the rest and falls through to
// the refusal text. Only the option failure returns early, because its error comes as text, not as
// a code.
bool WebServer::Bind(std::string& refusal) {
    Impl& s = *impl_;
    s.loopback = IsLoopbackAddress(s.settings.serve.address);
    const std::string where = "--serve " + AddressWithPort(s.settings.serve);
    ErrorCode ec;
    Tcp::endpoint endpoint;
    const net::ip::address address = net::ip::make_address(s.settings.serve.address, ec);
    if (!ec) {
        endpoint = Tcp::endpoint(address, static_cast<unsigned short>(s.settings.serve.port));
    } else {
        // A name (localhost): its first address.
        Tcp::resolver resolver(s.io);
        const auto found =
            resolver.resolve(s.settings.serve.address, std::to_string(s.settings.serve.port), ec);
        if (!ec && !found.empty()) {
            endpoint = found.begin()->endpoint();
        } else if (!ec) {
            // An empty result with no error is turned into an error too, and it ends in the last
            // refusal.
            ec = net::error::host_not_found;
        }
    }
    std::string optionError;
    if (!ec) {
        s.acceptor.open(endpoint.protocol(), ec);
    }
    // The option is set after open and before bind, so that it applies to the bind.
    if (!ec &&
        !ReservePortAlone(static_cast<std::uintptr_t>(s.acceptor.native_handle()), optionError)) {
        refusal = where + ": the board cannot be served there (" + optionError + ")";
        s.acceptor.close(ec);
        return false;
    }
    if (!ec) {
        s.acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        // The port is read back from the socket, so asking for port 0 records the port the system
        // chose.
        s.port = s.acceptor.local_endpoint(ec).port();
    }
    if (!ec) {
        return true;
    }
    ErrorCode ignored;
    s.acceptor.close(ignored);
    // ClassifyBindError compares raw system numbers, so codes from other categories are not passed
    // to it and count as Elsewhere.
    const BindTrouble trouble = ec.category() == boost::system::system_category()
                                    ? ClassifyBindError(ec.value())
                                    : BindTrouble::Elsewhere;
    if (trouble == BindTrouble::InUse) {
        // Suggests the next port, e.g. 8000 gives 8001. 65535 has no next port, so 8080 is named
        // instead.
        refusal = where +
                  ": the port is in use by another program; name another port, e.g. --serve " +
                  std::to_string(s.settings.serve.port == 65535 ? 8080 : s.settings.serve.port + 1);
    } else if (trouble == BindTrouble::Privileged) {
        refusal = where + ": this user may not use ports below 1024; name a port from 1024 up";
    } else {
        refusal = where + ": the board cannot be served there (" + ec.message() +
                  "); name an address of this computer, or leave the address out for this "
                  "computer only";
    }
    return false;
}

// Runs once, only after a successful Bind, and never after Stop.
void WebServer::Start() {
    Impl& s = *impl_;
    if (s.port == 0 || s.started || s.stopped) {
        return;
    }
    s.started = true;
    s.work = std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(
        s.io.get_executor());
    // The first accept is queued before io.run starts, so run has work from its first moment.
    s.Accept();
    s.ioThread = std::thread([&s] { s.io.run(); });
    // At least one worker is started, even when the setting is zero or negative.
    for (int i = 0; i < std::max(1, s.settings.threads); ++i) {
        s.workers.emplace_back([&s] { s.Work(); });
    }
}

// The order matters. Cancellation is posted first. The workers are woken and joined while the I/O
// thread still runs their steps. The leftover queue is then closed on the I/O thread, and
// releasing the work guard lets io.run return so its thread can be joined.
void WebServer::Stop() {
    Impl& s = *impl_;
    if (s.stopped) {
        return;
    }
    s.stopped = true;
    s.stopping.store(true);
    // Never started: no threads exist, and only the bound acceptor needs closing.
    if (!s.started) {
        ErrorCode ignored;
        s.acceptor.close(ignored);
        return;
    }
    // No more connections; every step under way or to come fails at once.
    net::post(s.io, [&s] {
        ErrorCode ignored;
        s.acceptor.close(ignored);
        s.retry.cancel();
        // stopped makes Within answer any later step with operation_aborted without starting it,
        // and the cancels end the steps already under way.
        for (const ConnectionPtr& c : s.live) {
            c->stopped = true;
            c->socket.cancel(ignored);
            c->timer.cancel();
        }
    });
    {
        const std::lock_guard<std::mutex> hold(s.queueMutex);
        // Taken under the lock so that a worker between its check and its wait hears it.
    }
    s.queued.notify_all();
    for (std::thread& worker : s.workers) {
        worker.join();
    }
    s.workers.clear();
    // Runs after every worker has returned, so no connection is being served. Clearing live drops
    // the I/O thread's references.
    net::post(s.io, [&s] {
        std::deque<ConnectionPtr> left;
        {
            const std::lock_guard<std::mutex> hold(s.queueMutex);
            left.swap(s.waiting);
        }
        ErrorCode ignored;
        for (const ConnectionPtr& c : left) {
            c->socket.close(ignored);
        }
        s.live.clear();
    });
    s.work.reset();
    s.ioThread.join();
}

// Each handler queues the next accept before it returns, so one accept stays pending until the
// acceptor closes or an error sends it to retry.
void WebServer::Impl::Accept() {
    acceptor.async_accept([this](ErrorCode ec, Tcp::socket socket) {
        // When Stop closes the acceptor, the pending accept completes with operation_aborted.
        if (stopping.load() || ec == net::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors, or the like: try again a little later instead of spinning.
            retry.expires_after(std::chrono::milliseconds(100));
            retry.async_wait([this](ErrorCode waited) {
                if (!waited && !stopping.load()) {
                    Accept();
                }
            });
            return;
        }
        auto c = std::make_shared<Connection>(std::move(socket));
        bool taken = false;
        {
            const std::lock_guard<std::mutex> hold(queueMutex);
            // When the queue is full, the connection is closed at once without an answer.
            if (waiting.size() < kMaxWaiting) {
                waiting.push_back(c);
                taken = true;
            }
        }
        if (taken) {
            // The insert happens in this handler, before any step a worker posts for c can run on
            // this thread, so the erase in Work comes after it.
            live.insert(c);
            queued.notify_one();
        } else {
            ErrorCode ignored;
            c->socket.close(ignored);
        }
        Accept();
    });
}

void WebServer::Impl::OnIo(std::function<void()> step) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // step is captured by reference; it stays valid because the caller blocks on the future until
    // the step has run.
    net::post(io, [&step, done] {
        step();
        done->set_value();
    });
    finished.get();
}

void WebServer::Impl::Work() {
    for (;;) {
        ConnectionPtr c;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queued.wait(lock, [this] { return stopping.load() || !waiting.empty(); });
            // Returns even while connections are still queued; Stop closes those.
            if (stopping.load()) {
                return;
            }
            c = waiting.front();
            waiting.pop_front();
        }
        Serve(*c);
        // Closing and erasing are done on the I/O thread, which owns both the socket and live.
        OnIo([this, &c] {
            ErrorCode ignored;
            c->socket.shutdown(Tcp::socket::shutdown_both, ignored);
            c->socket.close(ignored);
            live.erase(c);
        });
    }
}

// The step ends only after both the operation's handler and the timer's handler have run, so
// neither handler touches c once the worker goes on.
template <class Begin>
ErrorCode WebServer::Impl::Within(Connection& c, int ms, Begin begin, bool& timedOut) {
    struct Step {
        int left = 2;  // the operation and the timer
        ErrorCode ec;
        bool timedOut = false;
        std::promise<ErrorCode> done;
    };
    // Shared with the handlers: the last of them may still run when this thread goes on.
    auto step = std::make_shared<Step>();
    std::future<ErrorCode> finished = step->done.get_future();
    net::post(io, [&c, &begin, ms, step] {
        // A stopped connection gets its answer at once: begin is never called and no timer is set.
        if (c.stopped) {
            step->done.set_value(net::error::operation_aborted);
            return;
        }
        const auto finish = [step] {
            if (--step->left == 0) {
                step->done.set_value(step->ec);
            }
        };
        c.timer.expires_after(std::chrono::milliseconds(ms));
        c.timer.async_wait([&c, step, finish](ErrorCode ec) {
            // The timer expired with no error while the operation was still pending, so the socket
            // is cancelled and the operation completes with operation_aborted. If the operation
            // finished first, left is already 1, and an expiry that was already queued is ignored.
            if (!ec && step->left == 2) {
                step->timedOut = true;
                ErrorCode ignored;
                c.socket.cancel(ignored);
            }
            finish();
        });
        // begin is held by reference, which is valid because the worker waits. It must call the
        // callback exactly once.
        begin([&c, step, finish](ErrorCode ec) {
            step->ec = ec;
            // Cancelling the timer makes its handler run now rather than after ms, so the step
            // ends as soon as the operation does.
            c.timer.cancel();
            finish();
        });
    });
    const ErrorCode ec = finished.get();
    timedOut = step->timedOut;
    return ec;
}

bool WebServer::Impl::WriteAll(Connection& c, const std::string& bytes) {
    bool timedOut = false;
    const ErrorCode ec = Within(
        c, settings.writeTimeoutMs,
        [&](auto done) {
            net::async_write(c.socket, net::buffer(bytes),
                             [done](ErrorCode e, size_t) mutable { done(e); });
        },
        timedOut);
    return !ec && !timedOut;
}

// The status line is always HTTP/1.1. Extra headers are set after the common ones and replace any
// header of the same name. Connection is set last, so extra cannot change it.
http::response_header<> WebServer::Impl::Head(
    int status, const std::string& contentType,
    const std::vector<std::pair<std::string, std::string>>& extra, bool keepAlive) const {
    http::response_header<> head;
    head.version(11);
    head.result(static_cast<unsigned>(status));
    if (!contentType.empty()) {
        head.set(http::field::content_type, contentType);
    }
    head.set(http::field::cache_control, "no-store");
    head.set("X-Content-Type-Options", "nosniff");
    head.set("X-Frame-Options", "DENY");
    head.set("Referrer-Policy", "no-referrer");
    for (const auto& [name, value] : extra) {
        head.set(name, value);
    }
    head.set(http::field::connection, keepAlive ? "keep-alive" : "close");
    return head;
}

void WebServer::Impl::Refuse(Connection& c, int status, const std::string& text,
                             const std::vector<std::pair<std::string, std::string>>& extra) {
    http::response_header<> head = Head(status, "text/plain; charset=utf-8", extra, false);
    // The length includes the newline added after text.
    head.set(http::field::content_length, std::to_string(text.size() + 1));
    std::ostringstream out;
    out << head << text << "\n";
    WriteAll(c, out.str());
}

// Serves requests on c one after another. It stops at maxRequestsPerConnection, or on an error, a
// refusal, a stream, or an answer without keep-alive. buffer keeps, from one request to the next,
// any bytes read past a header.
void WebServer::Impl::Serve(Connection& c) {
    boost::beast::flat_buffer buffer;
    for (int served = 0; served < settings.maxRequestsPerConnection && !stopping.load(); ++served) {
        bool timedOut = false;
        // This wait uses keepAliveMs, and the requestTimeoutMs limit below starts only once bytes
        // have arrived. An error, a time-out or a read of zero bytes ends the connection silently.
        if (served > 0 && buffer.size() == 0) {
            // Between requests: the next one may start within the keep-alive time.
            size_t got = 0;
            const ErrorCode ec = Within(
                c, settings.keepAliveMs,
                [&](auto done) {
                    c.socket.async_read_some(buffer.prepare(4096),
                                             [&got, done](ErrorCode e, size_t n) mutable {
                                                 got = n;
                                                 done(e);
                                             });
                },
                timedOut);
            if (ec || timedOut || got == 0) {
                return;
            }
            buffer.commit(got);
        }
        // The whole request line and headers within one time limit, however they trickle in.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(settings.maxHeaderBytes));
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // refused below, 413
        const ErrorCode ec = Within(
            c, settings.requestTimeoutMs,
            [&](auto done) {
                http::async_read_header(c.socket, buffer, parser,
                                        [done](ErrorCode e, size_t) mutable { done(e); });
            },
            timedOut);
        if (timedOut) {
            Refuse(c, 400, "the request did not arrive whole in time");
            return;
        }
        if (ec == http::error::header_limit) {
            // The parser has a method once the request line came whole.
            if (parser.get().method_string().empty()) {
                Refuse(c, 414, "the request line is too long");
            } else {
                Refuse(c, 431, "the request's header is too large");
            }
            return;
        }
        // The client closed or reset the connection, or the server is stopping, so nothing is
        // sent.
        if (ec == http::error::end_of_stream || ec == net::error::eof ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset) {
            return;
        }
        if (ec) {
            Refuse(c, 400, "a malformed request");
            return;
        }
        const http::request<http::empty_body>& req = parser.get();
        // Counts the header fields, because maxHeaderBytes does not limit how many there are.
        size_t lines = 0;
        for (auto it = req.begin(); it != req.end(); ++it) {
            ++lines;
        }
        const auto host = req.find(http::field::host);
        // Only for a loopback address: a missing, disallowed or repeated Host is refused before
        // any other field is checked.
        if (loopback && (host == req.end() || !HostAllowed(std::string(host->value()), port) ||
                         req.count(http::field::host) > 1)) {
            Refuse(c, 403, "this board answers only requests for 127.0.0.1, localhost or [::1]");
            return;
        }
        if (lines > settings.maxHeaderLines) {
            Refuse(c, 431, "too many header lines");
            return;
        }
        const auto length = req.find(http::field::content_length);
        // This comes before the method check, so a POST with a body gets 413, not 405.
        if ((length != req.end() && length->value() != "0") ||
            req.find(http::field::transfer_encoding) != req.end()) {
            Refuse(c, 413, "the board takes no request body");
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            Refuse(c, 405, "the board is read-only: GET and HEAD only", {{"Allow", "GET, HEAD"}});
            return;
        }

        WebRequest request;
        request.method = req.method() == http::verb::head ? "HEAD" : "GET";
        ParseTarget(std::string(req.target()), request);
        WebAnswer answer;
        // Only exceptions derived from std::exception are turned into a 500.
        try {
            answer = handler(request);
        } catch (const std::exception&) {
            Refuse(c, 500, "the board could not answer");
            return;
        }
        const bool headOnly = request.method == "HEAD";
        // HTTP/1.1 and later stream in chunks. HTTP/1.0 streams raw bytes and ends by closing.
        const bool chunked = req.version() >= 11;
        // A stream never keeps the connection open: its header says close. Serve returns when the
        // stream function ends, or, for HEAD, right after the header without running the function.
        if (answer.stream) {
            http::response_header<> h =
                Head(answer.status, answer.contentType, answer.headers, false);
            if (chunked && !headOnly) {
                h.set(http::field::transfer_encoding, "chunked");
            }
            std::ostringstream out;
            out << h;
            if (!WriteAll(c, out.str()) || headOnly) {
                return;
            }
            Stream stream(*this, c, chunked);
            answer.stream(stream);
            stream.Finish();
            return;
        }
        // False on the last allowed request, so the client is told to close. With 20 allowed,
        // served 19 gives 20 < 20, which is false.
        const bool keepAlive = req.keep_alive() && served + 1 < settings.maxRequestsPerConnection;
        http::response_header<> h =
            Head(answer.status, answer.contentType, answer.headers, keepAlive);
        // The body's length is sent for HEAD too, even though the body itself is not.
        h.set(http::field::content_length, std::to_string(answer.body.size()));
        std::ostringstream out;
        out << h;
        if (!headOnly) {
            out << answer.body;
        }
        if (!WriteAll(c, out.str()) || !keepAlive) {
            return;
        }
    }
}

}  // namespace klv::tools
