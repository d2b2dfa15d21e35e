#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "domain/application.hpp"
#include "domain/machine.hpp"
#include "domain/profile.hpp"
#include "yaml/decode.hpp"

// Reading and writing the repository documents as YAML.
namespace vessin::domain {

// Strict decoding of the first YAML document of `text`: keys a record does
// not declare ("yaml: line 3: field depends_o not found in type
// Application"), values of the wrong type and text without a document
// ("EOF") are errors. Nothing is validated.
core::Status Decode(std::string_view text, Application& out);
core::Status Decode(std::string_view text, Machine& out);
core::Status Decode(std::string_view text, Profile& out);

// The text of an app.yaml: keys in declared order, four-space block style,
// and every key omitted when empty except those always written (name; a
// present install member; url/path of keys; the strings of repos; script
// run; config strategy; drop_in dir; for_each names; handler run).
std::string EncodeApplication(const Application& app);

// The node decoders the three entry points are built from.
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, Application& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, InstallBlock& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, BrewBlock& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, AptBlock& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, AptKey& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, AptRepo& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, MasBlock& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, ScriptBlock& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, ConfigItem& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, DropIn& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, ForEach& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, Handler& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, Machine& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, Profile& out);
core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, ExtendsList& out);

}  // namespace vessin::domain
