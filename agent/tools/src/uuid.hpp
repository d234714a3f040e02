#pragma once
#include <string>

#include <uuid/uuid.h>

namespace tamsu::tools::detail {

// A random version-4 UUID, lower-case and hyphenated.
inline std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

}  // namespace tamsu::tools::detail
