/*
 * Feeds text and files to the two os-release parsers and checks the OSRelease record or the error
 * that comes back. ParseEnv and ParsePlist wrap a string in a TextStream; the read-failure tests
 * use a FileStream with a small byte limit, so that the error comes from reading and not from the
 * content. The key=value parser is lenient about odd lines and fails only when the stream or a
 * line's length does. The plist parser rejects documents that are not well formed or not UTF-8,
 * and must stay bounded on extreme ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/os_data_parser.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "utils/host_file.h"
#include "utils/line_scanner.h"

namespace mirebeck::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

Result<OSRelease> ParseEnv(std::string_view text) {
  utils::TextStream in(text);
  return EnvFileParser().Parse(in);
}

Result<OSRelease> ParsePlist(std::string_view text) {
  utils::TextStream in(text);
  return PlistFileParser().Parse(in);
}

TEST(EnvFileParserTest, LinesGiveValues) {
  struct Case {
    std::string name;
    std::string input;
    // A pointer to member, so each row names the one field it checks.
    std::string OSRelease::*field;
    std::string want;
  };
  // Blanks around key and value go first, then one pair of surrounding double quotes, so blanks
  // inside the quotes survive. A lone quote is not a pair and stays. Backslash escapes are left as
  // written. A # starts a comment only in the first column; after a blank the line is read as a
  // pair whose key matches no field. The two Unicode blanks are U+00A0 and U+0085.
  const std::vector<Case> cases = {
      {"plain", "NAME=Debian\n", &OSRelease::Name, "Debian"},
      {"double quotes removed", "NAME=\"Debian GNU\"\n", &OSRelease::Name, "Debian GNU"},
      {"two quotes alone", "NAME=\"\"\n", &OSRelease::Name, ""},
      {"one quote alone", "NAME=\"\n", &OSRelease::Name, "\""},
      {"opening quote only", "NAME=\"Debian\n", &OSRelease::Name, "\"Debian"},
      {"single quotes kept", "NAME='Debian'\n", &OSRelease::Name, "'Debian'"},
      {"escaped inner quote kept", R"(NAME="a \"b\" c")", &OSRelease::Name, R"(a \"b\" c)"},
      {"blanks around key, = and value", "  NAME \t=  \" in quotes \"  \n", &OSRelease::Name, " in quotes "},
      {"unicode blanks trimmed", "NAME=\xC2\xA0x\xC2\x85\n", &OSRelease::Name, "x"},
      {"second = stays", "NAME=a=b\n", &OSRelease::Name, "a=b"},
      {"comment skipped", "#NAME=hidden\n", &OSRelease::Name, ""},
      {"blank before # is no comment", " #NAME=x\n", &OSRelease::Name, ""},
      {"lower-case key ignored", "name=lower\n", &OSRelease::Name, ""},
      {"later key wins", "NAME=first\nNAME=second\n", &OSRelease::Name, "second"},
      {"line without =", "NAME\n", &OSRelease::Name, ""},
      {"CRLF", "NAME=crlf\r\nID=x\r\n", &OSRelease::Name, "crlf"},
      {"CRLF second line", "NAME=crlf\r\nID=x\r\n", &OSRelease::ID, "x"},
      {"last line without line feed", "ID=a\nVERSION_ID=1.2", &OSRelease::VersionID, "1.2"},
      {"empty value", "ID=\n", &OSRelease::ID, ""},
      {"invalid UTF-8 kept as bytes", "NAME=\xFF\xFE\n", &OSRelease::Name, "\xFF\xFE"},
      {"support end", "SUPPORT_END=2029-05-31\n", &OSRelease::SupportEnd, "2029-05-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = ParseEnv(c.input);
    ASSERT_TRUE(rec.ok()) << rec.error().Message();
    EXPECT_EQ((*rec).*c.field, c.want);
  }
}

TEST(EnvFileParserTest, EveryKeyFillsItsField) {
  // Each key has a different value, so two fields swapped in the parser would show.
  const std::string text =
      "NAME=n\nID=i\nID_LIKE=il\nPRETTY_NAME=pn\nVARIANT=v\nVARIANT_ID=vi\nVERSION=ver\nVERSION_ID=vid\n"
      "VERSION_CODENAME=vc\nBUILD_ID=b\nIMAGE_ID=im\nIMAGE_VERSION=iv\nSUPPORT_END=se\nHOME_URL=h\n"
      "BUG_REPORT_URL=bug\nPLATFORM_ID=p\nOTHER=ignored\n";
  auto rec = ParseEnv(text);
  ASSERT_TRUE(rec.ok());
  // Filled by position, so this list depends on the order in which OSRelease declares its members
  // and must change with it.
  const OSRelease want{"n", "i", "il", "pn", "v", "vi", "ver", "vid", "vc", "b", "im", "iv", "se", "h", "bug", "p"};
  EXPECT_EQ(*rec, want);
}

TEST(EnvFileParserTest, RealFile) {
  auto rec = ParseEnv(testing::ReadFixture("os_release", "ubuntu-os-release"));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Name, "Ubuntu");
  EXPECT_EQ(rec->PrettyName, "Ubuntu 22.04.3 LTS");
  EXPECT_EQ(rec->Version, "22.04.3 LTS (Jammy Jellyfish)");
  EXPECT_EQ(rec->VersionID, "22.04");
  EXPECT_EQ(rec->IDLike, "debian");
  EXPECT_EQ(rec->BugReportURL, "https://bugs.launchpad.net/ubuntu/");
  EXPECT_EQ(rec->SupportEnd, "");
}

// Having no lines is not an error, which is what lets an empty file count as loaded.
TEST(EnvFileParserTest, EmptyStreamGivesEmptyRecord) {
  auto rec = ParseEnv("");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(*rec, OSRelease{});
}

TEST(EnvFileParserTest, LineOf64KiBFails) {
  // 65,535 bytes before the line feed still fit the buffer; 65,536 do not,
  // with or without a line feed after them.
  const std::string fits = "NAME=" + std::string(65535 - 5, 'x');
  auto ok = ParseEnv(fits + "\nID=after\n");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Name.size(), 65530u);
  EXPECT_EQ(ok->ID, "after");

  // One more byte reaches 65,536. The empty tail covers a last line that ends with the stream
  // instead of a line feed.
  for (const std::string& tail : {std::string("\n"), std::string()}) {
    auto bad = ParseEnv(fits + "y" + tail);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "scanning failed: token too long");
    // The scanner's error stays recognisable beneath the "scanning failed" text that the parser
    // puts in front.
    EXPECT_TRUE(bad.error().Is(utils::kLineTooLong));
  }
}

TEST(EnvFileParserTest, ReadFailureIsAScanFailure) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("os-release", "NAME=x\nID=" + std::string(100, 'y') + "\n");
  // The file has 111 bytes and the limit is 50. Open still succeeds; the limit takes effect while
  // reading.
  auto file = utils::FileStream::Open(path, 50);
  ASSERT_TRUE(file.ok());
  auto rec = EnvFileParser().Parse(**file);
  // The NAME line lies wholly within the first 50 bytes, yet no partial record is returned.
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().Message(), "scanning failed: read " + path + ": file exceeds 50 bytes");
}

TEST(PlistFileParserTest, RealFile) {
  auto rec = ParsePlist(testing::ReadFixture("os_release", "SystemVersion.plist"));
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  // Starts from an empty record, so the comparison also proves that the plist parser leaves the
  // other fields empty. The one product version fills both Version and VersionID.
  OSRelease want;
  want.Name = "macOS";
  want.Version = "14.2.1";
  want.VersionID = "14.2.1";
  want.BuildID = "23C71";
  EXPECT_EQ(*rec, want);
}

TEST(PlistFileParserTest, NonStringValueShiftsThePairs) {
  auto rec = ParsePlist(testing::ReadFixture("os_release", "shifted.plist"));
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  EXPECT_EQ(rec->Name, "macOS");
  EXPECT_EQ(rec->Version, "14.2.1");
  EXPECT_EQ(rec->VersionID, "14.2.1");
  EXPECT_EQ(rec->BuildID, "23C71");
}

// Wraps the body in a declaration, a root and a single dict directly below it, which is the place
// the parser reads.
std::string Plist(std::string_view dictBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + std::string(dictBody) +
         "</dict></plist>\n";
}

TEST(PlistFileParserTest, DocumentsThatDecode) {
  struct Case {
    std::string name;
    std::string doc;
    std::string wantName;
    std::string wantVersion;
  };
  // The dict must be a direct child of the root, but the root's own name does not matter: x works
  // as well as plist. Names are compared without their prefix. An element's value is its own text
  // only, so a<i>x</i>b gives ab. CDATA and entities are resolved and outer blanks are kept,
  // unlike in the key=value format.
  const std::vector<Case> cases = {
      {"no dict under the root", "<plist><array><string>x</string></array></plist>", "", ""},
      {"dict nested deeper is not read",
       "<plist><array><dict><key>ProductName</key><string>deep</string></dict></array></plist>", "", ""},
      {"key without string ignored", Plist("<key>ProductVersion</key><string>1.0</string><key>ProductName</key>"), "",
       "1.0"},
      {"later key wins", Plist("<key>ProductName</key><string>a</string><key>ProductName</key><string>b</string>"), "b",
       ""},
      {"no declaration, lower-case encoding",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><x><dict><key>ProductName</key><string>n</string></dict></x>", "n",
       ""},
      {"CDATA, entities and white space kept",
       Plist("<key>ProductName</key><string> a &amp; <![CDATA[<b>]]> </string>"), " a & <b> ", ""},
      {"text of nested elements left out", Plist("<key>ProductName</key><string>a<i>x</i>b</string>"), "ab", ""},
      {"comments ignored", Plist("<!-- c --><key>ProductName</key><!-- c --><string>n</string>"), "n", ""},
      {"prefixed names match by local name",
       "<p:plist xmlns:p=\"urn:x\"><p:dict><p:key>ProductName</p:key><p:string>n</p:string></p:dict></p:plist>", "n",
       ""},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF" + Plist("<key>ProductName</key><string>n</string>"), "n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = ParsePlist(c.doc);
    ASSERT_TRUE(rec.ok()) << rec.error().Message();
    EXPECT_EQ(rec->Name, c.wantName);
    EXPECT_EQ(rec->Version, c.wantVersion);
    EXPECT_EQ(rec->ID, "");
  }
}

// Turns ASCII into UTF-16 with the low byte first, after the mark FF FE. A byte above 0x7F would
// not convert correctly this way.
std::string Utf16Le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// High byte first and no mark, so '<' becomes 00 3C and the encoding can be told only from the
// zero bytes or the declaration.
std::string Utf16BeNoMark(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

TEST(PlistFileParserTest, DocumentsThatDoNotDecode) {
  const std::string body = "<key>ProductName</key><string>n</string>";
  // UTF-16 is refused with or without a byte order mark, even when the declaration names it, and
  // so is ISO-8859-1 although the body is plain ASCII. The invalid bytes and the control character
  // sit inside a value, so text content is checked as well as markup.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"white space only", " \n"},
      {"text only", "hello"},
      {"unclosed", "<plist><dict><key>ProductName</key>"},
      {"mismatched end tag", "<plist><dict></plist></dict>"},
      {"UTF-16 with byte order mark", Utf16Le(Plist(body))},
      {"UTF-16 without byte order mark",
       Utf16BeNoMark("<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><dict>" + body + "</dict></plist>")},
      {"other encoding declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><dict>" + body + "</dict></plist>"},
      {"invalid UTF-8", Plist("<key>ProductName</key><string>\xE9t\xE9</string>")},
      {"control character", Plist("<key>ProductName</key><string>a\x01</string>")},
  };
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    auto rec = ParsePlist(doc);
    ASSERT_FALSE(rec.ok());
    // Only the prefix is compared; the detail after it is free to differ for each document.
    EXPECT_THAT(rec.error().Message(), StartsWith("XML unmarshalling failed: "));
  }
}

// Entities declared in the document are never expanded, and an external
// document type is never fetched: the parse stays as small as the input.
TEST(PlistFileParserTest, HostileDocumentsStayBounded) {
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY lol \"lol\">\n";
  // Each level refers ten times to the one below, and lol1 refers to lol itself. Full expansion of
  // lol9 would give 10^9 copies of three bytes, about 3 GB, from a very small document.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<plist><dict><key>ProductName</key><string>&lol9;</string></dict></plist>\n";
  auto rec = ParsePlist(laughs);
  // Refusing the document and accepting it with the entity left unexpanded are both fine. What
  // counts is that the name stays short.
  if (rec.ok()) {
    EXPECT_LT(rec->Name.size(), 100u);
  }

  const std::string external =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist SYSTEM \"file:///etc/passwd\" [<!ENTITY x SYSTEM "
      "\"file:///etc/passwd\">]>\n<plist><dict><key>ProductName</key><string>&x;</string></dict></plist>\n";
  auto ext = ParsePlist(external);
  if (ext.ok()) {
    // A passwd file normally has a line starting with "root:", so finding that text in the name
    // would mean that the external file had been read.
    EXPECT_THAT(ext->Name, ::testing::Not(HasSubstr("root:")));
  }

  std::string deep = "<plist><dict><key>ProductName</key><string>n</string>";
  // At 200,000 levels, code that recurses once per element could exhaust the stack, whether in
  // parsing, walking or freeing the tree. The nested elements are neither key nor string, so the
  // pair before them must still be found.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  deep += "</dict></plist>";
  auto nested = ParsePlist(deep);
  ASSERT_TRUE(nested.ok()) << nested.error().Message();
  EXPECT_EQ(nested->Name, "n");
}

TEST(PlistFileParserTest, ReadFailure) {
  testing::TempDir dir;
  const std::string path =
      dir.WriteFile("SystemVersion.plist", testing::ReadFixture("os_release", "SystemVersion.plist"));
  auto file = utils::FileStream::Open(path, 100);
  ASSERT_TRUE(file.ok());
  auto rec = PlistFileParser().Parse(**file);
  ASSERT_FALSE(rec.ok());
  // The prefix differs from that of a decoding error, so a file that could not be read in full is
  // not reported as bad XML.
  EXPECT_EQ(rec.error().Message(), "reading failed: read " + path + ": file exceeds 100 bytes");
}

TEST(OSDataParserTest, FileTypes) {
  EXPECT_EQ(EnvFileParser().FileType(), "env");
  EXPECT_EQ(PlistFileParser().FileType(), "plist");
}

}  // namespace
}  // namespace mirebeck::metrics
