/*
 * Owns one dlopen handle: open() fills it, a move passes it on and leaves null behind, and the
 * destructor or an overwriting move closes it. Null means nothing is open, so a moved-from object
 * closes nothing and address() on it returns an error.
 */
#include "app/platform/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace qf::app::platform {

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<SharedLibrary, std::string> SharedLibrary::open(const std::string& file_name) {
  SharedLibrary lib;
  lib.handle_ = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib.handle_ == nullptr) {
    const char* why = ::dlerror();
    return Unexpected{why != nullptr ? std::string(why) : "cannot open " + file_name};
  }
  return lib;
}

Result<void*, std::string> SharedLibrary::address(const char* name) const {
  if (handle_ == nullptr) return Unexpected{std::string("no library open")};
  ::dlerror();
  void* found = ::dlsym(handle_, name);
  // A null address counts as missing even if the loader reports no error, hence the fallback text.
  if (found == nullptr) {
    const char* why = ::dlerror();
    return Unexpected{why != nullptr ? std::string(why) : std::string("no symbol ") + name};
  }
  return found;
}

}  // namespace qf::app::platform
