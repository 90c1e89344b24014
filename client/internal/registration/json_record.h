#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/errors/result.h"

// Reading the service's JSON records, with the error texts its answers are explained by.
namespace velthorin::registration {

// The text of a JSON library error without its "[json.exception...] " tag.
std::string JsonErrorText(const std::exception& e);

// Why `text` is no JSON, quoting none of it (the service's answers carry a private key): where
// it broke and which value was being read there, as "invalid JSON at byte 1234: unexpected end
// of input, in the value of \"clientPrivateKey\"".
Error DescribeInvalidJson(std::string_view text);

// Parses `text` as the JSON object of the record named `record`; a JSON null is an empty object.
// A text that is no JSON fails as DescribeInvalidJson says.
Result<nlohmann::json> ParseJsonObject(std::string_view text, std::string_view record);

// Copies the string at `key` into `field`; absent or null leaves the field as it is.
Status TakeString(const nlohmann::json& j, std::string_view record, const char* key,
                  std::string& field);

}  // namespace velthorin::registration
