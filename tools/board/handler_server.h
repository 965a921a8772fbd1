#pragma once
// Serves a WebServer::Handler over the system's cpp-httplib, with the same checks as the
// station's board (the Host of a loopback address, GET and HEAD only, no request body,
// time limits, safe headers). The line's board uses it until the board's own WebServer
// (web_server.h) is built; its interface is WebServer's, so that the one replaces the other.

#include <memory>
#include <string>

#include "tools/board/web_server.h"

namespace klv::tools {

class HandlerServer {
  public:
    HandlerServer(WebServerSettings settings, WebServer::Handler handler);
    ~HandlerServer();
    HandlerServer(const HandlerServer&) = delete;
    HandlerServer& operator=(const HandlerServer&) = delete;

    bool Bind(std::string& refusal);
    int Port() const;
    void Start();
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace klv::tools
