#include "connector/api/http/plugin-api/handler.h"

#include <cstdio>
#include <cstdlib>

namespace plugin_api {

Handler::Handler(std::shared_ptr<const plugin_use_case::Interface> use_case)
    : use_case_(std::move(use_case)) {
  if (!use_case_) {
    std::fputs("plugin_api NewHandler: use case is nil!\n", stderr);
    std::abort();
  }
}

void Handler::Info(platform::http::RequestContext& c) const {
  c.JSON(200, use_case_->Info(c.ctx()));
}

}  // namespace plugin_api
