#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "yaml/node.hpp"

// Where each node of a parsed document stands in its source text, and the
// text encodings a YAML file may come in. The editor uses both to change a
// file's bytes only where an edit must.
namespace vessin::yaml {

// Byte offsets into the text given to parseWithSpans (line breaks and a
// byte order mark counted as they stand there).
struct SourceSpan {
  size_t Start = 0;  // the node's first byte, its anchor or tag included
  // Just past its last byte: the closing bracket of a flow collection, the
  // last content line (with its line break) of a block scalar, the end of
  // any other scalar or alias. Block collections end with their last entry,
  // which is not recorded here (end stays 0).
  size_t End = 0;
  bool Flow = false;  // a collection written in flow style in the source
};

using SourceSpans = std::unordered_map<const Node*, SourceSpan>;

// parseAll, also filling `spans` for every node of the result.
core::Result<std::vector<std::unique_ptr<Node>>> parseWithSpans(std::string_view text,
                                                                SourceSpans& spans);

enum class Encoding { Utf8, Utf16LE, Utf16BE };

// Text in UTF-8 and the encoding its bytes were in: UTF-16 is recognised by
// its byte order mark (which is dropped) and decoded as the reader would;
// other bytes are taken as UTF-8 and returned unchanged. Malformed UTF-16
// fails with "yaml: line L, column C: <problem>".
struct DecodedText {
  std::string Text;
  yaml::Encoding Encoding = yaml::Encoding::Utf8;
};
core::Result<DecodedText> decodeText(std::string_view bytes);

// The reverse: UTF-8 text back in the encoding, UTF-16 with its byte order
// mark first.
std::string encodeText(std::string_view utf8, Encoding encoding);

}  // namespace vessin::yaml
