#pragma once

// sd-bus for the controller, loaded at run time by its soname when the
// controller first needs a bus, so that no other command pays for libsystemd
// and the libraries it pulls in.

#include <systemd/sd-bus.h>

#include <memory>

namespace pelmar {

struct SdBusLibrary {
  decltype(&sd_bus_open_user) open_user;
  decltype(&sd_bus_open_system) open_system;
  decltype(&sd_bus_set_method_call_timeout) set_method_call_timeout;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_call_method) call_method;
  decltype(&sd_bus_match_signal) match_signal;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_get_fd) get_fd;
  decltype(&sd_bus_get_events) get_events;
  decltype(&sd_bus_message_read) message_read;
  decltype(&sd_bus_message_unref) message_unref;
  decltype(&sd_bus_error_free) error_free;
};

// Null when libsystemd.so.0 cannot be loaded.
const SdBusLibrary* sdBusLibrary();

struct SdBusCloser {
  void operator()(sd_bus* b) const { sdBusLibrary()->flush_close_unref(b); }
};
using SdBusPtr = std::unique_ptr<sd_bus, SdBusCloser>;

}  // namespace pelmar
