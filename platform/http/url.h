#pragma once

// URL: the parts of an absolute http or https URL, as outbound stages need
// them (the path for a log's skip list, the host, a text without the query).

#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace platform::http {

struct URL {
  std::string scheme;    // "http" or "https", lower case
  std::string user;      // empty when absent
  std::string password;  // empty when absent
  bool has_password = false;
  std::string host;       // as written, without the port; an IPv6 literal in brackets
  std::string port;       // as written, empty when absent
  std::string path;       // as written ("/" when empty), percent-encoding kept
  std::string raw_query;  // without "?", encoding kept; empty when absent
  std::string fragment;   // without "#"

  // host, and ":port" when a port was written.
  std::string HostPort() const;
  // The whole URL.
  std::string String() const;
  // The URL with the password shown as "xxxxx", and without the query (and
  // fragment) when drop_query: a text safe for logs and error messages.
  std::string Redacted(bool drop_query) const;
};

// Parses an absolute http or https URL. Fails with a text like
// `parse "ftp://x": unsupported protocol scheme "ftp"`, whose innermost
// cause is the reason alone.
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

}  // namespace platform::http
