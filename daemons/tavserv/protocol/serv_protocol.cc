// Names of the service's polkit actions and job states.
#include "daemons/tavserv/protocol/serv_protocol.h"

namespace tav::serv {

// Each action maps to the id that polkit matches against the policy file. A value outside the enum
// falls through the switch to the fallback id.
const char* action_id(Action action) {
  switch (action) {
    case Action::kBackup: return "org.tav.service.backup";
    case Action::kRestoreAndClone: return "org.tav.service.restore-and-clone";
    case Action::kMount: return "org.tav.service.mount";
    case Action::kManageTasks: return "org.tav.service.manage-tasks";
    case Action::kValidate: return "org.tav.service.validate";
  }
  return "org.tav.service.unknown";
}

// These are the state strings GetJob returns; a value outside the enum gives "unknown".
const char* job_state_name(JobState state) {
  switch (state) {
    case JobState::kRunning: return "running";
    case JobState::kDone: return "done";
    case JobState::kFailed: return "failed";
    case JobState::kCancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace tav::serv
