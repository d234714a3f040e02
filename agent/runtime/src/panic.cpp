/*
 * Turns a caught exception of any type into text, with a fixed phrase for a null pointer or an
 * unknown type, and tells the first caller of the hook function from later ones.
 */
#include "tamsu/runtime/panic.hpp"

#include <mutex>

namespace tamsu::runtime {

std::string panic_payload_to_string(const std::exception_ptr& payload) {
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text ? text : "unknown panic payload";
  } catch (const std::string& text) {
    return text;
  } catch (...) {
  }
  return "unknown panic payload";
}

bool install_contained_panic_hook() {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] { installed = true; });
  return installed;
}

}  // namespace tamsu::runtime
