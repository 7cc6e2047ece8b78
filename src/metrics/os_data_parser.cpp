/*
 * Turns the bytes of an operating system version file into an OSRelease record, by one of two
 * routes. EnvFileParser reads line by line into a map, then moves the known keys into the record
 * through a table of member pointers. PlistFileParser reads the whole stream, lets DecodePlist
 * check the characters and build the XML tree, then pairs the collected keys and strings by index.
 * A failure on either route returns an error and no partial record.
 */
#include "metrics/os_data_parser.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <string_view>
#include <utility>

#include "utils/line_scanner.h"
#include "utils/lower_case.h"
#include "utils/quote.h"
#include "utils/space.h"
#include "utils/utf8.h"

namespace mirebeck::metrics {

namespace {

// Lines are read through a buffer of this size (64 KiB).
constexpr std::size_t kMaxLineBytes = 64 * 1024;

using Field = std::string OSRelease::*;

// A key that is not listed here is read but has no effect. The array size is written out, so a new
// entry needs the 16 raised as well.
constexpr std::array<std::pair<std::string_view, Field>, 16> kEnvKeys{{
    {"NAME", &OSRelease::Name},
    {"ID", &OSRelease::ID},
    {"ID_LIKE", &OSRelease::IDLike},
    {"PRETTY_NAME", &OSRelease::PrettyName},
    {"VARIANT", &OSRelease::Variant},
    {"VARIANT_ID", &OSRelease::VariantID},
    {"VERSION", &OSRelease::Version},
    {"VERSION_ID", &OSRelease::VersionID},
    {"VERSION_CODENAME", &OSRelease::VersionCodename},
    {"BUILD_ID", &OSRelease::BuildID},
    {"IMAGE_ID", &OSRelease::ImageID},
    {"IMAGE_VERSION", &OSRelease::ImageVersion},
    {"SUPPORT_END", &OSRelease::SupportEnd},
    {"HOME_URL", &OSRelease::HomeURL},
    {"BUG_REPORT_URL", &OSRelease::BugReportURL},
    {"PLATFORM_ID", &OSRelease::PlatformID},
}};

// The match is exact and case-sensitive; the null member pointer for an unknown key tests false in
// EnvFileParser::Parse.
Field envField(std::string_view key) {
  for (const auto& [name, field] : kEnvKeys) {
    if (name == key) return field;
  }
  return nullptr;
}

Error xmlError(std::string inner) {
  return Error::New(std::move(inner)).Wrap("XML unmarshalling failed");
}

// Every rune must be valid UTF-8 and an XML character (tab, line feed,
// carriage return, U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF). This also
// refuses UTF-16 documents, whose byte order mark or zero bytes fail it.
Status checkCharacters(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const utils::DecodedRune d = utils::DecodeRune(bytes, i);
    // The size is tested too, because a U+FFFD properly written in the text takes three bytes and
    // must pass.
    if (d.rune == utils::kRuneError && d.size == 1) {
      return xmlError(fmt::format("invalid UTF-8 at offset {}", i));
    }
    const char32_t r = d.rune;
    const bool ok = r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
                    (r >= 0x10000 && r <= 0x10FFFF);
    if (!ok) return xmlError(fmt::format("illegal character code U+{:04X} at offset {}", static_cast<unsigned>(r), i));
    i += d.size;
  }
  return Status::Ok();
}

// Drops a namespace prefix, so "a:dict" and "dict" both give "dict". The result is a view into
// name and lives no longer than it.
std::string_view localName(const char* name) {
  std::string_view n(name);
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The character data directly inside an element; text of nested elements
// is not part of it.
std::string directText(const pugi::xml_node& element) {
  std::string out;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out.append(c.value());
  }
  return out;
}

}  // namespace

