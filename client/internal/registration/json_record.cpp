#include "client/internal/registration/json_record.h"

namespace velthorin::registration {

std::string JsonErrorText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (const size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return std::string(what);
}

Result<nlohmann::json> ParseJsonObject(std::string_view text, std::string_view record) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Fail(Error(JsonErrorText(e)));
  }
  // A JSON null decodes to an empty record, as absent keys do.
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) {
    return Fail(Errorf("cannot decode a JSON {} into {}", j.type_name(), record));
  }
  return j;
}

Status TakeString(const nlohmann::json& j, std::string_view record, const char* key,
                  std::string& field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(
        Errorf("cannot decode a JSON {} into {}.{} of type string", it->type_name(), record, key));
  }
  field = it->get<std::string>();
  return {};
}

}  // namespace velthorin::registration
