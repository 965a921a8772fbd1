/*
 * Adapts a WebServer::Handler to cpp-httplib. Bind configures the server through Route and takes
 * the port, Start runs listen_after_bind on a thread of its own, and Stop stops that thread and
 * joins it. Each request first passes the pre-routing checks. What passes is copied into a
 * WebRequest, and the handler's WebAnswer is copied back, either as a body or as a chunked stream.
 * The port stays 0 until a bind succeeds, and both Start and Stop decide what to do from it.
 */
#include "tools/board/handler_server.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace klv::tools {

namespace {

// Requests with more header lines than this get 431 from the pre-routing check.
constexpr size_t kMaxHeaders = 100;

// Every plain answer gets a newline added after its text.
void Plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Gives the handler's stream callback the library's sink; Write returns what sink.write returns,
// so a client that has gone away makes it false and the callback's loop can end.
class SinkStream final : public WebStream {
  public:
    explicit SinkStream(httplib::DataSink& sink) : sink_(sink) {}
    bool Write(const std::string& bytes) override {
        return sink_.write(bytes.data(), bytes.size());
    }

  private:
    httplib::DataSink& sink_;
};

}  // namespace

struct HandlerServer::Impl {
    Impl(WebServerSettings s, WebServer::Handler h)
        : settings(std::move(s)), handler(std::move(h)) {}
    void Route();

    WebServerSettings settings;
    WebServer::Handler handler;
    httplib::Server server;
    std::thread serving;
    // Set by the serving thread once listen_after_bind returns, so Start's wait also ends when
    // listening fails at once.
    std::atomic<bool> listenEnded{false};
    int port = 0;
    // Set in Bind from the serve address; while true, the Host header must name a loopback host at
    // this port.
    bool loopback = true;
};

HandlerServer::HandlerServer(WebServerSettings settings, WebServer::Handler handler)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(handler))) {}

HandlerServer::~HandlerServer() {
    Stop();
}

int HandlerServer::Port() const {
    return impl_->port;
}

void HandlerServer::Impl::Route() {
    // One pool of settings.threads workers serves all requests, so each open event stream holds
    // one worker for as long as it runs.
    server.new_task_queue = [this] {
        return new httplib::ThreadPool(static_cast<size_t>(settings.threads));
    };
    // The library takes seconds and microseconds: 5500 ms becomes 5 s and 500000 µs.
    const auto seconds = [](int ms) { return static_cast<time_t>(ms / 1000); };
    const auto micros = [](int ms) { return static_cast<time_t>((ms % 1000) * 1000); };
    server.set_read_timeout(seconds(settings.requestTimeoutMs), micros(settings.requestTimeoutMs));
    server.set_write_timeout(seconds(settings.writeTimeoutMs), micros(settings.writeTimeoutMs));
    // Keep-alive takes whole seconds only; a value under 1000 ms would give 0, so at least 1 s is
    // used.
    server.set_keep_alive_timeout(std::max<time_t>(1, seconds(settings.keepAliveMs)));
    server.set_keep_alive_max_count(settings.maxRequestsPerConnection);
    server.set_payload_max_length(1024);
    // Not SO_REUSEPORT (the library's default): a second server on the port is refused.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        // SO_REUSEADDR lets the port be bound again while old connections to it are still in
        // TIME_WAIT.
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
    server.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
    });
    // Runs before any route, and each refusal returns Handled so the Get route never sees it. The
    // Host check comes first, so a foreign Host gets 403 whatever else is wrong.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (loopback && !HostAllowed(req.get_header_value("Host"), port)) {
            Plain(res, 403, "this board answers only requests for 127.0.0.1, localhost or [::1]");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.headers.size() > kMaxHeaders) {
            res.set_header("Connection", "close");
            Plain(res, 431, "too many header lines");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Any Content-Length other than the literal "0", or any Transfer-Encoding, is refused; the
        // connection is closed because the unread body would otherwise be taken as the next
        // request.
        if ((req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
            req.has_header("Transfer-Encoding")) {
            res.set_header("Connection", "close");
            Plain(res, 413, "the board takes no request body");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET, HEAD");
            res.set_header("Connection", "close");
            Plain(res, 405, "the board is read-only: GET and HEAD only");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        WebRequest request;
        request.method = req.method;
        request.path = req.path;
        for (const auto& [name, value] : req.params) {
            request.params.emplace(name, value);  // the first of each name
        }
        WebAnswer answer = handler(request);
        for (const auto& [name, value] : answer.headers) {
            res.set_header(name, value);
        }
        res.status = answer.status;
        if (!answer.stream) {
            res.set_content(answer.body, answer.contentType);
            return;
        }
        // The stream function is moved into one shared_ptr, so copies of the provider share it
        // instead of copying it.
        auto stream = std::make_shared<std::function<void(WebStream&)>>(std::move(answer.stream));
        res.set_chunked_content_provider(answer.contentType,
                                         [stream](size_t, httplib::DataSink& sink) {
                                             // The whole stream runs inside this one call. Once
                                             // the callback returns, done ends the chunked body,
                                             // so the provider is not called again.
                                             SinkStream out(sink);
                                             (*stream)(out);
                                             sink.done();
                                             return true;
                                         });
    });
}

bool HandlerServer::Bind(std::string& refusal) {
    Impl& s = *impl_;
    // Decided before Route so that the pre-routing check can read it.
    s.loopback = IsLoopbackAddress(s.settings.serve.address);
    s.Route();
    // Cleared so the refusal reports only an error from this bind; if errno is still 0, the
    // message gives no reason.
    errno = 0;
    if (s.settings.serve.port == 0) {
        // bind_to_any_port returns the chosen port, or -1 on failure, so the port > 0 test below
        // covers both branches.
        s.port = s.server.bind_to_any_port(s.settings.serve.address);
    } else if (s.server.bind_to_port(s.settings.serve.address, s.settings.serve.port)) {
        s.port = s.settings.serve.port;
    }
    if (s.port > 0) {
        return true;
    }
    const int error = errno;
    const std::string where = "--serve " + AddressWithPort(s.settings.serve);
    if (error == EADDRINUSE) {
        refusal = where +
                  ": the port is in use by another program; name another port, e.g. --serve " +
                  std::to_string(s.settings.serve.port == 65535 ? 8080 : s.settings.serve.port + 1);
    } else if (error == EACCES) {
        refusal = where + ": this user may not use ports below 1024; name a port from 1024 up";
    } else {
        refusal = where + ": the board cannot be served there" +
                  (error != 0 ? " (" + std::string(std::strerror(error)) + ")" : std::string()) +
                  "; name an address of this computer, or leave the address out for this "
                  "computer only";
    }
    return false;
}

void HandlerServer::Start() {
    Impl& s = *impl_;
    if (s.port == 0 || s.serving.joinable()) {
        return;
    }
    // The thread captures Impl by reference; Stop, which the destructor calls, joins it before
    // Impl goes away.
    s.serving = std::thread([&s] {
        s.server.listen_after_bind();
        s.listenEnded.store(true);
    });
    // Start returns only once the server runs or listening has already ended, so a Stop that
    // follows finds one of the two.
    while (!s.server.is_running() && !s.listenEnded.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void HandlerServer::Stop() {
    Impl& s = *impl_;
    if (s.port > 0 && !s.serving.joinable()) {
        Start();  // bound but never served: so that stopping closes the socket
    }
    s.server.stop();
    if (s.serving.joinable()) {
        s.serving.join();
    }
}

}  // namespace klv::tools
