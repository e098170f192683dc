#pragma once

// ResponseWriterWrapper: a ResponseWriter that passes every operation to
// another one. Stages that wrap the writer of a request (to copy the body,
// say) derive from it and override only what they add, so a new operation of
// ResponseWriter needs forwarding in this one place. Not thread-safe; owned
// by the request's worker.

#include "platform/http/response_writer.h"

namespace platform::http {

class ResponseWriterWrapper : public ResponseWriter {
 public:
  // target must outlive this writer, or be replaced before it goes.
  explicit ResponseWriterWrapper(ResponseWriter& target) : target_(&target) {}

  ResponseWriter& target() const { return *target_; }
  void set_target(ResponseWriter& target) { target_ = &target; }

  Headers& Header() override { return target_->Header(); }
  void WriteHeader(int status) override { target_->WriteHeader(status); }
  Error Write(std::string_view data) override { return target_->Write(data); }
  Error Flush() override { return target_->Flush(); }
  int Status() const override { return target_->Status(); }
  std::size_t Size() const override { return target_->Size(); }
  bool HeaderSent() const override { return target_->HeaderSent(); }
  bool Written() const override { return target_->Written(); }
  void AbortResponse() override { target_->AbortResponse(); }
  bool ClientGone() const override { return target_->ClientGone(); }

 private:
  ResponseWriter* target_;
};

}  // namespace platform::http
