#include "Platform/Linux/SecretServiceStore.hpp"

#include <sys/stat.h>

#include <libsecret/secret.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

using Reason = SecretStoreChoice::Reason;
using Clock = std::chrono::steady_clock;

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
// How long an operation cancelled at its deadline may take to come back before it is
// left to itself.
constexpr std::chrono::milliseconds kCancelGrace{1000};

const SecretSchema& schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = SecretServiceStore::schemaName.data();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return value;
}

// Owners of what GLib hands out.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
  explicit operator bool() const { return error != nullptr; }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { reset(nullptr); }
  void reset(GList* list) {
    if (items) g_list_free_full(items, g_object_unref);
    items = list;
  }
  bool empty() const { return items == nullptr; }
  SecretItem* first() const { return SECRET_ITEM(items->data); }
};

// The attributes of a key: its service, and its account unless every key of the service
// is meant.
struct Attributes {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  explicit Attributes(std::string_view service) { put("service", service); }
  Attributes(std::string_view service, std::string_view account) : Attributes(service) { put("account", account); }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

 private:
  void put(const char* name, std::string_view value) {
    g_hash_table_insert(table, g_strdup(name), g_strndup(value.data(), value.size()));
  }
};

struct Value {
  SecretValue* value;
  explicit Value(std::string_view bytes)
      : value(secret_value_new(bytes.empty() ? "" : bytes.data(), static_cast<gssize>(bytes.size()),
                               g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)
                                   ? "text/plain"
                                   : "application/octet-stream")) {}
  ~Value() { secret_value_unref(value); }
};

// Text the bus can carry: UTF-8 without a NUL, which would cut the name short.
bool isBusText(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
}

// The service's errors that libsecret does not name. Libsecret strips the D-Bus name from
// the errors it passes on, so only an error registered in a domain keeps it.
enum ServiceError { noSession = 1 };

GQuark serviceErrorDomain() {
  static const GQuark domain = [] {
    static const GDBusErrorEntry entries[] = {{noSession, "org.freedesktop.Secret.Error.NoSession"}};
    static gsize registered = 0;
    g_dbus_error_register_error_domain("vorn-secret-service-error", &registered, entries, G_N_ELEMENTS(entries));
    return static_cast<GQuark>(registered);
  }();
  return domain;
}

bool isNoReply(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// What one attempt came to. `stale`: the connection or the service's session is gone,
// so the store opens new ones; `untouched`: the service did nothing, so the attempt may
// be made again.
struct Outcome {
  std::int32_t status = SecretStatus::success;
  bool stale = false;
  bool untouched = false;
};

Outcome outcomeOf(const GError* error) {
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return {SecretStatus::itemNotFound};
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_ALREADY_EXISTS)) return {SecretStatus::duplicateItem};
  // Libsecret tried to unlock the collection and it stayed locked.
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return {SecretStatus::userCanceled};
  // Never delivered, or refused before anything was done: a closed connection, a service
  // that went away, a session the restarted service does not know.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, serviceErrorDomain(), noSession)) {
    return {SecretStatus::notAvailable, true, true};
  }
  // Sent but not answered: whether the service acted is unknown.
  if (isNoReply(error)) return {SecretStatus::notAvailable, true, false};
  return {SecretStatus::ioError};
}

// One asynchronous GLib call, finished on the context the caller runs. Shared with the
// callback, so a call that never comes back leaves nothing dangling.
struct AsyncCall {
  GAsyncResult* result = nullptr;
  ~AsyncCall() {
    if (result) g_object_unref(result);
  }
  static void finished(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<std::shared_ptr<AsyncCall>*>(data);
    (*call)->result = G_ASYNC_RESULT(g_object_ref(result));
    delete call;
  }
  static gpointer callbackData(const std::shared_ptr<AsyncCall>& call) { return new std::shared_ptr<AsyncCall>(call); }
};

std::chrono::milliseconds remainingUntil(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Runs `context` until the call is finished; at the deadline cancels it and gives it a
// moment to come back. False when it did not.
bool await(GMainContext* context, const AsyncCall& call, GCancellable* cancellable, Clock::time_point deadline) {
  const auto remaining = static_cast<guint>(remainingUntil(deadline).count());
  GSource* timer = g_timeout_source_new(remaining);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(data));
        return G_SOURCE_REMOVE;
      },
      cancellable, nullptr);
  g_source_attach(timer, context);
  bool abandoned = false;
  GSource* grace = g_timeout_source_new(remaining + static_cast<guint>(kCancelGrace.count()));
  g_source_set_callback(
      grace,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &abandoned, nullptr);
  g_source_attach(grace, context);
  while (!call.result && !abandoned) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_source_destroy(grace);
  g_source_unref(grace);
  return call.result != nullptr;
}

