#pragma once
// The application's companion: the shared CompanionCore with the services a run takes from the
// program (folders, agent runner, workers) and the stored-token reader of the account guard.
#include <memory>

namespace app_lib::companion_core {
class CompanionCore;
}
namespace app_lib::companion_core::companion_runtime {
class RunServices;
}

namespace app_lib::lib {

std::shared_ptr<companion_core::companion_runtime::RunServices> program_run_services();
std::shared_ptr<companion_core::CompanionCore> make_companion_core();

}  // namespace app_lib::lib
