#include "platform/http/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <ctime>
#include <exception>
#include <typeinfo>

namespace platform::http {
namespace {

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = status == 0 && out ? out : name;
  std::free(out);
  return s;
}

// The call stack of the catch site; the frames of the throw are gone by then,
// but the handler chain that led here is still useful.
std::string Stack() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n && symbols; ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace

HandlerFunc Recovery(std::function<void(std::string_view report)> report) {
  return [report = std::move(report)](RequestContext& c) {
    std::string fault;
    try {
      c.Next();
      return;
    } catch (const BrokenConnection& e) {
      c.AddError(Error::New(e.what()));
      c.Abort();
      return;
    } catch (const std::exception& e) {
      fault = Demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    if (report) {
      report(Now() + " [Recovery] panic recovered:\n" + fault + "\n" + Stack());
    }
    c.Abort();
    if (c.writer.HeaderSent()) {
      // The status went out already (a stream, say): appending an error
      // body would make a broken answer look whole. Cut it off instead.
      c.writer.AbortResponse();
      return;
    }
    c.writer.Header().Set("Content-Type", RequestContext::kJsonContentType);
    c.writer.WriteHeader(500);
    if (Error err = c.writer.Write(R"({"Message":"internal server error"})")) {
      c.AddError(std::move(err));
    }
  };
}

}  // namespace platform::http
