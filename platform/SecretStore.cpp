#include "platform/SecretStore.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

namespace platform {

namespace {

// A lookup or a removal is an answer the desktop has at hand. A store may
// wait while the desktop asks the user to unlock or create the keyring, so it
// is given the time to type a password.
constexpr guint kAskSeconds = 5;
constexpr guint kStoreSeconds = 60;

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.vexaro.Secret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// GLib would otherwise try to start a bus of its own (dbus-launch on an X
// display), which may hang or leave a daemon behind; without an address or
// the systemd user bus there is nothing to ask.
bool SessionBusNamed() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat info {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// One asynchronous libsecret call, run to its end on a main context of the
// calling thread's own, so that neither the caller's loop (Qt's, on the UI
// thread) nor a second thread is involved. After `seconds` the call is
// cancelled; libsecret then still ends it (with G_IO_ERROR_CANCELLED), so the
// loop always ends and nothing is left running.
class Call {
 public:
  explicit Call(guint seconds) : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timeout_ = g_timeout_source_new_seconds(seconds);
    g_source_set_callback(timeout_, &Call::OnTimeout, cancellable_, nullptr);
    g_source_attach(timeout_, context_);
  }
  ~Call() {
    g_source_destroy(timeout_);
    g_source_unref(timeout_);
    if (result_) g_object_unref(result_);
    if (error_) g_error_free(error_);
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* Cancellable() const { return cancellable_; }
  static void OnDone(GObject*, GAsyncResult* result, gpointer self) {
    auto* call = static_cast<Call*>(self);
    call->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  // Runs until the call ended and gives its result (the call's to finish).
  GAsyncResult* Wait() {
    while (!result_) g_main_context_iteration(context_, TRUE);
    return result_;
  }
  GError** Error() { return &error_; }
  // The failure, in words for the log and the settings window's note.
  std::string ErrorText() const {
    if (!error_) return "the secret store refused it";
    if (g_error_matches(error_, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return "the secret store did not answer in time (is the keyring locked?)";
    }
    return std::string("the secret store failed: ") + error_->message;
  }

 private:
  static gboolean OnTimeout(gpointer cancellable) {
    g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timeout_ = nullptr;
  GAsyncResult* result_ = nullptr;
  GError* error_ = nullptr;
};

}  // namespace

bool StoreSecret(const std::string& key, const std::string& secret, std::string& error) {
  if (!SessionBusNamed()) {
    error = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set): no secret store to keep it in";
    return false;
  }
  Call call(kStoreSeconds);
  const std::string label = "Vexaro: " + key;
  secret_password_store(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), call.Cancellable(),
                        &Call::OnDone, &call, "key", key.c_str(), nullptr);
  if (secret_password_store_finish(call.Wait(), call.Error())) return true;
  error = call.ErrorText();
  return false;
}

std::optional<std::string> LookupSecret(const std::string& key) {
  if (!SessionBusNamed()) return std::nullopt;
  Call call(kAskSeconds);
  secret_password_lookup(Schema(), call.Cancellable(), &Call::OnDone, &call, "key", key.c_str(), nullptr);
  gchar* found = secret_password_lookup_finish(call.Wait(), call.Error());
  if (!found) return std::nullopt;
  std::string secret(found);
  // Wipes the copy libsecret made before it goes back to the heap.
  secret_password_free(found);
  return secret;
}

bool ClearSecret(const std::string& key) {
  if (!SessionBusNamed()) return true;
  Call call(kAskSeconds);
  secret_password_clear(Schema(), call.Cancellable(), &Call::OnDone, &call, "key", key.c_str(), nullptr);
  // FALSE without an error: there was nothing to remove.
  secret_password_clear_finish(call.Wait(), call.Error());
  return *call.Error() == nullptr;
}

}  // namespace platform
