/*
 * Wraps dlopen and dlsym, turning a failed load into an error result.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <string>

namespace pelmar {

Result<SharedLibrary> SharedLibrary::load(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its text when called, so it is called once and the result kept.
    const char* why = ::dlerror();
    return fail(std::string("cannot load ") + soname + ": " + (why != nullptr ? why : "unknown error"));
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::find(const char* name) const {
  return ::dlsym(handle_, name);
}

}  // namespace pelmar
