/*
 * Fills a table of sd-bus function pointers from the shared library on first use and gives every
 * caller the same table, or null if the library or one of the functions is missing.
 */
#include "agent/sd_bus_library.h"

#include <dlfcn.h>

#include <optional>

namespace pelmar {

namespace {

// F comes from the field, so the compiler can't notice a name paired with the wrong field.
template <class F>
bool bind(void* lib, const char* name, F& into) {
  void* symbol = ::dlsym(lib, name);
  into = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

}  // namespace

const SdBusLibrary* sdBusLibrary() {
  // A static's initializer runs once even with concurrent first callers, and a failed load is
  // remembered too: later calls return null without trying again.
  static const std::optional<SdBusLibrary> loaded = []() -> std::optional<SdBusLibrary> {
    // Never unloaded: the table stays valid for the life of the process.
    void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::nullopt;
    SdBusLibrary b{};
    const bool ok = bind(lib, "sd_bus_open_user", b.open_user) && bind(lib, "sd_bus_open_system", b.open_system) &&
                    bind(lib, "sd_bus_set_method_call_timeout", b.set_method_call_timeout) &&
                    bind(lib, "sd_bus_flush_close_unref", b.flush_close_unref) &&
                    bind(lib, "sd_bus_call_method", b.call_method) &&
                    bind(lib, "sd_bus_match_signal", b.match_signal) && bind(lib, "sd_bus_process", b.process) &&
                    bind(lib, "sd_bus_get_fd", b.get_fd) && bind(lib, "sd_bus_get_events", b.get_events) &&
                    bind(lib, "sd_bus_message_read", b.message_read) &&
                    bind(lib, "sd_bus_message_unref", b.message_unref) && bind(lib, "sd_bus_error_free", b.error_free);
    if (!ok) return std::nullopt;
    return b;
  }();
  // Points into the static, so callers must not free it.
  return loaded ? &*loaded : nullptr;
}

}  // namespace pelmar
