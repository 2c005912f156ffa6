#pragma once

// Libraries loaded at run time by their sonames, so that a command pays for a
// library and the ones it pulls in only when it reaches the code that needs it.

#include "base/error.h"

namespace pelmar {

// A loaded library; never unloaded, so what is bound from it stays valid for
// the life of the process.
class SharedLibrary {
 public:
  // Loads soname (RTLD_NOW, RTLD_LOCAL). Error: "cannot load <soname>: <why>",
  // why being the loader's own text.
  static Result<SharedLibrary> load(const char* soname);

  // Points into at the function called name; false (into null) when the
  // library has none.
  template <class F>
  bool bind(const char* name, F& into) const {
    void* symbol = find(name);
    into = reinterpret_cast<F>(symbol);
    return symbol != nullptr;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* find(const char* name) const;

  void* handle_;
};

}  // namespace pelmar
