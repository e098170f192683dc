#pragma once

// A minimal blocking HTTP/1.1 client over a plain socket, for tests that must
// control the bytes on the wire (oversized headers, pipelining, early close).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace platform::http::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers as received
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;  // de-chunked
  bool complete = false;  // the message ended by its own framing
};

class RawClient {
 public:
  RawClient(std::string host, std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends bytes as they are; false when the connection failed.
  bool Send(std::string_view bytes);
  // Reads one response; status 0 when the connection ended first.
  RawResponse ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until marker has arrived (anywhere in the bytes received and not
  // yet consumed, headers included); false when the connection ended or
  // timeout passed first. Keeps the bytes for later reads.
  bool ReadUntil(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Hands the bytes received and not yet consumed, then every byte that
  // arrives, to consume, in pieces and without keeping them, until consume
  // returns false (true is returned then), the peer closes or nothing
  // arrives for `idle` (false).
  bool Stream(const std::function<bool(std::string_view)>& consume,
              std::chrono::milliseconds idle = std::chrono::seconds(10));
  // Reads until the peer closes; true when it did within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();
  // Ends the sending side only, as `nc -N` does after its input.
  void ShutdownWrite();
  // Closes with a reset instead of a FIN: the peer's next read fails.
  void Reset();

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection: method, target, extra header lines
// ("Name: value\r\n"...), body.
RawResponse Do(std::uint16_t port, std::string_view method, std::string_view target,
               std::string_view headers = "", std::string_view body = "");

}  // namespace platform::http::testing
