#pragma once

// The leaf transport of the outbound client, on libcurl.
//
// - Connections are pooled by scheme, host and port: an exchange takes an
//   idle connection to its host when there is one, and gives it back when
//   its response body has been read to the end or closed; up to
//   max_idle_conns_per_host idle connections are kept per host. DNS answers
//   and TLS sessions are shared by all exchanges.
// - No cookie store: a Set-Cookie answer is handed to the caller and never
//   sent back.
// - No overall time limit: the request's context bounds the exchange, body
//   reading included; when it ends the transfer is aborted at once. Two
//   fixed limits end a call to a server that accepts and then goes silent:
//   the connect timeout, and the stall limit, which fails the exchange when
//   no byte has moved either way for that long while the caller waits on it
//   (time the caller spends away from the body does not count).
// - HTTPS verifies the peer against the system's CA certificates.
// - Redirects (http and https only) are followed up to max_redirects times,
//   as the platform's callers expect for download links that point on to
//   where a file is stored. Credentials never go to another origin (scheme,
//   host and port): the Authorization and Cookie headers are dropped on the
//   way there, as Go's client drops them, and a redirect that would resend
//   the request body elsewhere (a 307 or 308, or a 301 or 302 of a PUT) is
//   refused with an error instead of followed, since a body may hold a
//   password. A redirect that turns a POST into a GET without its body
//   (301, 302, 303) is followed.
// - A pooled connection is reused only after an exchange that ended
//   cleanly; one that failed (a refused redirect, a broken transfer) is
//   closed with its handles, so nothing of it carries over to later calls.
//   Idle connections are closed after idle_conn_timeout, also when no call
//   comes to notice: one sweeper thread serves every transport of the
//   process.
// - The response body is streamed: at most body_buffer_bytes are buffered
//   ahead of the reader, and the connection is read only as the reader
//   takes bytes, so a large download is never held in memory here.
//
// The transport and every response it returned may be used from different
// threads; the transport is safe for concurrent use, a response is read by
// one task at a time. Responses may outlive the transport.

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/http/transport.h"

namespace platform::http {

struct CurlTransportOptions {
  // Idle connections kept per scheme, host and port.
  int max_idle_conns_per_host = 100;
  // An idle connection unused for this long is closed.
  std::chrono::milliseconds idle_conn_timeout{90000};
  // Time allowed to set up a connection (TCP connect and TLS handshake).
  std::chrono::milliseconds connect_timeout{30000};
  // Longest silence of the server while the exchange is waited on.
  std::chrono::milliseconds stall_timeout{120000};
  // Redirects followed before the exchange fails; 0 returns redirects as
  // they come.
  int max_redirects = 10;
  // Response body bytes read ahead of the caller.
  std::size_t body_buffer_bytes = 256 * 1024;
};

std::unique_ptr<RoundTripper> NewCurlTransport(CurlTransportOptions options = {});

}  // namespace platform::http
