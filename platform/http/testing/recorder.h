#pragma once

// ResponseRecorder: a ResponseWriter that keeps the response in memory, for
// tests that run handlers and stages without a network. A write can be made
// to fail, as a write to a client that went away does, and the client can
// be marked gone.

#include <string>

#include "platform/http/response_writer.h"

namespace platform::http::testing {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (fail_writes) return Error::New("write: broken pipe");
    body += data;
    return {};
  }
  Error Flush() override { return {}; }
  int Status() const override { return status_ == 0 ? 200 : status_; }
  std::size_t Size() const override { return body.size(); }
  bool HeaderSent() const override { return !body.empty(); }
  bool Written() const override { return status_ != 0; }
  void AbortResponse() override { aborted = true; }
  bool ClientGone() const override { return client_gone; }

  std::string body;
  bool fail_writes = false;
  bool client_gone = false;
  bool aborted = false;

 private:
  Headers headers_;
  int status_ = 0;
};

}  // namespace platform::http::testing
