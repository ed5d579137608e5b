// A system library opened when a feature first needs it rather than when
// the program starts: every library linked into the executable is mapped
// and relocated before main, so a large one that only a rarely used
// feature calls (HTTP for the assistant) would cost every start its time
// and memory.
//
// Thread safety: a SharedLibrary may be read from any thread once opened.
// Ownership: the handle closes the library when it is destroyed; function
// pointers taken from it must not outlive it.
// Errors: open() and symbol() report a missing library or name as a value
// (the loader's text, for the log), never throw.
#pragma once

#include <string>
#include <utility>

#include "core/result.h"

namespace qf::app::platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  ~SharedLibrary();

  // Opens the library by its file name (with its ABI version, such as
  // "libcurl.so.4"), resolving all its symbols now.
  static Result<SharedLibrary, std::string> open(const std::string& file_name);

  // Opens `file_name` and fills a table of its functions: `fill(api, take)`
  // calls take(slot, name) for each of them, and the table keeps the library
  // open in its member `lib`. Errors: the loader's, else the first function
  // that is missing.
  template <class Api, class Fill>
  static Result<Api, std::string> open_table(const std::string& file_name, Fill fill) {
    auto lib = open(file_name);
    if (!lib) return Unexpected{std::move(lib.error())};
    Api api;
    std::string missing;
    fill(api, [&](auto& slot, const char* name) { lib->take(slot, name, missing); });
    if (!missing.empty()) return Unexpected{std::move(missing)};
    api.lib = std::move(*lib);
    return api;
  }

  // The function `name` as a pointer of type F, or an error naming it.
  template <class F>
  Result<F, std::string> function(const char* name) const {
    auto found = address(name);
    if (!found) return Unexpected{std::move(found.error())};
    return reinterpret_cast<F>(*found);
  }
  // Sets `slot` to the function `name` when there is one; otherwise leaves
  // it as it was and keeps the first such error in `missing`, so a table of
  // functions is filled in one pass and checked once.
  template <class F>
  void take(F& slot, const char* name, std::string& missing) const {
    auto found = function<F>(name);
    if (found) {
      slot = *found;
    } else if (missing.empty()) {
      missing = std::move(found.error());
    }
  }

 private:
  Result<void*, std::string> address(const char* name) const;

  void* handle_ = nullptr;
};

}  // namespace qf::app::platform
