/*
 * Speaks HTTP/1.1 over a plain IPv4 socket, so that tests control the exact bytes sent and see how
 * the connection ends. Received bytes gather in buf_, which Fill extends and ReadUntil and
 * ReadResponse search; what a response doesn't use stays there for the next read. A descriptor of
 * -1 means closed, and the methods test for it before touching the socket. Do wraps one request
 * and its answer in a connection of its own.
 */
#include "platform/http/testing/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/strings/ascii.h"

namespace platform::http::testing {

RawClient::RawClient(std::string host, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

RawClient::~RawClient() { Close(); }

// Setting -1 makes a second call do nothing, so the destructor can follow Close or Reset without
// closing a descriptor number reused elsewhere.
void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of the normal
  // FIN.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

bool RawClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                    std::chrono::steady_clock::now());
  // A negative timeout would make poll wait forever, so a passed deadline has to stop here.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Bytes already buffered count, and the marker stays in buf_ for a later read.
bool RawClient::ReadUntil(std::string_view marker, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.find(marker) == std::string::npos) {
    if (!Fill(deadline)) return false;
  }
  return true;
}

// Returns true only when consume asks to stop by returning false; end of stream, an error or a
// silence of idle gives false. The limit applies to each wait, not to the whole transfer.
bool RawClient::Stream(const std::function<bool(std::string_view)>& consume,
                       std::chrono::milliseconds idle) {
  if (!buf_.empty()) {
    const std::string held = std::exchange(buf_, {});
    if (!consume(held)) return true;
  }
  std::string piece(1 << 20, '\0');
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, piece.data(), piece.size(), 0);
    if (n <= 0) return false;
    if (!consume(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return true;
  }
  return false;
}

RawResponse RawClient::ReadResponse(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  RawResponse r;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return r;
  }
  r.head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  // "HTTP/1.1 " fills indexes 0 to 8, so the three digits start at 9.
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  if (r.status >= 100 && r.status < 200) return ReadResponse(timeout);  // interim answer
  std::size_t pos = r.head.find("\r\n");
  // pos stands on the CRLF before each header line. The last line has none after it, as head was
  // cut at the blank line, so it runs to the end.
  while (pos != std::string::npos) {
    std::size_t next = r.head.find("\r\n", pos + 2);
    std::string line = r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const std::string name = strings::ToLower(line.substr(0, colon));
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers[name] = line.substr(v);
    }
    pos = next;
  }
  if (r.headers.count("content-length")) {
    std::size_t len = std::stoul(r.headers["content-length"]);
    while (buf_.size() < len) {
      if (!Fill(deadline)) break;
    }
    r.complete = buf_.size() >= len;
    r.body = buf_.substr(0, len);
    buf_.erase(0, std::min(len, buf_.size()));
  } else if (r.headers["transfer-encoding"] == "chunked") {
    while (true) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return r;
      }
      std::size_t len = std::stoul(buf_.substr(0, eol), nullptr, 16);
      // For "5\r\nhello\r\n", eol is 1 and len 5, so the whole chunk needs 1 + 2 + 5 + 2 = 10
      // bytes.
      while (buf_.size() < eol + 2 + len + 2) {
        if (!Fill(deadline)) return r;
      }
      r.body += buf_.substr(eol + 2, len);
      buf_.erase(0, eol + 2 + len + 2);
      if (len == 0) {
        r.complete = true;
        break;
      }
    }
  } else if (r.status >= 200 && r.status != 204 && r.status != 304) {
    // With neither length nor chunks, the body ends when the peer closes or the deadline passes.
    while (Fill(deadline)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

// Incoming data is read and thrown away, since the end of the stream shows only after it.
bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

RawResponse Do(std::uint16_t port, std::string_view method, std::string_view target,
               std::string_view headers, std::string_view body) {
  RawClient c("127.0.0.1", port);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  req += headers;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  c.Send(req);
  return c.ReadResponse();
}

}  // namespace platform::http::testing
