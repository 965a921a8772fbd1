#pragma once
// A small read-only web server for the boards: GET and HEAD only, no request bodies, a
// whole request within a time limit, the Host check of a loopback address, the same safe
// headers on every answer, and long-lived event streams. What a path answers is the
// board's business (a Handler); how requests are read and answers written is this
// server's. It runs on Linux and on Windows alike.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/board/board_address.h"

namespace klv::tools {

struct WebRequest {
    std::string method;  // "GET" or "HEAD" (others never reach a handler)
    std::string path;    // the path without its query, percent-decoded
    // The query's parameters, percent-decoded ('+' is a space); the first of each name.
    std::map<std::string, std::string> params;

    bool Has(const std::string& name) const { return params.count(name) > 0; }
    std::string Param(const std::string& name) const {
        const auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    }
};

// One open event stream, written from the thread that serves it.
class WebStream {
  public:
    virtual ~WebStream() = default;
    // Sends bytes at once; false when the client is gone or does not take them within
    // the write time limit, or the server is stopping (the stream is then over).
    virtual bool Write(const std::string& bytes) = 0;
};

struct WebAnswer {
    int status = 200;
    std::string contentType;  // e.g. "application/json; charset=utf-8"
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the common ones
    // When set, the answer is a stream: the status and headers go first, then this runs in
    // the serving thread until it returns; the connection is then closed.
    std::function<void(WebStream&)> stream;
};

struct WebServerSettings {
    ServeAddress serve{"127.0.0.1", 0};  // port 0: any free port (tests)
    int threads = 12;                    // connections served at once, streams included
    int requestTimeoutMs = 5000;         // a request must arrive whole within this
    int writeTimeoutMs = 5000;           // a client must take each write within this
    int keepAliveMs = 5000;              // an idle connection waits this long for the next
    int maxRequestsPerConnection = 20;
    size_t maxHeaderBytes = 16 * 1024;  // the request line and headers together
    size_t maxHeaderLines = 100;
};

class WebServer {
  public:
    using Handler = std::function<WebAnswer(const WebRequest&)>;

    WebServer(WebServerSettings settings, Handler handler);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Takes the address and port; a refusal that says what to do when they cannot be had
    // (in use, a port below 1024, an address not of this computer).
    bool Bind(std::string& refusal);
    // The port bound (the one chosen when 0 was asked for).
    int Port() const;
    // Serves from threads of its own until Stop.
    void Start();
    // Stops accepting, ends open streams and connections, and joins every thread. A stream
    // that waits for something of its own between writes must be woken by its owner first:
    // its thread is joined when its function returns.
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace klv::tools
