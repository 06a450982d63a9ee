#include "platform/desktop/secrets.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>

namespace marlow::platform::secrets {
namespace {

// Items are found by their attributes alone: the schema's name is not matched, so an item made
// by another tool with the same attributes (secret-tool, an earlier build) is the same item.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.fenwick.marlow.Secret",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The table libsecret takes; it borrows the strings, which outlive every call below.
GHashTable* table_of(const Attributes& attributes) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [k, v] : attributes)
    g_hash_table_insert(t, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
  return t;
}

// libsecret talks over the process's shared session connection, which by default ends the
// process when the bus goes away. A store call must never be the reason the program ends.
void keep_running_without_bus() {
  GError* e = nullptr;
  if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e)) {
    g_dbus_connection_set_exit_on_close(c, FALSE);
    g_object_unref(c);
  }
  if (e) g_error_free(e);
}

Failure failure_of(GError* e, const char* fallback) {
  Failure f{e && e->message ? e->message : fallback};
  if (e) g_error_free(e);
  return f;
}

bool name_listed(GDBusConnection* bus, const char* method, const char* name) {
  GError* e = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  std::strcmp(method, "NameHasOwner") == 0 ? g_variant_new("(s)", name) : nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!r) {
    if (e) g_error_free(e);
    return false;
  }
  bool found = false;
  if (g_variant_is_of_type(r, G_VARIANT_TYPE("(b)"))) {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    found = owned;
  } else if (g_variant_is_of_type(r, G_VARIANT_TYPE("(as)"))) {
    GVariantIter* it = nullptr;
    const char* each = nullptr;
    g_variant_get(r, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &each))
      if (std::strcmp(each, name) == 0) found = true;
    g_variant_iter_free(it);
  }
  g_variant_unref(r);
  return found;
}

}  // namespace

bool service_available() {
  // A connection of our own, closed after: the shared one would outlive a bus the tests stop.
  GError* e = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!address) {
    if (e) g_error_free(e);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_free(address);
  if (!bus) {
    if (e) g_error_free(e);
    return false;
  }
  const char* name = "org.freedesktop.secrets";
  const bool found = name_listed(bus, "NameHasOwner", name) || name_listed(bus, "ListActivatableNames", name);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return found;
}

core::Result<std::optional<std::string>, Failure> lookup(const Attributes& attributes) {
  keep_running_without_bus();
  GHashTable* t = table_of(attributes);
  GError* e = nullptr;
  gchar* found = secret_password_lookupv_sync(schema(), t, nullptr, &e);
  g_hash_table_unref(t);
  if (e) {
    if (found) secret_password_free(found);
    return core::Err<Failure>{failure_of(e, "the Secret Service did not answer")};
  }
  if (!found) return std::optional<std::string>();
  std::string out(found);
  secret_password_free(found);  // wipes the service's copy
  return std::optional<std::string>(std::move(out));
}

core::Result<void, Failure> store(const Attributes& attributes, const std::string& label, const std::string& secret) {
  keep_running_without_bus();
  GHashTable* t = table_of(attributes);
  GError* e = nullptr;
  const gboolean ok =
      secret_password_storev_sync(schema(), t, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &e);
  g_hash_table_unref(t);
  if (!ok || e) return core::Err<Failure>{failure_of(e, "the Secret Service did not keep the item")};
  return {};
}

core::Result<void, Failure> clear(const Attributes& attributes) {
  keep_running_without_bus();
  GHashTable* t = table_of(attributes);
  GError* e = nullptr;
  secret_password_clearv_sync(schema(), t, nullptr, &e);
  g_hash_table_unref(t);
  if (e) return core::Err<Failure>{failure_of(e, "the Secret Service did not remove the item")};
  return {};
}

}  // namespace marlow::platform::secrets
