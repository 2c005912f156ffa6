#pragma once

// sd-bus, loaded at run time by its soname when a program first needs a bus
// (the controller's desktop and wake-up buses, the helper's DNS step), so
// that no other command pays for libsystemd and the libraries it pulls in.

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
  decltype(&sd_bus_new) bus_new;
  decltype(&sd_bus_set_address) set_address;
  decltype(&sd_bus_set_bus_client) set_bus_client;
  decltype(&sd_bus_start) start;
  decltype(&sd_bus_message_new_method_call) message_new_method_call;
  decltype(&sd_bus_message_append) message_append;
  decltype(&sd_bus_message_append_array) message_append_array;
  decltype(&sd_bus_message_open_container) message_open_container;
  decltype(&sd_bus_message_close_container) message_close_container;
  decltype(&sd_bus_call) call;
  decltype(&sd_bus_call_async) call_async;
  decltype(&sd_bus_wait) wait;
  decltype(&sd_bus_message_get_error) message_get_error;
  decltype(&sd_bus_error_has_name) error_has_name;
  decltype(&sd_bus_error_is_set) error_is_set;
};

// Null when libsystemd.so.0 cannot be loaded.
const SdBusLibrary* sdBusLibrary();

struct SdBusCloser {
  void operator()(sd_bus* b) const { sdBusLibrary()->flush_close_unref(b); }
};
using SdBusPtr = std::unique_ptr<sd_bus, SdBusCloser>;

}  // namespace pelmar
