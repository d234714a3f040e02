// The JSON of every record in record_fields.hpp: each field under its key in
// the list's order, an absent value as null, a list of records as an array,
// a choice of records as the one it holds.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "record_fields.hpp"

namespace tamsu::desktop::auth {

namespace {

using nlohmann::ordered_json;

template <Described T>
ordered_json write_value(const T& record);

template <class T>
ordered_json write_value(const T& value) {
  return ordered_json(value);
}

template <class T>
ordered_json write_value(const std::optional<T>& value) {
  return value ? write_value(*value) : ordered_json(nullptr);
}

template <class T>
ordered_json write_value(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(write_value(item));
  return out;
}

template <class... Ts>
ordered_json write_value(const std::variant<Ts...>& choice) {
  return std::visit([](const auto& held) { return write_value(held); }, choice);
}

class JsonWriter {
 public:
  template <class T>
  void operator()(std::string_view key, const T& value) {
    out_[std::string(key)] = write_value(value);
  }
  ordered_json take() { return std::move(out_); }

 private:
  ordered_json out_ = ordered_json::object();
};

template <Described T>
ordered_json write_value(const T& record) {
  JsonWriter writer;
  describe(writer, record);
  return writer.take();
}

}  // namespace

#define TAMSU_RECORD_WRITER(Record) \
  ordered_json to_json(const Record& r) { return write_value(r); }
TAMSU_RECORD_WRITER(DesktopAuthAttemptSnapshot)
TAMSU_RECORD_WRITER(DesktopAuthOption)
TAMSU_RECORD_WRITER(DesktopAuthProvider)
TAMSU_RECORD_WRITER(DesktopAuthState)
namespace provider_snapshot {
TAMSU_RECORD_WRITER(CloudAuthSnapshot)
}  // namespace provider_snapshot
namespace local_server {
TAMSU_RECORD_WRITER(CommandResult)
}  // namespace local_server
namespace ollama {
TAMSU_RECORD_WRITER(DesktopOllamaServerStatus)
TAMSU_RECORD_WRITER(DesktopOllamaEnvironment)
TAMSU_RECORD_WRITER(DesktopOllamaInstalledModel)
TAMSU_RECORD_WRITER(DesktopOllamaCatalogVariant)
TAMSU_RECORD_WRITER(DesktopOllamaCatalogModel)
}  // namespace ollama
namespace lm_studio {
TAMSU_RECORD_WRITER(DesktopLmStudioServerStatus)
TAMSU_RECORD_WRITER(DesktopLmStudioEnvironment)
TAMSU_RECORD_WRITER(DesktopLmStudioInstalledModel)
TAMSU_RECORD_WRITER(DesktopLmStudioCatalogVariant)
TAMSU_RECORD_WRITER(DesktopLmStudioCatalogModel)
}  // namespace lm_studio
#undef TAMSU_RECORD_WRITER

}  // namespace tamsu::desktop::auth