struct Reached {
  GDBusConnection* bus = nullptr;  // owned by the caller when set
  Reason reason = Reason::serviceAnswered;
};

// Connects to the bus and asks the secret service there for its collections: the
// cheapest question every implementation answers, and one that starts a service the bus
// knows how to start. Runs on `context`, which the caller has made the thread's default.
Reached reach(GMainContext* context, const std::string& address, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  GCancellable* cancellable = g_cancellable_new();
  Reached reached;

  auto connecting = std::make_shared<AsyncCall>();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, AsyncCall::finished, AsyncCall::callbackData(connecting));
  if (!await(context, *connecting, cancellable, deadline)) {
    g_object_unref(cancellable);
    return {nullptr, Reason::noAnswer};
  }
  ErrorSlot error;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(connecting->result, error.out());
  if (!bus) {
    const bool late = g_cancellable_is_cancelled(cancellable);
    g_object_unref(cancellable);
    return {nullptr, late ? Reason::noAnswer : Reason::busUnreachable};
  }
  // Whoever ends this process, it is not the bus going away.
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  auto asking = std::make_shared<AsyncCall>();
  g_dbus_connection_call(bus, kBusName, kServicePath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kServiceInterface, "Collections"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, std::max(1, static_cast<int>(remainingUntil(deadline).count())),
                         cancellable, AsyncCall::finished, AsyncCall::callbackData(asking));
  if (!await(context, *asking, cancellable, deadline)) {
    reached.reason = Reason::noAnswer;
  } else if (GVariant* reply = g_dbus_connection_call_finish(bus, asking->result, error.out())) {
    g_variant_unref(reply);
  } else if (g_cancellable_is_cancelled(cancellable) || isNoReply(error.error)) {
    reached.reason = Reason::noAnswer;
  } else {
    // No one by that name, one that failed to start, or one that does not speak as a
    // secret service does.
    reached.reason = Reason::noService;
  }
  g_object_unref(cancellable);
  if (reached.reason != Reason::serviceAnswered) {
    g_object_unref(bus);
    return reached;
  }
  reached.bus = bus;
  return reached;
}

GObjectClass* serviceParentClass = nullptr;

// Libsecret's constructor names the service and points every service proxy at the
// process's shared session bus, whatever connection it was given: this one stays on the
// connection it is given. The names are left to libsecret (set twice, they would leak),
// and set here only where a libsecret without that constructor left them unset.
GObject* constructOnOwnConnection(GType type, guint count, GObjectConstructParam* parameters) {
  GObject* object = serviceParentClass->constructor(type, count, parameters);
  if (!g_dbus_proxy_get_object_path(G_DBUS_PROXY(object))) {
    g_object_set(object, "g-name", kBusName, "g-object-path", kServicePath, "g-interface-name", kServiceInterface,
                 nullptr);
  }
  g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
  return object;
}

GType ownConnectionServiceType() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(SECRET_TYPE_SERVICE, &parent);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(parent.class_size);
    info.instance_size = static_cast<guint16>(parent.instance_size);
    info.class_init = [](gpointer klass, gpointer) {
      serviceParentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
      G_OBJECT_CLASS(klass)->constructor = constructOnOwnConnection;
    };
    return g_type_register_static(SECRET_TYPE_SERVICE, "VornSecretService", &info, GTypeFlags(0));
  }();
  return type;
}

// A proxy of the service on the store's own connection. Its collections are never
// loaded, so every search asks the service.
SecretService* serviceOn(GDBusConnection* bus, GError** error) {
  return static_cast<SecretService*>(g_initable_new(ownConnectionServiceType(), nullptr, error, "g-connection", bus,
                                                    "flags", SECRET_SERVICE_NONE, nullptr));
}

}  // namespace

