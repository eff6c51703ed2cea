// CheckAuthorization over sd-bus: the subject is the caller's unique bus name, user interaction is
// allowed (an agent may ask for a password), no details, no cancellation id.
#include "daemons/tavserv/polkit_check.h"

#include <cstring>
#include <memory>

namespace tav::serv {

namespace {

struct Pending {
  AuthorizationDone done;
  std::string action;
};

constexpr uint32_t kAllowUserInteraction = 1;

// The unique_ptr takes back ownership of the Pending that check_authorization released, so it is
// freed on every return below, and `done` is called once on each path.
int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(userdata));
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  if (error != nullptr) {
    // A bus error reply is reported with its message, or with its name when it carries no message.
    pending->done(false, std::string("the authorization could not be checked: ") + (error->message ? error->message : error->name));
    return 0;
  }
  int authorized = 0, challenge = 0;
  // The reply is a struct (is_authorized, is_challenge, details); only the two booleans are read,
  // and the details dictionary is ignored.
  if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
      sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0) {
    pending->done(false, "the authorization could not be checked: polkit's answer was not understood");
    return 0;
  }
  if (authorized) {
    pending->done(true, "");
  } else if (challenge) {
    // A challenge without authorization means polkit wanted the user to authenticate and that did
    // not happen.
    pending->done(false, "not authorized for " + pending->action + ": authentication is needed and none was given");
  } else {
    pending->done(false, "not authorized for " + pending->action);
  }
  return 0;
}

}  // namespace

void check_authorization(sd_bus* bus, const std::string& authority_name, const std::string& subject_bus_name,
                         uid_t uid, Action action, AuthorizationDone done) {
  // Root is answered synchronously, before any bus traffic.
  if (uid == 0) {
    done(true, "");
    return;
  }
  auto pending = std::make_unique<Pending>();
  pending->done = std::move(done);
  pending->action = action_id(action);
  // The subject is ("system-bus-name", {"name": <bus name>}), followed by the action id, an empty
  // details array (0 entries), the flags and an empty cancellation id. With no slot pointer the
  // pending call is owned by the bus.
  const int r = sd_bus_call_method_async(
      bus, nullptr, authority_name.c_str(), kPolkitObjectPath, kPolkitInterface, "CheckAuthorization", on_reply,
      pending.get(), "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", subject_bus_name.c_str(),
      pending->action.c_str(), 0, kAllowUserInteraction, "");
  // When the call cannot be sent, on_reply will never run, so `done` is called here and pending is
  // freed when it goes out of scope.
  if (r < 0) {
    pending->done(false, std::string("the authorization could not be checked: ") + std::strerror(-r));
    return;
  }
  (void)pending.release();  // on_reply owns it now
}

}  // namespace tav::serv