Result<OSRelease> EnvFileParser::Parse(utils::ByteStream& in) const {
  std::map<std::string, std::string, std::less<>> values;
  utils::LineScanner scanner(in, kMaxLineBytes);
  std::string_view line;
  while (scanner.Next(line)) {
    // The empty test must come first, since line[0] needs a byte to read.
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = utils::TrimSpace(line.substr(0, eq));
    std::string_view value = utils::TrimSpace(line.substr(eq + 1));
    // The size test keeps a lone quote from counting as both ends. Escapes inside the quotes stay
    // as written.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    values.insert_or_assign(std::string(key), std::string(value));
  }
  // The loop ends the same way at the end of the input and on a failure; only Err tells them
  // apart, so it is checked before a record is built.
  if (scanner.Err()) return scanner.Err()->Wrap("scanning failed");

  OSRelease rec;
  for (auto& [key, value] : values) {
    if (Field f = envField(key)) rec.*f = std::move(value);
  }
  return rec;
}

Result<PlistDocument> DecodePlist(std::string_view bytes) {
  // Done before parsing, because pugixml does not itself reject malformed UTF-8 or forbidden
  // control characters.
  if (Status st = checkCharacters(bytes); !st.ok()) return st.error();

  // Entities declared in a document type are never expanded (pugixml knows
  // only the predefined and numeric ones) and nothing is loaded from outside.
  pugi::xml_document doc;
  pugi::xml_parse_result parsed;
  try {
    // parse_ws_pcdata keeps text made only of blanks, which would otherwise read as empty.
    // parse_declaration keeps the XML declaration in the tree, where the encoding check below
    // looks for it.
    parsed =
        doc.load_buffer(bytes.data(), bytes.size(),
                        pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration, pugi::encoding_utf8);
  } catch (...) {
    return xmlError("out of memory");
  }
  if (!parsed) {
    return xmlError(fmt::format("XML syntax error at offset {}: {}", parsed.offset, parsed.description()));
  }

  pugi::xml_node root;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_declaration) {
      const pugi::xml_attribute enc = c.attribute("encoding");
      // A document that declares no encoding passes, and case is ignored, so "UTF-8" matches too.
      if (enc && !utils::LowerEquals(enc.value(), "utf-8")) {
        return xmlError(fmt::format("encoding {} declared but only UTF-8 is supported", utils::Quote(enc.value())));
      }
    } else if (c.type() == pugi::node_element && !root) {
      root = c;
    }
  }
  if (!root) return xmlError("no root element");

  PlistDocument out;
  // Every "dict" directly under the root adds to the same two lists, in document order. Nested
  // ones are not entered, so their keys and strings are not collected.
  for (pugi::xml_node dict = root.first_child(); dict; dict = dict.next_sibling()) {
    if (dict.type() != pugi::node_element || localName(dict.name()) != "dict") continue;
    for (pugi::xml_node c = dict.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view name = localName(c.name());
      if (name == "key") {
        out.Dict.Key.push_back(directText(c));
      } else if (name == "string") {
        out.Dict.String.push_back(directText(c));
      }
    }
  }
  return out;
}

Result<OSRelease> PlistFileParser::Parse(utils::ByteStream& in) const {
  auto bytes = utils::ReadAll(in);
  if (!bytes.ok()) return bytes.error().Wrap("reading failed");
  auto doc = DecodePlist(*bytes);
  if (!doc.ok()) return doc.error();

  // Keys and strings pair by position only: a value of another kind shifts
  // every later pair, as the format's plain decoding does.
  const PlistDict& dict = doc->Dict;
  std::string name;
  std::string version;
  std::string build;
  // Stops at the end of the shorter list: with keys ProductName and ProductVersion but the single
  // string "X", the name is "X" and the version stays empty. A repeated key takes its later
  // string.
  for (std::size_t i = 0; i < dict.Key.size() && i < dict.String.size(); ++i) {
    const std::string& key = dict.Key[i];
    if (key == "ProductName") {
      name = dict.String[i];
    } else if (key == "ProductVersion") {
      version = dict.String[i];
    } else if (key == "ProductBuildVersion") {
      build = dict.String[i];
    }
  }
  OSRelease rec;
  rec.Name = std::move(name);
  // Copied here and moved on the next line; the order matters, because the move may leave version
  // empty.
  rec.Version = version;
  rec.VersionID = std::move(version);
  rec.BuildID = std::move(build);
  return rec;
}

}  // namespace mirebeck::metrics
