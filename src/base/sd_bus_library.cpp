/*
 * Loads libsystemd at run time and fills one table of sd-bus function pointers that the whole
 * process shares. The first call does the work through SharedLibrary, and later calls return the
 * same result. Callers get either a table with every entry bound or null, never a partly filled
 * one, so one null check covers the whole table.
 */
#include "base/sd_bus_library.h"

#include <optional>

#include "base/shared_library.h"

namespace pelmar {

const SdBusLibrary* sdBusLibrary() {
  // A function-local static is initialised once, even when several threads arrive together. A
  // failure is kept as well: later calls return null without trying again.
  static const std::optional<SdBusLibrary> loaded = []() -> std::optional<SdBusLibrary> {
    const auto lib = SharedLibrary::load("libsystemd.so.0");
    if (!lib) return std::nullopt;
    SdBusLibrary b{};
    const bool ok =
        lib->bind("sd_bus_open_user", b.open_user) && lib->bind("sd_bus_open_system", b.open_system) &&
        lib->bind("sd_bus_set_method_call_timeout", b.set_method_call_timeout) &&
        lib->bind("sd_bus_flush_close_unref", b.flush_close_unref) && lib->bind("sd_bus_call_method", b.call_method) &&
        lib->bind("sd_bus_match_signal", b.match_signal) && lib->bind("sd_bus_process", b.process) &&
        lib->bind("sd_bus_get_fd", b.get_fd) && lib->bind("sd_bus_get_events", b.get_events) &&
        lib->bind("sd_bus_message_read", b.message_read) && lib->bind("sd_bus_message_unref", b.message_unref) &&
        lib->bind("sd_bus_error_free", b.error_free) && lib->bind("sd_bus_new", b.bus_new) &&
        lib->bind("sd_bus_set_address", b.set_address) && lib->bind("sd_bus_set_bus_client", b.set_bus_client) &&
        lib->bind("sd_bus_start", b.start) && lib->bind("sd_bus_message_new_method_call", b.message_new_method_call) &&
        lib->bind("sd_bus_message_append", b.message_append) &&
        lib->bind("sd_bus_message_append_array", b.message_append_array) &&
        lib->bind("sd_bus_message_open_container", b.message_open_container) &&
        lib->bind("sd_bus_message_close_container", b.message_close_container) && lib->bind("sd_bus_call", b.call) &&
        lib->bind("sd_bus_call_async", b.call_async) && lib->bind("sd_bus_wait", b.wait) &&
        lib->bind("sd_bus_message_get_error", b.message_get_error) &&
        lib->bind("sd_bus_error_has_name", b.error_has_name) && lib->bind("sd_bus_error_is_set", b.error_is_set);
    if (!ok) return std::nullopt;
    // The handle in lib goes away here, but SharedLibrary does not unload, so the copied pointers
    // stay valid.
    return b;
  }();
  return loaded ? &*loaded : nullptr;
}

}  // namespace pelmar
