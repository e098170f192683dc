/*
 * Builds one log line per outbound call: four fields that are always written, then the response
 * body and the remote address, each only when not empty.
 */
#include "connector/internal/di/formatter.h"

#include <fmt/format.h>

#include "platform/timefmt/duration.h"

namespace di {

std::string formatter(const tools::remote::LogParams& p) {
  std::string line = fmt::format("client request | Duration={} | Status={} | Method={} | URL={}",
                                 platform::FormatDuration(p.Duration), p.Status, p.Method, p.URL);
  if (!p.Response.empty()) line += " | ResponseBody=" + p.Response;
  if (!p.RemoteAddr.empty()) line += " | RemoteAddr=" + p.RemoteAddr;
  return line;
}

}  // namespace di
