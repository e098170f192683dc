/*
 * Connects the plugin HTTP handlers to the use case. Most of them only name a capability, a
 * request type and an operation, and leave the shared steps to Serve: find the capability, bind
 * the request, run the operation, write the result as JSON. Info, CheckConnection and
 * AggregateFuncsImplemented take their own path because they bind no request or have no result to
 * send. Binding and operation errors go to the rest service, while a capability the use case does
 * not offer is answered with 501.
 */
#include "connector/api/http/plugin-api/handler.h"

#include "platform/errors/crash.h"

namespace plugin_api {

namespace pc = tools::plugin_client;
namespace uc = plugin_use_case;
using platform::http::RequestContext;

// Both pointers pass through MustNotBeNil here; the methods below dereference them without a check
// of their own.
Handler::Handler(std::shared_ptr<const rest_service::Service> rest_service,
                 std::shared_ptr<const uc::Interface> use_case)
    : rest_service_(platform::MustNotBeNil(rest_service, "plugin_api NewHandler rest_service")),
      use_case_(platform::MustNotBeNil(use_case, "plugin_api NewHandler use_case")) {}

std::shared_ptr<const Handler> NewHandler(std::shared_ptr<const rest_service::Service> rest_service,
                                          std::shared_ptr<const uc::Interface> use_case) {
  return std::make_shared<const Handler>(std::move(rest_service), std::move(use_case));
}

// Cap is the interface the operation needs and Req the type bound from the request. What op
// returns must be testable, carry an error() and dereference to a value that c.JSON can encode.
template <class Cap, class Req, class Op>
void Handler::Serve(RequestContext& c, Op op) const {
  // Looked up before binding, so an operation that is not offered gets 501 even when its request
  // is malformed.
  const Cap* cap = uc::Offers<Cap>(*use_case_);
  if (!cap) {
    c.AbortWithStatus(501);
    return;
  }
  Req req;
  if (platform::Error err = rest_service_->Bind(c, &req)) return rest_service_->ResponseError(c, err);
  auto result = op(*cap, c.ctx(), req);
  if (!result) return rest_service_->ResponseError(c, result.error());
  c.JSON(200, *result);
}

void Handler::Info(RequestContext& c) const {
  // The first request encodes the answer and later ones reuse the bytes; requests arriving
  // meanwhile wait for it. A failed Marshal still uses up the flag, so encoding for the cache is
  // not tried again.
  std::call_once(info_once_, [&] {
    auto body = platform::json::Marshal(use_case_->Info(c.ctx()));
    if (body) info_body_ = std::move(*body);
  });
  // Without cached bytes, each request asks the use case again and leaves the encoding to c.JSON.
  if (!info_body_) return c.JSON(200, use_case_->Info(c.ctx()));
  c.Data(200, RequestContext::kJsonContentType, *info_body_);
}

void Handler::CheckConnection(RequestContext& c) const {
  pc::ConnectRequest req;
  if (platform::Error err = rest_service_->Bind(c, &req)) return rest_service_->ResponseError(c, err);
  // CheckConnection yields only an error or nothing, so it does not fit Serve, and success is a
  // bare status 200.
  if (platform::Error err = use_case_->CheckConnection(c.ctx(), req)) {
    return rest_service_->ResponseError(c, err);
  }
  c.Status(200);
}

void Handler::GetColumns(RequestContext& c) const {
  Serve<uc::Interface, pc::GetColumnsRequest>(
      c, [](const uc::Interface& u, const platform::Context& ctx, const pc::GetColumnsRequest& r) {
        return u.GetColumns(ctx, r);
      });
}

void Handler::DatasetList(RequestContext& c) const {
  Serve<uc::ApiInterfaceList, pc::DatasetListRequest>(
      c, [](const uc::ApiInterfaceList& u, const platform::Context& ctx,
            const pc::DatasetListRequest& r) { return u.DatasetList(ctx, r); });
}

void Handler::DatasetTable(RequestContext& c) const {
  Serve<uc::ApiInterfaceTable, pc::DatasetTableRequest>(
      c, [](const uc::ApiInterfaceTable& u, const platform::Context& ctx,
            const pc::DatasetTableRequest& r) { return u.DatasetTable(ctx, r); });
}

void Handler::GetRows(RequestContext& c) const {
  Serve<uc::TabularSourceInterface, pc::GetRowsRequest>(
      c, [](const uc::TabularSourceInterface& u, const platform::Context& ctx,
            const pc::GetRowsRequest& r) { return u.GetRows(ctx, r); });
}

void Handler::GetDsn(RequestContext& c) const {
  Serve<uc::DatabaseInterface, pc::GetDSNRequest>(
      c, [](const uc::DatabaseInterface& u, const platform::Context&, const pc::GetDSNRequest& r) {
        // The explicit Result gives Serve something it can test and dereference. GetDsn takes no
        // context, hence the unnamed parameter.
        return platform::Result<pc::GetDSNResponse>(u.GetDsn(r));
      });
}

void Handler::Aggregate(RequestContext& c) const {
  Serve<uc::DatabaseInterface, pc::GetAggregateRequest>(
      c, [](const uc::DatabaseInterface& u, const platform::Context& ctx,
            const pc::GetAggregateRequest& r) { return u.Aggregate(ctx, r); });
}

void Handler::CountAggregate(RequestContext& c) const {
  Serve<uc::DatabaseInterface, pc::CountAggregateRequest>(
      c, [](const uc::DatabaseInterface& u, const platform::Context& ctx,
            const pc::CountAggregateRequest& r) { return u.CountAggregate(ctx, r); });
}

void Handler::TableList(RequestContext& c) const {
  Serve<uc::DatabaseInterface, pc::TableListRequest>(
      c, [](const uc::DatabaseInterface& u, const platform::Context&, const pc::TableListRequest& r) {
        return u.TableList(r);
      });
}

void Handler::AggregateFuncsImplemented(RequestContext& c) const {
  // Repeats the capability check of Serve, as there is no request to bind and the list is sent
  // without an error branch.
  const auto* db = uc::Offers<uc::DatabaseInterface>(*use_case_);
  if (!db) {
    c.AbortWithStatus(501);
    return;
  }
  c.JSON(200, db->AggregateFuncsImplemented());
}

}  // namespace plugin_api
