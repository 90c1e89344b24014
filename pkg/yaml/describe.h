#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

#include <fmt/format.h>

// How decoding errors of the program's YAML files name the place and the value they found.
namespace velthorin::yaml {

// The 1-based line of a node, as error messages show it.
inline int LineOf(const YAML::Node& node) { return node.Mark().line + 1; }

// What a node holds, for "cannot decode <what> into ..." messages.
inline std::string Describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return fmt::format("\"{}\"", node.Scalar());
    default:
      return "nothing";
  }
}

}  // namespace velthorin::yaml
