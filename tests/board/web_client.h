#pragma once
// What the board's tests talk to a web server with, on Linux and under Wine alike: a raw
// connection that sends any bytes and reads with a time limit, and a plain HTTP client
// (one request per connection) for the answers a browser would get.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

namespace klv::tools::test {

// A raw connection to 127.0.0.1:port.
class Raw {
  public:
    explicit Raw(int port) : socket(io) {
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                       ec);
        connected = !ec;
    }
    ~Raw() { Close(); }
    void Close() {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    bool Send(const std::string& data) {
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(data), ec);
        return !ec;
    }
    // Reads until text holds `until`, the peer closes, or ms pass. True when `until` came.
    bool ReadUntil(const std::string& until, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (text.find(until) == std::string::npos) {
            const auto left = end - std::chrono::steady_clock::now();
            if (closedByPeer || left <= std::chrono::steady_clock::duration::zero()) {
                return false;
            }
            bool done = false;
            boost::system::error_code ec;
            size_t got = 0;
            socket.async_read_some(boost::asio::buffer(buffer, sizeof buffer),
                                   [&](boost::system::error_code e, size_t n) {
                                       done = true;
                                       ec = e;
                                       got = n;
                                   });
            io.restart();
            io.run_for(left);
            if (!done) {
                boost::system::error_code ignored;
                socket.cancel(ignored);
                io.restart();
                io.run();
                if (ec == boost::asio::error::operation_aborted) {
                    return false;
                }
            }
            text.append(buffer, got);
            if (ec) {
                closedByPeer = true;
            }
        }
        return true;
    }
    // Reads until the peer closes (true) or ms pass.
    bool ReadToClose(int ms) {
        ReadUntil(std::string(1, '\0') + "never", ms);
        return closedByPeer;
    }
    // Reads until a response's head came (true) or the peer closed (true), or ms pass.
    bool AnsweredOrClosed(int ms) { return ReadUntil("\r\n\r\n", ms) || closedByPeer; }

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket;
    bool connected = false;
    bool closedByPeer = false;
    std::string text;

  private:
    char buffer[16384];
};

inline int StatusOf(const std::string& response) {
    return response.size() > 12 && response.compare(0, 5, "HTTP/") == 0
               ? std::stoi(response.substr(9, 3))
               : 0;
}

// One answer as the client saw it.
struct Answer {
    int status = 0;
    std::string head;  // the status line and the headers
    std::string body;

    // The value of a header (its first line; the name in any case), empty when absent.
    std::string Header(const std::string& name) const {
        std::string lowerHead = head;
        std::string lowerName = "\r\n" + name + ":";
        const auto lower = [](std::string& s) {
            std::transform(s.begin(), s.end(), s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        };
        lower(lowerHead);
        lower(lowerName);
        const size_t at = lowerHead.find(lowerName);
        if (at == std::string::npos) {
            return std::string();
        }
        size_t from = at + lowerName.size();
        while (from < head.size() && head[from] == ' ') {
            ++from;
        }
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// A plain HTTP/1.1 client: one request per connection, the answer read to the close.
class Client {
  public:
    explicit Client(int port) : port(port) {}
    std::optional<Answer> Get(const std::string& path) { return Ask("GET", path); }
    std::optional<Answer> Head(const std::string& path) { return Ask("HEAD", path); }
    std::optional<Answer> Ask(const std::string& method, const std::string& path) {
        Raw raw(port);
        if (!raw.connected ||
            !raw.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n") ||
            !raw.ReadToClose(5000)) {
            return std::nullopt;
        }
        const size_t end = raw.text.find("\r\n\r\n");
        if (end == std::string::npos) {
            return std::nullopt;
        }
        Answer answer;
        answer.status = StatusOf(raw.text);
        answer.head = raw.text.substr(0, end + 2);
        answer.body = raw.text.substr(end + 4);
        return answer;
    }

  private:
    int port;
};

}  // namespace klv::tools::test
