// A raw-socket HTTP/1.1 client for tests: it sends exactly the bytes a test
// gives (malformed ones too) and reads replies one at a time, so a test sees
// framing, headers and the moment the server closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_wait.hpp"

namespace velmorinth_service::http::testing {

using velmorinth_service::testing::kServiceWait;

struct RawReply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool eq = true;
      for (size_t i = 0; i < k.size() && eq; ++i) eq = std::tolower(static_cast<unsigned char>(k[i])) ==
                                                       std::tolower(static_cast<unsigned char>(name[i]));
      if (eq) return v;
    }
    return std::nullopt;
  }
};

class RawClient {
 public:
  // `receive_buffer` (when not 0) caps what the kernel takes of replies this
  // client does not read.
  explicit RawClient(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer != 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False when the server has closed (EPIPE / reset).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads one reply. `head` says the request was HEAD (no body follows).
  // Nothing when the connection ends or the deadline passes first.
  std::optional<RawReply> read_reply(bool head = false, std::chrono::milliseconds timeout = kServiceWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    RawReply r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    r.status_line = head_text.substr(0, line_end);
    if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    if (head || r.status == 100 || r.status == 204 || r.status == 304) return r;
    if (auto cl = r.header("content-length")) {
      size_t n = std::stoul(*cl);
      while (buf_.size() < n) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    if (r.header("transfer-encoding")) {
      // Chunked: returns after the last chunk.
      for (;;) {
        auto chunk = read_chunk(deadline);
        if (!chunk) return std::nullopt;
        if (chunk->empty()) return r;
        r.body += *chunk;
      }
    }
    while (fill(deadline)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Reads the head of a chunked reply without waiting for its end.
  std::optional<RawReply> read_stream_head(std::chrono::milliseconds timeout = kServiceWait) {
    return read_reply(/*head=*/true, timeout);
  }

  // One chunk's data; an empty text for the last chunk; nothing on close or timeout.
  std::optional<std::string> read_chunk(std::chrono::steady_clock::time_point deadline) {
    size_t e;
    while ((e = buf_.find("\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
    while (buf_.size() < e + 2 + n + 2) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string data = buf_.substr(e + 2, n);
    buf_.erase(0, e + 2 + n + 2);
    return data;
  }
  std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = kServiceWait) {
    return read_chunk(std::chrono::steady_clock::now() + timeout);
  }

  // True when the server closes the connection (end of stream or reset)
  // before the deadline; bytes that arrive meanwhile are kept.
  bool wait_closed(std::chrono::milliseconds timeout = kServiceWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int r = wait_readable(deadline);
      if (r <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  const std::string& pending() const { return buf_; }

 private:
  int wait_readable(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count()));
  }

  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (wait_readable(deadline) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace velmorinth_service::http::testing
