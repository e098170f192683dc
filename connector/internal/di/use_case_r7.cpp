// The build's use-case provider: the R7-Office connector.

#include "connector/internal/di/injector.h"
#include "connector/internal/r7/plugin-use-case/use_case.h"

namespace di {

std::shared_ptr<plugin_use_case::Interface> providePluginUseCase(const Deps& deps) {
  return std::make_shared<r7::plugin_use_case::UseCase>(deps.FileService);
}

}  // namespace di