struct SecretServiceStore::Connection {
  Connection(std::string address, std::chrono::milliseconds limit)
      : address(std::move(address)), limit(limit), context(g_main_context_new()) {
    serviceErrorDomain();
  }
  ~Connection() {
    // A proxy let go hands back what it followed through its context: run that too, or
    // it is lost with the context.
    g_main_context_push_thread_default(context);
    dropService();
    if (bus) g_object_unref(bus);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void dropService() {
    if (service) g_object_unref(service);
    service = nullptr;
  }

  // The bus connection and the service's proxy, made again where they were dropped.
  bool ensureOpen() {
    if (service) return true;
    if (bus && g_dbus_connection_is_closed(bus)) {
      g_object_unref(bus);
      bus = nullptr;
    }
    if (!bus) {
      bus = reach(context, address, limit).bus;
      if (!bus) return false;
    }
    ErrorSlot error;
    service = serviceOn(bus, error.out());
    return service != nullptr;
  }

  const std::string address;
  const std::chrono::milliseconds limit;
  std::mutex lock;
  // Where the proxies of this store deliver what they follow: made the thread's default
  // for the length of each call, and drained then, so nothing piles up in a context no
  // one runs.
  GMainContext* const context;
  GDBusConnection* bus = nullptr;
  SecretService* service = nullptr;
};

namespace {

class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
    drain();
  }
  ~ContextScope() {
    drain();
    g_main_context_pop_thread_default(context_);
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  GMainContext* context_;
};

// One operation against the service: at most twice, the second time on a fresh
// connection and session, and only when the first attempt left the service untouched.
template <class Attempt>
std::int32_t run(SecretServiceStore::Connection& connection, Attempt attempt) {
  std::lock_guard lock(connection.lock);
  ContextScope scope(connection.context);
  Outcome outcome{SecretStatus::notAvailable};
  for (int round = 0; round < 2; ++round) {
    if (!connection.ensureOpen()) return SecretStatus::notAvailable;
    outcome = attempt(connection.service);
    if (!outcome.stale) return outcome.status;
    connection.dropService();
    if (!outcome.untouched) return outcome.status;
  }
  return outcome.status;
}

Outcome search(SecretService* service, const Attributes& attributes, ItemList& found) {
  ErrorSlot error;
  found.reset(secret_service_search_sync(service, &schema(), attributes.table, SECRET_SEARCH_ALL, nullptr,
                                         error.out()));
  if (error) return outcomeOf(error.error);
  return {};
}

bool anyLocked(const ItemList& items) {
  for (GList* item = items.items; item; item = item->next) {
    if (secret_item_get_locked(SECRET_ITEM(item->data))) return true;
  }
  return false;
}

// The items of `attributes` into `items`, unlocked: the locked ones among them (only the
// first with `firstOnly`) the service is asked to unlock (it may prompt the person), then
// the items are looked up again, so `items` tells how things stand now. itemNotFound when
// there is none, userCanceled when one is still locked.
Outcome findUnlocked(SecretService* service, const Attributes& attributes, ItemList& items, bool firstOnly) {
  if (Outcome found = search(service, attributes, items); found.status != SecretStatus::success) return found;
  if (items.empty()) return {SecretStatus::itemNotFound};
  GList* locked = nullptr;
  for (GList* item = items.items; item; item = item->next) {
    if (secret_item_get_locked(SECRET_ITEM(item->data))) locked = g_list_prepend(locked, item->data);
    if (firstOnly) break;
  }
  if (!locked) return {};
  ErrorSlot error;
  GList* unlocked = nullptr;
  secret_service_unlock_sync(service, locked, nullptr, &unlocked, error.out());
  g_list_free(locked);
  g_list_free_full(unlocked, g_object_unref);
  if (error) return outcomeOf(error.error);
  // The answer may name the collection rather than the items: the items' own state
  // settles it.
  if (Outcome again = search(service, attributes, items); again.status != SecretStatus::success) return again;
  if (items.empty()) return {SecretStatus::itemNotFound};
  if (firstOnly ? secret_item_get_locked(items.first()) : anyLocked(items)) return {SecretStatus::userCanceled};
  return {};
}

Outcome removeMatching(SecretService* service, const Attributes& attributes) {
  ItemList items;
  if (Outcome opened = findUnlocked(service, attributes, items, false); opened.status != SecretStatus::success) {
    return opened;
  }
  for (GList* item = items.items; item; item = item->next) {
    ErrorSlot error;
    secret_item_delete_sync(SECRET_ITEM(item->data), nullptr, error.out());
    // One that went meanwhile is as good as removed.
    if (error && !g_error_matches(error.error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return outcomeOf(error.error);
  }
  return {};
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

SecretServiceStore::~SecretServiceStore() = default;

SecretServiceStore::Opening SecretServiceStore::open(const std::string& busAddress, std::chrono::milliseconds limit) {
  auto connection = std::make_unique<Connection>(busAddress, limit);
  {
    ContextScope scope(connection->context);
    const Reached reached = reach(connection->context, busAddress, limit);
    if (!reached.bus) return {nullptr, reached.reason};
    connection->bus = reached.bus;
  }
  return {std::unique_ptr<SecretServiceStore>(new SecretServiceStore(std::move(connection))),
          Reason::serviceAnswered};
}

std::optional<std::string> SecretServiceStore::sessionBusAddress(const ProcessInfo& process) {
  if (auto address = process.environment("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
  // Where systemd's user bus listens, which GLib and libdbus look for too.
  const auto runtime = process.environment("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return std::nullopt;
  const std::filesystem::path socket = std::filesystem::path(*runtime) / "bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

std::string SecretServiceStore::label(std::string_view service, std::string_view account) {
  std::string text = "Vorn API key (";
  text.append(service).append(", ").append(account).append(")");
  return text;
}

std::int32_t SecretServiceStore::update(std::string_view service, std::string_view account, std::string_view data) {
  if (!isBusText(service) || !isBusText(account)) return SecretStatus::decode;
  const Attributes attributes(service, account);
  const Value value(data);
  return run(*connection_, [&](SecretService* secrets) -> Outcome {
    ItemList items;
    if (Outcome opened = findUnlocked(secrets, attributes, items, false); opened.status != SecretStatus::success) {
      return opened;
    }
    // Every match, should another program have made a second one, so no read finds the
    // old value.
    for (GList* item = items.items; item; item = item->next) {
      ErrorSlot error;
      if (!secret_item_set_secret_sync(SECRET_ITEM(item->data), value.value, nullptr, error.out())) {
        return outcomeOf(error.error);
      }
    }
    return {};
  });
}

std::int32_t SecretServiceStore::add(std::string_view service, std::string_view account, std::string_view data) {
  if (!isBusText(service) || !isBusText(account)) return SecretStatus::decode;
  const Attributes attributes(service, account);
  const Value value(data);
  const std::string itemLabel = label(service, account);
  return run(*connection_, [&](SecretService* secrets) -> Outcome {
    ItemList items;
    if (Outcome found = search(secrets, attributes, items); found.status != SecretStatus::success) return found;
    if (!items.empty()) return {SecretStatus::duplicateItem};
    // Into the default collection, which libsecret creates or asks to unlock when it
    // must; the service replaces an item of the same attributes there, so two writers
    // racing leave one item.
    ErrorSlot error;
    if (!secret_service_store_sync(secrets, &schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                   itemLabel.c_str(), value.value, nullptr, error.out())) {
      Outcome failed = outcomeOf(error.error);
      // The object missing is the default collection: there is none, and none was made
      // (the person declined to create a keyring, or could not be asked). Services say
      // so in any of these ways.
      if (failed.status == SecretStatus::itemNotFound ||
          g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
          g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
        failed.status = SecretStatus::noDefaultKeychain;
      }
      return failed;
    }
    return {};
  });
}

std::int32_t SecretServiceStore::copy(std::string_view service, std::string_view account, std::string& data) {
  if (!isBusText(service) || !isBusText(account)) return SecretStatus::itemNotFound;
  const Attributes attributes(service, account);
  return run(*connection_, [&](SecretService* secrets) -> Outcome {
    ItemList items;
    // The search lists unlocked items first: only when there is none does the person
    // have to unlock one.
    if (Outcome opened = findUnlocked(secrets, attributes, items, true); opened.status != SecretStatus::success) {
      return opened;
    }
    SecretItem* item = items.first();
    ErrorSlot error;
    if (!secret_item_load_secret_sync(item, nullptr, error.out())) return outcomeOf(error.error);
    SecretValue* secret = secret_item_get_secret(item);
    if (!secret) return {SecretStatus::ioError};
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    data.assign(bytes, length);
    secret_value_unref(secret);
    return {};
  });
}

std::int32_t SecretServiceStore::remove(std::string_view service, std::string_view account) {
  if (!isBusText(service) || !isBusText(account)) return SecretStatus::itemNotFound;
  const Attributes attributes(service, account);
  return run(*connection_, [&](SecretService* secrets) { return removeMatching(secrets, attributes); });
}

std::int32_t SecretServiceStore::removeAll(std::string_view service) {
  if (!isBusText(service)) return SecretStatus::itemNotFound;
  const Attributes attributes(service);
  return run(*connection_, [&](SecretService* secrets) { return removeMatching(secrets, attributes); });
}

}  // namespace vorn
