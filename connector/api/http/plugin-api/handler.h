#pragma once

// The plugin protocol's HTTP handlers, one per operation. They know the
// connector only through its use-case interfaces: an optional operation first
// checks that the connector offers its capability (501, body unread, when
// not), then binds the body, calls the operation and answers its result as
// JSON or its failure through the rest service. One object shared by all
// requests; safe for concurrent use.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connector/internal/plugin-use-case/interfaces.h"
#include "connector/internal/tools/rest-service/rest_service.h"
#include "platform/http/router.h"

namespace plugin_api {

class Handler {
 public:
  // Neither argument may be null.
  Handler(std::shared_ptr<const rest_service::Service> rest_service,
          std::shared_ptr<const plugin_use_case::Interface> use_case);

  // The descriptor never changes: it is encoded at the first request and
  // the same bytes answer every later one.
  void Info(platform::http::RequestContext& c) const;
  void CheckConnection(platform::http::RequestContext& c) const;
  void GetColumns(platform::http::RequestContext& c) const;
  void DatasetList(platform::http::RequestContext& c) const;
  void DatasetTable(platform::http::RequestContext& c) const;
  void GetRows(platform::http::RequestContext& c) const;
  void GetDsn(platform::http::RequestContext& c) const;
  void Aggregate(platform::http::RequestContext& c) const;
  void CountAggregate(platform::http::RequestContext& c) const;
  void TableList(platform::http::RequestContext& c) const;
  void AggregateFuncsImplemented(platform::http::RequestContext& c) const;

  // The load-data route runs these two in turn. LoadDataMiddleware binds the
  // body (answering the error body and stopping the chain when it does not
  // bind), keeps it under "body" and opens the stream: status 200 and the
  // NDJSON headers, sent at once. LoadData starts the load and writes the
  // chunks as they come, back to back, all those ready at once in one
  // flushed write; it stops after the complete chunk, after one error chunk,
  // when the request ends or the client goes away. From the first byte on, failures travel inside the stream.
  void LoadDataMiddleware(platform::http::RequestContext& c) const;
  void LoadData(platform::http::RequestContext& c) const;

 private:
  // The common shape: capability Cap, request Req, operation op(cap, ctx, req).
  template <class Cap, class Req, class Op>
  void Serve(platform::http::RequestContext& c, Op op) const;

  const std::shared_ptr<const rest_service::Service> rest_service_;
  const std::shared_ptr<const plugin_use_case::Interface> use_case_;
  // The encoded descriptor, set once by the first Info; empty when it
  // could not be encoded (each request then answers the encoding error).
  mutable std::once_flag info_once_;
  mutable std::optional<std::string> info_body_;
};

// Appends the JSON text of chunk to *out. Fails with "module_api -
// writeChunk Marshal failed" wrapping the cause, *out then as it was.
platform::Error appendChunk(tools::plugin_client::DataChunk& chunk, std::string* out);

// Encodes chunk as JSON into *scratch (reused between calls) and writes it.
// Fails with "module_api - writeChunk Marshal failed" or "module_api -
// writeChunk Write failed" wrapping the cause.
platform::Error writeChunk(platform::http::ResponseWriter& w, tools::plugin_client::DataChunk& chunk,
                           std::string* scratch);

std::shared_ptr<const Handler> NewHandler(std::shared_ptr<const rest_service::Service> rest_service,
                                          std::shared_ptr<const plugin_use_case::Interface> use_case);

}  // namespace plugin_api
