#pragma once

// Checks an answer against the service's own OpenAPI 3.0 description: that its path, method and
// status are described, with its content type, and that its body fits the schema given there
// (the parts of JSON Schema the description uses: $ref, type, nullable, required, properties,
// additionalProperties, items, enum, oneOf, minimum, maximum, minProperties, maxProperties).
// Each mismatch is one line of the returned text; empty when the answer fits.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace openapi {

using Json = nlohmann::json;

inline const Json& Resolve(const Json& document, const Json& node) {
  if (!node.is_object() || !node.contains("$ref")) return node;
  const std::string ref = node["$ref"].get<std::string>();
  return Resolve(document, document.at(Json::json_pointer(ref.substr(1))));
}

inline bool IsType(const Json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  return false;
}

inline void Check(const Json& document, const Json& schemaNode, const Json& value,
                  const std::string& where, std::string& problems) {
  const Json& schema = Resolve(document, schemaNode);
  if (value.is_null()) {
    if (!schema.value("nullable", false)) problems += where + ": null where none is described\n";
    return;
  }
  if (schema.contains("oneOf")) {
    int fits = 0;
    for (const Json& option : schema["oneOf"]) {
      std::string none;
      Check(document, option, value, where, none);
      fits += none.empty();
    }
    if (fits != 1) problems += where + ": fits " + std::to_string(fits) + " of oneOf\n";
    return;
  }
  if (schema.contains("type") && !IsType(value, schema["type"])) {
    problems += where + ": " + value.dump() + " is not " + schema["type"].dump() + "\n";
    return;
  }
  if (schema.contains("enum")) {
    bool listed = false;
    for (const Json& allowed : schema["enum"]) listed = listed || allowed == value;
    if (!listed) problems += where + ": " + value.dump() + " is not in the enum\n";
  }
  if (value.is_number()) {
    if (schema.contains("minimum") && value < schema["minimum"]) problems += where + ": below\n";
    if (schema.contains("maximum") && value > schema["maximum"]) problems += where + ": above\n";
  }
  if (value.is_array() && schema.contains("items")) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      Check(document, schema["items"], value[i], where + "/" + std::to_string(i), problems);
    }
  }
  if (!value.is_object()) return;
  for (const Json& name : schema.value("required", Json::array())) {
    if (!value.contains(name.get<std::string>())) {
      problems += where + ": the required " + name.get<std::string>() + " is missing\n";
    }
  }
  if (schema.contains("minProperties") && value.size() < schema["minProperties"]) {
    problems += where + ": too few properties\n";
  }
  if (schema.contains("maxProperties") && value.size() > schema["maxProperties"]) {
    problems += where + ": too many properties\n";
  }
  const Json properties = schema.value("properties", Json::object());
  for (const auto& [key, item] : value.items()) {
    if (properties.contains(key)) {
      Check(document, properties[key], item, where + "/" + key, problems);
    } else if (schema.contains("additionalProperties")) {
      const Json& more = schema["additionalProperties"];
      if (more.is_boolean()) {
        if (!more.get<bool>()) problems += where + ": " + key + " is not described\n";
      } else {
        Check(document, more, item, where + "/" + key, problems);
      }
    } else if (!properties.empty()) {
      // The description lists every key the service writes: one it does not is a key it
      // forgot to describe.
      problems += where + ": " + key + " is not described\n";
    }
  }
}

// Whether the described path template (/api/boards/{board}) names `path`.
inline bool Matches(const std::string& pattern, const std::string& path) {
  std::size_t p = 0, q = 0;
  while (p < pattern.size() && q < path.size()) {
    if (pattern[p] == '{') {
      p = pattern.find('}', p) + 1;
      const std::size_t end = path.find('/', q);
      if (end == q) return false;
      q = end == std::string::npos ? path.size() : end;
    } else if (pattern[p++] != path[q++]) {
      return false;
    }
  }
  return p == pattern.size() && q == path.size();
}

inline std::string CheckAnswer(const Json& document, std::string method, const std::string& path,
                               int status, const std::string& contentType,
                               const std::string& body) {
  for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [pattern, item] : document["paths"].items()) {
    if (!Matches(pattern, path)) continue;
    // A method the path does not take has no operation to describe its answer: that answer is
    // the 405 of any operation.
    const bool offered = item.contains(method);
    if (!offered && status != 405) return "no " + method + " on " + pattern + " is described\n";
    Json responses = offered ? item[method]["responses"] : Json::object();
    for (const auto& [key, operation] : item.items()) {
      if (!offered && operation.contains("responses")) responses = operation["responses"];
    }
    const std::string code = std::to_string(status);
    if (!responses.contains(code))
      return "status " + code + " of " + method + " " + pattern + " is not described\n";
    const Json& response = Resolve(document, responses[code]);
    const std::string type = contentType.substr(0, contentType.find(';'));
    const Json content = response.value("content", Json::object());
    if (!content.contains(type)) return "content " + type + " of " + code + " is not described\n";
    if (type.find("json") == std::string::npos) return {};
    const Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded()) return "the body is not JSON\n";
    std::string problems;
    Check(document, content[type]["schema"], value, method + " " + path + " " + code, problems);
    return problems;
  }
  return "no path of the description names " + path + "\n";
}

}  // namespace openapi
