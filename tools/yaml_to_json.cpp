// Build-time converter: reads a YAML document (the API description) and
// writes it as compact JSON, either as a plain .json file or as a C++ source
// that holds those bytes, so the server serves exactly what the YAML says
// without a second copy kept by hand.
//
//   yaml_to_json <in.yaml> <out.json>
//   yaml_to_json <in.yaml> <out.cpp> <namespace> <function>
//
// Plain scalars are typed by the YAML core schema (null, booleans, integers,
// floats); quoted scalars are always strings. Mapping keys keep their order.
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

namespace {

boost::json::value Scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // A quoted scalar carries the non-specific tag "!": always a string.
  if (node.Tag() != "?") return boost::json::string(text);
  static const std::regex kNull("^(~|null|Null|NULL|)$");
  static const std::regex kTrue("^(true|True|TRUE)$");
  static const std::regex kFalse("^(false|False|FALSE)$");
  static const std::regex kInt("^[-+]?[0-9]+$");
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (std::regex_match(text, kNull)) return nullptr;
  if (std::regex_match(text, kTrue)) return true;
  if (std::regex_match(text, kFalse)) return false;
  if (std::regex_match(text, kInt)) {
    try {
      return std::stoll(text);
    } catch (const std::out_of_range&) {
      return boost::json::string(text);
    }
  }
  if (std::regex_match(text, kFloat)) return std::stod(text);
  return boost::json::string(text);
}

boost::json::value Convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return Scalar(node);
    case YAML::NodeType::Sequence: {
      boost::json::array out;
      for (const auto& item : node) out.push_back(Convert(item));
      return out;
    }
    case YAML::NodeType::Map: {
      boost::json::object out;
      for (const auto& pair : node) {
        const std::string key = pair.first.Scalar();
        if (out.contains(key)) throw std::runtime_error("duplicate key: " + key);
        out[key] = Convert(pair.second);
      }
      return out;
    }
  }
  return nullptr;
}

// The JSON text as a C++ source: a byte array (no limit on string literal
// length, no escaping questions) and a function that returns a view of it.
std::string CppSource(const std::string& json, const std::string& ns, const std::string& fn) {
  std::ostringstream out;
  out << "// Generated from the API description at build time; do not edit.\n"
      << "#include <string_view>\n\nnamespace " << ns << " {\nnamespace {\n"
      << "constexpr unsigned char kBytes[] = {";
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (i % 16 == 0) out << "\n    ";
    out << static_cast<unsigned>(static_cast<unsigned char>(json[i])) << ',';
  }
  out << "\n    0};\n}  // namespace\n\nstd::string_view " << fn
      << "() {\n  return {reinterpret_cast<const char*>(kBytes), sizeof kBytes - 1};\n}\n\n"
      << "}  // namespace " << ns << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: yaml_to_json <in.yaml> <out.json>\n"
                 "       yaml_to_json <in.yaml> <out.cpp> <namespace> <function>\n";
    return 2;
  }
  try {
    const std::string json = boost::json::serialize(Convert(YAML::LoadFile(argv[1])));
    const std::string text = argc == 5 ? CppSource(json, argv[3], argv[4]) : json;
    // Written to a side file first so that a failed run never leaves half
    // an output behind for the next build to trust.
    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) throw std::runtime_error("cannot rename " + tmp);
  } catch (const std::exception& e) {
    std::cerr << "yaml_to_json: " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
