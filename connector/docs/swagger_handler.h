#pragma once

// The API browser: swagger-ui's page and static files, compiled into the
// program, and the API description they display.

#include <string>

#include "connector/docs/docs.h"
#include "platform/http/router.h"

namespace docs {

struct SwaggerOptions {
  // The registered description that "doc.json" answers.
  std::string instance_name = std::string(kInstanceName);
};

// The GET handler of a route "<prefix>/*any" (the service mounts it at
// "/swagger/*any"). By the name after the prefix:
//   ""            301 to "<prefix>/index.html";
//   "index.html"  the browser page, which loads "doc.json" beside it;
//   "doc.json"    the description of options.instance_name as
//                 "application/json; charset=utf-8"; 500 with an empty body
//                 when nothing is registered under that name;
//   another name  the compiled-in file of that exact name, with a content
//                 type by extension;
//   anything else 404 "404 page not found".
// Names are looked up literally among the compiled-in files, so no path can
// reach anything else. The handler is safe for concurrent use.
platform::http::HandlerFunc SwaggerHandler(SwaggerOptions options = {});

}  // namespace docs
